// Command: preview - Pre-earnings preview with estimates, revisions, and beat rate.
//
// Category: Live Market Quotes
//
// Shows next earnings date, EPS/revenue consensus, recent estimate revisions,
// growth estimates, and historical beat rate.
//
// Usage:
//     preview <symbol>
//
// Examples:
//     preview AAPL
//     preview MSFT
//     preview NVDA
#include "stravik/cmds/quotes/preview.h"

#include "corvane/core/markettime.h"
#include "corvane/core/pyfmt.h"
#include "stravik/cmds/base.h"
#include "stravik/cmds/quotes/yfvalues.h"
#include "stravik/yahoo.h"

#include <date/date.h>

#include <cstdio>

namespace stravik::cmds::quotes::preview {

namespace {

// The "0q" row of an estimate table: lower-cased column -> double, or the
// cell itself where it is no number; missing cells left out. Null when the
// table has no such row.
Value quarterEstimate(const Table& df) {
  // The row is found by its label once, then read column by column. Names are lower-cased because
  // summary() asks for "avg", "low", "high" and "growth"; two columns differing only in case would
  // share a key, the later one winning.
  auto row = df.find(Value("0q"));
  if (!row) return nullptr;
  Value out = Value::object();
  for (const auto& name : df.columnNames()) {
    Value cell = df.at(*row, name);
    if (yf::isMissing(cell)) continue;
    std::string key = yf::lower(name.text());
    try {
      out[key] = yf::toDouble(cell);
    } catch (const yf::ConversionError&) {
      out[key] = cell;
    }
  }
  return out;
}

// <prefix>_avg, _high and _low, in this order; nothing without an average.
void calendarAmounts(const Value& cal, const char* label, const char* prefix, Value& into) {
  // The prefix has to be the one _build later hands to summary(): "eps" gives eps_avg, eps_high
  // and eps_low.
  auto e = yf::calendarEstimate(cal, label);
  if (!e) return;
  std::string p = prefix;
  into[p + "_avg"] = e->avg;
  into[p + "_high"] = e->high;
  into[p + "_low"] = e->low;
}

// The calendar date of a date value; nullopt for anything else (a date
// with a time of day included).
std::optional<date::sys_days> plainDate(const Value& v) {
  if (!corvane::isDate(v) || !v.begin()->is_string()) return std::nullopt;
  const std::string& text = v.begin()->get_ref<const std::string&>();
  int y = 0, m = 0, d = 0;
  char tail = 0;
  // The trailing %c detects leftovers: "2025-01-30" fills three fields and passes, "2025-01-30
  // 16:00" fills four and is refused, as is text that stops early.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) != 3) return std::nullopt;
  date::year_month_day ymd{date::year(y), date::month(static_cast<unsigned>(m)), date::day(static_cast<unsigned>(d))};
  // ok() refuses days the month lacks, such as 2025-02-30. The lower bounds are tested on the
  // ints, because the casts to unsigned lose the sign.
  if (m < 1 || d < 1 || !ymd.ok()) return std::nullopt;
  return date::sys_days(ymd);
}

// A non-empty table row wins outright, even without an average; the calendar amounts are read only
// when there is no such row, and they bring no growth. Null means that neither source gave a
// consensus, and _build then leaves the key out. A growth of 0.085 becomes a growth_pct of 8.5.
Value summary(const Value& q, const Value& cal, const char* prefix) {
  if (q.is_object() && !q.empty()) {
    Value out = Value::object();
    out["avg"] = yf::get(q, "avg");
    out["low"] = yf::get(q, "low");
    out["high"] = yf::get(q, "high");
    Value growth = yf::get(q, "growth");
    // A growth kept unconverted (no number) fails here, on purpose: the
    // record would otherwise carry a percentage that is not one.
    if (!growth.is_null()) out["growth_pct"] = corvane::py::round(yf::toDouble(growth) * 100.0, 2);
    return out;
  }
  std::string p = prefix;
  Value avg = yf::get(cal, p + "_avg");
  if (avg.is_null()) return nullptr;
  Value out = Value::object();
  out["avg"] = avg;
  out["low"] = yf::get(cal, p + "_low");
  out["high"] = yf::get(cal, p + "_high");
  return out;
}

}  // namespace

// A row's counts are gathered aside and stored only if there is at least one, so no period shows
// an empty map. A repeated row label replaces the earlier entry.
Value _parse_eps_revisions(const Table& df) {
  Value out = Value::object();
  for (size_t r = 0; r < df.rows(); ++r) {
    Value inner = Value::object();
    for (const auto& name : df.columnNames()) {
      std::string key = yf::lower(name.text());
      // Tested before the cell is read, since a currency code is text and toInt would throw on it.
      if (key == "currency") continue;
      Value cell = df.at(r, name);
      if (yf::isMissing(cell)) continue;
      inner[key] = yf::toInt(cell);
    }
    if (!inner.empty()) out[yf::labelText(df.label(r))] = std::move(inner);
  }
  return out;
}

Value _parse_growth_estimates(const Table& df) {
  Value out = Value::object();
  for (size_t r = 0; r < df.rows(); ++r) {
    Value inner = Value::object();
    for (const auto& name : df.columnNames()) {
      Value cell = df.at(r, name);
      if (yf::isMissing(cell)) continue;
      // Fractions become percentages here: 0.0525 is stored as 5.25.
      inner[yf::lower(name.text())] = corvane::py::round(yf::toDouble(cell) * 100.0, 2);
    }
    if (!inner.empty()) out[yf::labelText(df.label(r))] = std::move(inner);
  }
  return out;
}

Value _parse_earnings_history(const Table& df) {
  Value out = Value::array();
  for (size_t r = 0; r < df.rows(); ++r) {
    if (yf::isMissing(df.cell(r, "epsActual"))) continue;
    Value surprise = df.cell(r, "surprisePercent");
    Value entry = Value::object();
    // A missing surprise is kept as null instead of dropping the row, so that the quarter still
    // reaches the total of the beat rate.
    entry["eps_surprise_pct"] = yf::isMissing(surprise) ? Value() : Value(yf::toDouble(surprise));
    out.push_back(std::move(entry));
  }
  return out;
}

Value _compute_beat_rate(const Value& history) {
  // A quarter whose surprise is missing is skipped by both counts.
  return yf::beatRate(history, [](const Value& entry) -> std::optional<double> {
    Value s = yf::get(entry, "eps_surprise_pct");
    if (s.is_null()) return std::nullopt;
    return corvane::asDouble(s);
  });
}

// Each section stores its key as its last step, after reading and parsing, so a failure inside one
// leaves no half-built entry in d. These keys are the ones _build reads, and run() takes a d
// without any key to mean that there is no data.
Value _fetch_yfinance(const std::string& symbol) {
  yahoo::useEnvironmentProxy();
  Value d = Value::object();
  yahoo::Ticker ticker(symbol);

  yf::section("preview", "calendar", [&] {
    Value cal = ticker.calendar();
    if (cal.is_null()) return;
    if (!cal.is_object()) throw yf::TypeError("the calendar is not a map");
    Value out = Value::object();
    Value dates = yf::get(cal, "Earnings Date");
    if (dates.is_array() && !dates.empty()) {
      // The first date is stored twice: as text for the record, and in its raw form, from which
      // _build works out the day count.
      out["next_earnings_date"] = yf::labelText(dates[0]);
      out["earnings_date_obj"] = dates[0];
    }
    calendarAmounts(cal, "Earnings", "eps", out);
    calendarAmounts(cal, "Revenue", "revenue", out);
    if (!out.empty()) d["calendar"] = std::move(out);
  });
  yf::section("preview", "earnings_estimate", [&] {
    Table t = ticker.earnings_estimate();
    if (yf::emptyTable(t)) return;
    Value q = quarterEstimate(t);
    if (q.is_object() && !q.empty()) d["eps_estimate_0q"] = std::move(q);
  });
  yf::section("preview", "revenue_estimate", [&] {
    Table t = ticker.revenue_estimate();
    if (yf::emptyTable(t)) return;
    Value q = quarterEstimate(t);
    if (q.is_object() && !q.empty()) d["revenue_estimate_0q"] = std::move(q);
  });
  yf::section("preview", "eps_revisions", [&] {
    Table t = ticker.eps_revisions();
    if (!yf::emptyTable(t)) d["eps_revisions"] = _parse_eps_revisions(t);
  });
  yf::section("preview", "growth_estimates", [&] {
    Table t = ticker.growth_estimates();
    if (!yf::emptyTable(t)) d["growth_estimates"] = _parse_growth_estimates(t);
  });
  yf::section("preview", "earnings_history", [&] {
    Table t = ticker.earnings_history();
    if (!yf::emptyTable(t)) d["earnings_history"] = _parse_earnings_history(t);
  });
  return d;
}

// Works from the fetched record and the clock alone, with no request of its own. Parts that are
// missing from d are left out of the result, not set to null.
Value _build(const std::string& symbol, const Value& d) {
  // One reading of the clock for the date and the day count.
  const corvane::mtime::Date today = corvane::mtime::todayLocal();
  Value cal = yf::get(d, "calendar");
  if (!cal.is_object()) cal = Value::object();

  Value out = Value::object();
  out["symbol"] = symbol;
  out["source"] = "yfinance";
  out["as_of"] = corvane::mtime::format("%Y-%m-%d", today);

  Value next = yf::get(cal, "next_earnings_date");
  if (next.is_string() && !next.get_ref<const std::string&>().empty()) {
    out["next_earnings_date"] = next;
    // The difference of two day counts: with today at 2025-01-28, a report on 2025-01-30 gives 2,
    // and a date already past gives a negative number. A date that plainDate refuses still shows
    // as text, only without days_until.
    if (auto when = plainDate(yf::get(cal, "earnings_date_obj")))
      out["days_until"] = static_cast<std::int64_t>((*when - date::sys_days(today)).count());
  }

  Value eps = summary(yf::get(d, "eps_estimate_0q"), cal, "eps");
  if (!eps.is_null()) out["eps_estimate"] = std::move(eps);
  Value revenue = summary(yf::get(d, "revenue_estimate_0q"), cal, "revenue");
  if (!revenue.is_null()) out["revenue_estimate"] = std::move(revenue);

  for (const char* key : {"eps_revisions", "growth_estimates"}) {
    Value m = yf::get(d, key);
    if (m.is_object() && !m.empty()) out[key] = std::move(m);
  }

  Value history = yf::get(d, "earnings_history");
  // A failed or skipped history section leaves no array; an empty one stands in for it and yields
  // a null rate.
  Value rate = _compute_beat_rate(history.is_array() ? history : Value::array());
  if (!rate.is_null()) out["beat_rate"] = std::move(rate);
  return out;
}

namespace {

struct XeqPreview : Xeq {
  std::string symbol;

