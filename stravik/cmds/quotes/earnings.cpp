// Command: earnings - Earnings calendar and historical results.
//
// Category: Live Market Quotes
//
// Aggregates upcoming earnings date, quarterly EPS actual vs estimate history,
// and beat rate from yfinance.
//
// Usage:
//     earnings <symbol>
//
// Examples:
//     earnings AAPL
//     earnings MSFT
//     earnings NVDA
#include "stravik/cmds/quotes/earnings.h"

#include "corvane/core/pyfmt.h"
#include "stravik/cmds/base.h"
#include "stravik/cmds/quotes/yfvalues.h"
#include "stravik/yahoo.h"

namespace stravik::cmds::quotes::earnings {

namespace {

// {"avg", "low", "high"}; null without an average.
Value estimateOf(const Value& cal, const std::string& label) {
  auto e = yf::calendarEstimate(cal, label);
  if (!e) return nullptr;
  return Value{{"avg", e->avg}, {"low", e->low}, {"high", e->high}};
}

}  // namespace

// Walks the table once and keeps row order. The result may be an empty array even for a table with
// rows, when no row has an actual EPS.
Value _parse_earnings_history(const Table& df) {
  Value out = Value::array();
  for (size_t r = 0; r < df.rows(); ++r) {
    Value actual = df.cell(r, "epsActual");
    // A row without an actual EPS is left out altogether, so a quarter that has only an estimate
    // never reaches the beat rate.
    if (yf::isMissing(actual)) continue;
    Value entry = Value::object();
    // Only the part of the row label before the blank is kept: a label text of 2025-03-31 00:00:00
    // gives 2025-03-31.
    entry["quarter_end"] = yf::beforeBlank(yf::labelText(df.label(r)));
    entry["eps_actual"] = yf::toDouble(actual);
    Value estimate = df.cell(r, "epsEstimate");
    // The three estimate fields come as a group. Without an estimate none of them is set, and
    // _compute_beat_rate then finds no surprise in the entry.
    if (!yf::isMissing(estimate)) {
      entry["eps_estimate"] = yf::toDouble(estimate);
      entry["eps_difference"] = yf::toDouble(df.cell(r, "epsDifference", 0));
      entry["eps_surprise_pct"] = yf::toDouble(df.cell(r, "surprisePercent", 0));
    }
    out.push_back(std::move(entry));
  }
  return out;
}

Value _compute_beat_rate(const Value& history) {
  // An entry without an estimate has no surprise: it counts as 0.
  return yf::beatRate(history, [](const Value& entry) -> std::optional<double> {
    // The lookup gives null for an entry that _parse_earnings_history stored without an estimate,
    // so the null test must come before the number conversion.
    Value s = yf::get(entry, "eps_surprise_pct");
    return s.is_null() ? 0.0 : corvane::asDouble(s);
  });
}

// Collects two independent parts, "calendar" and "earnings_history", into one record. A part with
// nothing to show sets no key, which is what lets run() take an empty record as no data.
Value _fetch_yfinance(const std::string& symbol) {
  yahoo::useEnvironmentProxy();
  Value d = Value::object();
  yahoo::Ticker ticker(symbol);

  yf::section("earnings", "calendar", [&] {
    Value cal = ticker.calendar();
    // This return leaves only the lambda of this section; the history section below still runs.
    if (cal.is_null()) return;
    if (!cal.is_object()) throw yf::TypeError("the calendar is not a map");
    Value out = Value::object();
    Value dates = yf::get(cal, "Earnings Date");
    // Only the first date of the list is used, and the emptiness test guards the index.
    if (dates.is_array() && !dates.empty()) out["next_earnings_date"] = yf::labelText(dates[0]);
    Value eps = estimateOf(cal, "Earnings");
    if (!eps.is_null()) out["eps_estimate"] = std::move(eps);
    Value revenue = estimateOf(cal, "Revenue");
    if (!revenue.is_null()) out["revenue_estimate"] = std::move(revenue);
    // Stored only when at least one of the three fields was found, so an empty calendar does not
    // make the whole record look filled.
    if (!out.empty()) d["calendar"] = std::move(out);
  });
  yf::section("earnings", "earnings_history", [&] {
    Table t = ticker.earnings_history();
    // The right side is evaluated before the key is created, so a parse that throws leaves no
    // "earnings_history" behind.
    if (!yf::emptyTable(t)) d["earnings_history"] = _parse_earnings_history(t);
  });
  return d;
}

// Flattens the fetch record into the reply. "symbol", "source" and "as_of" are set for every
// record; the other fields depend on what was fetched.
Value _build(const std::string& symbol, const Value& d) {
  Value history = yf::get(d, "earnings_history");
  // An absent history becomes an empty array, so the emptiness test and the beat rate below need
  // no case of their own for it.
  if (!history.is_array()) history = Value::array();
  Value out = Value::object();
  out["symbol"] = symbol;
  out["source"] = "yfinance";
  out["as_of"] = yf::localDateText();
  Value cal = yf::get(d, "calendar");
  // The three "next_" fields appear together once the calendar holds one of them; a part that was
  // not found is null.
  if (cal.is_object() && !cal.empty()) {
    out["next_earnings_date"] = yf::get(cal, "next_earnings_date");
    out["next_eps_estimate"] = yf::get(cal, "eps_estimate");
    out["next_revenue_estimate"] = yf::get(cal, "revenue_estimate");
  }
  // Copied, not moved, because the beat rate below still reads the history.
  if (!history.empty()) out["quarterly"] = history;
  Value rate = _compute_beat_rate(history);
  if (!rate.is_null()) out["beat_rate"] = std::move(rate);
  return out;
}

namespace {

struct XeqEarnings : Xeq {
  std::string symbol;

  std::vector<DArg> argmap() override {
    return {DArg("symbol").def("").help("Stock symbol (e.g., AAPL, MSFT, NVDA)").into(symbol)};
  }

  awaitable<Value> run() override {
    std::string sym = yf::normaliseSymbol(symbol);
    if (sym.empty()) co_return Value{{"error", "Symbol is required. Usage: earnings <symbol>"}};
    // The job holds its own copy of the symbol, since it runs on a worker thread and must not
    // depend on this coroutine's locals.
    std::function<Value()> fetch = [sym] { return _fetch_yfinance(sym); };
    Value d = co_await yf::offloadFetch(std::move(fetch));
    // A history table in which every actual EPS is missing still sets its key, so that case passes
    // this test and gives a record without "quarterly".
    if (d.empty()) co_return Value{{"symbol", sym}, {"error", "No earnings data available"}};
    co_return _build(sym, d);
  }
};

}  // namespace

void load() {
  // A function-local static is initialised once, so further calls of load() register nothing
  // again.
  static const auto& cls = command<XeqEarnings>(
      "XeqEarnings", {"earnings"},
      "Earnings calendar and quarterly results history.\n"
      "\n"
      "Shows upcoming earnings date, EPS/revenue estimates for the next report,\n"
      "and up to 4 quarters of historical EPS actual vs estimate results.\n"
      "\n"
      "Usage:\n"
      "    earnings <symbol>\n"
      "\n"
      "Parameters:\n"
      "    symbol - Stock symbol (e.g., AAPL, MSFT, NVDA)\n"
      "\n"
      "Examples:\n"
      "    earnings AAPL\n"
      "    earnings MSFT");
  (void)cls;
}

}  // namespace stravik::cmds::quotes::earnings
