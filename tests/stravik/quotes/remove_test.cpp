// remove: by row, by pattern and by symbol, with the exact log lines; the
// shared quote state and the snapshot follow.
#include "stravik/support.h"

#include <gtest/gtest.h>

using corvane::Value;
using stravik::testing::ConsoleFixture;

namespace {

const char* const kCall = "AAPL260109C00230000";
const char* const kPut = "AAPL260109P00230000";

std::vector<std::string> keys(ConsoleFixture& f) {
  std::vector<std::string> out;
  for (const auto& [k, q] : f.state().quoteState) out.push_back(k);
  return out;
}

std::vector<std::string> snapshotKeys(ConsoleFixture& f) {
  std::vector<std::string> out;
  auto v = f.cache().get({"quotes", "client-1"});
  if (!v) return {"absent"};
  for (const auto& c : (*v)["contracts"]) out.push_back(brimo::lookupKey(brimo::contractFromValue(c), &f.state().conIdCache));
  return out;
}

}  // namespace

TEST(QuotesRemove, RowsPatternsAndSymbolsWithTheirLogLines) {
  struct Case {
    std::string line;
    std::vector<std::string> removed;
    std::vector<std::string> logs;  // info and error lines, in order
  };
  // Table before each line: AAPL MSFT NVDA I:SPX <call> <put>
  const std::vector<Case> cases = {
      {"remove :1", {"MSFT"}, {"[MSFT] Removed: MSFT"}},
      {"rm :0", {"AAPL"}, {"[AAPL] Removed: AAPL"}},
      // a pattern walks the keys in table order, keys as stored
      {"remove aapl2*", {kCall, kPut}, {std::string("[") + kCall + "] Removed (glob)", std::string("[") + kPut + "] Removed (glob)"}},
      {"remove AAPL*", {"AAPL", kCall, kPut},
       {"[AAPL] Removed (glob)", std::string("[") + kCall + "] Removed (glob)", std::string("[") + kPut + "] Removed (glob)"}},
      {"remove [MN]*", {"MSFT", "NVDA"}, {"[MSFT] Removed (glob)", "[NVDA] Removed (glob)"}},
      {"remove ?SFT", {"MSFT"}, {"[MSFT] Removed (glob)"}},
      // a key typed in any case
      {"remove msft", {"MSFT"}, {"[MSFT] Removed"}},
      // a symbol that is no key: the console resolves it to the quote's key
      {"remove SPX", {"I:SPX"}, {"[I:SPX] Removed: I:SPX"}},
      // one word after the other, each on its own
      {"remove :1 NV* aapl", {"MSFT", "NVDA", "AAPL"}, {"[MSFT] Removed: MSFT", "[NVDA] Removed (glob)", "[AAPL] Removed"}},
      // ":" always means a row, whatever else the word holds
      {"remove :*", {}, {}},
      // nothing there: no line, no entry
      {"remove :99", {}, {}},
      {"remove ZZZ*", {}, {}},
      {"remove NOSUCH", {}, {}},
      {"remove", {}, {}},
      // commas separate words too
      {"remove MSFT,NVDA", {"MSFT", "NVDA"}, {"[MSFT] Removed", "[NVDA] Removed"}},
      // a word typed again, in any case, is dropped: no failed unsubscribe
      {"rm AAPL AAPL", {"AAPL"}, {"[AAPL] Removed"}},
      {"rm AAPL,aapl MSFT aapl", {"AAPL", "MSFT"}, {"[AAPL] Removed", "[MSFT] Removed"}},
      {"rm SPX SPX", {"I:SPX"}, {"[I:SPX] Removed: I:SPX"}},
  };
  for (const auto& c : cases) {
    ConsoleFixture f;
    f.run(std::string("add AAPL MSFT NVDA SPX ") + kCall + " " + kPut);
    auto before = keys(f);
    ASSERT_EQ(before.size(), 6u);
    auto r = f.run(c.line);
    EXPECT_EQ(r.result, (Value{{"result", {{"removed", c.removed}, {"failed", Value::array()}}}})) << c.line;
    EXPECT_EQ(r.logs, c.logs) << c.line;
    // what is left is the rest, in its order; the snapshot holds just that
    std::vector<std::string> left;
    for (const auto& k : before)
      if (std::find(c.removed.begin(), c.removed.end(), k) == c.removed.end()) left.push_back(k);
    EXPECT_EQ(keys(f), left) << c.line;
    EXPECT_EQ(snapshotKeys(f), left) << c.line << ": the snapshot is saved on every run";
    for (const auto& k : c.removed) {
      for (const auto& [id, key] : f.state().contractIdsToQuoteKeysMappings) EXPECT_NE(key, k) << c.line;
    }
  }
}

