// The start-up quote snapshot: wlsnap, wlloadsnap and the reload when the
// console starts.
#include "stravik/support.h"

#include <gtest/gtest.h>

using corvane::Value;
using stravik::testing::ConsoleFixture;

namespace {

// The record key for the fixture's own client. Tests seed and read the store through it directly,
// so they can check what was saved without going through a command.
const brimo::CacheKey kSnap{"quotes", "client-1"};

// Walks the quote table in its own iteration order, so comparing two results checks the order of
// the quotes as well as their names.
std::vector<std::string> keys(ConsoleFixture& f) {
  std::vector<std::string> out;
  for (const auto& [k, q] : f.state().quoteState) out.push_back(k);
  return out;
}

// The escaped quotes are part of the command line: they keep the spread together as one word.
// Without them add would receive six separate words, from buy to the second option symbol.
const char* const kSpreadA = "\"buy 1 AAPL260109C00230000 sell 1 AAPL260109C00235000\"";
const char* const kSpreadB = "\"buy 1 AAPL260109P00230000 sell 1 AAPL260109P00225000\"";

}  // namespace

TEST(Snapshot, SavedContractsOnePerIdSpreadsKeptApart) {
  ConsoleFixture f;
  EXPECT_TRUE(f.run("wlsnap").result.is_null());
  // With no quotes live, wlsnap still writes a record, one holding an empty list. That differs
  // from a missing record, which wlloadsnap answers with false.
  EXPECT_EQ(f.cache().get(kSnap), std::optional<Value>(Value{{"contracts", Value::array()}}));

  // The first spread is typed twice on purpose; the repeat must not produce a second stored
  // contract.
  f.run(std::string("add AAPL MSFT ") + kSpreadA + " " + kSpreadB + " " + kSpreadA);
  // a second key for a contract already live
  f.state().quoteState.insert_or_assign("ALIAS", f.state().quoteState.at("AAPL"));
  // The table now has five keys: AAPL, MSFT, two spreads and ALIAS. Four contracts are expected
  // back, because ALIAS carries the same contract as AAPL.
  auto r = f.run("wlsnap");
  EXPECT_TRUE(r.logs.empty());
  auto snap = f.cache().get(kSnap);
  ASSERT_TRUE(snap.has_value());
  std::vector<brimo::Contract> stored;
  for (const auto& c : (*snap)["contracts"]) stored.push_back(brimo::contractFromValue(c));
  ASSERT_EQ(stored.size(), 4u) << snap->dump();
  EXPECT_EQ(stored[0], f.state().quoteState.at("AAPL").contract) << "contracts whole, in table order";
  EXPECT_EQ(stored[1].symbol, "MSFT");
  EXPECT_EQ(stored[2].secType, "BAG");
  EXPECT_EQ(stored[3].secType, "BAG");
  EXPECT_NE(stored[2], stored[3]) << "both spreads survive though neither has an id";

  // twice with no change: the same record
  f.run("wlsnap");
  EXPECT_EQ(f.cache().get(kSnap), snap);
}

TEST(Snapshot, QuotesComeBackAfterARestart) {
  ConsoleFixture f;
  // Seven quotes are added and one is removed, which gives the six expected below.
  f.run(std::string("add AAPL MSFT SPX /ES AAPL260109C00230000 ") + kSpreadA + " " + kSpreadB);
  f.run("remove MSFT");
  auto before = keys(f);
  std::vector<brimo::Contract> contracts;
  // The contracts are copied out before the restart, so that the comparison does not depend on the
  // table that the restart refills.
  for (const auto& [k, q] : f.state().quoteState) contracts.push_back(q.contract);
  ASSERT_EQ(before.size(), 6u);

  // No wlsnap is run in this test, so the record read at start must have been saved without it.
  // One that still held MSFT would fail the comparison.
  f.restart();
  std::vector<brimo::Contract> back;
  for (const auto& [k, q] : f.state().quoteState) back.push_back(q.contract);
  EXPECT_EQ(back, contracts) << "the same contracts, whole, in the same order";
  EXPECT_EQ(keys(f).front(), "AAPL");
  // Moves the virtual clock on so that the simulated prices can arrive; until then last() may
  // still be NaN.
  f.advance(std::chrono::seconds(2));
  EXPECT_FALSE(std::isnan(f.state().quoteState.at("AAPL").last())) << "reloaded quotes are live";
  auto r = f.run("quote");
  EXPECT_EQ(r.result.size(), 6u);
}

