// add: which requested symbols got a quote, and when the start-up snapshot
// is saved.
#include "stravik/support.h"

#include <gtest/gtest.h>

using corvane::Value;
using stravik::testing::ConsoleFixture;

namespace {

const brimo::CacheKey kSnap{"quotes", "client-1"};
const Value kMarker{{"marker", true}};

// The contract keys stored in this client's snapshot, or "untouched" when the
// marker written before the run is still there.
std::vector<std::string> snapshotKeys(ConsoleFixture& f) {
  auto v = f.cache().get(kSnap);
  if (!v) return {"absent"};
  if (*v == kMarker) return {"untouched"};
  std::vector<std::string> keys;
  for (const auto& c : (*v)["contracts"]) keys.push_back(brimo::lookupKey(brimo::contractFromValue(c), &f.state().conIdCache));
  return keys;
}

}  // namespace

TEST(QuotesAdd, AddedFailedAndWhenTheSnapshotIsSaved) {
  const std::string spread = "buy 1 AAPL260109C00230000 sell 1 AAPL260109C00235000";
  const std::string spreadKey = "BUY 1 AAPL260109C00230000 SELL 1 AAPL260109C00235000";
  struct Case {
    std::string line;
    std::vector<std::string> added, failed, snapshot;
    // add itself logs nothing; the console logs each word it found no quote for
    std::vector<std::string> logged = {};
  };
  const std::vector<Case> cases = {
      {"add AAPL MSFT", {"AAPL", "MSFT"}, {}, {"AAPL", "MSFT"}},
      // lower case is matched by the upper-case name; a repeat is added and
      // named twice but listed once
      {"add aapl AAPL", {"AAPL", "AAPL"}, {}, {"AAPL"}},
      {"add AAPL NOSUCH nosuch",
       {"AAPL"},
       {"NOSUCH"},
       {"AAPL"},
       {"[NOSUCH] Symbol not found; no quote added", "[nosuch] Symbol not found; no quote added"}},
      {"add SPY,QQQ", {"SPY", "QQQ"}, {}, {"SPY", "QQQ"}},
      // named otherwise than typed, yet added: not "failed"
      {"add SPX /ES", {"I:SPX", "/ESH6"}, {}, {"I:SPX", "/ESH6"}},
      // every entry empty: nothing added, the (empty) snapshot still saved
      {"add NOSUCH", {}, {"NOSUCH"}, {}, {"[NOSUCH] Symbol not found; no quote added"}},
      // nothing asked: the console returns nothing and no snapshot is taken
      {"add", {}, {}, {"untouched"}},
      {"add ,,", {}, {}, {"untouched"}},
      // a spread stays one word and is added under its legs
      {"add \"" + spread + "\" \"buy 1 AAPL sell 1 NOSUCH\"",
       {spreadKey},
       {"BUY 1 AAPL SELL 1 NOSUCH"},
       {spreadKey},
       {"[buy 1 AAPL sell 1 NOSUCH] Symbol not found; no quote added"}},
  };
  for (const auto& c : cases) {
    ConsoleFixture f;
    f.cache().set(kSnap, kMarker);
    auto r = f.run(c.line);
    ASSERT_TRUE(r.result.is_object() && !r.result.contains("error")) << c.line << " -> " << r.result.dump();
    EXPECT_EQ(r.result, (Value{{"added", c.added}, {"failed", c.failed}})) << c.line;
    EXPECT_EQ(snapshotKeys(f), c.snapshot) << c.line;
    EXPECT_EQ(r.logs, c.logged) << c.line;
  }
}

TEST(QuotesAdd, AQuoteAlreadyLiveIsNamedAgainAndKeptOnce) {
  ConsoleFixture f;
  f.run("add AAPL");
  auto r = f.run("add AAPL MSFT");
  EXPECT_EQ(r.result["added"], (Value{"AAPL", "MSFT"}));
  ASSERT_EQ(f.state().quoteState.size(), 2u);
  f.advance(std::chrono::seconds(2));
  EXPECT_FALSE(std::isnan(f.state().quoteState.at("AAPL").last())) << "the live quote gets prices";
}
