// The spread quote command `straddle`, on a console whose `chain` and `add`
// are test doubles (bench.h) over the simulated broker's contracts: the leg
// grammar, the leg text and order, the expiration date, the price and the
// errors that stop it before any spread is added.
#include "bench.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using corvane::Value;
using stravik::testing::chainOf;
using stravik::testing::eastern;
using stravik::testing::ladder;
using stravik::testing::OrderBench;
using stravik::testing::Prices;
using stravik::testing::Ran;

namespace {

// The default of 10:00 lies before the 16:00 turn of the start date, so the run looks for
// expirations from 16 April itself.
corvane::clock::TimePoint thursday(int hour = 10, int minute = 0) { return eastern(2026, 4, 16, hour, minute); }

// SPX at 6000 (bid 5999, ask 6001), strikes 5950 to 6050 in steps of 5.
void spx(OrderBench& b, std::vector<std::string> exps = {"20260416", "20260417", "20260424"}) {
  // The chain and the price must both be stored under I:SPX, the key by which the command adds the
  // underlying. A test that sets the chain without the price gets the "No prices are populated"
  // ending instead.
  b.chains["I:SPX"] = chainOf("I:SPX", exps, ladder(5950, 6050, 5));
  b.prices["I:SPX"] = Prices{.bid = 5999, .ask = 6001};
}

std::string logs(const Ran& r) {
  std::string out;
  for (const auto& l : r.logs) out += l + "\n";
  return out;
}

// Returns the last add, whatever it was. When a run adds the underlying and then stops, this is
// the underlying's key and not a spread, so tests of failing runs count the adds instead.
std::string spread(OrderBench& b) {
  auto adds = b.calls("add");
  return adds.empty() ? std::string() : adds.back();
}

}  // namespace

