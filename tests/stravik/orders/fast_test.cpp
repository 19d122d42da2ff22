// The momentum order `fast`, on a console whose `chain`, `add` and `buy` are
// test doubles (bench.h): arguments, expiration, strike modes, budget
// rounds, waits, preview and placement.
#include "bench.h"

#include "corvane/core/occ.h"

#include <gtest/gtest.h>

#include <cmath>

using corvane::Value;
using stravik::testing::chainOf;
using stravik::testing::eastern;
using stravik::testing::ladder;
using stravik::testing::OrderBench;
using stravik::testing::Prices;
using stravik::testing::Ran;

namespace {

const double kNaN = brimo::kNaN;

// Thursday 2026-04-16, 10:00 US/Eastern.
corvane::clock::TimePoint thursday() { return eastern(2026, 4, 16, 10, 0); }

// The default expiration is the Friday after thursday(), the first one that aapl() lists, so
// call(100) names the contract a plain order at 100 picks.
std::string call(double strike, const std::string& exp = "20260417") { return corvane::formatOcc("AAPL", exp, 'C', strike); }
std::string put(double strike, const std::string& exp = "20260417") { return corvane::formatOcc("AAPL", exp, 'P', strike); }

// AAPL at 100 (last), strikes 95 to 110 in steps of 1, every option asking
// 1.00 with a bid of 0.90.
void aapl(OrderBench& b, std::vector<double> strikes = ladder(95, 110, 1), double price = 100,
          std::vector<std::string> exps = {"20260417", "20260424"}) {
  // Tests that need other prices overwrite single entries after this call; calling it later would
  // reset them.
  b.chains["AAPL"] = chainOf("AAPL", exps, strikes);
  // Gives the underlying a last price and nothing else, which is enough for choosing strikes.
  b.prices["AAPL"] = Prices{.last = price};
  for (const auto& e : exps)
    for (double k : strikes) {
      b.prices[call(k, e)] = Prices{.bid = 0.9, .ask = 1.0};
      b.prices[put(k, e)] = Prices{.bid = 0.9, .ask = 1.0};
    }
}

// Counts log lines, not occurrences: a line holding the fragment twice counts once.
int count(const Ran& r, std::string_view fragment) {
  int n = 0;
  for (const auto& l : r.logs)
    if (l.find(fragment) != std::string::npos) ++n;
  return n;
}

std::string logs(const Ran& r) {
  std::string out;
  for (const auto& l : r.logs) out += l + "\n";
  return out;
}

}  // namespace

// One bench serves the whole table, since a refused line must leave no trace; the check at the end
// covers the cases together.
TEST(FastArguments, UnreadableWordsRefuseTheLineBeforeAnythingRuns) {
  struct Case {
    std::string line;
    std::string refusal;  // start of the error text
  };
  // The words are symbol, direction, amount, gaps, atm, expirationAway and percentageRun.
  // Non-finite numbers fail at different stages: for amount, inf and nan cannot be converted,
  // while for percentageRun they convert and are then refused as invalid values.
  const std::vector<Case> cases = {
      {"fast AAPL buy 1000 0 0 0 0", "[fast] Argument 'direction': invalid value"},
      {"fast AAPL sell 1000 0 0 0 0", "[fast] Argument 'direction': invalid value"},
      {"fast AAPL \"\" 1000 0 0 0 0", "[fast] Argument 'direction': cannot convert"},
      {"fast AAPL c abc 0 0 0 0", "[fast] Argument 'amount': cannot convert"},
      {"fast AAPL c inf 0 0 0 0", "[fast] Argument 'amount': cannot convert"},
      {"fast AAPL c nan 0 0 0 0", "[fast] Argument 'amount': cannot convert"},
      {"fast AAPL c 1000 2.5 0 0 0", "[fast] Argument 'gaps': cannot convert"},
      {"fast AAPL c 1000 -1 0 0 0", "[fast] Argument 'gaps': invalid value"},
      {"fast AAPL c 1000 0 x 0 0", "[fast] Argument 'atm': cannot convert"},
      {"fast AAPL c 1000 0 0 -1 0", "[fast] Argument 'expirationAway': invalid value"},
      {"fast AAPL c 1000 0 0 0 -0.01", "[fast] Argument 'percentageRun': invalid value"},
      {"fast AAPL c 1000 0 0 0 nan", "[fast] Argument 'percentageRun': invalid value"},
      {"fast AAPL c 1000 0 0 0 inf", "[fast] Argument 'percentageRun': invalid value"},
      {"fast AAPL c 1000 0 0 0", "[fast] Argument 'percentageRun': missing"},
      {"fast \"\" c 1000 0 0 0 0", "[fast] Argument 'symbol': invalid value"},
      {"fast \"AA PL\" c 1000 0 0 0 0", "[fast] Argument 'symbol': invalid value"},
  };
  OrderBench b(thursday());
  aapl(b);
  for (const auto& k : cases) {
    auto r = b.run(k.line);
    ASSERT_TRUE(r.result.contains("error")) << k.line;
    // rfind with position 0 matches at the start only, so the refusal has to open the error text.
    EXPECT_EQ(r.result["error"].get<std::string>().rfind(k.refusal, 0), 0u) << k.line << " -> " << r.result["error"];
  }
  EXPECT_TRUE(b.trace.empty()) << "a refused line runs no chain, add or buy";
}

