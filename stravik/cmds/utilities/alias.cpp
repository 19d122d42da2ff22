// alias: runs one of the built-in command aliases, or lists them. The table
// is fixed here and built afresh for every run, so nothing a caller does to
// a listing reaches a later run.
#include "corvane/core/async.h"
#include "corvane/core/log.h"
#include "stravik/cmds/base.h"
#include "stravik/cmds/verdict.h"

#include <algorithm>
#include <cctype>

// GCC 12 reports Asio's coroutine frame allocator as mismatched new/delete
// at -O1 and above; the pair is Asio's own operator new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace stravik::cmds::utilities::alias {

namespace {

const char* kHelp = R"text(Execute or list command aliases.

    Usage:
        alias [name]

    Arguments:
        * name: the alias to execute; without it all aliases are listed

    Returns:
        Listing: {"aliases": {name: {"async": [command lines]}}, "action": "list"}
        Execution: {"alias": name, "commands": [command lines],
                    "results": [one result per line], "action": "execute"}
        Unknown name: {"error": "Alias '<name>' not found",
                       "available_aliases": [names], "action": "error"}

    Examples:
        alias
        alias buy-spx
        alias evict
    )text";

Value aliasTable() {
  Value table = Value::object();
  table["buy-spx"] = Value{{"async", Value::array({"fast spx c :1 0 :2*"})}};
  table["sell-spx"] = Value{{"async", Value::array({"evict SPXW* -1 0"})}};
  table["evict"] = Value{{"async", Value::array({"evict * -1 0"})}};
  table["clear-quotes"] = Value{{"async", Value::array({"wlremove blahblah SPXW*"})}};
  return table;
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    std::size_t from = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > from) out.push_back(line.substr(from, i - from));
  }
  return out;
}

struct XeqAlias : Xeq {
  std::string cmd;
  std::vector<std::string> args;  // accepted, never read

  std::vector<DArg> argmap() override { return {DArg("cmd").def("").into(cmd), DArg("*args").def(Value::array()).into(args)}; }

  // An alias did what it was asked when each of its lines did, in the
  // reading of that line's own command.
  static bool notDone(const Value& result) {
    if (resultSaysNotDone(result)) return true;
    if (!result.is_object() || !result.contains("results") || !result.contains("commands")) return false;
    const Value& results = result["results"];
    std::size_t at = 0;
    for (const auto& line : result["commands"]) {
      auto w = words(line.get<std::string>());
      if (w.empty()) continue;  // ran nothing, gave no result
      if (at < results.size() && lineNotDone(w.front(), results[at])) return true;
      ++at;
    }
    return false;
  }

  awaitable<Value> run() override {
    Value table = aliasTable();
    if (cmd.empty()) co_return Value{{"aliases", std::move(table)}, {"action", "list"}};
    if (!table.contains(cmd)) {
      std::vector<std::string> names;
      for (const auto& [name, entry] : table.items()) names.push_back(name);
      std::sort(names.begin(), names.end());
      corvane::logger::error("[alias {}] Not found?", cmd);
      corvane::logger::error("Available aliases: {}", Value(names));
      co_return Value{{"error", "Alias '" + cmd + "' not found"}, {"available_aliases", names}, {"action", "error"}};
    }
    const Value entry = table.at(cmd);
    corvane::logger::info("[alias {}] Running: {}", cmd, entry);
    // The runs go through the console state, not this object: when one run
    // fails this command ends, and the others run on without it.
    std::vector<awaitable<Value>> runs;
    for (const auto& line : entry.at("async")) {
      auto w = words(line.get<std::string>());
      if (w.empty()) continue;
      std::string argtext;
      for (std::size_t i = 1; i < w.size(); ++i) argtext += (i > 1 ? " " : "") + w[i];
      runs.push_back(state->runoplive(w.front(), argtext));
    }
    auto results = co_await corvane::async::gather(std::move(runs));
    co_return Value{{"alias", cmd}, {"commands", entry.at("async")}, {"results", results}, {"action", "execute"}};
  }
};

}  // namespace

void load() {
  static const auto& cls = command<XeqAlias>("XeqAlias", {"alias"}, kHelp);
  static const bool reads = (readsResultsAs(cls, &XeqAlias::notDone), true);
  (void)reads;
}

}  // namespace stravik::cmds::utilities::alias