// Legs come out sorted, not in the order of the words: BUY before SELL, then calls before puts,
// then rising strikes.
TEST(StraddleLegs, WidthWordsBuildLegsInSideRightStrikeOrder) {
  struct Case {
    std::string widths;
    std::string legs;
  };
  // A leg symbol is this prefix, C or P, and the strike times 1000 in eight digits, so 6000
  // becomes 06000000.
  const std::string W = "SPXW260416";
  // A straddle width is a distance: its sign chooses buy or sell, and the call goes above the
  // money and the put below. So -10 sells the 6010 call and the 5990 put, and -0 still sells. A
  // vertical width is a signed offset from 6000, and its legs take turns at buying and selling: V
  // P -5 -10 buys 5995 and sells 5990. PS and CS sell one leg more, placed differently: at 5980
  // for -10, but at 6015 for 10.
  const std::vector<Case> cases = {
      {"", "BUY 1 " + W + "C06000000 BUY 1 " + W + "P06000000"},
      {"0 -10", "BUY 1 " + W + "C06000000 BUY 1 " + W + "P06000000 SELL 1 " + W + "C06010000 SELL 1 " + W + "P05990000"},
      {"-0", "SELL 1 " + W + "C06000000 SELL 1 " + W + "P06000000"},
      {"5 -5", "BUY 1 " + W + "C06005000 BUY 1 " + W + "P05995000 SELL 1 " + W + "C06005000 SELL 1 " + W + "P05995000"},
      {"strangle 5", "BUY 1 " + W + "C06005000 BUY 1 " + W + "P05995000"},
      {"50", "BUY 1 " + W + "C06050000 BUY 1 " + W + "P05950000"},  // the listed ends are in reach
      {"v p -5 -10", "BUY 1 " + W + "P05995000 SELL 1 " + W + "P05990000"},
      {"vertical call 0 10", "BUY 1 " + W + "C06000000 SELL 1 " + W + "C06010000"},
      {"V PS -5 -10", "BUY 1 " + W + "P05995000 SELL 1 " + W + "P05980000 SELL 1 " + W + "P05990000"},
      {"V CS 5 10", "BUY 1 " + W + "C06005000 SELL 1 " + W + "C06010000 SELL 1 " + W + "C06015000"},
      // the buy/sell turn runs on across vertical groups ...
      {"V P 5 V C 5", "BUY 1 " + W + "P06005000 SELL 1 " + W + "C06005000"},
      // ... and a straddle width starts it anew
      {"V P 5 S 0 V C 5", "BUY 1 " + W + "C06000000 BUY 1 " + W + "C06005000 BUY 1 " + W + "P06000000 BUY 1 " + W + "P06005000"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE("straddle SPX " + k.widths);
    OrderBench b(thursday());
    spx(b);
    auto r = b.run("straddle SPX " + k.widths);
    EXPECT_EQ(spread(b), k.legs) << logs(r);
    // The command hands on what add returned, so the legs also show up in its result.
    EXPECT_EQ(r.result, (Value{{"added", Value::array({k.legs})}, {"failed", Value::array()}})) << "the result of add";
  }
}

TEST(StraddleLegs, ReportsOfTheAtTheMoneyPairAndTheLegList) {
  struct Case {
    std::string widths;
    std::string spreadLine;  // "" : none expected
    std::string report;
  };
  // The USING SPREAD line belongs to a single pair of bought legs asked for by no width or one
  // plain width. The word strangle leaves it out even though its legs equal those of a plain 5,
  // and so does a second width.
  const std::vector<Case> cases = {
      {"", "[SPX :: SPXW] USING SPREAD: [put 6000.00] <-($0.00 wide)-> [atm 6000.00] <-($0.00 wide)-> [call 6000.00]",
       "Legs Report: [('BUY', 'C', 6000.0), ('BUY', 'P', 6000.0)]"},
      {"5", "[SPX :: SPXW] USING SPREAD: [put 5995.00] <-($5.00 wide)-> [atm 6000.00] <-($5.00 wide)-> [call 6005.00]",
       "Legs Report: [('BUY', 'C', 6005.0), ('BUY', 'P', 5995.0)]"},
      {"strangle 5", "", "Legs Report: [('BUY', 'C', 6005.0), ('BUY', 'P', 5995.0)]"},
      {"0 -10", "", "Legs Report: [('BUY', 'C', 6000.0), ('BUY', 'P', 6000.0), ('SELL', 'C', 6010.0), ('SELL', 'P', 5990.0)]"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE("straddle SPX " + k.widths);
    OrderBench b(thursday());
    spx(b);
    auto r = b.run("straddle SPX " + k.widths);
    if (k.spreadLine.empty()) EXPECT_FALSE(r.logged("USING SPREAD")) << logs(r);
    else EXPECT_TRUE(r.logged(k.spreadLine)) << logs(r);
    EXPECT_TRUE(r.logged(k.report)) << logs(r);
    // The price is the midpoint of bid and ask, (5999 + 6001) / 2. It is logged under the symbol
    // as typed, while the chain lookup below is logged under I:SPX.
    EXPECT_TRUE(r.logged("[SPX] Using ATM price: 6,000.00"));
    EXPECT_TRUE(r.logged("[I:SPX] Looking up: "));
  }
}

TEST(StraddleLegs, BadWidthWordsStopTheRunBeforeAnySpreadIsAdded) {
  struct Case {
    std::string widths;
    std::string error;
  };
  // Words are put in upper case before they are checked, so the errors quote 5X and NAN. 1e999
  // does not fit a double and is no number, while 1e308 does fit and fails only on its reach. The
  // edge is sharp: 50 ends on the listed 6050 and is accepted above, 51 is not.
  const std::vector<Case> cases = {
      {"V 5", "A vertical needs its side first"},
      {"V P C", "Width 'C' is a word"},
      {"P", "Width 'P' is a word"},
      {"5x", "Width '5X' is not a number"},
      {"nan", "Width 'NAN' is a word"},
      {"1e999", "Width '1E999' is not a number"},
      // a width past the listed strikes (5950 to 6050) would land on the last
      // strike: two such widths gave the same legs twice
      {"1e308 1e308", "Width '1E308' reaches past the listed strikes of 20260416 (5950.0 to 6050.0)"},
      {"51", "Width '51' reaches past the listed strikes"},
      {"0 -51", "Width '-51' reaches past the listed strikes"},
      {"V C 51", "Width '51' reaches past the listed strikes"},
      {"V P -50 -1e308", "Width '-1E308' reaches past the listed strikes"},
      {"V PS -5 -30", "Width '-30' reaches past the listed strikes"},  // its second leg at -60
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.widths);
    OrderBench b(thursday());
    spx(b);
    auto r = b.run("straddle SPX " + k.widths);
    ASSERT_TRUE(r.result.contains("error")) << r.result;
    EXPECT_NE(r.result["error"].get<std::string>().find(k.error), std::string::npos) << r.result;
    // The underlying's quote is added before the widths are checked against the strikes, so one
    // add remains even when the run stops.
    EXPECT_EQ(b.calls("add"), std::vector<std::string>{"I:SPX"}) << "only the underlying was added";
  }
  // A vertical without any width is not an error: the leg list stays empty, and the run logs that
  // and returns null.
  for (const std::string widths : {"V", "V P"}) {
    OrderBench b(thursday());
    spx(b);
    auto r = b.run("straddle SPX " + widths);
    EXPECT_TRUE(r.result.is_null());
    EXPECT_TRUE(r.logged("Legs Report: []"));
    EXPECT_TRUE(r.logged("No legs generated? What went wrong?"));
    EXPECT_EQ(b.calls("add").size(), 1u);
  }
}

TEST(StraddleLegs, StrikesAreRoundedToTheNearestThousandthInTheLegText) {
  OrderBench b(thursday());
  // 2.01 * 1000 is 2009.9999999999998 in a double, so cutting off the fraction would name strike
  // 00002009. The expected 00002010 needs rounding.
  b.chains["AAPL"] = chainOf("AAPL", {"20260417"}, {2.0, 2.01, 2.02, 142.5});
  b.prices["AAPL"] = Prices{.bid = 2.0, .ask = 2.02};
  b.run("straddle AAPL");
  EXPECT_EQ(spread(b), "BUY 1 AAPL260417C00002010 BUY 1 AAPL260417P00002010");
  // Without this, a second run that added nothing would still leave the 2.01 legs as the last add.
  b.trace.clear();
  b.prices["AAPL"] = Prices{.bid = 142.4, .ask = 142.6};
  // With the old quote gone, the next run has to add AAPL again, after its bench price has
  // changed.
  b.f.state().removeQuote("AAPL");
  b.run("straddle AAPL");
  EXPECT_EQ(spread(b), "BUY 1 AAPL260417C00142500 BUY 1 AAPL260417P00142500");
}

TEST(StraddleSymbol, CheckedWordsAndTheirForms) {
  {
    OrderBench b(thursday());
    auto r = b.run("straddle 500");
    ASSERT_TRUE(r.result.contains("error"));
    // rfind with position 0 matches only at the start of the text, so this tests for a prefix.
    EXPECT_EQ(r.result["error"].get<std::string>().rfind("[straddle] Argument 'symbol': invalid value", 0), 0u);
    // The word is refused before the command calls chain or add.
    EXPECT_TRUE(b.trace.empty());
  }
  // These pass the check; the run then finds nothing to build on.
  struct Case {
    std::string word;
    std::string error;
  };
  // Each word fails at its own step: a row number with no such quote row, a name that does not
  // qualify as a contract, and a symbol with two trading classes where one is allowed.
  const std::vector<Case> cases = {
      {":4", "[:4] No quote row to resolve"},
      {"5Y", "Why isn't contract qualified? contract=Stock("},
      {"ES-EW-X", "[ES-EW-X] A symbol takes at most one trading class"},
  };
  for (const auto& k : cases) {
    OrderBench b(thursday());
    auto r = b.run("straddle " + k.word);
    ASSERT_TRUE(r.result.contains("error")) << k.word;
    EXPECT_NE(r.result["error"].get<std::string>().find(k.error), std::string::npos) << r.result;
    EXPECT_TRUE(b.trace.empty()) << k.word;
  }
  {
    // A trading class goes onto every leg.
    OrderBench b(thursday());
    spx(b);
    // The symbol is typed in lower case on purpose; the legs carry it, and the class suffix, in
    // upper case.
    b.run("straddle spx-spxw 0");
    EXPECT_EQ(spread(b), "BUY 1 SPXW260416C06000000-SPXW BUY 1 SPXW260416P06000000-SPXW");
  }
  {
    // A quote row stands for its underlying.
    OrderBench b(thursday());
    spx(b);
    // Makes I:SPX row 0, which :0 then names. The legs must equal those of a plain SPX run.
    b.run("add I:SPX");
    b.run("straddle :0");
    EXPECT_EQ(spread(b), "BUY 1 SPXW260416C06000000 BUY 1 SPXW260416P06000000");
  }
}

TEST(StraddleQuote, TheUnderlyingQuoteIsAddedWhenMissingWithABound) {
  {
    OrderBench b(thursday());
    spx(b);
    b.run("add I:SPX");
    // Drops the add made by the setup, so the count below covers the straddle run alone.
    b.trace.clear();
    auto r = b.run("straddle SPX");
    EXPECT_FALSE(r.logged("Quote doesn't exist yet"));
    EXPECT_EQ(b.calls("add").size(), 1u) << "only the spread";
  }
  {
    OrderBench b(thursday());
    spx(b);
    // The add double now refuses the underlying, so the quote never appears. The command tries 100
    // times, then gives up with false and does not ask for a chain. Without that bound it would
    // keep trying.
    b.refuse.insert("I:SPX");
    auto r = b.run("straddle SPX");
    EXPECT_EQ(r.result, false);
    EXPECT_TRUE(r.logged("[SPXW :: I:SPX] Quote doesn't exist yet, adding quote..."));
    EXPECT_TRUE(r.logged("Quote didn't work? Can't do this without a quote."));
    EXPECT_EQ(b.calls("add").size(), 100u);
    EXPECT_TRUE(b.calls("chain").empty());
  }
  {
    OrderBench b(thursday());
    // A chain but no price: the quote is added once, then the run ends with null instead of an
    // error.
    b.chains["I:SPX"] = chainOf("I:SPX", {"20260416"}, ladder(5950, 6050, 5));
    auto r = b.run("straddle SPX");
    EXPECT_TRUE(r.result.is_null());
    EXPECT_TRUE(r.logged("No prices are populated, so we can't find a market price!"));
    EXPECT_EQ(b.calls("add").size(), 1u);
  }
  {
    OrderBench b(thursday());
    // With no bid and ask, the last price of 6001 is used as it is. It need not be a listed
    // strike: the ladder goes in steps of 5.
    b.prices["I:SPX"] = Prices{.last = 6001};
    b.chains["I:SPX"] = chainOf("I:SPX", {"20260416"}, ladder(5950, 6050, 5));
    auto r = b.run("straddle SPX");
    EXPECT_FALSE(r.logged("Quotes aren't populated")) << "an index falls back to its last price silently";
    EXPECT_TRUE(r.logged("[SPX] Using ATM price: 6,001.00"));
  }
  {
    OrderBench b(thursday());
    // A stock falls back to its last price as well, but says so in the log.
    b.prices["AAPL"] = Prices{.last = 101};
    b.chains["AAPL"] = chainOf("AAPL", {"20260417"}, ladder(95, 110, 1));
    auto r = b.run("straddle AAPL");
    EXPECT_TRUE(r.logged("[AAPL] Quotes aren't populated, so using LAST price"));
    EXPECT_EQ(spread(b), "BUY 1 AAPL260417C00101000 BUY 1 AAPL260417P00101000");
  }
  {
    OrderBench b(thursday());
    b.prices["AAPL"] = Prices{.last = 101};
    auto r = b.run("straddle AAPL");
    EXPECT_TRUE(r.result.contains("error")) << "no chain entry for the key";
    // Now the key has an entry, but an empty one. A missing entry is an error; an entry without
    // strikes is only logged and ends in null.
    b.chains["AAPL"] = Value{{"AAPL", Value::object()}};
    r = b.run("straddle AAPL");
    EXPECT_TRUE(r.result.is_null());
    EXPECT_TRUE(r.logged("[AAPL :: AAPL] No strikes found?"));
  }
}

// The start date is today before 16:00 and tomorrow from 16:00 on, moved by the whole days of dte.
// The first listed expiration on or after it is taken. For 2.7 that is 16 + 2 = 18 April, and the
// next listed date is the 24th; for -1 it is the 15th, which leads to the 16th.
TEST(StraddleExpiration, StartDateTurnsAt1600EasternAndMovesByDte) {
  struct Case {
    int hour, minute;
    std::string dte;
    std::string start;
    std::string expiration;
  };
  const std::vector<Case> cases = {
      {15, 59, "", "2026-04-16", "20260416"},
      {16, 0, "", "2026-04-17", "20260417"},
      {10, 0, "1", "2026-04-17", "20260417"},
      {10, 0, "2.7", "2026-04-18", "20260424"},
      {10, 0, "-1", "2026-04-15", "20260416"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.hour) + ":" + std::to_string(k.minute) + " dte " + k.dte);
    OrderBench b(thursday(k.hour, k.minute));
    spx(b);
    // An empty dte leaves the variable unset, which counts as 0 days.
    if (!k.dte.empty()) b.f.state().updateGlobalStateVariable("dte", k.dte);
    auto r = b.run("straddle SPX 0");
    // The log shows the days without their fraction, "2" for "2.7".
    std::string dte = k.dte.empty() ? "0" : k.dte.substr(0, k.dte.find('.'));
    EXPECT_TRUE(r.logged("Using start date " + k.start + " to discover nearest expiration (" + dte + " DTE): " + k.expiration))
        << logs(r);
    EXPECT_TRUE(r.logged("Expiration dates (3): 20260416, 20260417, 20260424"));
    // A leg symbol has a two-digit year, so the century is cut off: 20260424 becomes 260424.
    EXPECT_NE(spread(b).find("SPXW" + k.expiration.substr(2) + "C"), std::string::npos);
  }
  {
    OrderBench b(thursday());
    // Both dates lie before the start date. The command reports an error here and does not fall
    // back to the latest past date.
    spx(b, {"20260410", "20260415"});
    auto r = b.run("straddle SPX 0");
    ASSERT_TRUE(r.result.contains("error"));
    EXPECT_NE(r.result["error"].get<std::string>().find("No expiration on or after 2026-04-16"), std::string::npos);
    EXPECT_EQ(b.calls("add").size(), 1u);
  }
  {
    OrderBench b(thursday());
    spx(b);
    // A dte that is no number stops the run; it is not read as 0. The underlying has been added by
    // then, hence one add.
    b.f.state().updateGlobalStateVariable("dte", "soon");
    auto r = b.run("straddle SPX 0");
    ASSERT_TRUE(r.result.contains("error"));
    EXPECT_NE(r.result["error"].get<std::string>().find("Console variable dte is not a whole number: 'soon'"), std::string::npos);
    EXPECT_EQ(b.calls("add").size(), 1u);
  }
}