// Letter case and the singular or plural of the direction don't matter. A trailing word such as x,
// X or "x y" is enough to turn the run into a preview. Zero and negative amounts are accepted
// here, unlike negative gaps.
TEST(FastArguments, AcceptedWordsReachTheRunConverted) {
  struct Case {
    std::string line;
    std::string fragment;
  };
  const std::vector<Case> cases = {
      {"fast aapl calls 1000 0 0 0 0 x", "[PREVIEW] [AAPL :: C] Ordering $1,000.00 of 0 apart between 100.00 and 100.00 (0.00)"},
      {"fast AAPL Call 1000 0 0 0 0 x y", "[PREVIEW] [AAPL :: C] Ordering"},
      {"fast AAPL PUTS 2500.5 2 -2 0 0 X", "[PREVIEW] [AAPL :: P] Ordering $2,500.50 of 2 apart"},
      {"fast AAPL p 0 0 0 0 0 x", "[PREVIEW] [AAPL :: P] Ordering $0.00 of 0 apart"},
      {"fast AAPL c -100 0 0 0 0 x", "[PREVIEW] [AAPL :: C] Ordering $-100.00 of 0 apart"},
  };
  for (const auto& k : cases) {
    // A fresh bench per case keeps the trace of one run out of the check for the next.
    OrderBench b(thursday());
    aapl(b);
    auto r = b.run(k.line);
    EXPECT_TRUE(r.result.is_null()) << k.line << " -> " << r.result;
    EXPECT_TRUE(r.logged(k.fragment)) << k.line << "\n" << logs(r);
    EXPECT_TRUE(b.calls("buy").empty()) << k.line;
  }
}

// At 16:14 on the 16th that day's expiration still counts; from 16:15 the search starts at the
// 17th. expirationAway then moves on from the first match and stops at the last entry: in the gap
// list, 1 and 5 both end at 20260420.
TEST(FastExpiration, DateKeyTurnsAt1615EasternAndExpirationAwayStopsAtTheLast) {
  struct Case {
    int day, hour, minute;
    std::vector<std::string> keys;
    int away;
    std::string expected;  // "" : no expiration qualifies
    // Position of the first qualifying expiration, before expirationAway is applied. That is why
    // it stays 1 when the expiration used is 20260420.
    long index;
  };
  const std::vector<std::string> withToday = {"20260415", "20260416", "20260417", "20260420"};
  // Has no entry for the 16th, so a run on that day has to take the next later date instead of an
  // exact match.
  const std::vector<std::string> gap = {"20260415", "20260417", "20260420"};
  const std::vector<Case> cases = {
      {16, 16, 14, withToday, 0, "20260416", 1},
      {16, 16, 15, withToday, 0, "20260417", 2},
      {16, 23, 59, withToday, 0, "20260417", 2},
      {16, 10, 0, gap, 0, "20260417", 1},
      {16, 10, 0, gap, 1, "20260420", 1},
      {16, 10, 0, gap, 5, "20260420", 1},
      {21, 10, 0, gap, 0, "", 0},
  };
  for (const auto& k : cases) {
    OrderBench b(eastern(2026, 4, k.day, k.hour, k.minute));
    aapl(b, ladder(95, 110, 1), 100, k.keys);
    auto line = "fast AAPL c 1000 0 0 " + std::to_string(k.away) + " 0 preview";
    auto r = b.run(line);
    SCOPED_TRACE(line + " on the " + std::to_string(k.day) + "th at " + std::to_string(k.hour) + ":" + std::to_string(k.minute));
    EXPECT_EQ(b.calls("add").front(), "AAPL") << "the underlying is added first";
    if (k.expected.empty()) {
      ASSERT_TRUE(r.result.contains("error"));
      // At 10:00 on the 21st the date key is that same day, later than the last entry. The run
      // ends with an error after adding the underlying and before any option.
      EXPECT_NE(r.result["error"].get<std::string>().find("No expiration on or after 20260421"), std::string::npos);
      EXPECT_EQ(b.calls("add").size(), 1u);
      continue;
    }
    std::string head = "[AAPL :: C :: " + std::to_string(k.index) + "] Using expiration " + k.expected +
                       " having chain: [95.0, 96.0, 97.0";
    EXPECT_TRUE(r.logged(head)) << logs(r);
    // With the underlying at 100 the start strike is 100, so the second add shows which expiration
    // was really used.
    EXPECT_EQ(b.calls("add").at(1), call(100, k.expected));
  }
}

