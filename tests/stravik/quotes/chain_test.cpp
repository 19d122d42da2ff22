// chain: usage, expiration words, the cache and its lifetime, SPXW, rows,
// incomplete chains and the fetch limit.
#include "stravik/support.h"

#include <gtest/gtest.h>

using corvane::Value;
using stravik::testing::ConsoleFixture;
using namespace std::chrono_literals;

namespace {

// Builds a moment from UTC parts. Tests that depend on a New York time have to pass it already
// converted, for example 14:30 for 09:30 in winter.
corvane::clock::TimePoint utc(int y, unsigned m, unsigned d, int h, int min, int s) {
  return date::sys_days(date::year(y) / date::month(m) / date::day(d)) + std::chrono::hours(h) +
         std::chrono::minutes(min) + std::chrono::seconds(s);
}

// A complete chain stored as if fetched before.
const Value kChain = {{"20260116", {225.0, 230.0}}, {"20260417", {230.0, 235.0}}, {"20270417", {240.0}}};

}  // namespace

TEST(Chain, UsageWithoutASymbol) {
  ConsoleFixture f;
  // PREVIEW and REFRESH are not taken as symbols, in lower case either for PREVIEW, so these lines
  // leave no symbol to look up.
  for (const char* line : {"chain", "chain PREVIEW", "chain REFRESH PREVIEW", "chain preview"}) {
    auto r = f.run(line);
    EXPECT_EQ(r.result, (Value{{"error", "Usage: chain <SYMBOL> [EXPIRATION] (e.g., chain NVDA 04-17)"}})) << line;
    EXPECT_TRUE(r.logs.empty()) << line;
  }
  // The usage error comes before any fetch, so the broker is not asked.
  EXPECT_EQ(f.broker().chainRequests(), 0u);
}

TEST(Chain, ExpirationWordsFilterOnTheirDate) {
  struct Case {
    const char* start;  // "jan" (2026-01-02) or "dec" (2026-12-18)
    std::string line;
    // The type decides the check: a string is the expected error text, an object is the filtered
    // chain expected under AAPL.
    Value expect;       // the chain under AAPL, or an error text
  };
  const Value apr26 = {{"20260417", {230.0, 235.0}}};
  const Value apr27 = {{"20270417", {240.0}}};
  // On 2 January 2026, 04-17 means 20260417; on 18 December 2026 that day has passed, so it means
  // 20270417. A word that carries its year, such as 260417, keeps it even when the date is past.
  const std::vector<Case> cases = {
      {"jan", "chain AAPL", kChain},
      {"jan", "chain AAPL 04-17", apr26},
      {"jan", "chain aapl 4-17", apr26},
      {"jan", "chain AAPL 0417", apr26},
      {"jan", "chain AAPL 260417", apr26},
      {"jan", "chain AAPL 2026-04-17", apr26},
      {"jan", "chain AAPL 20260417", apr26},
      {"jan", "chain AAPL 20270417", apr27},
      // a month and a day mean the next such date on or after today
      {"dec", "chain AAPL 04-17", apr27},
      {"dec", "chain AAPL 0417", apr27},
      {"dec", "chain AAPL 260417", apr26},
      // no expiration of that date
      {"jan", "chain AAPL 05-15", Value::object()},
      // words after the expiration word change nothing; PREVIEW anywhere is dropped
      {"jan", "chain AAPL 04-17 whatever", apr26},
      {"jan", "chain PREVIEW AAPL 04-17", apr26},
      // words that are no date: an error, the chain stays cached
      {"jan", "chain AAPL ABCD", "Unknown expiration: ABCD (use MM-DD, YYMMDD or YYYYMMDD)"},
      {"jan", "chain AAPL 2026-4-17", "Unknown expiration: 2026-4-17 (use MM-DD, YYMMDD or YYYYMMDD)"},
      {"jan", "chain AAPL 13-01", "Unknown expiration: 13-01 (use MM-DD, YYMMDD or YYYYMMDD)"},
      {"jan", "chain AAPL 04-31", "Unknown expiration: 04-31 (use MM-DD, YYMMDD or YYYYMMDD)"},
      {"jan", "chain AAPL 261399", "Unknown expiration: 261399 (use MM-DD, YYMMDD or YYYYMMDD)"},
      {"jan", "chain AAPL 417", "Unknown expiration: 417 (use MM-DD, YYMMDD or YYYYMMDD)"},
  };
  for (const auto& c : cases) {
    std::string when = c.start;
    // The start date is what "next such date" is measured from, so each case gets a console with
    // its own clock.
    ConsoleFixture f(when == "jan" ? utc(2026, 1, 2, 14, 30, 0) : utc(2026, 12, 18, 14, 30, 0));
    // stored for good: this test is about the words, not the lifetime
    f.cache().set({"chains", "AAPL"}, kChain);
    auto r = f.run(c.line);
    if (c.expect.is_string()) {
      EXPECT_EQ(r.result, (Value{{"error", c.expect}})) << c.line;
      EXPECT_TRUE(r.logged(c.expect.get<std::string>())) << c.line;
    } else {
      EXPECT_EQ(r.result, (Value{{"AAPL", c.expect}})) << c.line;
    }
    EXPECT_EQ(f.broker().chainRequests(), 0u) << c.line << ": served from the cache";
    // The stored chain must still be whole: filtering narrows the answer, not the cached copy.
    EXPECT_EQ(f.cache().get({"chains", "AAPL"}), std::optional<Value>(kChain)) << c.line;
  }
}

