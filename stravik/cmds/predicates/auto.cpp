// auto: previews, starts, stops and reports instances of predicate
// templates ("builtin:NAME" or "file:NAME") with key=value properties.
#include "corvane/core/async.h"
#include "corvane/core/log.h"
#include "corvane/core/pprint.h"
#include "stravik/cmds/base.h"
#include "stravik/cmds/predicates/common.h"

#include <algorithm>
#include <stdexcept>

namespace stravik::cmds::predicates::auto_ {

namespace {

// Changes ASCII letters only and does not depend on the locale; other bytes pass through.
std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string trim(const std::string& s) {
  // Blank means a space or one of the control characters from tab to carriage return. A word made
  // only of these becomes an empty string.
  auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::size_t b = 0, e = s.size();
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Keep this list in step with the branches of run(): a word accepted here without a branch there
// ends in the "Unknown command?" log line.
bool knownAction(const std::string& a) {
  return a == "start" || a == "stop" || a == "preview" || a == "report-all" || a == "report";
}

// Looks only at the text before the first colon, in any case, so "Builtin:x" passes. A second
// colon is not noticed here; loadTemplate refuses it.
bool knownKind(const std::string& ref) {
  auto colon = ref.find(':');
  if (colon == std::string::npos) return false;
  std::string kind = lower(ref.substr(0, colon));
  return kind == "builtin" || kind == "file";
}

// key=value words in order; a repeated key keeps its first place and its
// last value.
Value propertyMap(const Value& words) {
  Value map = Value::object();
  for (const auto& w : words) {
    std::string word = trim(w.get<std::string>());
    // Splits at the first equals sign, so "x=a=b" sets x to "a=b". Only the ends of the word were
    // trimmed; blanks next to the sign stay in the key or value.
    auto eq = word.find('=');
    if (eq == std::string::npos) throw std::invalid_argument("property must be key=value: " + corvane::py::repr(w));
    map[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return map;
}

// The argument map fills the four fields, and run() picks a branch by action. Preview and start
// load the template first, which also rewrites the properties; stop and the reports go straight to
// the shared template store.
struct XeqPredicateAutoRunner : Xeq {
  std::string action;
  std::string templateName;
  std::string name;
  Value properties = Value::object();

  std::vector<DArg> argmap() override {
    // The action is stored in lower case so that run() can compare it with plain literals. The
    // template reference keeps its typed case.
    return {DArg("action")
                .conv([](const Value& w) { return Value(lower(w.get<std::string>())); })
                .check([](const Value& a) { return knownAction(a.get<std::string>()); })
                .help("Command for predicate runner. one of: start, stop, report")
                .into(action),
            DArg("templateName")
                .check([](const Value& w) { return knownKind(w.get<std::string>()); })
                .help("Name of template to pull for applying replacements and creating predicates. Note: template "
                      "format is kind:name where kind is `builtin` or `file`")
                .into(templateName),
            DArg("name")
                .help("Name for template+parameters combination (scoped to `templateName` for all operations)")
                .into(name),
            DArg("*properties").conv(propertyMap).help("key-value parameters used in template").into(properties)};
  }

  // Replace any positional markers like :N in param values with the
  // contract names.
  Value& parseProperties() {
    // Values are changed in place, and get_ref requires each to be a string, which holds because
    // propertyMap stores nothing else. Any value containing a colon is sent through the
    // replacement; the rest are left alone.
    for (auto it = properties.begin(); it != properties.end(); ++it) {
      const auto& v = it.value().get_ref<const std::string&>();
      if (v.find(':') != std::string::npos) it.value() = state->scanStringReplacePositionsWithSymbols(v);
    }
    return properties;
  }

  void loadTemplate(brimo::WhenThenTemplates& it) {
    // The kind and the name are taken from a lower-case copy, while the typed spelling is passed
    // on as the second argument. run() uses that same typed spelling for its own calls.
    std::string ref = lower(templateName);
    auto colon = ref.find(':');
    // Exactly one colon is allowed: "builtin:a:b" is refused, as is a reference with none.
    if (colon == std::string::npos || ref.find(':', colon + 1) != std::string::npos)
      throw std::invalid_argument("Template reference must be kind:name, given " + corvane::py::repr(Value(templateName)));
    std::string kind = ref.substr(0, colon), part = ref.substr(colon + 1);
    // The properties must be resolved by the time run() hands them to preview_template or
    // activate, and both of those branches come through here.
    parseProperties();
    if (kind == "builtin") it.from_builtin(part, templateName);
    else if (kind == "file") it.from_file(part, templateName);
    else throw std::invalid_argument("templateName arg must have namespace builtin: or file: - given " + templateName);
  }

  awaitable<Value> run() override {
    brimo::WhenThenTemplates& it = state->whenthenTemplates();
    if (action == "preview") {
      loadTemplate(it);
      Value t = it.preview_template(templateName, properties);
      corvane::logger::info("[{}] {}", templateName, t);
    } else if (action == "start") {
      loadTemplate(it);
      brimo::WhenThenTemplates::Activation made = it.activate(templateName, name, properties, true);
      // prepared and setups grow together, so index i means the same predicate in both, and in the
      // results. An id with no predicate behind it enters neither. The shared pointers also keep
      // the predicates alive while the setups are awaited.
      std::vector<std::shared_ptr<brimo::Predicate>> prepared;
      std::vector<awaitable<bool>> setups;
      for (int id : made.all) {
        if (std::shared_ptr<brimo::Predicate> p = state->whenthenRuntime()[id]) {
          prepared.push_back(p);
          setups.push_back(state->predicateSetup(p));
        }
      }
      std::vector<bool> ready;
      // All setups finish before any predicate is started. With none to wait for, ready stays
      // empty and the loop below does nothing.
      if (!setups.empty()) ready = co_await corvane::async::gather(std::move(setups));
      // A predicate whose symbol gives no live quote could never fire: it is
      // kept, not started, and the result names it.
      std::vector<std::pair<int, std::string>> unresolved;
      for (std::size_t i = 0; i < prepared.size() && i < ready.size(); ++i)
        if (!ready[i]) unresolved.emplace_back(prepared[i]->id, prepared[i]->symbol);
      // Only the ids in made.starts are activated, though setup ran for made.all. With all = 4, 5,
      // 6, starts = 4, 5 and no quote for 5, only 4 is started.
      for (int id : made.starts) {
        if (std::any_of(unresolved.begin(), unresolved.end(), [id](const auto& u) { return u.first == id; })) continue;
        corvane::logger::info("Starting whenthen predicate id: {}", id);
        state->whenthenRuntime().activate(id);
      }
      // An error result does not mean that nothing runs: the predicates with a quote were started
      // just above. It can also name an id that was not due to start, since the check covered
      // made.all.
      if (!unresolved.empty()) co_return leftInactive(unresolved);
    } else if (action == "stop") {
      // Needs only the template reference and the instance name; properties given with stop are
      // not used.
      it.deactivate(templateName, name);
    } else if (action == "report-all") {
      corvane::logger::info("{}", corvane::py::pformat(it.get_system_health_report()));
    } else if (action == "report") {
      corvane::logger::info("[{} :: {}] :: {}", templateName, name,
                            corvane::py::pformat(it.get_performance_summary(templateName, name)));
      corvane::logger::info("[{} :: {}] :: {}", templateName, name,
                            corvane::py::pformat(it.get_performance_events(templateName, name)));
    } else {
      // Reached only if knownAction accepts a word that has no branch above.
      corvane::logger::error("[{} :: {}] :: Unknown command?", templateName, name);
    }
    co_return Value();
  }
};

}  // namespace

void load() {
  // The static local limits the command<> call to the first load(); later calls find it already
  // done.
  static const auto& cls = command<XeqPredicateAutoRunner>(
      "XeqPredicateAutoRunner", {"auto"},
      "Create/enable or stop named predicate DSL configurations.\n"
      "\n"
      "    Usage:\n"
      "        auto <action> <template> <name> [properties...]\n"
      "\n"
      "    Arguments:\n"
      "        * action: Action to perform (start, stop, preview, report, report-all)\n"
      "        * template: Template name (builtin:name or file:name)\n"
      "        * name: Instance name for this configuration\n"
      "        * properties: Key-value pairs for template variables\n"
      "\n"
      "    Returns:\n"
      "        None (manages predicate templates)\n"
      "\n"
      "    Examples:\n"
      "        # Start a predicate\n"
      "        auto start builtin:algo_flipper.dsl spy-flipper watch_symbol=SPY\n"
      "\n"
      "        # Stop a predicate\n"
      "        auto stop builtin:algo_flipper.dsl spy-flipper\n"
      "\n"
      "        # Preview a template\n"
      "        auto preview builtin:algo_flipper.dsl spy-flipper\n"
      "    ");
  (void)cls;
}

}  // namespace stravik::cmds::predicates::auto_