TEST(QuotesRemove, TheMarketDataIsCancelledAndAFailedCancelStillRemoves) {
  ConsoleFixture f;
  f.run("add AAPL MSFT");
  auto tickersBefore = f.broker().tickers().size();
  f.run("remove AAPL");
  EXPECT_EQ(f.broker().tickers().size(), tickersBefore - 1) << "the subscription is gone";

  // MSFT's subscription is already gone at the broker: the cancel fails.
  auto msft = f.state().quoteState.at("MSFT").contract;
  ASSERT_TRUE(f.broker().cancelMktData(msft));
  auto r = f.run("remove MSFT");
  EXPECT_EQ(r.result["result"]["removed"], (Value{"MSFT"}));
  ASSERT_EQ(r.logs.size(), 2u);
  EXPECT_EQ(r.logs[0].rfind("Failed to unsubscribe for: Stock(", 0), 0u) << r.logs[0];
  EXPECT_EQ(r.logs[1], "[MSFT] Removed");
  EXPECT_TRUE(f.state().quoteState.empty());
}

TEST(QuotesRemove, AResolvableSymbolWithoutQuoteRemovesNothingElse) {
  // Words that resolve to a contract but name no live quote: nothing to
  // cancel, so no failed unsubscribe either, and no line at all.
  for (const std::string word : {"MSFT", "spx", kPut, "/ES"}) {
    SCOPED_TRACE(word);
    ConsoleFixture f;
    f.run("add AAPL");
    // another user of the same market data (not a live quote) keeps it
    auto msft = stravik::testing::qualified(f, brimo::Stock("MSFT"));
    f.broker().reqMktData(msft);
    const auto tickers = f.broker().tickers().size();
    auto r = f.run("remove " + word);
    EXPECT_EQ(r.result["result"]["removed"], Value::array());
    EXPECT_EQ(r.logs, std::vector<std::string>{});
    EXPECT_EQ(keys(f), (std::vector<std::string>{"AAPL"}));
    EXPECT_EQ(f.broker().tickers().size(), tickers);
  }
}

TEST(QuotesRemove, AContractIdWordDropsTheLiveQuotesOfThatContract) {
  ConsoleFixture f;
  f.run(std::string("add AAPL MSFT ") + kCall + " \"buy 1 " + kCall + " sell 1 " + kPut + "\"");
  ASSERT_EQ(keys(f).size(), 4u);
  const std::string spread = keys(f)[3];
  // a second key for the same contract goes with it
  f.state().quoteState.insert_or_assign("ALIAS", f.state().quoteState.at("MSFT"));
  const auto msft = f.state().quoteState.at("MSFT").contract.conId;
  const auto call = f.state().quoteState.at(kCall).contract.conId;

  auto r = f.run("remove " + std::to_string(msft) + " " + std::to_string(call));
  EXPECT_EQ(r.result["result"]["removed"], (Value{"MSFT", "ALIAS", kCall}));
  EXPECT_EQ(keys(f), (std::vector<std::string>{"AAPL", spread}));

  // Id 0 (a spread's) names nothing, nor does an id no quote holds.
  for (const char* line : {"remove 0", "remove 000", "remove 12345", "remove 99999999999999999999"}) {
    r = f.run(line);
    EXPECT_EQ(r.result["result"]["removed"], Value::array()) << line;
    EXPECT_EQ(keys(f), (std::vector<std::string>{"AAPL", spread})) << line;
  }
}
