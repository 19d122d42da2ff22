// The four indicator commands run as typed lines on the simulated broker,
// with a local stand-in for the Tradier API.
#include "stravik/support_http_server.h"
#include "stravik/support.h"
#include "corvane/core/markettime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using corvane::Value;
using stravik::testing::ChainRow;
using stravik::testing::ConsoleFixture;
using stravik::testing::TradierTestServer;
using ::testing::HasSubstr;

// Types dealgam, strikeloss, deltax and gammax lines into a console and checks the result
// document, the captured log and the requests that reached a local HTTP server. SetUp points the
// provider's address and token at that server through environment variables, which belong to the
// whole process, so TearDown clears them again. Tests that need a live SPY price call addSpy
// before the line under test. The server answers by request target, so a test changes what the
// commands see by replacing the answer for this one target.
const std::string kTarget = "/v1/markets/options/chains?symbol=SPY&expiration=2026-01-31";

// A console whose Tradier address is a local server with an SPY chain of
// 2026-01-31 (29 days after the fixture's start), and SPY in the live quotes.
struct IndicatorConsole : ::testing::Test {
  // Declared before the console, so it is destroyed after it. Both exist before SetUp sets the
  // environment, and some tests change the variables later still, so the commands have to read
  // them when they run.
  TradierTestServer server;
  ConsoleFixture f;

  void SetUp() override {
    ::setenv("STRAVIK_TRADIER_URL", server.baseUrl().c_str(), 1);
    ::setenv("TRADIER_KEY", "test-token-xyz", 1);
    // Targets without an answer of their own, such as another date or symbol, get a document with
    // no options. The SPY chain has five contracts on four strikes (500, 550, 600, 650), with 1000
    // + 500 = 1500 calls and 300 + 2000 + 100 = 2400 puts.
    server.setDefault({200, "application/json", R"({"options":null})", {}});
    server.setFor(kTarget, {200, "application/json",
                            stravik::testing::chainJson({{600, "call", 1000},
                                                         {650, "call", 500},
                                                         {600, "put", 300},
                                                         {550, "put", 2000},
                                                         {500, "put", 100}},
                                                        "2026-01-31"),
                            {}});
  }
  void TearDown() override {
    ::unsetenv("STRAVIK_TRADIER_URL");
    ::unsetenv("TRADIER_KEY");
  }
  // A failed ASSERT here leaves this helper, not the test that called it: the clock is then not
  // advanced and the test goes on without SPY prices.
  void addSpy() {
    auto added = f.await(f.state().addQuotes({"SPY"}));
    ASSERT_EQ(added.size(), 1u);
    ASSERT_TRUE(added[0]);
    f.advance(std::chrono::seconds(2));  // first prices and volatility
  }
};

TEST_F(IndicatorConsole, DealgamOnALiveQuote) {
  addSpy();
  // The symbol is typed in lower case and words after the expiration are ignored.
  auto r = f.run("dealgam spy 01-31 extra words");
  ASSERT_FALSE(r.result.contains("error")) << r.result.dump();
  EXPECT_EQ(r.result["symbol"], "SPY");
  EXPECT_EQ(r.result["expiration"], "260131");
  EXPECT_EQ(r.result["tradier_expiration"], "2026-01-31");
  // Whole days from today on the local clock: 29 where the fixture's start
  // (09:30 in New York) is still 2026-01-02, 28 where it is already the 3rd.
  auto days = (date::sys_days{date::year{2026} / 1 / 31} - date::sys_days{corvane::mtime::todayLocal()}).count();
  ASSERT_TRUE(days == 28 || days == 29) << days;
  // Four decimals of days over 365: 29 / 365 = 0.07945 reads 0.0795, and 28 / 365 = 0.07671 reads
  // 0.0767.
  const double years = days == 29 ? 0.0795 : 0.0767;
  EXPECT_EQ(r.result["time_to_expiry_years"], years);
  EXPECT_EQ(r.result["total_call_oi"], 1500);
  EXPECT_EQ(r.result["total_put_oi"], 2400);
  EXPECT_GT(r.result["underlying_price"].get<double>(), 0);
  // One record per strike that has contracts on that side: calls at 600 and 650, puts at 500, 550
  // and 600.
  EXPECT_EQ(r.result["call_dealgam_by_strike"].size(), 2u);
  EXPECT_EQ(r.result["put_dealgam_by_strike"].size(), 3u);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, kTarget);
  EXPECT_EQ(server.requests()[0].headers["authorization"], "Bearer test-token-xyz");
  EXPECT_TRUE(r.logged("[dealgam] Symbol: SPY, Expiration: 260131 (Tradier: 2026-01-31)"));
  EXPECT_TRUE(r.logged("[dealgam] Spot: $"));
  EXPECT_TRUE(r.logged(days == 29 ? "[dealgam] T = 0.0795 years, 5 contracts in chain"
                                   : "[dealgam] T = 0.0767 years, 5 contracts in chain"));
  // The token goes out in the request header and must not show up in a log line.
  for (const auto& line : r.logs) EXPECT_THAT(line, ::testing::Not(HasSubstr("test-token-xyz")));
}