TEST(Snapshot, LoadingRecordsOfAnyShape) {
  struct Case {
    // An empty optional means that the record is deleted before the load, as opposed to being
    // present with unusable content.
    std::optional<Value> stored;  // under client-1
    Value result;
    std::vector<std::string> logs;
    // Table size after the load, which can be lower than the count in the log: AAPL, AAPL, MSFT
    // reads "Restored 3" but leaves two quotes.
    std::size_t quotes;
  };
  // Declared outside the block below so that the encoded contracts outlive the console that
  // produced them.
  Value aapl, msft;
  {
    ConsoleFixture seed;  // one console at a time: each owns the virtual clock
    seed.run("add AAPL MSFT");
    aapl = brimo::toValue(seed.state().quoteState.at("AAPL").contract);
    msft = brimo::toValue(seed.state().quoteState.at("MSFT").contract);
  }
  // The result says whether a usable record was found, not whether quotes came back. A missing
  // record, an empty object and a set give false with no log line, while an object without
  // "contracts" gives true and zero restored.
  const std::vector<Case> cases = {
      {std::nullopt, false, {}, 0},
      {Value::object(), false, {}, 0},
      {Value{{"contracts", Value::array()}}, true, {"Restored 0 quotes from snapshot"}, 0},
      {Value{{"other", 1}}, true, {"Restored 0 quotes from snapshot"}, 0},
      {corvane::makeSet({"AAPL", "MSFT"}), false, {}, 0},  // a quote group of that name
      {Value{{"contracts", {aapl, msft}}}, true, {"Restored 2 quotes from snapshot"}, 2},
      // one already live is handed over again and counted
      {Value{{"contracts", {aapl, aapl, msft}}}, true, {"Restored 3 quotes from snapshot"}, 2},
      // a damaged entry is skipped with one warning naming it; the rest load
      {Value{{"contracts", {aapl, msft, "junk", aapl, msft}}},
       true,
       {"Skipped snapshot entry 3 (\"junk\"): not a contract value", "Restored 4 quotes from snapshot"},
       2},
  };
  for (const auto& c : cases) {
    ConsoleFixture f;
    if (c.stored) f.cache().set(kSnap, *c.stored);
    else f.cache().del(kSnap);
    // Starts the load from an empty table, so the size checked below counts just what wlloadsnap
    // brought in.
    f.state().quoteState = {};
    auto r = f.run("wlloadsnap");
    EXPECT_EQ(r.result, c.result) << (c.stored ? c.stored->dump() : "none");
    EXPECT_EQ(r.logs, c.logs) << (c.stored ? c.stored->dump() : "none");
    EXPECT_EQ(f.state().quoteState.size(), c.quotes) << (c.stored ? c.stored->dump() : "none");
    if (c.stored) {
      EXPECT_EQ(f.cache().get(kSnap), c.stored) << "loading writes nothing";
    }
  }
}

TEST(Snapshot, DamagedEntriesAreSkippedOneWarningEachTheRestLoad) {
  Value aapl;
  {
    ConsoleFixture seed;
    seed.run("add AAPL");
    aapl = brimo::toValue(seed.state().quoteState.at("AAPL").contract);
  }
  struct Case {
    // Goes first in the stored list, with a good AAPL contract behind it. The warning therefore
    // names entry 1, counted from one, and AAPL coming back proves that loading went on past the
    // damage.
    Value entry;
    // Compared as a prefix, so the last case can fix the start of its message and leave the reason
    // open.
    std::string warning;
  };
  const std::vector<Case> cases = {
      {Value(7), "Skipped snapshot entry 1 (7): not a contract value"},
      {Value::object(), "Skipped snapshot entry 1 ({}): not a contract value"},
      // decodes, but names nothing: it would become a live quote named "0"
      {corvane::makeObject("Stock", Value{{"secType", "STK"}}),
       "Skipped snapshot entry 1 ({\"__object__\":\"Stock\",\"fields\":{\"secType\":\"STK\"}}): it names no contract"},
      {corvane::makeObject("Stock", Value{{"secType", "STK"}, {"conId", "x"}}), "Skipped snapshot entry 1 ("},
  };
  for (const auto& c : cases) {
    ConsoleFixture f;
    Value stored{{"contracts", {c.entry, aapl}}};
    f.cache().set(kSnap, stored);
    // The same damaged record is loaded twice: first by the console's start, then by wlloadsnap,
    // whose log lines the run result makes available.
    f.restart();
    EXPECT_EQ(keys(f), (std::vector<std::string>{"AAPL"})) << c.entry.dump();
    EXPECT_FALSE(f.state().quoteState.contains("0")) << c.entry.dump();
    EXPECT_EQ(f.cache().get(kSnap), std::optional<Value>(stored)) << "the snapshot stays as it was";
    f.state().quoteState = {};
    auto r = f.run("wlloadsnap");
    EXPECT_EQ(r.result, true) << c.entry.dump();
    ASSERT_EQ(r.logs.size(), 2u) << c.entry.dump();
    // rfind with position 0 can match only at the very start, so 0 means that the line begins with
    // the expected warning.
    EXPECT_EQ(r.logs[0].rfind(c.warning, 0), 0u) << r.logs[0];
    EXPECT_EQ(r.logs[1], "Restored 1 quotes from snapshot");
  }
}

