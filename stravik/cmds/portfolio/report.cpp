// report: the position groups the order manager has recorded, each with its
// positions, fills and the order lines that open, close, add to and exit it,
// then a "Groups Summary" table. Words: symbols to keep (underlying, any
// case); a last word that is a number sets the stop distance in percent
// (default 10).
#include "corvane/core/frame.h"
#include "corvane/core/log.h"
#include "corvane/core/pyfmt.h"
#include "corvane/core/markettime.h"
#include "corvane/core/table.h"
#include "stravik/cmds/base.h"
#include "stravik/cmds/portfolio/casing.h"

#include <cmath>
#include <set>

namespace stravik::cmds::portfolio::report {

namespace {

using corvane::py::fmt;

// A short text for a number of seconds: "1h 30m", "2d 3h", "45s".
std::string as_duration(double seconds) {
  // llround has no usable result for NaN or infinity, so such a value leaves here as text before
  // any integer arithmetic.
  if (!std::isfinite(seconds)) return corvane::py::str(Value(seconds)) + "s";
  std::string sign = seconds < 0 ? "-" : "";
  // The cap keeps the rounded value inside long long. The sign was taken beforehand, so the split
  // works on the magnitude: 5400 gives h = 1 and m = 30, shown as "1h 30m".
  auto total = static_cast<long long>(std::llround(std::min(std::abs(seconds), 9.0e15)));
  long long d = total / 86400, h = total / 3600 % 24, m = total / 60 % 60, s = total % 60;
  std::string out;
  auto part = [&](long long n, const char* unit) {
    if (n == 0) return;
    if (!out.empty()) out += ' ';
    out += std::to_string(n) + unit;
  };
  part(d, "d");
  part(h, "h");
  part(m, "m");
  // Seconds are dropped once there is a whole day: 97265 is 1 day, 3 hours, 1 minute and 5
  // seconds, but reads "1d 3h 1m".
  if (d == 0) part(s, "s");
  // Every part was zero, as for 0.4 seconds, which rounds to 0.
  if (out.empty()) out = "0s";
  return sign + out;
}

// Runs in stages: resolve each group's contract id, drop the groups that fail or miss the symbol
// filter, log each remaining group while collecting its summary and legs, then build the table and
// the returned records from what was collected.
struct XeqOrderReport : Xeq {
  std::vector<std::string> symbols;
  // A fraction, not a percentage: run() divides the typed number by 100, and the log lines
  // multiply it back.
  double stopPct = 0.1;

  std::vector<DArg> argmap() override { return {DArg("*symbols").into(symbols)}; }

