// advice: the moving-average spreads, the shape scores, the straddle legs'
// VWAP distances, and the reading through the console.
#include "corvane/core/log.h"
#include "stravik/cmds/utilities/advice.h"
#include "stravik/support.h"

#include <gtest/gtest.h>

#include <cmath>

using corvane::Value;
using stravik::testing::ConsoleFixture;
using stravik::testing::Ran;
namespace advice = stravik::cmds::utilities::advice;

namespace {

// Stands in for a reading that never came, both as a bid and as a VWAP. NaN compares unequal even
// to itself, so the tests that feed it look for an exception or a warning line and not for a
// number.
const double NaN = std::nan("");

// A quote with derived values the test sets, and no broker behind it.
brimo::LiveQuote quote(const std::string& symbol = "ESH6") {
  brimo::LiveQuote q;
  q.contract.symbol = symbol;
  q.contract.localSymbol = symbol;
  // Ticker and stats both need a real object here, since leg() and the tests write through these
  // pointers straight away.
  q.ticker = std::make_shared<brimo::Ticker>();
  q.stats = std::make_shared<brimo::QuoteStats>(symbol);
  return q;
}

// Builds one side of the straddle on top of quote(). The right, "C" or "P", decides which of the
// two lines the leg feeds, and bid and VWAP are the numbers that the distance is worked out from.
brimo::LiveQuote leg(const std::string& right, double bid, double vwap) {
  brimo::LiveQuote q = quote("SPXW");
  q.contract.secType = "OPT";
  q.contract.right = right;
  q.ticker->bid = bid;
  q.stats->vwap = vwap;
  return q;
}

TEST(AdviceScores, EmaCheckIsThePercentSpreadRoundedToTwoDecimals) {
  auto q = quote();
  q.stats->ema.set(120, 101);
  q.stats->ema.set(300, 100);
  q.stats->ema.set(1800, 103);
  // The slower average is the divisor: (101 - 100) / 100 gives 1.00 percent, and on the next line
  // (100 - 103) / 103 gives -2.9126, rounded to -2.91.
  EXPECT_EQ(advice::emaCheck(q, 120, 300), 1.0);
  EXPECT_EQ(advice::emaCheck(q, 300, 1800), -2.91);
  // A divisor of zero or NaN must throw and not pass on an infinite or NaN spread that could be
  // taken for a reading.
  for (double slow : {0.0, NaN}) {
    q.stats->ema.set(300, slow);
    EXPECT_THROW(advice::emaCheck(q, 120, 300), std::domain_error) << slow;
  }
}

TEST(AdviceScores, ShapeOfTheInnerAveragesAndTheVwapDistance) {
  auto q = quote();
  // durations 60 120 300 900 1800 3600: the inner ones are 120 .. 1800
  for (auto [d, v] : std::vector<std::pair<double, double>>{{60, 50}, {120, 10}, {300, 8}, {900, 8}, {1800, 10}, {3600, 70}})
    q.stats->ema.set(d, v);
  // A current price of 0 counts as no price, so the vwap entry turns null while the other scores
  // are still worked out.
  q.stats->current = 0;
  Value s = advice::tickerScores(q);
  // Collecting the keys by iteration pins their order as well as their names.
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"vwap", "medium", "long", "butt", "crown", "buttscore", "crownscore",
                                            "quoteflow"}));
  EXPECT_TRUE(s["vwap"].is_null()) << "no current price";
  // The averages 10, 8, 8, 10 dip in the middle. Medium is 10 over 8, so 25 percent, and long is 8
  // under 10, so -20 percent. The dip makes butt true and crown false, with scores of equal size
  // and opposite sign. The 50 and 70 on the outermost durations would upset these results if they
  // were counted.
  EXPECT_EQ(s["medium"], 25.0);
  EXPECT_EQ(s["long"], -20.0);
  EXPECT_EQ(s["butt"], true);
  EXPECT_EQ(s["crown"], false);
  EXPECT_EQ(s["buttscore"], 1.0);
  EXPECT_EQ(s["crownscore"], -1.0);
  EXPECT_EQ(s["quoteflow"], q.quoteflow().analyze());

  q.stats->current = 101;
  q.stats->vwap = 100;
  // The distance is a plain fraction, 101 / 100 - 1 = 0.01, unlike medium and long, which are
  // percentages.
  EXPECT_DOUBLE_EQ(advice::tickerScores(q)["vwap"].get<double>(), 0.01);
  for (double v : {0.0, NaN}) {
    q.stats->vwap = v;
    EXPECT_THROW(advice::tickerScores(q), std::domain_error) << "a VWAP of " << v << " is no reading";
  }

  // All averages equal: both shapes, both scores zero.
  auto flat = quote();
  // Equal averages satisfy both shapes, so a tie counts for butt and for crown alike.
  for (double d : flat.stats->ema.durations) flat.stats->ema.set(d, 5);
  Value f = advice::tickerScores(flat);
  EXPECT_EQ(f["butt"], true);
  EXPECT_EQ(f["crown"], true);
  EXPECT_EQ(f["buttscore"], 0.0);
}

