// help: the command words by category, or one command's help text. Both
// read the command index, so help never disagrees with what the router runs.
#include "corvane/core/log.h"
#include "corvane/core/output.h"
#include "corvane/core/pyfmt.h"
#include "corvane/core/shown.h"
#include "stravik/cmds/_cmdindex.h"
#include "stravik/cmds/base.h"
#include "stravik/cmds/utilities/listing.h"

#include <algorithm>
#include <set>

namespace stravik::cmds::utilities::help {

namespace {

const char* kHelp = R"text(Show the console's commands, or the help text of one.

Usage:
  help
  help <WORD>

Arguments:
  * WORD: a command word or alias

Returns:
  Without a word: each category label with its commands, every command
  listed once as "word (alias, ...)" (printed with the first line of its
  help). With a word (any case): that command's help text, then its
  arguments as the command declares them (name, default, help).)text";

// Entries longer than this push their help line along instead of widening
// the column for every other entry.
constexpr std::size_t kEntryColumn = 28;

// The command's arguments as its declarations give them: the name as
// declared ("*symbols", "expiry?"), the default when there is one, the help
// text. The declarations come from a fresh object bound to this console,
// as the router makes them for a line.
std::string declaredArguments(const CommandClass& cls, brimo::State* state) {
  std::vector<DArg> args;
  try {
    auto obj = cls.create();
    obj->bind(std::any(state));
    args = obj->argmap();
  } catch (const std::exception&) {
    return "";
  }
  if (args.empty()) return "Declared arguments: none";
  std::vector<std::pair<std::string, std::string>> rows;
  std::size_t width = 0;
  for (const auto& a : args) {
    std::string head = a.name;
    if (a.default_) head += " = " + corvane::py::repr(*a.default_);
    width = std::max(width, head.size());
    rows.emplace_back(std::move(head), std::string(a.desc.view()));
  }
  width = std::min(width, kEntryColumn);
  std::string text = "Declared arguments:";
  for (const auto& [head, desc] : rows) {
    std::string line = "  " + head;
    if (!desc.empty()) line += std::string(head.size() < width ? width - head.size() : 0, ' ') + "  " + desc;
    text += "\n" + line;
  }
  return text;
}

// The label a class was registered with ("Category: <label>" in its module
// help), so an explicit label wins over the folder's.
std::string labelOfClass(const CommandClass& cls) {
  static const std::string kTag = "Category: ";
  auto at = cls.moduleHelp.rfind(kTag);
  if (at == std::string::npos) return cls.__command_category__;
  return cls.moduleHelp.substr(at + kTag.size());
}

struct XeqHelp : Xeq {
  std::optional<std::string> word;
  std::vector<DArg> argmap() override { return {DArg("word?").help("Command word or alias").into(word)}; }

  awaitable<Value> run() override {
    if (word) co_return one(*word);
    _cmdindex::load();
    Value out = Value::object();
    std::string text;
    for (const auto& [category, words] : CMD_INDEX) {
      std::set<const CommandClass*> seen;
      std::string label;
      Value listed = Value::array();
      std::string lines;
      for (const auto& [w, cls] : words) {
        if (!seen.insert(cls).second) continue;
        label = labelOfClass(*cls);
        std::string entry = cls->__command_names__.empty() ? w : cls->__command_names__.front();
        if (cls->__command_names__.size() > 1) entry += " (" + listing::aliasesOf(*cls) + ")";
        listed.push_back(entry);
        std::string first = listing::firstHelpLine(cls->help);
        std::string line = "  " + entry;
        if (!first.empty()) line += std::string(entry.size() < kEntryColumn ? kEntryColumn - entry.size() : 0, ' ') + "  " + first;
        lines += line + "\n";
      }
      if (listed.empty()) continue;
      out[label] = listed;
      text += label + ":\n" + lines;
    }
    text += "Type help WORD for one command's help and arguments.\n";
    corvane::output::out(text);
    co_return out;
  }

  Value one(const std::string& w) {
    // The router's own lookup, so help finds a word exactly as a line would.
    _cmdindex::loadFor(w);
    const CommandClass* cls = corvane::dispatch::Dispatch(CMD_INDEX).find(w);
    if (!cls) {
      std::string msg = corvane::py::fmt("[help] No command {}", corvane::shown(w));
      corvane::logger::error("{}", msg);
      return Value{{"error", msg}};
    }
    std::string text = cls->help;
    if (!cls->moduleHelp.empty()) text += (text.empty() ? "" : "\n\n") + cls->moduleHelp;
    if (std::string args = declaredArguments(*cls, state); !args.empty()) text += (text.empty() ? "" : "\n\n") + args;
    corvane::output::out(text + "\n");
    return Value(text);
  }
};

}  // namespace

void load() {
  static const auto& cls = command<XeqHelp>("XeqHelp", {"help"}, kHelp);
  (void)cls;
}

}  // namespace stravik::cmds::utilities::help