TEST(Chain, KeysWithHyphensMatchAndTheFirstMatchWins) {
  ConsoleFixture f;
  // Two keys stand for 17 April, one with hyphens and one without. The answer holds just the
  // first, under its key as stored.
  f.cache().set({"chains", "AAPL"}, Value{{"2026-04-17", {1.0}}, {"20260417", {2.0}}, {"20260501", {3.0}}});
  EXPECT_EQ(f.run("chain AAPL 04-17").result, (Value{{"AAPL", {{"2026-04-17", {1.0}}}}}));
}

TEST(Chain, FetchesTheMonthsOfTheNextFortyTradingDaysOnceAndCachesThem) {
  ConsoleFixture f;  // Friday 2026-01-02: 40 trading days reach into February
  auto r = f.run("chain AAPL");
  ASSERT_TRUE(r.result.contains("AAPL")) << r.result.dump();
  // A reference into r.result, so r has to stay alive and unchanged for as long as chain is used.
  const Value& chain = r.result["AAPL"];
  ASSERT_FALSE(chain.empty());
  // The fetched expirations may fall only in the two months asked for, and each must have strikes,
  // since a chain with gaps would not be cached.
  for (const auto& [exp, strikes] : chain.items()) {
    EXPECT_TRUE(exp.starts_with("202601") || exp.starts_with("202602")) << exp;
    EXPECT_FALSE(strikes.empty()) << exp;
  }
  EXPECT_TRUE(r.logged("Fetching for dates: ['202601', '202602']"));
  EXPECT_TRUE(r.logged("[AAPL['202601', '202602']] Fetching strikes..."));
  EXPECT_TRUE(r.logged("[chains] Fetching for AAPL using Option(secType='OPT', conId=0, symbol='AAPL'"));
  EXPECT_TRUE(r.logged("Strikes: {'AAPL': {"));
  // Two months are covered, yet the broker counts a single request.
  EXPECT_EQ(f.broker().chainRequests(), 1u);
  // What is cached is the full chain, the same value that the command returned.
  EXPECT_EQ(f.cache().get({"chains", "AAPL"}), std::optional<Value>(chain));

  auto again = f.run("chain AAPL");
  EXPECT_EQ(again.result, r.result);
  // A plain repeat does not mention the cache; the "Already cached" line is expected with PREVIEW.
  EXPECT_FALSE(again.logged("Already cached"));
  auto preview = f.run("chain AAPL PREVIEW");
  EXPECT_EQ(preview.result, r.result);
  EXPECT_TRUE(preview.logged("[AAPL] Already cached: [('2026"));
  auto refresh = f.run("chain AAPL REFRESH");
  EXPECT_EQ(refresh.result, r.result);
  // The count covers four runs: the first asked the broker, and the other three, REFRESH included,
  // did not.
  EXPECT_EQ(f.broker().chainRequests(), 1u) << "served from the cache";
}