TEST(FastPrice, CloseStandsInForLastAndAMissingPriceEndsAfterFiveWaits) {
  {
    OrderBench b(thursday());
    aapl(b);
    // Without a last price the close is taken at once, with no wait. The price 101.5 lies between
    // two strikes and the start is 101.
    b.prices["AAPL"] = Prices{.close = 101.5};
    auto r = b.run("fast AAPL c 1000 0 0 0 0 preview");
    EXPECT_TRUE(r.logged("[AAPL :: C] Using quote last price: 101.5"));
    EXPECT_EQ(count(r, "Quotes not all populated"), 0);
    EXPECT_TRUE(r.logged("No width requested, so using: 101.0"));
  }
  {
    OrderBench b(thursday());
    aapl(b);
    b.prices["AAPL"] = Prices{};
    auto t0 = b.f.time().now();
    auto r = b.run("fast AAPL c 1000 0 0 0 0");
    // The five waits are numbered 0 to 4 and together take about 0.7 seconds of simulated time,
    // after which the run gives up with a null result.
    for (int i = 0; i < 5; ++i)
      EXPECT_TRUE(r.logged("[AAPL :: C] [" + std::to_string(i) + "] Quotes not all populated (nan). Waiting for activity..."));
    EXPECT_EQ(count(r, "Quotes not all populated"), 5);
    EXPECT_TRUE(r.logged("No current price found, can't continue."));
    EXPECT_TRUE(r.result.is_null());
    EXPECT_NEAR(std::chrono::duration<double>(b.f.time().now() - t0).count(), 0.7, 0.05);
    // The one add is the underlying; the run stops before it reaches the options.
    EXPECT_EQ(b.calls("add").size(), 1u) << "no option quote is added";
  }
}

