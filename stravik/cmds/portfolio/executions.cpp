// executions: the fills the broker client holds, one row per fill with its
// commission and realized profit, closed by summary rows, then the profit
// per half hour of each trading day, per trading day and per complete order.
// Words: symbols to keep (any case), ":r" (":refresh" ...) to reload the
// executions first, ":m" (":mine" ...) to keep this console's own fills.
#include "corvane/core/frame.h"
#include "corvane/core/log.h"
#include "stravik/cmds/base.h"
#include "stravik/cmds/verdict.h"
#include "stravik/cmds/portfolio/casing.h"
#include "stravik/cmds/portfolio/execsummary.h"

#include <set>

namespace stravik::cmds::portfolio::executions {

namespace {

using corvane::Table;

struct XeqExecutions : Xeq {
  std::set<std::string> symbols;

  std::vector<DArg> argmap() override {
    return {
        DArg("*symbols")
            .conv([](const Value& words) {
              std::vector<Value> up;
              for (const auto& w : words) up.emplace_back(upperText(w.get<std::string>()));
              return corvane::makeSet(up);
            })
            .help("Optional symbols to filter for in result listings")
            .into(symbols),
    };
  }

  // Removes every word of `keywords` from `symbols`; true when one was there.
  bool take(const std::set<std::string>& keywords) {
    bool found = false;
    for (const auto& k : keywords) found = symbols.erase(k) > 0 || found;
    return found;
  }

  // False answers "no fills of those symbols (or of this client)", as the
  // empty fill list's null does: nothing asked for went undone.
  static bool notDone(const Value& result) { return result.is_object() && result.contains("error"); }

  awaitable<Value> run() override {
    const std::set<std::string> REFRESH_CHECK = {":REFRESH", ":UPDATE", ":U", ":R", ":UPD", ":REF"};
    const std::set<std::string> SELF_CHECK = {":SELF", ":MINE", ":S", ":M"};
    for (const auto& k : REFRESH_CHECK)
      if (SELF_CHECK.count(k)) throw std::logic_error("There are conflicting keywords in REFRESH_CHECK vs SELF_CHECK?");

    if (take(REFRESH_CHECK)) co_await state->loadExecutions();

    auto fills = ib->fills();
    if (fills.empty()) {
      for (const char* name : {"Contracts", "Executions", "Commissions"}) corvane::logger::info("No {}", name);
      co_return Value();
    }
    Table table = sortedByTime(fillTable(fills));

    if (take(SELF_CHECK)) {
      const auto& cid = table.col("clientId");
      std::int64_t mine = state->clientId;
      table = table.filter([&](const Table&, size_t i) { return cid.get(i).get<std::int64_t>() == mine; });
    }
    if (!symbols.empty()) {
      const auto& sym = table.col("symbol");
      table = table.filter([&](const Table&, size_t i) { return symbols.count(sym.text(i)) > 0; });
    }
    if (table.empty()) {
      std::string words;
      for (const auto& s : symbols) words += (words.empty() ? "" : " ") + s;
      corvane::logger::info("[{}] No execution history found!", words);
      co_return false;
    }

    deriveColumns(table);
    ExecutionProfitSummaries reports(table);
    Table result = executionTable(std::move(table));

    std::string desc;
    if (!symbols.empty()) {
      desc = " Filtered for: ";
      bool first = true;
      for (const auto& s : symbols) {
        desc += (first ? "" : ", ") + s;
        first = false;
      }
    }
    corvane::printFrame(result.narrowed(), "Execution Summary" + desc);
    reports.print(desc);
    co_return Value(result.toRecords());
  }
};

const char* kHelp =
    "Display all executions (fills) for the current day with commissions and PnL.\n"
    "\n"
    "    Usage:\n"
    "        executions [symbol...]\n"
    "\n"
    "    Arguments:\n"
    "        * symbol: Filter to specific symbols (optional). Multiple symbols allowed.\n"
    "\n"
    "    Returns:\n"
    "        Executions displayed in table format. No return value.\n"
    "\n"
    "    Examples:\n"
    "        # Show all executions\n"
    "        executions\n"
    "\n"
    "        # Show executions for symbol\n"
    "        executions AAPL\n"
    "    ";

}  // namespace

void load() {
  static const auto& cls = command<XeqExecutions>("XeqExecutions", {"executions"}, kHelp);
  static const bool reads = (readsResultsAs(cls, &XeqExecutions::notDone), true);
  (void)reads;
}

}  // namespace stravik::cmds::portfolio::executions