TEST(Chain, TheCacheLivesUntilFivePmEasternTenDaysOn) {
  struct Case {
    corvane::clock::TimePoint fetched;
    corvane::clock::TimePoint expires;  // 17:00 US/Eastern, seconds of the fetch kept
  };
  // 17:00 in New York is 22:00 UTC in winter and 21:00 UTC in summer, so the rows that cross a
  // clock change would fail if the lifetime were a fixed number of hours.
  const std::vector<Case> cases = {
      {utc(2026, 1, 2, 14, 30, 0), utc(2026, 1, 12, 22, 0, 0)},     // EST both days
      {utc(2026, 3, 3, 14, 30, 12), utc(2026, 3, 13, 21, 0, 12)},   // 09:30:12 EST -> 17:00:12 EDT
      {utc(2026, 10, 30, 13, 30, 5), utc(2026, 11, 9, 22, 0, 5)},   // EDT -> EST
      {utc(2026, 1, 2, 23, 59, 59), utc(2026, 1, 12, 22, 0, 59)},   // 18:59:59 ET: that date + 10
  };
  for (const auto& c : cases) {
    ConsoleFixture f(c.fetched);
    ASSERT_TRUE(f.run("chain AAPL").result.contains("AAPL"));
    ASSERT_EQ(f.broker().chainRequests(), 1u);
    // Checks one second either side of the expiry and leaves the exact instant open.
    f.time().set(c.expires - 1s);
    EXPECT_TRUE(f.cache().get({"chains", "AAPL"}).has_value()) << "one second before";
    f.time().set(c.expires + 1s);
    EXPECT_FALSE(f.cache().get({"chains", "AAPL"}).has_value()) << "one second after";
    f.run("chain AAPL");
    // The first fetch plus one more: once expired, the stored chain no longer answers the command.
    EXPECT_EQ(f.broker().chainRequests(), 2u) << "an expired chain is fetched again";
  }
}

TEST(Chain, SpxwIsAskedAsSpxAndRowsKeepTheirSymbol) {
  ConsoleFixture f;
  auto r = f.run("chain SPXW");
  // One key and no more: SPXW is replaced by SPX in the result, and the cache entry checked below
  // is stored under SPX too.
  ASSERT_EQ(r.result.size(), 1u);
  ASSERT_TRUE(r.result.contains("SPX")) << r.result.dump();
  EXPECT_FALSE(r.result["SPX"].empty());
  EXPECT_TRUE(f.cache().get({"chains", "SPX"}).has_value());
  EXPECT_FALSE(f.cache().get({"chains", "SPXW"}).has_value());
  EXPECT_TRUE(r.logged("[chains] Fetching for SPX using Index("));

  f.run("add MSFT");
  // auto makes a copy, so the later comparison would notice if the command changed the live
  // contract.
  auto before = f.state().quoteState.at("MSFT").contract;
  // ":0" names a quote by its row. MSFT was just added, and the result comes back under that
  // symbol, not under the row word.
  auto row = f.run("chain :0");
  ASSERT_TRUE(row.result.contains("MSFT")) << row.result.dump();
  EXPECT_EQ(f.state().quoteState.at("MSFT").contract, before) << "the live quote's contract is untouched";
  EXPECT_TRUE(f.cache().get({"chains", "MSFT"}).has_value());

  // A row that does not exist gives an error instead of an empty chain.
  auto missing = f.run("chain :7");
  EXPECT_TRUE(missing.result.contains("error"));
}