  std::vector<DArg> argmap() override {
    // The empty default lets a bare "preview" reach run(), which answers with the usage text.
    return {DArg("symbol").def("").help("Stock symbol (e.g., AAPL, MSFT, NVDA)").into(symbol)};
  }

  awaitable<Value> run() override {
    std::string sym = yf::normaliseSymbol(symbol);
    if (sym.empty()) co_return Value{{"error", "Symbol is required. Usage: preview <symbol>"}};
    // The symbol is captured by value, so the function handed to the worker owns its copy.
    std::function<Value()> fetch = [sym] { return _fetch_yfinance(sym); };
    Value d = co_await yf::offloadFetch(std::move(fetch));
    if (d.empty()) co_return Value{{"symbol", sym}, {"error", "No preview data available"}};
    co_return _build(sym, d);
  }
};

}  // namespace

void load() {
  // The static is initialised on the first call only, which is what keeps a second load() from
  // registering the command again.
  static const auto& cls = command<XeqPreview>(
      "XeqPreview", {"preview"},
      "Pre-earnings preview with estimates, revisions, and historical beat rate.\n"
      "\n"
      "Shows next earnings date, EPS/revenue consensus for the upcoming report,\n"
      "recent analyst revision activity, growth estimates, and historical\n"
      "beat/miss rate.\n"
      "\n"
      "Usage:\n"
      "    preview <symbol>\n"
      "\n"
      "Parameters:\n"
      "    symbol - Stock symbol (e.g., AAPL, MSFT, NVDA)\n"
      "\n"
      "Examples:\n"
      "    preview AAPL\n"
      "    preview MSFT");
  (void)cls;
}

}  // namespace stravik::cmds::quotes::preview
