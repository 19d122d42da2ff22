// money-tide: the period choice, the flow reduction of a bar table, and the
// command against the tests' own Yahoo server.
#include "stravik/cmds/quotes/money_tide.h"

#include "corvane/core/pyfmt.h"
#include "stravik/support.h"
#include "stravik/support_http_server.h"

#include <gtest/gtest.h>

#include <cstdlib>

using corvane::Table;
using corvane::Value;
namespace mt = stravik::cmds::quotes::money_tide;

namespace {

// Drives the money-flow reduction with bars whose flows are chosen in advance, then runs the
// command itself against a local HTTP server. inflow() and outflow() work back from a wanted flow
// to a bar, bars() turns a list of them into a labelled price table, and flowRecord reduces that
// table to totals, rankings, recent bars and buckets. The interval text passed along decides
// whether there are buckets at all. The last test needs its server filled and its address handed
// over before the program starts.
struct Bar {
  double high, low, close, volume;
};

// Bars one minute apart from 09:30 US/Eastern on 2025-03-07.
Table bars(const std::vector<Bar>& list, int stepMinutes = 1) {
  std::vector<double> h, l, c, v;
  std::vector<Value> labels;
  for (std::size_t i = 0; i < list.size(); ++i) {
    h.push_back(list[i].high);
    l.push_back(list[i].low);
    c.push_back(list[i].close);
    v.push_back(list[i].volume);
    // Minutes are counted from midnight: bar 15 at one-minute steps is 570 + 15 = 585, or 09:45.
    // The sum has to stay below 1440, since the date in the label never advances.
    int minutes = 9 * 60 + 30 + static_cast<int>(i) * stepMinutes;
    labels.push_back(corvane::makeDateTime(corvane::py::fmt("2025-03-07T{:02d}:{:02d}:00-05:00", minutes / 60, minutes % 60)));
  }
  // Open simply repeats the closes, so no expectation here can depend on a separate opening price.
  Table t = Table::fromColumns({{"Open", corvane::Column::doubles(c)},
                                {"High", corvane::Column::doubles(h)},
                                {"Low", corvane::Column::doubles(l)},
                                {"Close", corvane::Column::doubles(c)},
                                {"Volume", corvane::Column::doubles(v)}});
  t.setLabels(labels);
  return t;
}

// Typical price 10: an inflow bar closes at the high, an outflow one at the low.
Bar inflow(double flow) { return {12, 6, 12, flow / 10}; }
// The typical price is the mean of high, low and close, here (12 + 6 + 6) / 3 = 8, hence the
// division by 8. outflow(100) has a volume of 12.5, and 8 * 12.5 gives back 100.
Bar outflow(double flow) { return {12, 6, 6, flow / 8}; }

TEST(MoneyTide, PeriodChoice) {
  // Case is ignored and "1m" means a month, not a minute. A bare 3 is taken as months, but a bare
  // 1, like any word not recognized, falls back to one day.
  const std::pair<const char*, const char*> cases[] = {
      {"", "1d"},    {"1m", "1mo"},      {"1M", "1mo"},  {"3", "3mo"}, {"1wk", "1wk"}, {"1W", "1wk"},
      {"6months", "6mo"}, {"1year", "1y"}, {"10d", "1d"}, {"year", "1d"}, {" ", "1d"},  {"1", "1d"},
  };
  for (auto [word, period] : cases) EXPECT_EQ(std::get<0>(mt::_pick_config(word)), period) << "'" << word << "'";
  // The tuple holds period, bar interval and label, in that order; the loop above looks at the
  // period only.
  EXPECT_EQ(mt::_pick_config("1m"), std::make_tuple(std::string("1mo"), std::string("1h"), std::string("Last month (1h bars)")));
}

TEST(MoneyTide, FlowSummary) {
  auto r = mt::flowRecord(bars({inflow(300), outflow(100)}), "15m");
  // The index is the inflow share of all money moved: 300 / (300 + 100) = 75.
  EXPECT_EQ(r["summary"]["money_flow_index"], 75.0);
  EXPECT_EQ(r["summary"]["total_inflow"], 300.0);
  EXPECT_EQ(r["summary"]["total_outflow"], 100.0);
  EXPECT_EQ(r["summary"]["net_flow"], 200.0);
  EXPECT_EQ(r["summary"]["ad_line_change"], -100.0);  // the first bar's own flow is not part of it
  EXPECT_EQ(r["flow_direction"], "net_inflow");
  // 15-minute bars get no buckets, and the key stays in the record as null.
  EXPECT_TRUE(r["hourly_buckets"].is_null());
  std::vector<std::string> keys;
  for (auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"flow_direction", "summary", "bar_stats", "top_inflow", "top_outflow",
                                            "recent_bars", "hourly_buckets", "note"}));

  // With no outflow the index is 100 rather than a failed division, and the outflow list is empty
  // rather than null.
  auto all = mt::flowRecord(bars({inflow(10), inflow(20)}), "1d");
  EXPECT_EQ(all["summary"]["money_flow_index"], 100.0);
  EXPECT_EQ(all["top_outflow"], Value::array());

  auto third = mt::flowRecord(bars({inflow(10), outflow(5), outflow(5)}), "1h");
  // This share counts bars, not money: one of three is 33.3, although the money is split evenly,
  // 10 against 5 + 5.
  EXPECT_EQ(third["summary"]["inflow_bar_pct"], 33.3);

  // Close equal to the typical price is an outflow bar.
  auto flat = mt::flowRecord(bars({{10, 10, 10, 5}}), "1d");
  EXPECT_EQ(flat["recent_bars"][0]["direction"], "outflow");
  // Outflow is signed in the bar list: 10 * 5 shows as -50. In the summary the outflow total is
  // positive.
  EXPECT_EQ(flat["recent_bars"][0]["flow"], -50.0);
  // High equals low here, so dividing by the bar's range would be zero by zero; the change must
  // still come out as 0.0.
  EXPECT_EQ(flat["summary"]["ad_line_change"], 0.0);
}