TEST(StraddleFutures, LegsOfAFutureCarryTheSlashAndRoundtoRoundsAbove1000) {
  struct Case {
    double bid, ask;
    std::string roundto;
    std::string price;
  };
  // A price above 1000 goes to the nearest multiple of roundto: 1003 / 7 is about 143.3, and 143 *
  // 7 = 1001. Exactly 1000 is left alone, although rounding would also give 1001. Unset and 0 both
  // mean no rounding.
  const std::vector<Case> cases = {
      {1003, 1003, "7", "1,001.00"},
      {1000, 1000, "7", "1,000.00"},
      {1003, 1003, "", "1,003.00"},
      {1003, 1003, "0", "1,003.00"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE("price " + std::to_string(k.bid) + " roundto " + k.roundto);
    OrderBench b(thursday());
    // The simulated front ES contract in April 2026 is the June one.
    b.keyFor["/ES"] = "/ESM6";
    b.prices["/ESM6"] = Prices{.bid = k.bid, .ask = k.ask};
    // Steps of 1 make each expected price a listed strike, so the legs show the rounded price
    // itself.
    b.chains["/ES"] = chainOf("/ES", {"20260417"}, ladder(990, 1010, 1));
    if (!k.roundto.empty()) b.f.state().updateGlobalStateVariable("roundto", k.roundto);
    auto r = b.run("straddle /ES");
    EXPECT_TRUE(r.logged("[/ES] Using ATM price: " + k.price)) << logs(r);
    EXPECT_EQ(b.calls("add").front(), "/ES");
    EXPECT_EQ(b.calls("chain"), std::vector<std::string>{"/ES"});
    std::string strike = k.price == "1,001.00" ? "01001000" : k.price == "1,000.00" ? "01000000" : "01003000";
    EXPECT_EQ(spread(b), "BUY 1 /ES260417C" + strike + " BUY 1 /ES260417P" + strike);
  }
}

// With the console's own chain and add, on the simulated broker.
TEST(StraddleOnTheSimulatedBroker, AddsOneSpreadQuote) {
  // The test needs the real chain and add commands, so it is skipped where the index lacks one of
  // them.
  if (!stravik::testing::productIndexHas({"straddle", "chain", "add"})) GTEST_SKIP() << "chain and add are not in the index";
  stravik::testing::ConsoleFixture f(thursday());
  auto r = f.run("straddle SPX 0");
  ASSERT_TRUE(r.result.is_object()) << r.result;
  ASSERT_TRUE(r.result.contains("added")) << r.result;
  ASSERT_EQ(r.result["added"].size(), 1u) << r.result;
  std::string key;
  // The spread is the quote whose contract is a BAG; its key in the quote table is the leg text.
  for (const auto& [k, q] : f.state().quoteState)
    if (q.contract.secType == "BAG") key = k;
  // Only the first digit of the strike is compared, because this test does not set the simulated
  // price.
  EXPECT_EQ(key.rfind("BUY 1 SPXW260416C0", 0), 0u) << key;
  EXPECT_NE(key.find(" BUY 1 SPXW260416P0"), std::string::npos) << key;
  EXPECT_TRUE(f.state().quoteState.contains("I:SPX"));
}

TEST(StraddleProgram, ThroughBrimoAddsASpreadQuote) {
  if (!stravik::testing::productIndexHas({"straddle", "chain", "add"})) GTEST_SKIP() << "chain and add are not in the index";
  auto run = stravik::testing::runBrimo({.input = "straddle SPX 0\nstraddle 500\n"});
  // One refused line is enough for exit status 1, even though the first line succeeded.
  EXPECT_EQ(run.status, 1) << "the second line is refused";
  ASSERT_EQ(run.lines.size(), 2u) << run.err;
  // The last argument turns exceptions off: text that is not JSON gives a value that fails the
  // next check, with the line shown, instead of a throw.
  auto added = nlohmann::ordered_json::parse(run.lines[0], nullptr, false);
  ASSERT_TRUE(added.is_object()) << run.lines[0];
  ASSERT_TRUE(added.contains("added")) << run.lines[0];
  EXPECT_EQ(added["added"].size(), 1u) << run.lines[0];
  EXPECT_NE(run.err.find("USING SPREAD"), std::string::npos) << run.err;
  auto refused = nlohmann::ordered_json::parse(run.lines[1], nullptr, false);
  EXPECT_EQ(refused["error"].get<std::string>().rfind("[straddle] Argument 'symbol': invalid value", 0), 0u);
}