// The run value picks the mode. 0 takes the start strike, a fraction such as 0.03 collects strikes
// up to a bound, and 2 moves that many strikes out and buys one. Positive atm values move out of
// the money: up for calls, down for puts, so a put with -2 starts at 102.
TEST(FastStrikes, TheThreeModesAndTheirBoundaryLogs) {
  struct Case {
    std::string name;
    std::string args;  // direction amount gaps atm away run
    std::vector<double> strikes;
    double price;
    std::string selected;
    std::vector<std::string> logged;
    // Shows where the scan ended. For calls up to 3% the strike 104 is compared and fails, so 105
    // must never be looked at.
    std::vector<std::string> notLogged;
  };
  const auto ladder95 = ladder(95, 110, 1);
  const auto five = ladder(98, 102, 1);
  // The call bound is 100 * 1.03 = 103, and a strike equal to it is kept. The put bound divides:
  // 100 / 1.03 = 97.087, so 97 is out and 98 is the last. Starting at 105, the bound of 103 lies
  // before the start and is widened to 106.09, which lets in 105 and 106. A gap of 1 leaves out
  // every second strike. The largest 64-bit spacing must not overflow the step and yields the
  // start alone.
  const std::vector<Case> cases = {
      {"calls up to 3%", "c 1000 0 0 0 0.03", ladder95, 100, "[100.0, 101.0, 102.0, 103.0]",
       {"Checking strike vs. boundary: $103.000 v $103.000", "Checking strike vs. boundary: $104.000 v $103.000"},
       {"$105.000"}},
      {"calls up to 3%, one strike between", "c 1000 1 0 0 0.03", ladder95, 100, "[100.0, 102.0]",
       {"Checking strike vs. boundary: $104.000 v $103.000"}, {"$101.000 v"}},
      {"puts down to 3%", "p 1000 0 0 0 0.03", ladder95, 100, "[100.0, 99.0, 98.0]",
       {"Checking strike vs. boundary: $97.000 v $97.087"}, {}},
      {"calls from 5 out widen the bound twice", "c 1000 0 5 0 0.03", ladder95, 100, "[105.0, 106.0]",
       {"Checking strike vs. boundary: $105.000 v $103.000", "Checking strike vs. boundary: $107.000 v $106.090"}, {}},
      {"start mode", "c 1000 0 0 0 0", ladder95, 100, "[100.0]", {"No width requested, so using: 100.0"}, {"Checking"}},
      {"start mode, two in the money", "p 1000 0 -2 0 0", ladder95, 100, "[102.0]", {"No width requested, so using: 102.0"}, {}},
      {"skipping mode", "c 1000 0 0 0 2", ladder95, 100, "[102.0]", {"Requested ATM+2 width, so using: 102.0"}, {}},
      {"skipping mode drops the fraction", "p 1000 0 0 0 2.9", ladder95, 100, "[98.0]",
       {"Requested ATM+2 width, so using: 98.0"}, {}},
      {"skipping past the top keeps the start", "c 1000 0 0 0 2", five, 101, "[101.0]",
       {"Requested ATM+2 width, so using: 101.0"}, {}},
      {"skipping past the bottom keeps the start", "p 1000 0 0 0 2", five, 99, "[99.0]",
       {"Requested ATM+2 width, so using: 99.0"}, {}},
      {"a spacing past the scan takes the start only", "c 1000 9223372036854775807 0 0 0.5", ladder95, 100, "[100.0]", {}, {}},
      {"a run past the list stops at its end", "c 1000 0 0 0 0.9", ladder95, 100,
       "[100.0, 101.0, 102.0, 103.0, 104.0, 105.0, 106.0, 107.0, 108.0, 109.0, 110.0]", {}, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    OrderBench b(thursday());
    aapl(b, k.strikes, k.price);
    auto r = b.run("fast AAPL " + k.args + " preview");
    // The first letter of the arguments is the direction, which the log prefix shows as C or P.
    std::string dir = k.args.substr(0, 1) == "c" ? "C" : "P";
    EXPECT_TRUE(r.logged("[AAPL :: " + dir + "] Selected strikes to purchase: " + k.selected)) << logs(r);
    for (const auto& l : k.logged) EXPECT_TRUE(r.logged(l)) << l << "\n" << logs(r);
    for (const auto& l : k.notLogged) EXPECT_FALSE(r.logged(l)) << l;
  }
}

TEST(FastStrikes, OptionSymbolsRoundTheStrikeAndAreAddedTogether) {
  OrderBench b(thursday());
  // As a double, 2.01 * 1000 falls just under 2010, so cutting instead of rounding would give
  // 00002009 and name another contract. The 1% bound is 2.0301, which takes in 2.02 and leaves out
  // 142.5.
  aapl(b, {2.0, 2.01, 2.02, 142.5}, 2.01);
  auto r = b.run("fast AAPL c 1000 0 0 0 0.01 preview");
  EXPECT_TRUE(r.logged("Adding quotes for: AAPL260417C00002010 AAPL260417C00002020"));
  // One add for the underlying and one for both options together.
  ASSERT_EQ(b.calls("add").size(), 2u);
  EXPECT_EQ(b.calls("add")[1], "AAPL260417C00002010 AAPL260417C00002020");
}

// These failures are logged and give a null result; they don't surface as an error value. Each is
// found after the underlying has been added and before any option quote is requested.
TEST(FastStrikes, SearchesThatCannotEndStopWithAClearError) {
  struct Case {
    std::string name;
    std::string args;
    std::vector<double> strikes;
    std::string error;
  };
  // In the second case the price sits on the top strike of six, so six steps down land one below
  // the list. Adding 1e-300 to 1 leaves 1 unchanged in a double, so widening could never move the
  // bound. With 1e-12 the bound does move, but reaching 105 from 100 would take billions of
  // rounds, hence the limit of 1000.
  const std::vector<Case> cases = {
      {"start above the list", "c 1000 0 20 0 0.03", ladder(95, 110, 1), "No strike 20 strikes away from the money"},
      {"start below the list", "p 1000 0 6 0 0", ladder(95, 100, 1), "No strike 6 strikes away from the money"},
      {"an atm far out of range", "c 1000 0 -9223372036854775807 0 0", ladder(95, 110, 1), "strikes away from the money"},
      {"no strikes in the expiration", "c 1000 0 0 0 0.03", {}, "lists no strikes"},
      {"a bound that cannot widen", "c 1000 0 0 0 1e-300", ladder(95, 110, 1), "after 0 widenings"},
      {"a bound that widens too slowly", "c 1000 0 5 0 1e-12", ladder(95, 110, 1), "after 1000 widenings"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    OrderBench b(thursday());
    aapl(b, k.strikes);
    auto r = b.run("fast AAPL " + k.args);
    EXPECT_TRUE(r.result.is_null()) << r.result;
    EXPECT_TRUE(r.logged(k.error)) << logs(r);
    EXPECT_EQ(b.calls("add").size(), 1u) << "no option quote added";
    EXPECT_TRUE(b.calls("buy").empty());
  }
}

TEST(FastSymbol, RowsChainsAndPriceSources) {
  {
    OrderBench b(thursday());
    aapl(b);
    // Fills row 0 of the quote list, so that :0 in the next line has something to refer to.
    b.run("add AAPL");
    auto r = b.run("fast :0 c 1000 0 0 0 0 preview");
    EXPECT_EQ(b.calls("chain"), std::vector<std::string>{"AAPL"});
    EXPECT_TRUE(r.logged("[PREVIEW] [AAPL :: C] Ordering"));
  }
  {
    OrderBench b(thursday());
    auto r = b.run("fast :7 c 1000 0 0 0 0");
    EXPECT_TRUE(r.logged("[:7] Symbol not found for mapping?"));
    EXPECT_TRUE(r.result.is_null());
    // An unknown row stops the run before the chain is even asked for.
    EXPECT_TRUE(b.trace.empty());
  }
  {
    OrderBench b(thursday());
    auto r = b.run("fast MSFT c 1000 0 0 0 0");
    EXPECT_TRUE(r.logged("[MSFT] No strikes found?"));
    // With no chain at all the run ends before adding the underlying.
    EXPECT_TRUE(b.calls("add").empty());
  }
  {
    OrderBench b(thursday());
    // Here the chain answers, but with no expirations for the symbol. That is noticed later, after
    // the underlying was added, and gives the longer message.
    b.chains["AAPL"] = Value{{"AAPL", Value::object()}};
    auto r = b.run("fast AAPL c 1000 0 0 0 0");
    EXPECT_TRUE(r.logged("[AAPL] No strikes found? Does this symbol have options?"));
    EXPECT_EQ(b.calls("add"), std::vector<std::string>{"AAPL"}) << "the underlying was added before";
  }
  {
    // An SPXW order reads the SPX chain and quote; its options keep the root.
    OrderBench b(thursday());
    // The chain is requested as SPXW but its content is listed under SPX, so the two names must
    // not be mixed up when reading it.
    b.chains["SPXW"] = chainOf("SPX", {"20260417"}, ladder(5900, 6100, 5));
    b.keyFor["SPX"] = "I:SPX";  // the console lists the index as I:SPX
    b.prices["I:SPX"] = Prices{.last = 6001};
    auto r = b.run("fast spxw c 1000 0 0 0 0 preview");
    EXPECT_EQ(b.calls("chain"), std::vector<std::string>{"SPXW"});
    ASSERT_EQ(b.calls("add").size(), 2u);
    EXPECT_EQ(b.calls("add")[0], "SPX");
    // The strike below 6001 is 6000, written in thousandths as 06000000.
    EXPECT_EQ(b.calls("add")[1], "SPXW260417C06000000");
    EXPECT_TRUE(r.logged("[SPXW :: C] Using quote last price: 6001.0"));
  }
  {
    // NDX prices from an MNQ quote that this run never adds.
    OrderBench b(thursday());
    b.chains["NDX"] = chainOf("NDX", {"20260417"}, ladder(20900, 21100, 10));
    // A price for NDX itself is on offer and must not be used: the run insists on MNQ and fails
    // with an error when that quote is absent.
    b.prices["NDX"] = Prices{.last = 21000};
    auto r = b.run("fast NDX c 1000 0 0 0 0");
    ASSERT_TRUE(r.result.contains("error"));
    EXPECT_NE(r.result["error"].get<std::string>().find("No live quote of MNQ"), std::string::npos);
  }
}

TEST(FastBudget, RoundsSpreadTheBudgetOverTheStrikes) {
  struct Case {
    std::string name;
    std::string args;
    std::vector<double> asks;  // of the chosen strikes 100, 101, 102 ...
    // An empty multiplier counts as one, so an ask of 1.00 costs $1.00 instead of $100.00.
    std::string multiplier;
    std::string plan;
    std::vector<std::string> logged;
  };
  // The logged steps can be checked by hand: 3/2/1 costs 300 + 300 + 200 = 800 and leaves 200,
  // then one more of the cheapest makes 4/2/1 and leaves 100. An ask of zero has to be turned
  // down, since buying it would never lower the remaining budget.
  const std::vector<Case> cases = {
      {"plan 4/2/1", "1000 0 0 0 0.02", {1.0, 1.5, 2.0}, "100",
       "[AAPL :: C] Buying plan for 7 contracts (est $900.00): AAPL260417C00100000=4 AAPL260417C00101000=2 AAPL260417C00102000=1",
       {"[AAPL :: C] Remaining: $1,000.00 plan [none yet]",
        "[AAPL :: C] Remaining: $200.00 plan AAPL260417C00100000=3 AAPL260417C00101000=2 AAPL260417C00102000=1",
        "[AAPL :: C] Remaining: $100.00 plan AAPL260417C00100000=4 AAPL260417C00101000=2 AAPL260417C00102000=1",
        "Iterating [cost $150.00]: AAPL260417C00101000"}},
      {"one strike dearer than the budget", "1000 0 0 0 0", {12.0}, "100",
       "[AAPL :: C] Buying plan for 0 contracts (est $0.00): ", {"Iterating [cost $1,200.00]: AAPL260417C00100000"}},
      {"no multiplier counts one", "5 0 0 0 0", {1.0}, "", "[AAPL :: C] Buying plan for 4 contracts (est $4.00): AAPL260417C00100000=4",
       {}},
      {"a free contract is never bought", "1000 0 0 0 0", {0.0}, "100", "[AAPL :: C] Buying plan for 0 contracts (est $0.00): ",
       {"[AAPL260417C00100000] Contract cost $0.00 is not above zero; not buying it"}},
      {"a budget of zero plans nothing", "0 0 0 0 0", {1.0}, "100", "[AAPL :: C] Buying plan for 0 contracts (est $0.00): ", {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    OrderBench b(thursday());
    aapl(b);
    // Overwrites the prices from aapl() for strikes 100, 101 and so on, the ones the run value
    // selects. The plan must therefore follow the asks, not the strikes.
    for (std::size_t i = 0; i < k.asks.size(); ++i)
      b.prices[call(100 + static_cast<double>(i))] = Prices{.bid = k.asks[i] - 0.05, .ask = k.asks[i], .multiplier = k.multiplier};
    auto r = b.run("fast AAPL c " + k.args + " preview");
    EXPECT_TRUE(r.logged(k.plan)) << logs(r);
    for (const auto& l : k.logged) EXPECT_TRUE(r.logged(l)) << l << "\n" << logs(r);
    EXPECT_TRUE(b.calls("buy").empty());
  }
}

TEST(FastBudget, AskWaitsAreShortAndFallBackToTheMarketPrice) {
  {
    OrderBench b(thursday());
    aapl(b);
    b.prices[call(100)] = Prices{.bid = 0.9};
    // The ask arrives between the third and the fourth check.
    asio::co_spawn(
        b.f.io(),
        [&b]() -> corvane::awaitable<void> {
          co_await corvane::clock::sleepSeconds(0.2);
          b.ticker(call(100))->ask = 1.0;
        },
        asio::detached);
    auto r = b.run("fast AAPL c 1000 0 0 0 0 preview");
    EXPECT_EQ(count(r, "Ask not populated. Waiting..."), 3) << logs(r);
    EXPECT_FALSE(r.logged("Failed to populate quote"));
    EXPECT_TRUE(r.logged("Buying plan for 9 contracts (est $900.00)"));
  }
  {
    OrderBench b(thursday());
    aapl(b);
    // With a last price and no ask the cost is first logged as nan. After the waits the market
    // price of 2.00 stands in, so a contract costs $200.00 and four are planned for $800.00.
    b.prices[call(100)] = Prices{.last = 2.0};
    auto r = b.run("fast AAPL c 1000 0 0 0 0 preview");
    EXPECT_TRUE(r.logged("Iterating [cost $nan]: AAPL260417C00100000"));
    EXPECT_TRUE(r.logged("Failed to populate quote, so using market price..."));
    // every round waits again for the missing ask
    EXPECT_EQ(count(r, "Ask not populated. Waiting..."), 25 * count(r, "Iterating [cost $nan]"));
    EXPECT_TRUE(r.logged("Buying plan for 4 contracts (est $800.00)")) << logs(r);
  }
}

// The summary line shows the full budget of 1,000.00, while the plan line shows the 900.00 that
// would be spent. The strikes run from 100 to 102, a width of 2.00.
TEST(FastPreview, ReportsThePlanAndSendsNothing) {
  OrderBench b(thursday());
  aapl(b);
  b.prices[call(101)] = Prices{.bid = 1.4, .ask = 1.5};
  b.prices[call(102)] = Prices{.bid = 1.9, .ask = 2.0};
  auto r = b.run("fast AAPL c 1000 0 0 0 0.02 preview");
  EXPECT_TRUE(r.result.is_null());
  EXPECT_TRUE(r.logged("[AAPL :: C] Buying plan for 7 contracts (est $900.00)"));
  EXPECT_TRUE(r.logged("[PREVIEW] [AAPL :: C] Ordering $1,000.00 of 0 apart between 100.00 and 102.00 (2.00)"));
  EXPECT_FALSE(r.logged("Placed results"));
  EXPECT_TRUE(b.calls("buy").empty());
}

TEST(FastPlacement, OneBuyLinePerPlannedOptionAllStartedTogether) {
  OrderBench b(thursday());
  aapl(b);
  b.prices[call(101)] = Prices{.bid = 1.4, .ask = 1.5};
  b.prices[call(102)] = Prices{.bid = 1.9, .ask = 2.0};
  auto t0 = b.f.time().now();
  auto r = b.run("fast AAPL c 1000 0 0 0 0.02");
  // A placed run returns true where a preview returns null, which lets a caller tell them apart.
  EXPECT_EQ(r.result, true);
  EXPECT_EQ(b.calls("buy"), (std::vector<std::string>{"AAPL260417C00100000 4 AF", "AAPL260417C00101000 2 AF",
                                                      "AAPL260417C00102000 1 AF"}));
  EXPECT_TRUE(r.logged("[AAPL :: C] Ordering $1,000.00 of 0 apart between 100.00 and 102.00 (2.00)"));
  EXPECT_TRUE(r.logged("Placed results: [{'orderId': "));
  // each double takes 0.01 s: together they take 0.01 s, not 0.03 s
  EXPECT_LT(std::chrono::duration<double>(b.f.time().now() - t0).count(), 0.025);
}

// The buy line keeps the root that was typed, even though the console lists the quote under SPXW.
// Had the algorithm been chosen from the listed key, the SPX line would end in PRTMKT instead of
// AF. At 20.00 a contract costs $2,000.00, and 10,000 plans four.
TEST(FastPlacement, SpxRootsAreReadUnderTheWeeklyClassAndAlgorithmsFollowTheRoot) {
  struct Case {
    std::string symbol;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"SPX", "SPX260417C06000000 4 AF"},
      {"SPXW", "SPXW260417C06000000 4 PRTMKT"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.symbol);
    OrderBench b(thursday());
    b.chains[k.symbol] = chainOf("SPX", {"20260417"}, ladder(5900, 6100, 5));
    // The underlying is priced under SPX for both symbols; just the chain is stored under the
    // requested one.
    b.prices["SPX"] = Prices{.last = 6001};
    // The console lists SPX-root options by their trading class.
    b.keyFor["SPX260417C06000000"] = "SPXW260417C06000000";
    // One listed quote serves both cases. For SPX the run has to find it through the keyFor entry
    // above.
    b.prices["SPXW260417C06000000"] = Prices{.bid = 19.5, .ask = 20.0};
    auto r = b.run("fast " + k.symbol + " c 10000 0 0 0 0");
    EXPECT_EQ(r.result, true) << logs(r);
    EXPECT_EQ(b.calls("buy"), std::vector<std::string>{k.line});
  }
}

TEST(FastPlacement, NoOrderLeavesBeforeEveryOptionShowsBothSides) {
  {
    OrderBench b(thursday());
    aapl(b);
    // The ask is there, so the budget can be planned; it is the later check before placement that
    // fails. Strike 100 has both sides and is still not bought, because one incomplete quote holds
    // back the whole order.
    b.prices[call(101)] = Prices{.ask = 1.5};  // never a bid
    auto t0 = b.f.time().now();
    auto r = b.run("fast AAPL c 1000 0 0 0 0.01");
    EXPECT_TRUE(r.result.is_null());
    EXPECT_TRUE(r.logged("[AAPL260417C00101000] No bid and ask after 15 seconds; no orders were placed."));
    EXPECT_TRUE(b.calls("buy").empty());
    // The full 15 seconds pass in simulated time.
    EXPECT_NEAR(std::chrono::duration<double>(b.f.time().now() - t0).count(), 15.0, 0.2);
  }
  {
    OrderBench b(thursday());
    aapl(b);
    b.prices[call(101)] = Prices{.ask = 1.5};
    // The missing bid arrives after one second, well inside the limit, and both planned options
    // are then bought.
    asio::co_spawn(
        b.f.io(),
        [&b]() -> corvane::awaitable<void> {
          co_await corvane::clock::sleepSeconds(1.0);
          b.ticker(call(101))->bid = 1.4;
        },
        asio::detached);
    auto r = b.run("fast AAPL c 1000 0 0 0 0.01");
    EXPECT_EQ(r.result, true);
    EXPECT_EQ(b.calls("buy").size(), 2u);
  }
}

TEST(FastPlacement, BuyResultsAreOnlyLoggedAndABuyErrorEndsTheRun) {
  {
    OrderBench b(thursday());
    aapl(b);
    // One contract costs $1,200.00 against a budget of 1,000, so the plan is empty. That is not a
    // failure: the run still returns true and logs an empty result list.
    b.prices[call(100)] = Prices{.bid = 11.0, .ask = 12.0};
    auto r = b.run("fast AAPL c 1000 0 0 0 0");
    EXPECT_EQ(r.result, true);
    EXPECT_TRUE(r.logged("Placed results: []"));
    EXPECT_TRUE(b.calls("buy").empty());
  }
  {
    OrderBench b(thursday());
    aapl(b);
    b.buyFails = true;
    auto r = b.run("fast AAPL c 1000 0 0 0 0.01");
    ASSERT_TRUE(r.result.contains("error"));
    EXPECT_EQ(r.result["error"], "broker refused the order");
    // The buys are started together, so the failure of one does not keep the other from being
    // requested. The error then becomes the result of the whole run.
    EXPECT_EQ(b.calls("buy").size(), 2u) << "every request was started";
  }
}

// Cancelling during the wait must end in a normal null result with a log line, not in an
// exception.
TEST(FastPlacement, AnInterruptDuringTheAskWaitAbandonsTheOrder) {
  OrderBench b(thursday());
  aapl(b);
  b.prices[call(100)] = Prices{.bid = 0.9};  // no ask yet
  corvane::logger::ScopedCapture capture;
  asio::cancellation_signal interrupt;
  bool done = false;
  // Starts as something other than null, so a null at the end can only have come from the
  // completion handler.
  Value result = "unset";
  // Spawned directly instead of through b.run, because the test needs the cancellation slot and
  // must act while the command is still running.
  asio::co_spawn(b.f.io(), b.f.state().runoplive("fast", "AAPL c 1000 0 0 0 0"),
                 asio::bind_cancellation_slot(interrupt.slot(), [&](std::exception_ptr e, Value v) {
                   done = true;
                   result = e ? Value("raised") : v;
                 }));
  // Long enough to enter the ask wait and too short to finish it; the assertion below makes sure
  // of that before the interrupt is sent.
  b.f.advance(std::chrono::milliseconds(500));
  ASSERT_FALSE(done);
  interrupt.emit(asio::cancellation_type::all);
  // The cancellation is handled when the simulated time runs on, so the handler gets a second to
  // be called.
  b.f.advance(std::chrono::seconds(1));
  ASSERT_TRUE(done);
  EXPECT_TRUE(result.is_null()) << result;
  EXPECT_TRUE(capture.contains("[FAST Order] Request termination received. Abandoning! No orders were placed."));
  EXPECT_TRUE(b.calls("buy").empty());
}

// With the console's own chain, add and buy, on the simulated broker.
TEST(FastOnTheSimulatedBroker, PreviewPlacesNothingAndAnOrderReachesTheBroker) {
  // Skips instead of failing when the product index lacks one of the commands, since this test
  // uses no doubles.
  if (!stravik::testing::productIndexHas({"fast", "chain", "add", "buy"})) GTEST_SKIP() << "chain and add are not in the index";
  stravik::testing::ConsoleFixture f(thursday());
  auto preview = f.run("fast AAPL c 5000 0 0 0 0.02 preview");
  EXPECT_TRUE(preview.result.is_null()) << preview.result;
  EXPECT_TRUE(preview.logged("[AAPL :: C] Buying plan for "));
  EXPECT_TRUE(preview.logged("[PREVIEW] [AAPL :: C] Ordering $5,000.00 of 0 apart"));
  // The trades are read between the two runs, so anything a preview sent would show here.
  EXPECT_TRUE(f.broker().trades().empty());

  auto placed = f.run("fast AAPL c 5000 0 0 0 0");
  EXPECT_EQ(placed.result, true) << placed.result;
  auto trades = f.broker().trades();
  // A run value of 0 picks one strike, so one buy line and one trade are expected, whatever
  // quantity was planned.
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0]->contract.secType, "OPT");
  EXPECT_EQ(trades[0]->contract.symbol, "AAPL");
  EXPECT_EQ(trades[0]->order.action, "BUY");
  EXPECT_GT(trades[0]->order.totalQuantity, 0);
}

TEST(FastOnTheSimulatedBroker, AnSpxRootOrderIsReadAndPlacedUnderTheWeeklyClass) {
  if (!stravik::testing::productIndexHas({"fast", "chain", "add", "buy"})) GTEST_SKIP() << "chain and add are not in the index";
  stravik::testing::ConsoleFixture f(thursday());
  auto r = f.run("fast SPX c 20000 0 0 0 0");
  EXPECT_EQ(r.result, true) << r.result;
  auto trades = f.broker().trades();
  ASSERT_EQ(trades.size(), 1u);
  // The broker is given the SPXW class although the order was typed with SPX, while the algorithm
  // still follows the SPX root.
  EXPECT_EQ(trades[0]->contract.tradingClass, "SPXW");
  EXPECT_EQ(trades[0]->order.algoStrategy, "Adaptive") << "an SPX root is sent with AF";
}

TEST(FastOnTheSimulatedBroker, AFuturesRootIsPricedFromItsFrontMonthsLiveQuote) {
  if (!stravik::testing::productIndexHas({"fast", "chain", "add", "buy"})) GTEST_SKIP() << "chain and add are not in the index";
  stravik::testing::ConsoleFixture f(thursday());
  auto r = f.run("fast /ES c 50000 0 0 0 0 preview");
  EXPECT_TRUE(r.result.is_null()) << r.result;
  EXPECT_FALSE(r.logged("No live quote of /ES")) << "the root is read under the front month's key";
  // The typed root /ES has no quote key of its own; the quote lies under the front month, and the
  // price has to be read from there.
  EXPECT_TRUE(f.state().quoteState.contains("/ESM6"));
  // The lambda joins the log for the failure message.
  EXPECT_TRUE(r.logged("[/ES :: C] Buying plan for ")) << [&] {
    std::string all;
    for (const auto& l : r.logs) all += l + "\n";
    return all;
  }();
  EXPECT_TRUE(r.logged("[PREVIEW] [/ES :: C] Ordering $50,000.00 of 0 apart"));
  bool optionOfEs = false;
  // Looks at the quotes the run left behind, because a preview sends no order whose contract could
  // be examined.
  for (const auto& [k, q] : f.state().quoteState) optionOfEs = optionOfEs || (q.contract.secType == "FOP" && q.contract.symbol == "ES");
  EXPECT_TRUE(optionOfEs) << "the plan is on /ES options";
  EXPECT_TRUE(f.broker().trades().empty());
}

// Runs the program with two input lines and expects one output line for each: null for the preview
// and true for the order. The log is read from the error output.
TEST(FastProgram, ThroughBrimoPreviewPrintsThePlanAndAnOrderIsPlaced) {
  if (!stravik::testing::productIndexHas({"fast", "chain", "add", "buy"})) GTEST_SKIP() << "chain and add are not in the index";
  auto run = stravik::testing::runBrimo({.input = "fast AAPL c 5000 0 0 0 0.02 preview\nfast AAPL c 5000 0 0 0 0\n"});
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.lines.size(), 2u) << run.err;
  EXPECT_EQ(run.lines[0], "null");
  EXPECT_EQ(run.lines[1], "true");
  EXPECT_NE(run.err.find("[PREVIEW] [AAPL :: C] Ordering $5,000.00"), std::string::npos) << run.err;
  // Takes the text up to the preview line, since the second command writes "Placed" later in the
  // same output.
  auto preview = run.err.substr(0, run.err.find("[PREVIEW]"));
  EXPECT_EQ(preview.find("Placed "), std::string::npos) << "nothing placed before the second line";
  // Matches the beginning of the number only, so 1 and 10 would both pass.
  EXPECT_NE(run.err.find("Placed results: [{'orderId': 1"), std::string::npos) << run.err;
}
