// money-tide: where money went in and out of one stock over a period,
// from its Yahoo Finance price bars.
#include "stravik/cmds/quotes/money_tide.h"

#include "corvane/core/async.h"
#include "corvane/core/markettime.h"
#include "corvane/core/pyfmt.h"
#include "corvane/core/series.h"
#include "stravik/cmds/base.h"
#include "stravik/cmds/quotes/common.h"
#include "stravik/yahoo.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>

namespace stravik::cmds::quotes::money_tide {

using corvane::Table;
namespace py = corvane::py;

// Splits a stock's price bars into money coming in and money going out, and sums up both sides.
// _pick_config turns the typed period into a Yahoo period and a bar interval, run hands these to a
// worker job, and there _compute_flow loads the bars and flowRecord reduces them. A bar's money is
// its typical price times its volume, signed by whether the close lies above that price. Totals,
// index, running sum, rankings and half-hour buckets are all built on this one signed series. A
// failed or empty download travels back as a record with an "error" key, which run adds to the
// symbol and date.
const std::vector<PeriodEntry>& PERIOD_CONFIG() {
  static const std::vector<PeriodEntry> v = {
      {"1d", "1d", "1m", "Today (1m bars)"},
      {"2d", "2d", "5m", "Last 2 days (5m bars)"},
      {"5d", "5d", "15m", "Last 5 days (15m bars)"},
      {"1w", "1wk", "30m", "Last week (30m bars)"},
      {"1mo", "1mo", "1h", "Last month (1h bars)"},
      {"3mo", "3mo", "1d", "Last 3 months (daily bars)"},
      {"6mo", "6mo", "1d", "Last 6 months (daily bars)"},
      {"1y", "1y", "1d", "Last year (daily bars)"},
  };
  return v;
}

namespace {

// Drops the key, which serves only to match the typed word.
std::tuple<std::string, std::string, std::string> triple(const PeriodEntry& e) { return {e.period, e.interval, e.label}; }

std::string trimmed(std::string s) {
  // The cast to unsigned char matters: std::isspace is undefined for negative char values, which
  // bytes outside ASCII can have.
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && blank(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && blank(static_cast<unsigned char>(s[i]))) ++i;
  // For a text of blanks only, the first loop has already emptied s, so this returns "".
  return s.substr(i);
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Gives a plain vector indexed by row, so that the loops below can read several columns side by
// side.
std::vector<double> numbers(const Table& t, const char* name) {
  const auto& c = t.col(name);
  std::vector<double> out(c.size());
  for (std::size_t i = 0; i < c.size(); ++i) out[i] = c.number(i);
  return out;
}

// A NaN volume counts as none: its integer form is otherwise undefined.
std::int64_t wholeVolume(double v) {
  // Infinite volumes become 0 here too, and so never reach the limits below.
  if (!std::isfinite(v)) return 0;
  // Converting a double outside the 64-bit range is undefined. The bound lies just under 2^63,
  // about 9.223e18, so larger values saturate before the cast.
  if (v >= 9.2e18) return INT64_MAX;
  if (v <= -9.2e18) return INT64_MIN;
  return static_cast<std::int64_t>(v);
}

// The test receives the index, not the value, so a caller can decide by position or by another
// vector. NaN entries are left out even when the test accepts them, and an empty input sums to 0.
double sumIf(const std::vector<double>& v, const std::function<bool(std::size_t)>& keep) {
  double s = 0;
  for (std::size_t i = 0; i < v.size(); ++i)
    if (keep(i) && !std::isnan(v[i])) s += v[i];
  return s;
}

const char* kNote =
    "Flow direction per bar: close > typical_price \u2192 inflow (buyer pressure). Based on OHLCV, not tick-level "
    "order flow.";

}  // namespace

std::tuple<std::string, std::string, std::string> _pick_config(const std::string& raw) {
  // The first entry, "1d", is the default here and again at the end, so the order of the table
  // matters.
  if (raw.empty()) return triple(PERIOD_CONFIG()[0]);
  std::string r = trimmed(lower(raw));
  for (const auto& e : PERIOD_CONFIG())
    if (e.key == r) return triple(e);
  // A prefix counts in either direction and the first hit in table order wins: "1" gives 1d, "1m"
  // gives 1mo, "1wk" gives 1w and "3months" gives 3mo. A word of blanks is "" by now, which is a
  // prefix of every key, so it also lands on 1d.
  for (const auto& e : PERIOD_CONFIG())
    if (e.key.starts_with(r) || r.starts_with(e.key)) return triple(e);
  return triple(PERIOD_CONFIG()[0]);
}

Value _aggregate_buckets(const Table& hist, const std::vector<double>& close, const std::vector<double>& high,
                         const std::vector<double>& low, const std::vector<double>& volume,
                         const std::vector<int>& direction, const std::vector<double>& signed_flow) {
  struct Bucket {
    double inflow = 0, outflow = 0, closes = 0;
    std::int64_t inflowBars = 0, outflowBars = 0, totalBars = 0, totalVolume = 0;
    // Starting at the infinities lets the first real price win both comparisons. NaN prices lose
    // every comparison, so a bucket with nothing else keeps the infinities, and these are reported
    // as null.
    double hi = -INFINITY, lo = INFINITY;
  };
  std::map<std::string, Bucket> buckets;  // ordered by key text
  for (std::size_t i = 0; i < hist.rows(); ++i) {
    // The bar's time is cut down to the half hour: 09:47 goes into 09:30. Looking up a new key
    // creates its bucket, so half hours without bars don't appear.
    auto& b = buckets[corvane::series::text(corvane::series::floorMinutes(hist.label(i), 30))];
    b.totalBars += 1;
    b.totalVolume += wholeVolume(volume[i]);
    b.closes += close[i];
    if (high[i] > b.hi) b.hi = high[i];
    if (low[i] < b.lo) b.lo = low[i];
    // Bars are counted by direction here, so a bar without volume still counts on one side,
    // whereas the bar counts in flowRecord go by the sign of the flow.
    if (direction[i] > 0) {
      b.inflow += signed_flow[i];
      b.inflowBars += 1;
    } else {
      // Outflow bars carry a negative flow; the bucket keeps the amount as a positive sum.
      b.outflow += std::abs(signed_flow[i]);
      b.outflowBars += 1;
    }
  }
  Value out = Value::array();
  for (const auto& [key, b] : buckets) {
    // The net is taken from the rounded sums so that the three published figures agree: 1000.4 in
    // and 400.6 out give 1000, 401 and a net of 599, although the exact difference of 599.8 would
    // round to 600.
    double in = py::round(b.inflow, 0), outf = py::round(b.outflow, 0);
    double net = in - outf;
    Value rec{{"time", key},
              {"inflow", in},
              {"outflow", outf},
              {"inflow_bars", b.inflowBars},
              {"outflow_bars", b.outflowBars},
              {"total_bars", b.totalBars},
              {"total_volume", b.totalVolume},
              {"avg_close", b.totalBars ? py::round(b.closes / static_cast<double>(b.totalBars), 2) : 0.0},
              {"high", std::isinf(b.hi) && b.hi < 0 ? Value(nullptr) : Value(py::round(b.hi, 2))},
              {"low", std::isinf(b.lo) && b.lo > 0 ? Value(nullptr) : Value(py::round(b.lo, 2))},
              {"net_flow", py::round(net, 0)},
              {"dominant", net > 0 ? "inflow" : net < 0 ? "outflow" : "neutral"}};
    out.push_back(std::move(rec));
  }
  return out;
}

Value flowRecord(const Table& hist, const std::string& interval) {
  const auto close = numbers(hist, "Close"), high = numbers(hist, "High"), low = numbers(hist, "Low"),
             volume = numbers(hist, "Volume");
  const std::size_t n = hist.rows();
  std::vector<double> signed_flow(n);
  std::vector<int> direction(n);
  for (std::size_t i = 0; i < n; ++i) {
    // With high 12, low 9 and close 12 the typical price is 11; at a volume of 100 the bar is an
    // inflow of 1100. With close 9 it is 10, and the bar is an outflow of 1000.
    double typical = (high[i] + low[i] + close[i]) / 3;
    double raw = typical * volume[i];
    // There is no neutral bar: a close equal to the typical price, as when high, low and close are
    // the same, counts as outflow.
    direction[i] = close[i] > typical ? 1 : -1;
    signed_flow[i] = raw * direction[i];
  }
  // These go by the flow, not by direction. A bar with zero volume has zero flow and belongs to
  // neither, so the inflow and outflow counts may add up to less than total_bars.
  auto pos = [&](std::size_t i) { return signed_flow[i] > 0; };
  auto neg = [&](std::size_t i) { return signed_flow[i] < 0; };
  double total_in = sumIf(signed_flow, pos);
  double total_out = sumIf(signed_flow, neg);
  double net_flow = sumIf(signed_flow, [](std::size_t) { return true; });
  double abs_out = std::abs(total_out);
  // An inflow of 3000 against an outflow of 1000 is a ratio of 3 and gives 100 - 100 / 4 = 75.
  // Without any outflow the division is avoided and the index is 100, even if nothing flowed in
  // either.
  double mfi = abs_out > 0 ? 100 - 100 / (total_in / abs_out + 1) : 100.0;

  // The running sum skips a NaN after its own position.
  double running = 0, ad_start = NAN, ad_end = NAN;
  for (std::size_t i = 0; i < n; ++i) {
    double at;
    if (std::isnan(signed_flow[i])) {
      at = NAN;
    } else {
      running += signed_flow[i];
      at = running;
    }
    // The start is the sum after the first bar, so that bar's own flow is not part of the change:
    // flows of 100, -30 and 50 run to 100, 70 and 120, a change of 20.
    if (i == 0) ad_start = at;
    ad_end = at;
  }

  std::int64_t inflow_bars = 0, outflow_bars = 0;
  for (std::size_t i = 0; i < n; ++i) {
    inflow_bars += pos(i);
    outflow_bars += neg(i);
  }
  const auto total_bars = static_cast<std::int64_t>(n);

  // Holds the bars already rounded and in time order; the rankings and the recent bars are copied
  // from it, so the same bar reads the same in each list.
  std::vector<Value> bar_list;
  bar_list.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    bar_list.push_back(Value{{"time", corvane::series::text(hist.label(i))},
                             {"close", py::round(close[i], 2)},
                             {"volume", wholeVolume(volume[i])},
                             {"direction", direction[i] > 0 ? "inflow" : "outflow"},
                             {"flow", py::round(signed_flow[i], 0)}});

  auto pick = [&](const char* dir, bool descending) {
    std::vector<Value> chosen;
    for (const auto& r : bar_list)
      if (r["direction"] == dir) chosen.push_back(r);
    // The stable sort keeps bars with the same rounded flow in time order. Outflows are negative
    // and therefore sort ascending to put the largest first: -900, then -500, then -20.
    std::stable_sort(chosen.begin(), chosen.end(), [&](const Value& a, const Value& b) {
      double x = a["flow"].get<double>(), y = b["flow"].get<double>();
      return descending ? x > y : x < y;
    });
    Value out = Value::array();
    for (std::size_t i = 0; i < chosen.size() && i < 5; ++i) out.push_back(chosen[i]);
    return out;
  };
  Value recent = Value::array();
  // The test comes before the subtraction because an unsigned n - 10 would wrap around for short
  // tables. With 78 bars the list starts at index 68, with 4 bars at 0.
  for (std::size_t i = n > 10 ? n - 10 : 0; i < n; ++i) recent.push_back(bar_list[i]);

  // Stays null for longer bars. Of the configured periods, just 1d and 2d use intervals short
  // enough for buckets.
  Value buckets = nullptr;
  if (interval == "1m" || interval == "2m" || interval == "5m")
    buckets = _aggregate_buckets(hist, close, high, low, volume, direction, signed_flow);

  // The outflow is published as a positive amount, while net_flow keeps its sign. The percentage
  // is taken of all bars, including those without flow.
  Value summary{{"total_inflow", py::round(total_in, 0)},
                {"total_outflow", py::round(abs_out, 0)},
                {"net_flow", py::round(net_flow, 0)},
                {"money_flow_index", py::round(mfi, 2)},
                {"ad_line_change", py::round(ad_end - ad_start, 0)},
                {"inflow_bar_pct", total_bars ? Value(py::round(static_cast<double>(inflow_bars) /
                                                                    static_cast<double>(total_bars) * 100,
                                                                1))
                                              : Value(0)}};
  return Value{{"flow_direction", net_flow > 0 ? "net_inflow" : net_flow < 0 ? "net_outflow" : "neutral"},
               {"summary", std::move(summary)},
               {"bar_stats", Value{{"total_bars", total_bars},
                                   {"inflow_bars", inflow_bars},
                                   {"outflow_bars", outflow_bars},
                                   {"interval", interval}}},
               {"top_inflow", pick("inflow", true)},
               {"top_outflow", pick("outflow", false)},
               {"recent_bars", std::move(recent)},
               {"hourly_buckets", std::move(buckets)},
               {"note", kNote}};
}

namespace {

// The fetch and the reduction, on a worker thread.
Value _compute_flow(const std::string& symbol, const std::string& period, const std::string& interval) {
  yahoo::useEnvironmentProxy();
  yahoo::Ticker ticker(symbol);
  Table hist;
  // Only the download is captured; a missing column found later in flowRecord is thrown on to the
  // caller.
  try {
    hist = ticker.history(period, interval);
  } catch (const std::exception& e) {
    return Value{{"error", std::string("Failed to fetch data: ") + e.what()}};
  }
  // Stops here because the running sum in flowRecord has no start or end without bars.
  if (hist.empty()) return Value{{"error", "No data for period=" + period + ", interval=" + interval}};
  return flowRecord(hist, interval);
}

std::string todayText() { return corvane::mtime::isoDate(corvane::mtime::todayLocal()); }

struct XeqMoneyTide : Xeq {
  std::string symbol;
  std::string period_str;

