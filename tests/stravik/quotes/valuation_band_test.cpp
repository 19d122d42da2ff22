// valuation-band: the percentile rank, the trailing PE and PB series over
// statement tables, and the command against the tests' own Yahoo server.
#include "stravik/cmds/quotes/valuation_band.h"

#include "corvane/core/pyfmt.h"
#include "stravik/support.h"
#include "stravik/support_http_server.h"

#include <gtest/gtest.h>

#include <cmath>

using corvane::Table;
using corvane::Value;
namespace vb = stravik::cmds::quotes::valuation_band;

namespace {

// Daily closes of `n` days from 2024-01-01, all `close`.
Table history(int n, double close, const std::string& offset = "-05:00") {
  // The tests ask for 60 days, which run from 2024-01-01 to 2024-02-29, so the last of the quarter
  // ends below still has 21 closes from its own day on.
  std::vector<double> c(static_cast<std::size_t>(n), close);
  std::vector<Value> labels;
  // Counting in whole days carries the labels over month ends; each one is midnight at the given
  // offset from UTC, not a bare date.
  auto day0 = date::sys_days{date::year{2024} / 1 / 1};
  for (int i = 0; i < n; ++i)
    labels.push_back(corvane::makeDateTime(date::format("%FT00:00:00", day0 + date::days{i}) + offset));
  Table t = Table::fromColumns({{"Close", corvane::Column::doubles(c)}});
  t.setLabels(labels);
  return t;
}

// A statement: rows `rows`, one column per quarter end.
Table statement(const std::vector<std::string>& quarters,
                const std::vector<std::pair<std::string, std::vector<double>>>& rows) {
  // Built column by column, so each row must bring at least as many values as there are quarters:
  // `r.second[q]` is read without a range check.
  std::vector<std::pair<corvane::ColumnName, corvane::Column>> cols;
  for (std::size_t q = 0; q < quarters.size(); ++q) {
    std::vector<double> cells;
    for (const auto& r : rows) cells.push_back(r.second[q]);
    // The midnight suffix becomes part of the column name, so a test that renames a column has to
    // spell it out in full.
    cols.emplace_back(quarters[q] + " 00:00:00", corvane::Column::doubles(cells));
  }
  Table t = Table::fromColumns(cols);
  std::vector<Value> labels;
  for (const auto& r : rows) labels.push_back(r.first);
  t.setLabels(labels);
  return t;
}

// Ten days apart, so that four quarters fit inside the 60 days of closes.
const std::vector<std::string> kQuarters = {"2024-01-10", "2024-01-20", "2024-01-30", "2024-02-09"};

TEST(ValuationBand, Percentile) {
  // Values equal to the current one count as at or below it: 3 of 6 is 50.0, where a strict
  // comparison would give 33.3. The next line is 2 of 7, 28.57 rounded to one decimal.
  EXPECT_EQ(vb::_percentile({1, 2, 3, 4, 5, 6}, 3), 50.0);
  EXPECT_EQ(vb::_percentile({1, 2, 3, 4, 5, 6, 7}, 2), 28.6);
  // Five usable values are the least that give a rank. A NaN in the series does not count towards
  // them, and a NaN as the current value has no rank.
  EXPECT_TRUE(vb::_percentile({1, 2, 3, 4}, 2).is_null());
  EXPECT_TRUE(vb::_percentile({1, 2, 3, 4, NAN}, 2).is_null());
  EXPECT_TRUE(vb::_percentile({1, 2, 3, 4, 5}, NAN).is_null());
  EXPECT_EQ(vb::_percentile({1, 2, 3, 4, 5}, 5), 100.0);
}

TEST(ValuationBand, LocateRow) {
  auto t = statement({"2024-01-10"}, {{"Net income", {1}}});
  EXPECT_EQ(vb::_locate_row(t, {"Net Income", "Net income"}), "Net income");
  auto both = statement({"2024-01-10"}, {{"Net Income", {1}}, {"Net income", {2}}});
  // With both spellings present the one listed first is taken.
  EXPECT_EQ(vb::_locate_row(both, {"Net Income", "Net income"}), "Net Income");
  auto lower = statement({"2024-01-10"}, {{"net income", {1}}});
  // Spelling is matched to the letter: an all-lowercase row fits neither candidate, and the answer
  // is empty.
  EXPECT_FALSE(vb::_locate_row(lower, {"Net Income", "Net income"}));
}

TEST(ValuationBand, TrailingPeFromTheLastQuarterEndOn) {
  vb::Raw raw;
  raw.history = history(60, 100.0);
  // TTM net income 40 over average shares 10: EPS 4, PE 25 from 2024-02-09.
  raw.quarterly_financials =
      statement(kQuarters, {{"Net Income", {10, 10, 10, 10}}, {"Diluted Average Shares", {10, 10, 10, 10}}});
  // The six decimals show that the forward PE is passed on as it came, without rounding.
  raw.info = Value{{"forwardPE", 23.456789}};
  auto r = vb::_compute_pe_pb(raw);
  EXPECT_EQ(r["current_price"], 100.0);
  ASSERT_TRUE(r.contains("pe")) << r.dump();
  EXPECT_EQ(r["pe"]["current"], 25.0);
  // Price and earnings per share are both constant, so the PE series has no spread, and each of
  // its values is at or below the current one, which makes the percentile 100.
  EXPECT_EQ(r["pe"]["std"], 0.0);
  EXPECT_EQ(r["pe"]["forward_pe"], 23.456789);
  EXPECT_EQ(r["pe"]["percentile_5yr"], 100.0);
  // Walking the items checks the order of the keys as well as their presence.
  std::vector<std::string> keys;
  for (auto& [k, v] : r["pe"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"current", "percentile_5yr", "min", "max", "median", "mean", "std",
                                            "forward_pe"}));