TEST(MoneyTide, BarListsAndTheirOrder) {
  std::vector<Bar> list;
  for (int i = 1; i <= 25; ++i) list.push_back(inflow(i));
  auto r = mt::flowRecord(bars(list), "30m");
  ASSERT_EQ(r["recent_bars"].size(), 10u);
  // Only the last ten of the 25 bars are listed, oldest first, so the flows run from 16 to 25.
  EXPECT_EQ(r["recent_bars"][0]["flow"], 16.0);
  EXPECT_EQ(r["recent_bars"][9]["flow"], 25.0);
  EXPECT_EQ(r["recent_bars"][0]["time"], "2025-03-07 09:45:00-05:00");
  EXPECT_EQ(r["recent_bars"][0]["volume"], 1);  // 1.6 shares, truncated

  // Equal rounded flows keep table order: of the two 100s only the earlier
  // makes the five.
  auto top = mt::flowRecord(bars({inflow(500), inflow(400), inflow(300), inflow(200), inflow(100.2), inflow(99.8)}), "1d");
  ASSERT_EQ(top["top_inflow"].size(), 5u);
  EXPECT_EQ(top["top_inflow"][4]["time"], "2025-03-07 09:34:00-05:00");
}

TEST(MoneyTide, ThirtyMinuteBuckets) {
  std::vector<Bar> list;
  // 45 one-minute bars run from 09:30 to 10:14, so the half-hour edge at 10:00 splits them into 30
  // and 15.
  for (int i = 0; i < 45; ++i) list.push_back(i % 2 ? outflow(8) : inflow(10));
  auto r = mt::flowRecord(bars(list), "1m");
  const auto& b = r["hourly_buckets"];
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0]["time"], "2025-03-07 09:30:00-05:00");
  EXPECT_EQ(b[0]["total_bars"], 30);
  EXPECT_EQ(b[1]["time"], "2025-03-07 10:00:00-05:00");
  EXPECT_EQ(b[1]["total_bars"], 15);
  EXPECT_EQ(b[0]["inflow_bars"].get<int>() + b[0]["outflow_bars"].get<int>(), 30);
  EXPECT_EQ(b[0]["high"], 12.0);
  EXPECT_EQ(b[0]["low"], 6.0);

  // The sides are rounded first and the net taken from the rounded values: 10.4 and 9.6 both
  // become 10, so the net is 0 and neither side dominates. Rounding the raw difference of 0.8
  // would have given 1.
  auto even = mt::flowRecord(bars({inflow(10.4), outflow(9.6)}), "5m")["hourly_buckets"][0];
  EXPECT_EQ(even["inflow"], 10.0);
  EXPECT_EQ(even["outflow"], 10.0);
  EXPECT_EQ(even["net_flow"], 0.0);
  EXPECT_EQ(even["dominant"], "neutral");

  // A missing volume counts as none.
  auto nan = mt::flowRecord(bars({{12, 6, 12, NAN}}), "1m");
  EXPECT_EQ(nan["recent_bars"][0]["volume"], 0);
  EXPECT_EQ(nan["hourly_buckets"][0]["total_volume"], 0);
  auto noHigh = mt::flowRecord(bars({{NAN, 6, 12, 1}}), "1m");
  // The bucket's only high is NaN, so there is no maximum and null stands in its place.
  EXPECT_TRUE(noHigh["hourly_buckets"][0]["high"].is_null());
}