TEST_F(IndicatorConsole, DealgamRefusals) {
  struct {
    const char* line;
    const char* error;
  } cases[] = {
      {"dealgam", "Usage: dealgam <SYMBOL> <EXPIRATION> (e.g., dealgam AAPL 04-17)"},
      {"dealgam SPY", "Usage: dealgam <SYMBOL> <EXPIRATION> (e.g., dealgam AAPL 04-17)"},
      {"dealgam NOPE 01-31", "Could not find contract for NOPE"},
      {"dealgam AAPL 01-31", "Symbol AAPL not found. Add it first with 'add AAPL'."},
      {"dealgam SPY 2026-13-45", "Expiration '2026-13-45' is not a date (YYYY-MM-DD)"},
      {"dealgam SPY 20260230", "Expiration '20260230' is not a date (YYYY-MM-DD)"},
      {"dealgam SPY 02-27", "No options returned from Tradier for SPY 2026-02-27."},
  };
  // With SPY in the live quotes, the SPY rows get past the symbol checks and reach the date
  // checks. AAPL is a known symbol without a quote here, NOPE is not known at all, and the two get
  // different errors.
  addSpy();
  for (const auto& c : cases) {
    auto r = f.run(c.line);
    // Comparing the dumped text also proves that the error is the result's sole key.
    EXPECT_EQ(r.result.dump(), Value({{"error", c.error}}).dump()) << c.line;
  }
  // Only the last line got as far as asking Tradier.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(IndicatorConsole, ARefusedTokenIsSaidSoByEveryIndicator) {
  addSpy();
  for (int status : {401, 403}) {
    // Replaces the chain that SetUp gave for this target, which the four lines below share.
    server.setFor(kTarget, {status, "application/json", R"({"fault":{"faultstring":"Invalid Access Token"}})", {}});
    for (const char* line : {"dealgam SPY 01-31", "strikeloss SPY 01-31", "deltax SPY 01-31", "gammax SPY 01-31"}) {
      auto r = f.run(line);
      EXPECT_EQ(r.result.dump(),
                Value({{"error", "Tradier refused the token (HTTP " + std::to_string(status) + ")"}}).dump())
          << line;
    }
  }
}

// An error answer with a JSON body is the answer's status, not a chain
// without options, for every indicator.
TEST_F(IndicatorConsole, AnErrorStatusIsSaidSoByEveryIndicator) {
  addSpy();
  for (int status : {400, 429, 500}) {
    // Read as a chain, this body would just hold no options, so the status has to be looked at
    // before the body or the user would be told that the chain is empty.
    server.setFor(kTarget, {status, "application/json", R"({"fault":{"faultstring":"no"}})", {}});
    for (const char* line : {"dealgam SPY 01-31", "strikeloss SPY 01-31", "deltax SPY 01-31", "gammax SPY 01-31"}) {
      auto r = f.run(line);
      EXPECT_EQ(r.result.dump(), Value({{"error", "Tradier answered HTTP " + std::to_string(status)}}).dump()) << line;
    }
  }
}