TEST(Snapshot, ARestoredSpreadComesBackUnderItsLegsNamesAndPriced) {
  ConsoleFixture f;
  f.run(std::string("add ") + kSpreadA);
  auto before = keys(f);
  ASSERT_EQ(before, (std::vector<std::string>{"BUY 1 AAPL260109C00230000 SELL 1 AAPL260109C00235000"}));
  // Read straight after add, without wlsnap, so this is the record that add itself saved.
  auto stored = f.cache().get(kSnap);
  f.restart();  // a new broker and console: neither knows the legs' ids
  EXPECT_EQ(keys(f), before);
  EXPECT_EQ(f.cache().get(kSnap), stored) << "the file format is the same both ways";
  f.advance(std::chrono::seconds(2));
  const auto& q = f.state().quoteState.at(before[0]);
  EXPECT_FALSE(std::isnan(q.bid())) << "the spread prices without its legs added again";
  EXPECT_FALSE(std::isnan(q.ask()));
  // Finding the first leg's id here shows that the reload made the leg known again, not just the
  // spread.
  EXPECT_TRUE(f.state().conIdCache.count(q.contract.comboLegs[0].conId));
}

TEST(Snapshot, AnotherClientsRecord) {
  ConsoleFixture f;
  f.run("add NVDA");
  auto nvda = brimo::toValue(f.state().quoteState.at("NVDA").contract);
  f.cache().set({"quotes", "client-2"}, Value{{"contracts", {nvda}}});
  // The client's own record is made empty, so NVDA can come back only from the record of client 2.
  f.cache().set(kSnap, Value{{"contracts", Value::array()}});
  f.state().quoteState = {};
  auto r = f.run("wlloadsnap 2 5");
  EXPECT_EQ(r.result, true);
  EXPECT_EQ(keys(f), (std::vector<std::string>{"NVDA"}));
  EXPECT_EQ(f.cache().get(kSnap), std::optional<Value>(Value{{"contracts", Value::array()}})) << "own record unchanged";
  // Leading zeros do not matter: 002 finds the same record as 2. A number without a record, such
  // as 3, gives false and not an error.
  EXPECT_EQ(f.run("wlloadsnap 002").result, true);
  EXPECT_EQ(f.run("wlloadsnap 3").result, false);
  // A word, a fraction and a number too large for 32 bits are each answered with an error, unlike
  // a valid number that has no record.
  for (const char* bad : {"wlloadsnap x", "wlloadsnap 1.5", "wlloadsnap 99999999999"})
    EXPECT_TRUE(f.run(bad).result.contains("error")) << bad;
  EXPECT_TRUE(f.run("wlsnap extra").result.contains("error"));
}

TEST(Snapshot, AStartWithoutRecordStartsEmpty) {
  ConsoleFixture f;
  EXPECT_TRUE(f.state().quoteState.empty());
  // A plain string has no "contracts" to look up; the start must get past it and leave the table
  // empty.
  f.cache().set(kSnap, Value("not a record"));
  f.restart();
  EXPECT_TRUE(f.state().quoteState.empty());
}