TEST(Chain, IncompleteAndEmptyChainsAreReturnedNotCached) {
  ConsoleFixture f;
  // Expirations without strikes: the chain then maps each date to an empty list, which is returned
  // but counts as incomplete.
  brimo::OptionChain holes;
  holes.expirations = {"20260116", "20260123"};
  holes.strikes = {};
  f.broker().setOptionChains("AAPL", {holes});
  f.broker().setOptionChains("NVDA", {});
  struct Case {
    std::string line;
    Value expect;
  };
  const std::vector<Case> cases = {
      {"chain AAPL", {{"AAPL", {{"20260116", Value::array()}, {"20260123", Value::array()}}}}},
      {"chain AAPL 01-23", {{"AAPL", {{"20260123", Value::array()}}}}},
      {"chain NVDA", {{"NVDA", Value::object()}}},
      // an unknown symbol has no options
      {"chain NOSUCH", {{"NOSUCH", Value::object()}}},
  };
  // Raised by one inside the check for each case, so each command has to cause exactly one new
  // request. A cached chain would leave the broker's count behind.
  std::size_t asked = 0;
  for (const auto& c : cases) {
    auto r = f.run(c.line);
    EXPECT_EQ(r.result, c.expect) << c.line;
    EXPECT_EQ(f.broker().chainRequests(), ++asked) << c.line << ": nothing cached, fetched each time";
  }
  // Looks through the keys of the whole store, so a chain saved under an unexpected symbol would
  // be found as well.
  auto stored = f.cache().keys();
  EXPECT_TRUE(std::none_of(stored.begin(), stored.end(), [](const auto& k) { return k.first == "chains"; }));
}

TEST(Chain, TheFetchIsBoundedToThreeMinutes) {
  struct Case {
    corvane::clock::Duration delay;
    bool answered;
  };
  // The limit is 180 seconds: 179 still gets an answer and 181 does not. The one-hour delay shows
  // that the command gives up at the limit instead of waiting for the reply.
  for (const auto& c : std::vector<Case>{{170s, true}, {179s, true}, {181s, false}, {3600s, false}}) {
    ConsoleFixture f;
    f.broker().setChainDelay(c.delay);
    auto started = f.time().now();
    auto r = f.run("chain AAPL 01-16");
    if (c.answered) {
      EXPECT_TRUE(r.result.contains("AAPL")) << r.result.dump();
      EXPECT_TRUE(f.cache().get({"chains", "AAPL"}).has_value());
    } else {
      // A timeout returns {} without the symbol, unlike a symbol that has no options, which
      // returns {"AAPL": {}}. The expiration word must not turn this into an error.
      EXPECT_EQ(r.result, Value::object()) << "the empty map, also with an expiration word";
      EXPECT_TRUE(r.logged("[AAPL] Error while fetching contract details..."));
      EXPECT_TRUE(r.logged("Strikes: {}"));
      EXPECT_FALSE(f.cache().get({"chains", "AAPL"}).has_value());
      // Measured on the virtual clock, with one second of slack over the limit.
      EXPECT_LE(f.time().now() - started, 181s);
    }
  }
}

TEST(Chain, OptionsFetchTheirOwnMonthAndOtherKindsAreLogged) {
  ConsoleFixture f;
  // An option is logged as an unknown kind but is still fetched, for the month of its own
  // expiration: 260220 gives 202602 instead of the usual span of months.
  auto r = f.run("chain AAPL260220C00230000");
  EXPECT_TRUE(r.logged("Unknown contract type requested for chain? Got: Option("));
  EXPECT_TRUE(r.logged("Fetching for dates: ['202602']"));
  // The result is filed under the option's full symbol, not under AAPL.
  ASSERT_TRUE(r.result.contains("AAPL260220C00230000")) << r.result.dump();
  for (const auto& [exp, strikes] : r.result["AAPL260220C00230000"].items()) EXPECT_TRUE(exp.starts_with("202602")) << exp;
}
