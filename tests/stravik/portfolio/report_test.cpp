// The report command over the order manager's groups, on the simulated
// broker: positions are built by real orders that fill.
#include "corvane/core/output.h"
#include "fills.h"
#include "tests/stravik/support.h"

#include <gtest/gtest.h>

using corvane::Value;
using stravik::testing::ConsoleFixture;

namespace {

// Buys 10 AAPL and sells 5 NVDA at market and lets them fill.
void openPositions(ConsoleFixture& f) {
  // The buy comes before the sale because the tests index the fills: fill 0 is taken as AAPL and
  // fill 1 as NVDA.
  ASSERT_FALSE(f.runRaw("buy", "AAPL 10 MKT").contains("error"));
  ASSERT_FALSE(f.runRaw("buy", "NVDA -5 MKT").contains("error"));
  // The orders fill as simulated time passes, so the clock has to move before the fills are
  // counted.
  f.advance(std::chrono::seconds(2));
  ASSERT_EQ(f.broker().fills().size(), 2u);
}

// Keeps the report's own order, so comparing the keys also checks the order of the groups. The
// result must hold a report; the tests check for an object first.
std::vector<std::string> keysOf(const Value& result) {
  std::vector<std::string> out;
  for (const auto& r : result["result"]["report"]) out.push_back(r["key"].get<std::string>());
  return out;
}

}  // namespace

TEST(Report, NothingRecordedEndsWithAnInfoLine) {
  ConsoleFixture f;
  auto r = f.run("report");
  EXPECT_TRUE(r.result.is_null());
  EXPECT_TRUE(r.logged("No saved positions to report!"));
}

// The last word is tried as a number and divided by 100, so "report NVDA 5" filters by NVDA with a
// stop of 0.05. In "report 5 NVDA" the last word is no number: the stop stays at the default 0.1,
// and 5 becomes a filter that matches nothing.
TEST(Report, LastNumericWordIsTheStopPercentOtherWordsFilterBySymbol) {
  ConsoleFixture f;
  openPositions(f);
  struct Case {
    const char* line;
    std::vector<std::string> keys;  // empty: nothing reported
    double stopPct;
    // Padded to six characters as the log prints it; the wins text carries the opposite sign, so a
    // stop of -3 swaps which of the two is negative.
    const char* incr;  // ENTR and max-loss field
    const char* wins;  // max-wins field
  };
  const Case cases[] = {
      {"report", {"AAPL", "NVDA"}, 0.1, " 10.00", "-10.00"},
      {"report 10", {"AAPL", "NVDA"}, 0.1, " 10.00", "-10.00"},
      {"report NVDA 5", {"NVDA"}, 0.05, "  5.00", " -5.00"},
      {"report nvda", {"NVDA"}, 0.1, " 10.00", "-10.00"},
      {"report 5 NVDA", {"NVDA"}, 0.1, " 10.00", "-10.00"},  // only the last word can be the stop
      {"report 2.5", {"AAPL", "NVDA"}, 0.025, "  2.50", " -2.50"},
      {"report -3", {"AAPL", "NVDA"}, -0.03, " -3.00", "  3.00"},
      {"report TSLA AAPL", {"AAPL"}, 0.1, " 10.00", "-10.00"},
      {"report 10%", {}, 0.1, "", ""},
      {"report AAP", {}, 0.1, "", ""},  // the whole symbol, not a prefix
  };
  for (const auto& c : cases) {
    auto r = f.run(c.line);
    // "10%" and "AAP" both end here: neither is a number, so each filters by symbol and leaves no
    // group. The result is then null, not an empty report.
    if (c.keys.empty()) {
      EXPECT_TRUE(r.result.is_null()) << c.line;
      EXPECT_TRUE(r.logged("No valid position groups to report!")) << c.line;
      continue;
    }
    ASSERT_TRUE(r.result.is_object()) << c.line << " -> " << r.result.dump();
    EXPECT_EQ(keysOf(r.result), c.keys) << c.line;
    for (const auto& rec : r.result["result"]["report"]) {
      EXPECT_DOUBLE_EQ(rec["stopPct"].get<double>(), c.stopPct) << c.line;
      // Walks back from the end, which pins the order key, legs, stopPct. This holds only while
      // the record keeps its fields in the order they were added, since sorted names would put
      // profit before stopPct.
      auto last = std::prev(rec.end());
      EXPECT_EQ(last.key(), "stopPct");
      EXPECT_EQ(std::prev(last).key(), "legs");
      EXPECT_EQ(std::prev(std::prev(last)).key(), "key");
    }
    std::string k = c.keys[0];
    EXPECT_TRUE(r.logged("[key " + k + "] ENTR (" + c.incr + " % max incr): ")) << c.line;
    EXPECT_TRUE(r.logged("[key " + k + "] EXIT (" + c.incr + " % max loss): ")) << c.line;
    EXPECT_TRUE(r.logged("[key " + k + "] EXIT (" + c.wins + " % max wins): ")) << c.line;
    // Groups left out by the filter do not count as skipped, so this stays 0 for "report NVDA 5"
    // too.
    EXPECT_TRUE(r.logged("Skipped 0 expired contracts: []")) << c.line;
  }
}