TEST(MoneyTide, ThroughTheConsoleAgainstTheYahooServer) {
  stravik::testing::HttpTestServer yahoo;
  yahoo.setFor("/v8/finance/chart/AAPL",
               {200, "application/json", stravik::testing::fixture("yahoo/chart-aapl-5d-15m.json"), {}});
  yahoo.setFor("/v8/finance/chart/ZZZZ",
               {404, "application/json", stravik::testing::fixture("yahoo/chart-not-found.json"), {}});
  // The environment entry points the program at the local server, which has to stay alive until
  // the run ends. Results come back in command order; the lower-case symbol and the capflow
  // spelling are part of the check.
  auto run = stravik::testing::runBrimo({"money-tide aapl", "capflow AAPL 1W", "money-tide zzzz", "money-tide"},
                                        {{"STRAVIK_YAHOO_URL", yahoo.baseUrl()}});
  ASSERT_EQ(run.results.size(), 4u) << run.err;
  const auto& today = run.results[0];
  EXPECT_EQ(today["symbol"], "AAPL");
  EXPECT_EQ(today["source"], "yfinance");
  // flowRecord gives eight keys; the command adds its own, symbol, source and config among them.
  EXPECT_EQ(today.size(), 12u);
  EXPECT_EQ(today["config"], (Value{{"period", "1d"}, {"interval", "1m"}, {"label", "Today (1m bars)"}}));
  EXPECT_TRUE(today["hourly_buckets"].is_array());
  EXPECT_EQ(run.results[1]["config"]["interval"], "30m");
  // Both AAPL commands receive the same canned chart, so the answer cannot prove which interval
  // was requested. Only the server's request log can.
  bool askedWeek = false;
  for (const auto& r : yahoo.requests())
    if (r.target.find("/v8/finance/chart/AAPL") == 0 && r.target.find("interval=30m") != std::string::npos)
      askedWeek = true;
  EXPECT_TRUE(askedWeek);
  // The server's 404 ends as an ordinary error record naming the default period and interval.
  EXPECT_EQ(run.results[2]["error"], "No data for period=1d, interval=1m");
  EXPECT_EQ(run.results[3], (Value{{"error", "Symbol is required. Usage: money-tide <symbol> [period]"}}));
}

}  // namespace