  // Newest-first columns give the same.
  vb::Raw reversed = raw;
  reversed.quarterly_financials = statement({"2024-02-09", "2024-01-30", "2024-01-20", "2024-01-10"},
                                            {{"Net Income", {10, 10, 10, 10}}, {"Diluted Average Shares", {10, 10, 10, 10}}});
  EXPECT_EQ(vb::_compute_pe_pb(reversed), r);

  // Three quarters: no PE, and nothing logged.
  vb::Raw three;
  three.history = history(60, 100.0);
  three.quarterly_financials = statement({"2024-01-10", "2024-01-20", "2024-01-30"},
                                         {{"Net Income", {1, 1, 1}}, {"Diluted Average Shares", {1, 1, 1}}});
  // The trailing sum needs four quarters; with three no window is ever full.
  EXPECT_FALSE(vb::_compute_pe_pb(three).contains("pe"));
}

TEST(ValuationBand, BookValueWithSharesCarriedBack) {
  vb::Raw raw;
  raw.history = history(60, 50.0);
  // Shares known only for the last two balance-sheet dates: carried back.
  raw.quarterly_financials =
      statement({"2024-01-30", "2024-02-09"}, {{"Diluted Average Shares", {10, 10}}, {"Net Income", {1, 1}}});
  // Book value per share is 100 / 10 = 10 on each date, and 50 / 10 gives a PB of 5.
  raw.quarterly_balance_sheet = statement(kQuarters, {{"Stockholders Equity", {100, 100, 100, 100}}});
  auto r = vb::_compute_pe_pb(raw);
  ASSERT_TRUE(r.contains("pb")) << r.dump();
  EXPECT_EQ(r["pb"]["current"], 5.0);
  EXPECT_EQ(r["pb"]["min"], 5.0);
  // The forward PE goes with the PE figures alone, and the PB map has no such key.
  EXPECT_FALSE(r["pb"].contains("forward_pe"));

  // No shares row: sharesOutstanding; none of either: no PB, no warning.
  vb::Raw so;
  so.history = history(60, 50.0);
  // "Total Equity" is accepted when there is no "Stockholders Equity" row. Here 200 / 20 shares is
  // 10 a share, so the PB is 5 again.
  so.quarterly_balance_sheet = statement(kQuarters, {{"Total Equity", {200, 200, 200, 200}}});
  so.info = Value{{"sharesOutstanding", 20}};
  EXPECT_EQ(vb::_compute_pe_pb(so)["pb"]["current"], 5.0);
  so.info = Value::object();
  EXPECT_FALSE(vb::_compute_pe_pb(so).contains("pb"));
}