TEST(Report, PositionAndTradeLinesAndLegs) {
  ConsoleFixture f;
  openPositions(f);
  // The fills supply the simulated price and time, so the expected texts follow the market instead
  // of a fixed number.
  const auto fills = f.broker().fills();
  double aaplPx = fills[0].execution.price;
  // the trade is 90 minutes old at the report
  f.advance(std::chrono::minutes(90) - (f.time().now() - fills[0].execution.time));
  auto r = f.run("report AAPL");
  ASSERT_TRUE(r.result.is_object()) << r.result.dump();
  // With a single fill the average equals its price, so this one text serves the average, the
  // trade and both limit prices below.
  std::string avg = corvane::py::fmt("{:,.2f}", aaplPx);
  EXPECT_TRUE(r.logged("[key AAPL] [[STK AAPL] [qty 10.0] [avg $" + avg + "]]"));
  EXPECT_TRUE(r.logged("[key AAPL] [[STK AAPL] [qty 10.0] [avg $" + avg + "]] :: TRADES\n\t[key AAPL] [AAPL] [ord 1] 10.0 @ $" +
                       avg + " (1h 30m ago)"));
  EXPECT_TRUE(r.logged("[key AAPL] OPEN: AAPL 10 LIM " + avg));
  // Closing turns the sign of the quantity, 10 held becoming -10, at the same limit as opening.
  EXPECT_TRUE(r.logged("[key AAPL] CLOSE: AAPL -10 LIM " + avg));
  const Value& rec = r.result["result"]["report"][0];
  ASSERT_EQ(rec["legs"].size(), 1u);
  const Value& leg = rec["legs"][0];
  std::vector<std::string> keys;
  for (auto it = leg.begin(); it != leg.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"symbol", "localSymbol", "conId", "qty", "avg_price", "commission"}));
  EXPECT_EQ(leg["symbol"], "AAPL");
  EXPECT_EQ(leg["qty"], 10.0);
  EXPECT_EQ(leg["conId"], fills[0].contract.conId);
  EXPECT_NEAR(leg["commission"].get<double>(), 1.0, 1e-12);
}

// Profit is signed quantity times mid less fill price. With fills at 100 and a mid of 101, the 10
// bought earn 10 and the 5 sold short lose 5.
TEST(Report, ProfitUsesTheLiveMidAndHasTheRightSignLongAndShort) {
  ConsoleFixture f;
  openPositions(f);
  // live quotes give the price function its mids
  f.state().addQuoteFromContract(f.broker().fills()[0].contract);
  f.state().addQuoteFromContract(f.broker().fills()[1].contract);
  // Gives the new quotes time to arrive. The clock is not moved again before the quotes are read
  // below, so the expected mid is the one the report saw.
  f.advance(std::chrono::seconds(3));
  auto r = f.run("report");
  ASSERT_TRUE(r.result.is_object()) << r.result.dump();
  for (const auto& rec : r.result["result"]["report"]) {
    auto fill = f.broker().fills()[rec["key"] == "AAPL" ? 0 : 1];
    auto q = f.state().currentQuote(rec["key"].get<std::string>());
    ASSERT_TRUE(q);
    double mid = (q->first + q->second) / 2;
    // The fill's share count has no sign of its own; the side supplies it.
    double qty = fill.execution.side == "BOT" ? fill.execution.shares : -fill.execution.shares;
    EXPECT_NEAR(rec["profit"].get<double>(), qty * (mid - fill.execution.price), 1e-6) << rec.dump();
  }
}

TEST(Report, UnresolvableContractIsSkippedWithAWarning) {
  ConsoleFixture f;
  openPositions(f);
  // This fill goes straight into the broker without an order, so its contract id is one the broker
  // cannot resolve.
  f.broker().addFill(stravik::testing::makeFill({.when = "2026-01-02 09:00:00", .symbol = "ZZZ", .conId = 4242}));
  auto r = f.run("report");
  ASSERT_TRUE(r.result.is_object()) << r.result.dump();
  EXPECT_TRUE(r.logged("Contract 4242 is expired or unresolvable, skipping: "));
  EXPECT_TRUE(r.logged("Skipped 1 expired contracts: [4242]"));
  EXPECT_EQ(keysOf(r.result), (std::vector<std::string>{"AAPL", "NVDA"}));
}

// The same fill as above, now alone: with no group left the result is null, and the message
// differs from the one for nothing recorded.
TEST(Report, EveryContractUnresolvable) {
  ConsoleFixture f;
  f.broker().addFill(stravik::testing::makeFill({.when = "2026-01-02 09:00:00", .symbol = "ZZZ", .conId = 4242}));
  auto r = f.run("report");
  EXPECT_TRUE(r.result.is_null());
  EXPECT_TRUE(r.logged("No valid contracts to report (all expired or unresolvable)!"));
}