  awaitable<Value> run() override {
    if (!symbols.empty()) {
      // Only the last word is tried as a number, and it is popped so that it does not act as a
      // symbol filter. "NVDA 5" leaves {NVDA} and 0.05; in "5 NVDA" the 5 stays a symbol.
      if (auto pct = corvane::py::parseFloat(symbols.back())) {
        stopPct = *pct / 100.0;
        symbols.pop_back();
      }
    }

    auto groups = state->ordermgr.position_groups();
    if (groups.empty()) {
      corvane::logger::info("No saved positions to report!");
      co_return Value();
    }

    // Contract id -> qualified contract, in the groups' order.
    corvane::OrderedMap<std::int64_t, brimo::Contract> conIdMap;
    std::vector<std::int64_t> expired;
    for (const auto& [conId, group] : groups) {
      std::string failure;
      std::optional<brimo::Contract> got;
      // Each id is qualified in its own request and its own try block, so one expired contract
      // costs only its own group and not the whole report.
      try {
        std::vector<brimo::Contract> one{brimo::ContractById(conId)};
        auto q = co_await state->qualify(std::move(one));
        // Three things can be absent: the result list may be empty, its first entry may be unset,
        // or the contract in it may test false. Each counts as a failure.
        if (!q.empty() && q.front() && *q.front()) got = *q.front();
        else failure = "no contract came back";
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (got) {
        conIdMap.insert_or_assign(conId, *got);
      } else {
        corvane::logger::warning("Contract {} is expired or unresolvable, skipping: {}", conId, failure);
        expired.push_back(conId);
      }
    }
    // Beyond ending early, this guarantees that conIdMap.begin() can be dereferenced further down,
    // where the price decimals are chosen.
    if (conIdMap.empty()) {
      corvane::logger::info("No valid contracts to report (all expired or unresolvable)!");
      co_return Value();
    }
    corvane::logger::info("Skipped {} expired contracts: {}", expired.size(), corvane::py::str(Value(expired)));

    std::set<std::int64_t> failed(expired.begin(), expired.end());
    std::set<std::string> wanted;
    // Both sides of the comparison go through upperText, so the case in which a symbol was typed
    // does not matter.
    for (const auto& s : symbols) wanted.insert(upperText(s));
    std::vector<std::pair<std::int64_t, std::shared_ptr<brimo::PositionGroup>>> valid;
    for (const auto& [conId, group] : groups) {
      if (failed.count(conId)) continue;
      if (!wanted.empty()) {
        bool match = false;
        // One matching leg keeps the whole group. Legs are looked up by their own key, so a leg
        // whose id was not resolved above cannot produce a match.
        for (const auto& p : group->positions) {
          auto c = conIdMap.find(p->key);
          match = match || (c != conIdMap.end() && wanted.count(upperText(c->second.symbol)));
        }
        if (!match) continue;
      }
      valid.emplace_back(conId, group);
    }
    if (valid.empty()) {
      corvane::logger::info("No valid position groups to report!");
      co_return Value();
    }

    int digits = state->decimals(conIdMap.begin()->second);
    // Read once, so that all the trade ages in the report are measured from the same instant.
    double now = corvane::mtime::toEpochSeconds(corvane::clock::now());
    // Ids of legs already shown. If a group holding legs 11 and 12 is listed under both ids,
    // showing it for 11 records both, and the entry for 12 is skipped.
    std::set<std::int64_t> topLevelPresented;
    corvane::OrderedMap<std::string, corvane::OrderedMap<std::string, Value>> summaries;
    corvane::OrderedMap<std::string, Value> legs_data;
    // Goes from contract id to quote key to quote state and returns the midpoint: bid 1.00 and ask
    // 1.20 give 1.10. A gap at either lookup, or a quote without a ticker, gives NaN instead of an
    // error.
    auto livePriceFetcher = [this](std::int64_t key) -> double {
      auto k = state->contractIdsToQuoteKeysMappings.find(key);
      if (k == state->contractIdsToQuoteKeysMappings.end()) return brimo::kNaN;
      auto q = state->quoteState.find(k->second);
      if (q == state->quoteState.end() || !q->second.ticker) return brimo::kNaN;
      return (q->second.bid() + q->second.ask()) / 2.0;
    };

    for (const auto& [conId, group] : valid) {
      if (topLevelPresented.count(conId)) continue;
      std::vector<std::string> components, details;
      Value legs = Value::array();
      for (const auto& p : group->positions) {
        auto found = conIdMap.find(p->key);
        // A leg without a resolved contract has no symbol to print, so it is left out of the text
        // and the legs list. The group calls below still work on the group as a whole.
        if (found == conIdMap.end()) continue;
        const brimo::Contract& c = found->second;
        components.push_back("[" + c.secType + " " + c.localSymbol + "] [qty " + corvane::py::str(Value(p->qty)) +
                             "] [avg $" + fmt("{:,.{}f}", p->average_price, digits) + "]");
        topLevelPresented.insert(p->key);
        for (const auto& [orderid, t] : p->trades) {
          double age = now - corvane::mtime::toEpochSeconds(t.timestamp);
          details.push_back("\t" + fmt("[key {}] [{}] [ord {}] {:,} @ ${:,.{}f} ({} ago)", group->key, c.localSymbol,
                                       t.orderid, t.qty, t.average_price, digits, as_duration(age)));
        }
        legs.push_back(Value{{"symbol", c.symbol},
                             {"localSymbol", c.localSymbol},
                             {"conId", p->key},
                             {"qty", p->qty},
                             {"avg_price", p->average_price},
                             {"commission", p->total_commission}});
      }
      std::string name, trades;
      for (const auto& s : components) name += (name.empty() ? "" : " :: ") + s;
      for (std::size_t i = 0; i < details.size(); ++i) trades += (i ? "\n" : "") + details[i];

      // Both maps are filled under the same key in the same pass. The order of insertion here
      // becomes the row order of the table and of the returned records.
      summaries.insert_or_assign(group->key, group->summary(stopPct, livePriceFetcher));
      legs_data.insert_or_assign(group->key, legs);

      const std::string& K = group->key;
      corvane::logger::info("[key {}] [{}]", K, name);
      corvane::logger::info("[key {}] [{}] :: TRADES\n{}", K, name, trades);
      corvane::logger::info("[key {}] OPEN: {}", K, group->open("LIM"));
      corvane::logger::info("[key {}] CLOSE: {}", K, group->close("LIM"));
      // The fraction is scaled for the label only; start() and stop() receive it unscaled. 0.1
      // prints as " 10.00", padded to six characters.
      corvane::logger::info("[key {}] ENTR ({:>6,.2f} % max incr): {}", K, stopPct * 100, group->start(stopPct, "LIM"));
      corvane::logger::info("[key {}] EXIT ({:>6,.2f} % max loss): {}", K, stopPct * 100, group->stop(stopPct, "LIM"));
      // The profit side uses the same stop() call with the distance negated, so 0.1 is passed as
      // -0.1 and the label shows -10.00.
      corvane::logger::info("[key {}] EXIT ({:>6,.2f} % max wins): {}", K, -stopPct * 100, group->stop(-stopPct, "LIM"));
      corvane::logger::info("---");
    }

    corvane::Table table;
    for (const auto& [key, row] : summaries) {
      std::vector<std::pair<corvane::ColumnName, Value>> cells;
      for (const auto& [col, v] : row) cells.emplace_back(col, v);
      table.appendRow(key, cells);
    }
    // The narrowed table is used for printing only; the records below come from the full one.
    corvane::printFrame(table.narrowed(), "Groups Summary");

    Value report = Value::array();
    auto records = table.toRecords();
    // Records carry no key of their own here and are paired with summaries by position. This loop
    // must therefore visit the groups in the order in which their rows were appended.
    std::size_t i = 0;
    for (const auto& [key, row] : summaries) {
      Value r = records[i++];
      // a column this group's summary lacks reads as NaN, like a missing figure
      for (auto it = r.begin(); it != r.end(); ++it)
        if (it.value().is_null()) it.value() = brimo::kNaN;
      r["key"] = key;
      r["legs"] = legs_data.contains(key) ? legs_data.at(key) : Value::array();
      // Returned as the fraction, so a typed 5 appears as 0.05.
      r["stopPct"] = stopPct;
      report.push_back(std::move(r));
    }
    co_return Value{{"result", {{"report", report}}}};
  }
};

const char* kHelp =
    "Show position details and trade history using OrderMgr logged records.\n"
    "\n"
    "    Usage:\n"
    "        report [symbols...] [stopPct]\n"
    "\n"
    "    Arguments:\n"
    "        * symbols: One or more symbols to filter by (optional)\n"
    "        * stopPct: Stop loss percentage (optional). Default: 10%\n"
    "\n"
    "    Returns:\n"
    "        Position report displayed in table format. No return value.\n"
    "\n"
    "    Examples:\n"
    "        # Show full position report\n"
    "        report\n"
    "\n"
    "        # Show with custom stop loss\n"
    "        report 10\n"
    "\n"
    "        # Filter by symbol\n"
    "        report NVDA\n"
    "\n"
    "        # Filter by multiple symbols\n"
    "        report NVDA TSLA\n"
    "\n"
    "        # Filter by symbol with custom stop loss\n"
    "        report NVDA 5\n"
    "    ";

}  // namespace

void load() {
  // The static local makes the command<> call run once, however often load() is called.
  static const auto& cls = command<XeqOrderReport>("XeqOrderReport", {"report"}, kHelp);
  (void)cls;
}

}  // namespace stravik::cmds::portfolio::report