TEST(ValuationBand, AFailingPartIsLoggedAndTheOtherStillRuns) {
  std::vector<std::string> lines;
  // The sink writes into this test's own vector through a plain pointer, so it must be out of the
  // logger before the vector goes.
  struct Capture : corvane::logger::Sink {
    std::vector<std::string>* out;
    void write(corvane::logger::Level, std::string_view m) override { out->emplace_back(m); }
  };
  auto sink = std::make_shared<Capture>();
  sink->out = &lines;
  // The sinks are shared by the whole process; the old ones are kept to be put back.
  auto old = corvane::logger::sinks();
  corvane::logger::setSinks({sink});
  vb::Raw raw;
  raw.history = history(60, 50.0);
  raw.quarterly_financials = statement({"2024-01-10", "2024-01-20", "2024-01-30", "2024-02-09"},
                                       {{"Net Income", {1, 1, 1, 1}}, {"Diluted Average Shares", {1, 1, 1, 1}}});
  // One unreadable quarter end is enough to fail the PE part, though its three neighbours are good
  // dates.
  raw.quarterly_financials->rename("2024-01-20 00:00:00", "not a date");
  raw.quarterly_balance_sheet = statement(kQuarters, {{"Stockholders Equity", {100, 100, 100, 100}}});
  raw.info = Value{{"sharesOutstanding", 10}};
  auto r = vb::_compute_pe_pb(raw);
  // Put back before the assertions, since a failed ASSERT leaves the function at once and would
  // leave the logger holding a pointer to a dead vector.
  corvane::logger::setSinks(old);
  EXPECT_FALSE(r.contains("pe"));
  EXPECT_TRUE(r.contains("pb"));
  // PE fails on the column; PB's read of the same shares row falls back to
  // the shares outstanding without a word.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[valuation-band] PE computation failed: "), std::string::npos);
  // Proof of the fallback: 100 / 10 shares outstanding is 10 a share and 50 / 10 is 5, while the
  // statement's single share would have given 0.5.
  EXPECT_EQ(r["pb"]["current"], 5.0);
}

TEST(ValuationBand, ThroughTheConsoleAgainstTheYahooServer) {
  stravik::testing::HttpTestServer yahoo;
  // The session begins with a cookie, which the front page hands out even with a 404, and then a
  // crumb.
  yahoo.setFor("/", {404, "text/html", "", {{"Set-Cookie", "A3=x; Path=/"}}});
  yahoo.setFor("/v1/test/getcrumb", {200, "text/plain", "crumb1", {}});
  yahoo.setFor("/v8/finance/chart/MSFT",
               {200, "application/json", stravik::testing::fixture("yahoo/chart-aapl-1mo-1d.json"), {}});
  yahoo.setFor("/v8/finance/chart/ZZZZ",
               {404, "application/json", stravik::testing::fixture("yahoo/chart-not-found.json"), {}});
  // Three lines on one console: a lowercase symbol, the same lookup failing under the word
  // `calcidx`, and a command without its symbol.
  auto run = stravik::testing::runBrimo({"valuation-band msft", "calcidx zzzz", "valuation-band"},
                                        {{"STRAVIK_YAHOO_URL", yahoo.baseUrl()}});
  ASSERT_EQ(run.results.size(), 3u) << run.err;
  EXPECT_EQ(run.results[0]["symbol"], "MSFT");
  EXPECT_EQ(run.results[0]["source"], "yfinance");
  EXPECT_TRUE(run.results[0]["current_price"].is_number()) << run.results[0].dump();
  EXPECT_EQ(run.results[1]["error"], "No price history available");
  EXPECT_EQ(run.results[1]["symbol"], "ZZZZ");
  EXPECT_EQ(run.results[2], (Value{{"error", "Symbol is required. Usage: valuation-band <symbol>"}}));
  // The statements and the facts were asked for too.
  EXPECT_FALSE(yahoo.requestsFor("/ws/fundamentals-timeseries/v1/finance/timeseries/MSFT").empty());
  // No answer was set for either of these paths, so the MSFT record above stands on the chart
  // alone.
  EXPECT_FALSE(yahoo.requestsFor("/v10/finance/quoteSummary/MSFT").empty());
  // Nothing but the price history for the unlisted symbol.
  EXPECT_TRUE(yahoo.requestsFor("/v10/finance/quoteSummary/ZZZZ").empty());
}

}  // namespace