  std::vector<DArg> argmap() override {
    return {DArg("symbol").def("").help("Stock symbol (e.g., AAPL, MSFT, NVDA)").into(symbol),
            DArg("period_str").def("").help("Period: 1d (default), 2d, 5d, 1w, 1mo, 3mo, 6mo, 1y").into(period_str)};
  }

  awaitable<Value> run() override {
    std::string sym = trimmed(upper(symbol));
    // Returns before any job is started.
    if (sym.empty()) co_return Value{{"error", "Symbol is required. Usage: money-tide <symbol> [period]"}};
    auto [period, interval, label] = _pick_config(period_str);
    // The job holds copies and does not use the command object. The period and interval are
    // structured bindings, which is why they are captured through initialisers.
    std::function<Value()> job = [sym, period = period, interval = interval] {
      // Releases what OpenSSL keeps for this thread once the job ends, also when it ends by an
      // exception. As a local object it is destroyed after _compute_flow has produced its result.
      struct ThreadStop {
        ~ThreadStop() { OPENSSL_thread_stop(); }
      } stop;
      return _compute_flow(sym, period, interval);
    };
    Value flow = co_await corvane::async::offload(std::move(job));
    // as_of is the local date on which the answer is put together, not the date of the last bar.
    Value out{{"symbol", sym}, {"source", "yfinance"}, {"as_of", todayText()}};
    // A failure keeps symbol, source and date but gets no config.
    if (flow.is_object() && flow.contains("error")) {
      out["error"] = flow["error"];
      co_return out;
    }
    out["config"] = Value{{"period", period}, {"interval", interval}, {"label", label}};
    // The flow fields are merged into the top level of the answer, next to symbol and config, not
    // nested under a key.
    for (auto& [k, v] : flow.items()) out[k] = v;
    co_return out;
  }
};

}  // namespace

void load() {
  // Being a function-local static, the registration happens once however often load is called.
  static const auto& cls = command<XeqMoneyTide>(
      "XeqMoneyTide", {"money-tide", "capflow"},
      "Capital flow / money flow analysis.\n"
      "\n"
      "    Default (no period): today's intraday flow using 1m bars,\n"
      "    aggregated into 30-min buckets. Shows net flow direction,\n"
      "    MFI, and strongest inflow/outflow periods.\n"
      "\n"
      "    Usage:\n"
      "        money-tide <symbol> [period]\n"
      "\n"
      "    Parameters:\n"
      "        symbol - Stock symbol (e.g., AAPL, MSFT, NVDA)\n"
      "        period - 1d (default), 2d, 5d, 1w, 1mo, 3mo, 6mo, 1y\n"
      "\n"
      "    Examples:\n"
      "        money-tide AAPL\n"
      "        money-tide AAPL 1w\n"
      "        money-tide AAPL 1mo\n"
      "    ");
  (void)cls;
}

}  // namespace stravik::cmds::quotes::money_tide
