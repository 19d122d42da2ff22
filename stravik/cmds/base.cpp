/*
 * Stores the command classes that modules register, connects command objects to the console state,
 * and decides whether a command's result counts as not done. registerCommand settles category and
 * help text, keeps the class in a store of its own and appends its address to the registry, from
 * which the word index is built. The verdict functions go from a typed line to its first word, to
 * the class in that index, and to that class's own reading of results if it has one.
 */
#include "stravik/cmds/base.h"

#include "stravik/cmds/_cmdindex.h"
#include "stravik/cmds/verdict.h"

#include <deque>
#include <map>
#include <stdexcept>

namespace stravik::cmds {

// Points to classes owned by classStore() and does not own them. Registration appends here; a full
// load may reorder the entries.
std::vector<const CommandClass*> _COMMAND_REGISTRY;

namespace {
// A deque keeps its elements in place when more are pushed at the end, so the pointers in the
// registry and the keys in readings() stay valid.
std::deque<CommandClass>& classStore() {
  static std::deque<CommandClass> store;
  return store;
}

std::string labelOf(const std::string& category) {
  static const std::map<std::string, std::string> labels = {
      {"connection", "Connection"},      {"orders", "Order Management"},   {"portfolio", "Portfolio"},
      {"predicates", "Predicate Management"},      {"quote_mgmt", "Quote Management"}, {"quotes", "Live Market Quotes"},
      {"schedule", "Schedule Management"}, {"tasks", "Task Management"},   {"indicators", "Indicators"},
      {"utilities", "Utilities"},
  };
  auto it = labels.find(category);
  return it == labels.end() ? category : it->second;
}
}  // namespace

// Takes effect only if the context holds exactly a non-null brimo::State*; with anything else the
// members keep their values.
void Xeq::bind(const std::any& context) {
  if (auto* s = std::any_cast<brimo::State*>(&context); s && *s) {
    state = *s;
    ib = &state->ib();
    cache = &state->cache();
  }
}

awaitable<Value> Xeq::runoplive(std::string word, std::string argtext) {
  if (!state) throw std::logic_error("command is not bound to a console");
  co_return co_await state->runoplive(std::move(word), std::move(argtext));
}

// {"error": null} counts as not done, because the key alone decides; {"failed": []} counts as
// done. Null, numbers, strings and arrays count as done too.
bool resultSaysNotDone(const Value& result) {
  if (result.is_boolean()) return !result.get<bool>();
  if (!result.is_object()) return false;
  if (result.contains("error")) return true;
  auto failed = result.find("failed");
  return failed != result.end() && failed->is_array() && !failed->empty();
}

namespace {
std::map<const CommandClass*, std::function<bool(const Value&)>>& readings() {
  static std::map<const CommandClass*, std::function<bool(const Value&)>> byClass;
  return byClass;
}
std::uint64_t g_failedLines = 0;
}  // namespace

void readsResultsAs(const CommandClass& cls, std::function<bool(const Value&)> notDone) {
  readings()[&cls] = std::move(notDone);
}

// A word missing from CMD_INDEX, or a class without its own reading, falls back to the general
// rule.
bool lineNotDone(const std::string& word, const Value& result) {
  const CommandClass* cls = corvane::dispatch::Dispatch(CMD_INDEX).find(word);
  auto it = cls ? readings().find(cls) : readings().end();
  return it == readings().end() ? resultSaysNotDone(result) : it->second(result);
}

bool typedLineNotDone(const std::string& line, const Value& result) {
  std::vector<std::string> words;
  try {
    words = corvane::dispatch::tokenize(line);
  } catch (const Refused&) {
    return true;  // refused before it ran
  }
  return words.empty() ? resultSaysNotDone(result) : lineNotDone(words.front(), result);
}

void noteFailedLine() { ++g_failedLines; }
std::uint64_t failedLines() { return g_failedLines; }

std::string Xeq::className() const { return commandClass() ? commandClass()->name : std::string("Xeq"); }
std::string Xeq::help() const { return commandClass() ? commandClass()->help : std::string(); }

// The last "/cmds/" decides: "x/cmds/orders/buy.cpp" gives "orders", while "x/cmds/base.cpp" has
// no directory after it and gives an empty string.
std::string categoryOfPath(std::string_view path) {
  auto at = path.rfind("/cmds/");
  if (at == std::string_view::npos) return {};
  auto rest = path.substr(at + 6);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return {};
  return std::string(rest.substr(0, slash));
}

std::string moduleHelpText(const std::vector<std::string>& names, const std::string& label) {
  std::string words;
  for (std::size_t i = 0; i < names.size(); ++i) words += (i ? ", " : "") + names[i];
  return "Command: " + words + "\n\nCategory: " + label;
}

const CommandClass& registerCommand(CommandDecl decl, std::function<std::unique_ptr<corvane::dispatch::Command>()> create,
                                    const std::source_location& where) {
  std::string category = decl.category.empty() ? categoryOfPath(where.file_name()) : decl.category;
  if (category.empty())
    throw std::invalid_argument("command " + decl.name + ": no category (module not under stravik/cmds/<category>/)");
  CommandClass cls;
  // Built before names and category are moved out of their variables below.
  cls.moduleHelp = moduleHelpText(decl.names, decl.categoryLabel.empty() ? labelOf(category) : decl.categoryLabel);
  cls.name = std::move(decl.name);
  cls.__command_names__ = std::move(decl.names);
  cls.__command_category__ = std::move(category);
  cls.help = std::move(decl.help);
  cls.sourceFile = where.file_name() ? where.file_name() : "";
  cls.create = std::move(create);
  classStore().push_back(std::move(cls));
  // The address is taken from the stored element, not from the local cls, which ends with this
  // call.
  _COMMAND_REGISTRY.push_back(&classStore().back());
  return classStore().back();
}

}  // namespace stravik::cmds