TEST(AdviceStrikes, LegDistancesFromTheirVwap) {
  struct Case {
    std::string name;
    std::vector<brimo::LiveQuote> legs;
    std::vector<std::string> lines;
  };
  // One warning replaces both distance lines. In the case of the put without VWAP the call could
  // be computed, yet it is not logged either.
  const std::string warn = "SPX Strikes VWAP not populated yet... try again soon.";
  // The distance is bid over VWAP less one, in percent: 99 over 100 gives -1.00, 5 over 4 gives
  // 25.00. With two calls the later one wins, so 102 over 100 gives 2.00 and the bid of 99 is
  // dropped.
  const std::vector<Case> cases = {
      {"call bid 99, VWAP 100", {leg("C", 99, 100), leg("P", 10, 10)}, {"SPX Call VWAP: -1.00 %", "SPX Put VWAP: 0.00 %"}},
      {"the later call counts", {leg("C", 99, 100), leg("C", 102, 100), leg("P", 5, 4)},
       {"SPX Call VWAP: 2.00 %", "SPX Put VWAP: 25.00 %"}},
      {"large distances group thousands", {leg("C", 20000, 1), leg("P", 1, 1)},
       {"SPX Call VWAP: 1,999,900.00 %", "SPX Put VWAP: 0.00 %"}},
      {"a put without VWAP", {leg("C", 99, 100), leg("P", 10, NaN)}, {warn}},
      {"a zero VWAP", {leg("C", 99, 0)}, {warn}},
      {"a leg without bid", {leg("C", NaN, 100)}, {warn}},
      {"no legs at all", {}, {warn}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps the lines of one case out of the comparison of the next.
    corvane::logger::ScopedCapture cap;
    advice::logStrikeDistances(c.legs);
    EXPECT_EQ(cap.texts(), c.lines);
  }
}

// Keeps the lines that contain the fragment anywhere, in log order. No match gives an empty
// vector, which the tests use to prove that a step was not reached.
std::vector<std::string> matching(const std::vector<std::string>& lines, const std::string& fragment) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.find(fragment) != std::string::npos) out.push_back(l);
  return out;
}

TEST(Advice, ReadsTheStraddleTheVixAndTheThreeFutures) {
  ConsoleFixture f;
  f.run("add I:VIX /RTY /ES /NQ");
  f.advance(std::chrono::minutes(5));
  Ran first = f.run("advice");
  EXPECT_TRUE(first.result.is_null()) << first.result.dump();
  // The legs get their own quotes on the first reading, so they have no VWAP
  // yet; a later reading has it.
  EXPECT_TRUE(first.logged("SPX Strikes VWAP not populated yet... try again soon.")) << first.logs.size();
  // Simulated time has to pass between the two readings, or the second would find the leg quotes
  // as empty as the first did.
  f.advance(std::chrono::seconds(30));
  Ran r = f.run("advice");
  ASSERT_EQ(matching(r.logs, "SPX Call VWAP: ").size(), 1u);
  ASSERT_EQ(matching(r.logs, "SPX Put VWAP: ").size(), 1u);
  auto vix = matching(r.logs, "VIX vwap: ");
  ASSERT_EQ(vix.size(), 1u);
  EXPECT_EQ(vix[0].back(), '%');
  auto result = matching(r.logs, "Result: ");
  ASSERT_EQ(result.size(), 1u);
  // The futures were added by their roots, but the result names the contract months they resolved
  // to.
  for (const char* month : {"'RTYH6'", "'ESH6'", "'NQH6'"}) EXPECT_NE(result[0].find(month), std::string::npos) << result[0];
  EXPECT_NE(result[0].find("'buttscore'"), std::string::npos);
}

TEST(Advice, AMissingVixOrFutureEndsTheReadingWithAnError) {
  ConsoleFixture f;
  f.run("add /RTY /ES /NQ");
  f.advance(std::chrono::minutes(1));
  Ran r = f.run("advice");
  ASSERT_TRUE(r.result.contains("error")) << r.result.dump();
  EXPECT_NE(r.result["error"].get<std::string>().find("I:VIX"), std::string::npos);
  // The straddle is read before the VIX is looked up, so its line is there although the command
  // ends in an error. Either wording will do, as it depends on whether the legs have a VWAP by
  // then.
  EXPECT_TRUE(r.logged("SPX Strikes VWAP not populated yet") || r.logged("SPX Call VWAP"));
  EXPECT_TRUE(matching(r.logs, "VIX vwap").empty());

  f.run("add I:VIX");
  f.run("remove /NQH6");
  f.advance(std::chrono::minutes(1));
  Ran noNq = f.run("advice");
  ASSERT_TRUE(noNq.result.contains("error")) << noNq.result.dump();
  EXPECT_NE(noNq.result["error"].get<std::string>().find("/NQH6"), std::string::npos);
  // With the VIX back and one future gone, the reading gets one step further: the VIX line is
  // logged, then the missing future stops it before the result line.
  EXPECT_EQ(matching(noNq.logs, "VIX vwap").size(), 1u);
  EXPECT_TRUE(matching(noNq.logs, "Result:").empty());
}

}  // namespace
