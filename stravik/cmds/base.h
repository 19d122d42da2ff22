#pragma once
// The command base, the command declaration and the command registry.
//
// A command is a class derived from `Xeq` with its argument fields as
// members, an `argmap()` binding each declaration to its field, and a
// coroutine `run()` whose value is the command's result (a record, a list,
// true/false or null). Its module (stravik/cmds/<category>/<module>.cpp)
// declares it once from an explicit, idempotent `load()`:
//
//   void load() {
//     static const auto& cls = command<XeqBuy>("XeqBuy", {"buy"}, "help text");
//     (void)cls;
//   }
//
// `command` appends the class to `_COMMAND_REGISTRY` (registration order),
// records its words (`__command_names__`) and its category
// (`__command_category__`: the package folder of the module, e.g. "orders",
// taken from the source path unless given) and its source file as the
// compiler named it (`sourceFile`), and returns the class.
#include "brimo/cache.h"
#include "brimo/state.h"
#include "corvane/dispatch/dispatch.h"

#include <source_location>
#include <string>
#include <vector>

namespace stravik::cmds {

using corvane::Value;
using corvane::awaitable;
using corvane::dispatch::CommandClass;
using corvane::dispatch::DArg;
using corvane::dispatch::Refused;

class Xeq : public corvane::dispatch::Command {
 public:
  brimo::State* state = nullptr;  // the console state
  brimo::Broker* ib = nullptr;    // the broker client
  brimo::Cache* cache = nullptr;  // the persistent cache

  // The context is the console's brimo::State*.
  void bind(const std::any& context) override;

  // Runs another command of this console with an argument text (split like
  // a typed line); its result, or its error, reaches the caller.
  awaitable<Value> runoplive(std::string word, std::string argtext = "");

  // The class name used in messages ("XeqBuy") and the class's help text.
  std::string className() const;
  std::string help() const;
};

// What a module declares of its class.
struct CommandDecl {
  std::string name;                // class name, e.g. "XeqQuotesAdd"
  std::vector<std::string> names;  // command word first, then aliases
  std::string help;                // the class's help text
  std::string category;            // empty: the module's package folder
  std::string categoryLabel;       // empty: derived from the category
};

// The command classes in registration order.
extern std::vector<const CommandClass*> _COMMAND_REGISTRY;

// Creates the class record (kept for the whole process) and appends it to
// the registry. Throws std::invalid_argument when no category can be found.
const CommandClass& registerCommand(CommandDecl decl, std::function<std::unique_ptr<corvane::dispatch::Command>()> create,
                                    const std::source_location& where);

template <class T>
const CommandClass& command(CommandDecl decl, std::source_location where = std::source_location::current()) {
  return registerCommand(std::move(decl), [] { return std::make_unique<T>(); }, where);
}
// The common form: class name, words, help text; the category is the
// module's package folder.
template <class T>
const CommandClass& command(std::string name, std::vector<std::string> names, std::string help,
                            std::source_location where = std::source_location::current()) {
  CommandDecl decl;
  decl.name = std::move(name);
  decl.names = std::move(names);
  decl.help = std::move(help);
  return registerCommand(std::move(decl), [] { return std::make_unique<T>(); }, where);
}

// The category word of a source path ".../stravik/cmds/<category>/x.cpp",
// or "" when the path is not under cmds/.
std::string categoryOfPath(std::string_view path);
// The module help text: "Command: a, b\n\nCategory: <label>".
std::string moduleHelpText(const std::vector<std::string>& names, const std::string& label);

}  // namespace stravik::cmds