TEST_F(IndicatorConsole, WithoutATokenNothingIsAsked) {
  addSpy();
  ::unsetenv("TRADIER_KEY");
  // dealgam words this failure differently from the other three.
  EXPECT_EQ(f.run("dealgam SPY 01-31").result["error"], "Could not fetch OI from Tradier for SPY 2026-01-31.");
  EXPECT_EQ(f.run("strikeloss SPY 01-31").result["error"], "Could not fetch OI data for SPY 2026-01-31 from Tradier");
  EXPECT_EQ(f.run("deltax SPY 01-31").result["error"], "Could not fetch OI data for SPY 2026-01-31 from Tradier");
  EXPECT_EQ(f.run("gammax SPY 01-31").result["error"], "Could not fetch OI data for SPY 2026-01-31 from Tradier");
  // The missing token stops the commands before any connection is made.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(IndicatorConsole, BadExpirationWordsAndTransportFailuresEndTheRunWithAnError) {
  addSpy();
  // One bad word per command: too many hyphens, a full date where strikeloss takes only month and
  // day, a day that April does not have, and a month without a day.
  for (const char* line : {"dealgam SPY 1-2-3-4", "strikeloss SPY 2026-01-31", "deltax SPY 04-31", "gammax SPY 04-"}) {
    auto r = f.run(line);
    EXPECT_TRUE(r.result.contains("error")) << line << " " << r.result.dump();
  }
  ::setenv("STRAVIK_TRADIER_URL", ("http://127.0.0.1:" + std::to_string(stravik::testing::closedPort())).c_str(), 1);
  // Nothing listens at the address set above, so the connection itself fails. The failure must
  // still come back as an error in the result, with no token in its text.
  auto r = f.run("strikeloss SPY 01-31");
  ASSERT_TRUE(r.result.contains("error")) << r.result.dump();
  EXPECT_THAT(r.result["error"].get<std::string>(), ::testing::Not(HasSubstr("test-token-xyz")));
}

TEST_F(IndicatorConsole, StrikelossReportsThePriceAndTheMaxPainStrike) {
  // Unlike dealgam, strikeloss works without a live quote: the price is null and its log line is
  // left out.
  auto bare = f.run("strikeloss SPY 01-31");
  EXPECT_TRUE(bare.result["underlying_price"].is_null()) << bare.result.dump();
  EXPECT_FALSE(bare.logged("Underlying price"));
  addSpy();
  auto r = f.run("strikeloss spy 01-31");
  ASSERT_FALSE(r.result.contains("error")) << r.result.dump();
  // 550: calls 0; puts 300 x 50 x 100 = 1,500,000; 600: calls 0, puts 0
  // (no put above 600), 650: calls 1000 x 50 x 100 = 5,000,000.
  EXPECT_EQ(r.result["strike_loss_strike"], 600.0);
  EXPECT_EQ(r.result["min_buyer_loss"], 0);
  EXPECT_EQ(r.result["num_strikes"], 4);
  EXPECT_TRUE(r.result["underlying_price"].is_number());
  EXPECT_TRUE(r.logged("[strikeloss] Underlying price: $"));
  EXPECT_TRUE(r.logged("[strikeloss] Strikes: 4 total, Call OI: 1,500, Put OI: 2,400"));
}

TEST_F(IndicatorConsole, DeltaxAndGammaxNeedOptionGreeksOrTheMoneyWord) {
  addSpy();
  // The live quotes hold SPY itself but none of its options. A strike lacking both call and put is
  // listed once, under its call, so four strikes read as four contracts.
  auto missing = f.run("deltax SPY 01-31");
  EXPECT_EQ(missing.result["error"],
            "Missing IBKR Greeks data for 4 contracts. Use 'money' parameter for estimation. Full list: "
            "[(500.0, 'call'), (550.0, 'call'), (600.0, 'call'), (650.0, 'call')]");
  // The word is matched in any case, and "moneyness" below does as well.
  auto d = f.run("deltax SPY 01-31 Money");
  ASSERT_FALSE(d.result.contains("error")) << d.result.dump();
  EXPECT_EQ(d.result["num_strikes"], 4);
  EXPECT_TRUE(d.logged("[deltax] Spot price: $"));
  auto g = f.run("gammax SPY 01-31 moneyness");
  ASSERT_FALSE(g.result.contains("error")) << g.result.dump();
  EXPECT_EQ(g.result["gammax_per_strike"].size(), 4u);
  EXPECT_EQ(g.result["total_put_oi"], 2400);
  // No quote for the symbol: the spot line shows 0.0 and every exposure is 0.
  auto none = f.run("gammax QQQ 01-31 money");
  // The QQQ chain comes from the server's default answer, without options, so the spot line must
  // be logged whatever the chain holds.
  EXPECT_TRUE(none.logged("[gammax] Spot price: $0.0"));
}

}  // namespace
