/*
 * Checks a cache index that sorts its keys into levels, each a doubly linked list, and mirrors
 * them as rows of an SQLite table. A new key enters with a row committed at once; a hit only moves
 * the node up and counts in memory until flushCounters adds the hits to the rows. Eviction pushes
 * nodes from the tail of a level to the level below and deletes from level 0. Reopening rebuilds
 * the lists from the rows. The lists, the node map, the hit counters and the total size have to
 * agree after each step, also after a failed transaction. The first tests use the level lists
 * alone, without a database.
 */
#include "corvane/store/segcache.h"

#include "support.h"

#include <sqlite3.h>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using corvane::store::CacheLevel;
using corvane::store::CacheNode;
using corvane::store::Database;
using corvane::store::SEGCACHE;
using corvane::store::SqlRow;
using corvane::store::SqlValue;

namespace {

// Walks a level both ways, checks the link and size invariants, and returns
// its keys from head to tail.
std::vector<std::string> keysOf(const CacheLevel& lv) {
  std::vector<std::string> fwd;
  std::int64_t sz = 0;
  // Starts as null, so the head must have no predecessor and an empty level must have a null tail
  // as well.
  const CacheNode* last = nullptr;
  for (const CacheNode* n = lv.head; n; n = n->next) {
    EXPECT_EQ(n->prev, last);
    EXPECT_EQ(n->level, lv.level) << n->key;
    fwd.push_back(n->key);
    sz += n->size;
    last = n;
  }
  EXPECT_EQ(last, lv.tail);
  std::vector<std::string> back;
  for (const CacheNode* n = lv.tail; n; n = n->prev) back.insert(back.begin(), n->key);
  EXPECT_EQ(fwd, back);
  EXPECT_EQ(static_cast<std::int64_t>(fwd.size()), lv.count);
  EXPECT_EQ(sz, lv.size);
  return fwd;
}

using Keys = std::vector<std::string>;

// Records the text of every statement the connection runs.
struct StatementLog {
  // Hands SQLite a pointer to this object, so the log must stay where it is and end before the
  // connection does. Tests declare it after the cache for that reason.
  explicit StatementLog(Database& db) : db_(db) {
    sqlite3_trace_v2(db.handle(), SQLITE_TRACE_STMT, &StatementLog::onStatement, this);
  }
  // An empty mask and a null callback switch tracing off, so SQLite no longer holds the pointer.
  ~StatementLog() { sqlite3_trace_v2(db_.handle(), 0, nullptr, nullptr); }
  // Static because SQLite calls it as a C function; the context pointer leads back to the object.
  // For this event the last argument is the unexpanded SQL text, so logged statements still show ?
  // in place of the bound values.
  static int onStatement(unsigned, void* self, void*, void* sql) {
    static_cast<StatementLog*>(self)->texts.emplace_back(static_cast<const char*>(sql));
    return 0;
  }
  Database& db_;
  std::vector<std::string> texts;
};

// The row of `key` as (size, level, count), read through a second connection.
std::vector<SqlRow> rowsOf(const std::string& name, const std::string& key) {
  // Being a separate connection, this one sees committed data only, so a row found here has really
  // been stored.
  Database db("segcachedb-" + name + ".sqlite");
  return db.query("SELECT size, level, count FROM lru WHERE key = ?", {key});
}

SqlRow row(std::int64_t a, std::int64_t b, std::int64_t c) { return SqlRow{a, b, c}; }

// A chain of bare levels for testing the lists without a cache. The levels point at each other
// inside the vector, so it gets its full size in the constructor and must not grow later. The
// levels link nodes by raw pointer, while owned keeps them alive.
struct Lists {
  std::vector<std::unique_ptr<CacheNode>> owned;
  std::vector<CacheLevel> levels;
  explicit Lists(int n) : levels(static_cast<std::size_t>(n)) {
    for (int i = 0; i < n; ++i) {
      levels[i].level = i;
      if (i > 0) levels[i].prev = &levels[i - 1];
      if (i < n - 1) levels[i].next = &levels[i + 1];
    }
  }
  // The returned pointer stays valid as long as this object lives, even after the node has been
  // taken off its level.
  CacheNode* add(int lv, std::string key, std::int64_t size) {
    owned.push_back(levels[lv].appendTail(std::move(key), size));
    return owned.back().get();
  }
};

}  // namespace

// ------------------------------------------------------------ level lists

TEST(CacheLevelLists, AppendPrependAndRemoveKeepLinksSizesAndCounts) {
  Lists l(2);
  auto& lv = l.levels[1];
  CacheNode* a = l.add(1, "a", 5);
  EXPECT_EQ(lv.head, a);
  EXPECT_EQ(lv.tail, a);
  EXPECT_EQ(lv.size, 5);
  EXPECT_EQ(lv.count, 1);
  CacheNode* b = l.add(1, "b", 7);
  CacheNode* c = l.add(1, "c", 0);
  // keysOf also compares the size and the count, here 5 + 7 + 0 = 12 and 3, so each call checks
  // the bookkeeping together with the order.
  EXPECT_EQ(keysOf(lv), (Keys{"a", "b", "c"}));

  lv.removeForMove(b);  // a middle node: neighbours join, ends unchanged
  EXPECT_EQ(keysOf(lv), (Keys{"a", "c"}));
  EXPECT_EQ(b->prev, nullptr);
  EXPECT_EQ(b->next, nullptr);
  EXPECT_EQ(b->level, 1);  // kept until placed again

  l.levels[0].prependHeadNode(b);  // onto an empty level
  EXPECT_EQ(l.levels[0].head, b);
  EXPECT_EQ(l.levels[0].tail, b);
  EXPECT_EQ(b->level, 0);

  lv.removeForMove(a);  // the head of two
  EXPECT_EQ(keysOf(lv), (Keys{"c"}));
  EXPECT_EQ(c->prev, nullptr);
  EXPECT_EQ(c->next, nullptr);
  lv.prependHeadNode(a);
  EXPECT_EQ(keysOf(lv), (Keys{"a", "c"}));
  lv.removeForMove(a);
  lv.removeForMove(c);  // the only node
  EXPECT_EQ(lv.head, nullptr);
  EXPECT_EQ(lv.tail, nullptr);
  EXPECT_EQ(lv.size, 0);
  EXPECT_EQ(lv.count, 0);
}

TEST(CacheLevelLists, RemoveTailTakesFromTheEndAndEmptiesCleanly) {
  Lists l(1);
  auto& lv = l.levels[0];
  // On an empty level the result is null and the count stays at 0 rather than going negative.
  EXPECT_EQ(lv.removeTail(), nullptr);
  EXPECT_EQ(lv.count, 0);
  l.add(0, "a", 1);
  CacheNode* b = l.add(0, "b", 2);
  EXPECT_EQ(lv.removeTail(), b);
  EXPECT_EQ(keysOf(lv), (Keys{"a"}));
  lv.removeTail();
  EXPECT_EQ(lv.head, nullptr);
  EXPECT_EQ(lv.tail, nullptr);
  EXPECT_EQ(lv.size, 0);
}

TEST(CacheLevelLists, EvictOnLevelZeroHandsOutAtMost26FromTheTail) {
  Lists l(1);
  for (int i = 0; i < 40; ++i) l.add(0, store_test::numbered("k", i), 10);
  EXPECT_TRUE(l.levels[0].evict(400).empty());  // already within its target
  // The nodes k39 down to k14 leave, 260 of the 400. They come back unlinked, in the order they
  // were taken, and the Lists object still owns them.
  auto gone = l.levels[0].evict(100);           // 30 would have to leave
  ASSERT_EQ(gone.size(), 26u);
  for (int i = 0; i < 26; ++i) {
    EXPECT_EQ(gone[i]->key, store_test::numbered("k", 39 - i));
    EXPECT_EQ(gone[i]->prev, nullptr);
    EXPECT_EQ(gone[i]->next, nullptr);
  }
  EXPECT_EQ(l.levels[0].size, 140);  // still over: the limit stopped it
  EXPECT_EQ(keysOf(l.levels[0]).size(), 14u);
}

TEST(CacheLevelLists, EvictAboveLevelZeroDemotesToTheHeadBelow) {
  Lists l(3);
  l.add(1, "x", 10);
  for (const char* k : {"a", "b", "c", "d"}) l.add(2, k, 10);
  l.add(2, "z0", 0);  // zero-size tail nodes go along while over target
  // The level holds 40 against a target of 20. Taking z0 leaves 40, d leaves 30 and c leaves 20,
  // where it stops. Nothing is handed out, because demoted nodes stay in the cache.
  auto gone = l.levels[2].evict(20);
  EXPECT_TRUE(gone.empty());
  EXPECT_EQ(keysOf(l.levels[2]), (Keys{"a", "b"}));
  // taken in the order z0, d, c: the last taken stands first
  EXPECT_EQ(keysOf(l.levels[1]), (Keys{"c", "d", "z0", "x"}));
  EXPECT_EQ(l.levels[1].size, 30);  // over its own target of 20: not looked at
}

// ------------------------------------------------------ record and reload

class SegCache : public store_test::InTempDir {};

TEST_F(SegCache, NewCacheCreatesItsFileTableAndLevelChain) {
  SEGCACHE c("quotes", 10);
  EXPECT_TRUE(std::filesystem::exists("segcachedb-quotes.sqlite"));
  EXPECT_TRUE(Database("segcachedb-quotes.sqlite").query("SELECT * FROM lru").empty());
  // Integer division over the default four levels: 10 / 4 is 2, and a capacity of 3 leaves a share
  // of 0 per level.
  EXPECT_EQ(c.capacityPerLevel, 2);
  EXPECT_EQ(c.size, 0);
  EXPECT_EQ(c.highestLevel, 3);
  ASSERT_EQ(c.levels.size(), 4u);
  EXPECT_EQ(c.levels[0].prev, nullptr);
  EXPECT_EQ(c.levels[0].next, &c.levels[1]);
  EXPECT_EQ(c.levels[3].prev, &c.levels[2]);
  EXPECT_EQ(c.levels[3].next, nullptr);

  SEGCACHE small("small", 3);
  EXPECT_EQ(small.capacityPerLevel, 0);
  SEGCACHE one("one", 3, 1);
  EXPECT_EQ(one.levels[0].prev, nullptr);
  EXPECT_EQ(one.levels[0].next, nullptr);
  EXPECT_THROW(SEGCACHE("zero", 3, 0), std::invalid_argument);
  // The level count is checked before the database is opened, so a refused cache leaves no file.
  EXPECT_FALSE(std::filesystem::exists("segcachedb-zero.sqlite"));
}

TEST_F(SegCache, ReloadOrdersEachLevelByCountWithTheMostCountedAtTheHead) {
  {
    // Opened and closed only to create the table that the rows below go into.
    SEGCACHE seed("q", 1000);
  }
  {
    Database db("segcachedb-q.sqlite");
    // The columns are key, size, level and count. Levels outside the range are clamped: deep goes
    // from 5 to the top level 3 and neg from -2 to 0. The sizes add up to 31 + 80 + 40 = 151.
    db.execute("INSERT INTO lru VALUES ('a', 10, 0, 5), ('b', 20, 0, 2), ('c', 30, 1, 0), "
               "('deep', 40, 5, 0), ('d', 50, 1, 9), ('neg', 1, -2, 0)");
  }
  SEGCACHE c("q", 1000);
  EXPECT_EQ(keysOf(c.levels[0]), (Keys{"a", "b", "neg"}));
  EXPECT_EQ(c.levels[0].size, 31);
  EXPECT_EQ(keysOf(c.levels[1]), (Keys{"d", "c"}));
  EXPECT_EQ(keysOf(c.levels[3]), (Keys{"deep"}));  // stored above the top level
  EXPECT_EQ(c.size, 151);
  // Holds only hits since this cache opened. Counts already in the table are not loaded into it,
  // or the next flush would add them a second time.
  EXPECT_TRUE(c.keyCounter.empty());

  // The stored level ranks before the count: deep has a count of 0 and still stands ahead of d
  // with 9.
  SEGCACHE two("q", 1000, 2);  // the level-5 row lands in front of level 1
  EXPECT_EQ(keysOf(two.levels[1]), (Keys{"deep", "d", "c"}));
}

TEST_F(SegCache, ReloadRefusesRowsOfTheWrongKindAndCutsRealNumbers) {
  {
    SEGCACHE seed("t", 100);
  }
  Database db("segcachedb-t.sqlite");
  // SQLite does not hold a column to its declared type by default, so a real number can sit where
  // an integer is expected. Loading cuts off the fraction: 7.9 becomes 7 and 1.5 becomes 1.
  db.execute("INSERT INTO lru VALUES ('r', 7.9, 1.5, 0)");
  {
    SEGCACHE c("t", 100);
    EXPECT_EQ(c.itemNode.at("r")->size, 7);
    EXPECT_EQ(c.itemNode.at("r")->level, 1);
  }
  db.execute("INSERT INTO lru VALUES (X'4142', 1, 0, 0)");  // a key that is not text
  EXPECT_THROW(SEGCACHE("t", 100), corvane::store::TypeError);
  // The first bad row has to go, so that the next failure can only come from the size of s.
  db.execute("DELETE FROM lru WHERE key = X'4142'");
  db.execute("INSERT INTO lru VALUES ('s', 'big', 0, 0)");
  try {
    SEGCACHE c("t", 100);
    FAIL() << "no error";
  } catch (const corvane::store::TypeError& e) {
    EXPECT_STREQ(e.what(), "lru.size: expected INTEGER, got TEXT");
  }
}

TEST_F(SegCache, ReprLines) {
  SEGCACHE c("quotes", 1048576);
  c.increment("AAPL", 512);
  std::vector<std::string> lines;
  c.repr("", [&](const std::string& l) { lines.push_back(l); });
  // An empty heading gives no banner line. Numbers in the first line are grouped by thousands, and
  // the entries of a level follow that level's own line.
  EXPECT_EQ(lines, (Keys{"LRU quotes capacity 1,048,576; size 512; count 1", "[0] size 512 count 1",
                         "[0] 0 512 AAPL", "[1] size 0 count 0", "[2] size 0 count 0", "[3] size 0 count 0"}));
  lines.clear();
  SEGCACHE big("big", 2097152);
  big.increment("x", 3145728);
  big.repr("after load", [&](const std::string& l) { lines.push_back(l); });
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "============== after load ==============");
  // The size may exceed the capacity, because increment does not evict; that takes a call to
  // evict.
  EXPECT_EQ(lines[1], "LRU big capacity 2,097,152; size 3,145,728; count 1");
}

TEST_F(SegCache, ReprMayCallBackIntoTheCache) {
  SEGCACHE c("re", 100);
  c.increment("a", 1);
  std::vector<std::int64_t> counts;
  c.repr("", [&](const std::string&) { counts.push_back(c.count()); });  // would deadlock under the lock
  // One total line, four level lines and one entry make six callbacks.
  EXPECT_EQ(counts.size(), 6u);
}

// ------------------------------------------------ promotion and eviction

TEST_F(SegCache, AHitMovesOneLevelUpCountsAndRunsNoStatement) {
  SEGCACHE c("hits", 1000);
  c.increment("a", 10);
  c.increment("b", 20);
  c.increment("a", 10);  // level 0 -> 1
  // Starts after both keys exist, since adding a new key does write to the database and a hit must
  // not.
  StatementLog log(*c.state);
  c.increment("a", 999);  // level 1 -> 2, the size is not used
  EXPECT_EQ(keysOf(c.levels[2]), (Keys{"a"}));
  EXPECT_EQ(c.itemNode.at("a")->size, 10);
  EXPECT_EQ(c.size, 30);
  EXPECT_EQ(c.keyCounter.at("a"), 2);
  c.increment("a", 10);
  c.increment("b", 20);
  c.increment("a", 10);  // at the top: to the head of the top, still counted
  c.increment("b", 20);
  c.increment("b", 20);
  // Key a reached the top first, and b then went in at the head. The four hits of a include the
  // one at the top, which could not lift it further.
  EXPECT_EQ(keysOf(c.levels[3]), (Keys{"b", "a"}));
  EXPECT_EQ(c.keyCounter.at("a"), 4);
  // The message is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(log.texts.empty()) << log.texts.front();
}

TEST_F(SegCache, ANewKeyJoinsLevelZeroTailWithARowAndNoHit) {
  SEGCACHE c("n", 1000);
  // a row the cache does not know yet (written by another program)
  Database("segcachedb-n.sqlite").execute("INSERT INTO lru VALUES ('old', 99, 3, 7)");
  c.increment("x", 5);
  c.increment("y", 6);
  c.increment("old", 1);
  EXPECT_EQ(keysOf(c.levels[0]), (Keys{"x", "y", "old"}));
  // The sum is 5 + 6 + 1: old counts with the size passed in, not with the 99 of its row. The two
  // stay different, as adding a key does not overwrite a row that is already there.
  EXPECT_EQ(c.size, 12);
  EXPECT_TRUE(c.keyCounter.empty());
  EXPECT_EQ(rowsOf("n", "x"), (std::vector<SqlRow>{row(5, 0, 0)}));
  EXPECT_EQ(rowsOf("n", "old"), (std::vector<SqlRow>{row(99, 3, 7)}));  // an existing row keeps its values
}

TEST_F(SegCache, BoostStartLevelsBySize) {
  struct Case {
    std::int64_t size;
    std::int64_t level;
  };
  // Each full 1048576 of size costs one level, counted down from 3: 1048575 starts at 3, 2097152
  // at 3 - 2 = 1, and 3145728 at 0.
  const Case cases[] = {{0, 3}, {1048575, 3}, {1048576, 2}, {2097151, 2}, {2097152, 1}, {3145727, 1}, {3145728, 0}};
  // The capacity is written as a 64-bit constant, because shifting a plain int by 40 would be
  // undefined.
  SEGCACHE c("boost", 1LL << 40);
  for (const auto& tc : cases) {
    std::string key = store_test::numbered("k", tc.size);
    c.incrementBoost(key, tc.size);
    EXPECT_EQ(c.itemNode.at(key)->level, tc.level) << tc.size;
    EXPECT_EQ(rowsOf("boost", key), (std::vector<SqlRow>{row(tc.size, tc.level, 0)})) << tc.size;
  }
  EXPECT_TRUE(c.keyCounter.empty());
}

TEST_F(SegCache, BoostLiftsAKnownKeyByItsSizeAndClampsWithFewLevels) {
  SEGCACHE c("lift", 1LL << 40);
  c.increment("small", 100);
  c.increment("large", 100);
  c.incrementBoost("small", 100);
  c.incrementBoost("large", 3145728);
  // A known key climbs by the number of levels its size would earn, but by at least one. The
  // argument 100 lifts small from 0 to 3, and 3145728, which would start a new key at level 0,
  // still lifts large to 1. The size passed only steers the lift; the node keeps its 100.
  EXPECT_EQ(c.itemNode.at("small")->level, 3);
  EXPECT_EQ(c.itemNode.at("large")->level, 1);
  EXPECT_EQ(c.itemNode.at("large")->size, 100);
  EXPECT_EQ(c.size, 200);

  SEGCACHE two("two", 1LL << 40, 2);
  two.incrementBoost("s", 10);           // would start at 3: clamped to the top
  two.incrementBoost("m", 2097152);      // would start at 1: exists
  two.incrementBoost("l", 3145728);
  EXPECT_EQ(keysOf(two.levels[1]), (Keys{"s", "m"}));
  EXPECT_EQ(keysOf(two.levels[0]), (Keys{"l"}));
  EXPECT_EQ(two.size, 10 + 2097152 + 3145728);
  EXPECT_EQ(rowsOf("two", "s"), (std::vector<SqlRow>{row(10, 1, 0)}));
}

TEST_F(SegCache, EvictTakes26FromLevelZeroInOneTransaction) {
  SEGCACHE c("ev", 400);  // 100 per level
  for (int i = 0; i < 50; ++i) c.increment(store_test::numbered("k", i), 10);  // 40 too many
  for (int i = 0; i < 12; ++i) c.incrementBoost("hot" + std::to_string(i), 10);  // level 3 over by 20
  StatementLog log(*c.state);
  auto gone = c.evict();
  ASSERT_EQ(gone.size(), 26u);
  for (int i = 0; i < 26; ++i) EXPECT_EQ(gone[i], store_test::numbered("k", 49 - i));
  // BEGIN, one DELETE for each of the 26 keys, and COMMIT.
  ASSERT_EQ(log.texts.size(), 28u);
  EXPECT_EQ(log.texts.front(), "BEGIN");
  EXPECT_EQ(log.texts.back(), "COMMIT");
  for (int i = 1; i <= 26; ++i) EXPECT_EQ(log.texts[i], "DELETE FROM lru WHERE key = ?");
  EXPECT_EQ(c.size, 24 * 10 + 120);
  EXPECT_EQ(c.count(), 36);
  // Level 0 used up the limit of 26, so the pass ended before reaching the upper levels, although
  // level 3 holds 120 against a share of 100.
  EXPECT_EQ(c.levels[3].count, 12);  // not trimmed in this pass
  EXPECT_TRUE(rowsOf("ev", "k49").empty());
  EXPECT_EQ(rowsOf("ev", "k0").size(), 1u);

  // Level 0 now holds 240, so 14 keys leave to reach 100. That is below the limit, and the pass
  // goes on to level 3, where hot11 and then hot10 move down.
  auto more = c.evict();  // the second pass continues
  EXPECT_EQ(more, (Keys{"k23", "k22", "k21", "k20", "k19", "k18", "k17", "k16", "k15", "k14", "k13", "k12", "k11",
                        "k10"}));
  EXPECT_EQ(c.levels[3].count, 10);
  EXPECT_EQ(keysOf(c.levels[2]), (Keys{"hot10", "hot11"}));  // tail first out, so last in front
}

TEST_F(SegCache, EvictWithinEveryShareRunsNoStatement) {
  SEGCACHE c("calm", 400);
  for (int i = 0; i < 5; ++i) c.increment(store_test::numbered("k", i), 10);
  StatementLog log(*c.state);
  EXPECT_TRUE(c.evict().empty());
  // Not even an empty transaction is opened when no key has to go.
  EXPECT_TRUE(log.texts.empty());
}

TEST_F(SegCache, EvictDemotesUpperLevelsIntoTheLevelBelow) {
  SEGCACHE c("dem", 400);
  for (int i = 0; i < 13; ++i) c.increment(store_test::numbered("k", i), 10);  // 3 too many
  for (const char* k : {"a", "b", "c", "d"}) {
    c.increment(k, 30);
    c.increment(k, 30);
    c.increment(k, 30);  // level 2
  }
  // Level 0 holds 130 and gives up three keys. Level 2 holds 120 with a at its tail, as the first
  // to arrive, so a moves down to level 1. It is not among the returned keys, since it stays in
  // the cache.
  auto gone = c.evict();
  EXPECT_EQ(gone, (Keys{"k12", "k11", "k10"}));
  EXPECT_EQ(keysOf(c.levels[2]), (Keys{"d", "c", "b"}));
  EXPECT_EQ(keysOf(c.levels[1]), (Keys{"a"}));
}

TEST_F(SegCache, EvictCheckIsStrictAndIndependentOfLevelShares) {
  SEGCACHE c("chk", 100);  // 25 per level
  c.increment("a", 60);
  c.increment("b", 40);
  // 60 + 40 equals the capacity, which is still allowed; only going above it counts.
  EXPECT_FALSE(c.evictCheck());  // total == capacity
  c.increment("c", 1);
  EXPECT_TRUE(c.evictCheck());

  SEGCACHE d("chk2", 100);
  d.increment("a", 30);  // level 0 over its 25, total within 100
  EXPECT_FALSE(d.evictCheck());
  // evict goes by the share of each level, so it removes a key of 30 from a level with room for 25
  // even though evictCheck said no. A caller that evicts only after evictCheck leaves such a level
  // as it is.
  EXPECT_EQ(d.evict(), (Keys{"a"}));
  EXPECT_EQ(d.count(), 0);
}

TEST_F(SegCache, AnEvictedKeyComesBackAsNewAndItsOldHitsAreNotFlushed) {
  SEGCACHE c("back", 4);  // 1 per level
  c.increment("a", 5);
  c.flushCounters();
  // a's hits while it sits at level 0 (it is over the share by itself)
  c.levels[0].removeForMove(c.itemNode.at("a").get());
  c.levels[0].prependHeadNode(c.itemNode.at("a").get());
  // Set by hand, since a real hit would lift a to level 1, where evict would demote it instead of
  // deleting it.
  c.keyCounter["a"] = 3;
  EXPECT_EQ(c.evict(), (Keys{"a"}));
  // The counter must go together with its key. If it stayed, the flush below would add three old
  // hits to the row of the new a.
  EXPECT_TRUE(c.keyCounter.empty());
  c.increment("a", 2);
  EXPECT_EQ(rowsOf("back", "a"), (std::vector<SqlRow>{row(2, 0, 0)}));
  c.flushCounters();
  EXPECT_EQ(rowsOf("back", "a"), (std::vector<SqlRow>{row(2, 0, 0)}));
}

TEST_F(SegCache, AFailedEvictionRollsBackAndKeepsTheEntries) {
  SEGCACHE c("rb", 40);
  for (int i = 0; i < 30; ++i) c.increment(store_test::numbered("k", i), 10);
  c.increment("k5", 10);
  c.increment("k5", 10);
  // The trigger makes one delete in the middle of the batch fail, after those of k29 to k21 have
  // already run inside the transaction.
  c.state->execute("CREATE TRIGGER no_k20 BEFORE DELETE ON lru WHEN old.key = 'k20' "
                   "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto before = keysOf(c.levels[0]);
  EXPECT_THROW(c.evict(), corvane::store::DatabaseError);
  // A transaction left open would make the next BEGIN fail.
  EXPECT_FALSE(c.state->inTransaction());
  // The lists must look as they did before, order included, because the rows are back as well.
  // Losing nodes here would leave rows that no node stands for.
  EXPECT_EQ(keysOf(c.levels[0]), before);
  EXPECT_EQ(c.count(), 30);
  EXPECT_EQ(c.size, 300);
  EXPECT_EQ(rowsOf("rb", "k29").size(), 1u);  // the deletes before the failure are undone
  c.state->execute("DROP TRIGGER no_k20");
  EXPECT_EQ(c.evict().size(), 26u);  // a new transaction can start
  EXPECT_TRUE(rowsOf("rb", "k29").empty());
}

// --------------------------------------------------------------- flushing

TEST_F(SegCache, FlushAddsHitsAndWritesTheCurrentLevel) {
  {
    SEGCACHE seed("fl", 1000);
  }
  // The stored count of 5 is the base for the hits gathered below.
  Database("segcachedb-fl.sqlite").execute("INSERT INTO lru VALUES ('k', 10, 1, 5)");
  SEGCACHE c("fl", 1000);
  c.increment("k", 10);  // 1 -> 2
  c.increment("k", 10);  // 2 -> 3
  c.increment("k", 10);  // stays 3
  // Moved down by hand, as an eviction would do, so that the present level differs from the
  // highest one reached. The flush has to write level 2 and the count 5 + 3 = 8.
  c.levels[3].removeForMove(c.itemNode.at("k").get());
  c.levels[2].prependHeadNode(c.itemNode.at("k").get());  // now at level 2, three hits gathered
  c.increment("fresh", 1);
  c.itemNode.at("fresh");
  Database other("segcachedb-fl.sqlite");
  other.execute("DELETE FROM lru WHERE key = 'fresh'");  // edited by another program
  // The cache still has the node, so this is a plain hit. The flush then updates a row that is
  // gone, which changes nothing: the row is not created again and the hit is dropped.
  c.increment("fresh", 1);
  c.flushCounters();
  EXPECT_EQ(rowsOf("fl", "k"), (std::vector<SqlRow>{row(10, 2, 8)}));
  EXPECT_TRUE(rowsOf("fl", "fresh").empty());
  EXPECT_TRUE(c.keyCounter.empty());

  StatementLog log(*c.state);
  c.flushCounters();
  // Unlike evict, a flush with nothing to write still opens and commits a transaction.
  EXPECT_EQ(log.texts, (Keys{"BEGIN", "COMMIT"}));
}

TEST_F(SegCache, FlushStatementTextIsExact) {
  SEGCACHE c("txt", 1000);
  c.increment("k", 1);
  c.increment("k", 1);
  StatementLog log(*c.state);
  c.flushCounters();
  ASSERT_EQ(log.texts.size(), 3u);
  // The comparison includes the line breaks and the runs of spaces. The first part reads the old
  // count plus the gathered hits, and the update writes that sum together with the level.
  EXPECT_EQ(log.texts[1], "WITH incr(x) AS\n" + std::string(28, ' ') + "(SELECT count + ? FROM lru WHERE key=?)\n" +
                              std::string(28, ' ') + "UPDATE lru SET \n" + std::string(32, ' ') +
                              "count = (SELECT x FROM incr),\n" + std::string(32, ' ') + "level = ?\n" +
                              std::string(28, ' ') + "WHERE key=?");
}

TEST_F(SegCache, AFailedFlushRollsBackAndKeepsTheHits) {
  SEGCACHE c("ff", 1000);
  c.increment("a", 1);
  c.increment("b", 1);
  c.increment("a", 1);
  c.increment("b", 1);
  c.state->execute("CREATE TRIGGER no_b BEFORE UPDATE ON lru WHEN old.key = 'b' "
                   "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_THROW(c.flushCounters(), corvane::store::DatabaseError);
  EXPECT_FALSE(c.state->inTransaction());
  // The counters are cleared only once the transaction has succeeded, so a later flush can write
  // the same hits again and none are lost or counted twice.
  EXPECT_EQ(c.keyCounter.size(), 2u);
  EXPECT_EQ(rowsOf("ff", "a"), (std::vector<SqlRow>{row(1, 0, 0)}));  // a's update rolled back too
  c.state->execute("DROP TRIGGER no_b");
  c.flushCounters();
  EXPECT_EQ(rowsOf("ff", "a"), (std::vector<SqlRow>{row(1, 1, 1)}));
  EXPECT_EQ(rowsOf("ff", "b"), (std::vector<SqlRow>{row(1, 1, 1)}));
}

TEST_F(SegCache, ReopeningRestoresWhatWasFlushed) {
  {
    SEGCACHE c("re", 1000);
    for (const char* k : {"a", "b", "c"}) c.increment(k, 10);
    c.increment("b", 10);
    c.increment("b", 10);
    c.increment("c", 10);
    c.flushCounters();
    // The row of a was written when the key was added, so the key survives at level 0; only the
    // lift to level 1 is lost.
    c.increment("a", 10);  // not flushed: lost with the cache
  }
  SEGCACHE c("re", 1000);
  EXPECT_EQ(keysOf(c.levels[0]), (Keys{"a"}));
  EXPECT_EQ(keysOf(c.levels[1]), (Keys{"c"}));
  EXPECT_EQ(keysOf(c.levels[2]), (Keys{"b"}));
  EXPECT_EQ(c.size, 30);
}

// A new key's row is committed when increment returns: a process that dies
// right after (no destructor, no close) leaves it in the file, and the file
// opens cleanly for the next program.
TEST_F(SegCache, NewKeysSurviveAProcessThatDiesWithoutClosing) {
  // The parent opens the database only after the child has ended, because an SQLite connection
  // must not be carried across a fork.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto* c = new SEGCACHE("die", 1000);  // never destroyed
    c->increment("a", 5);
    c->incrementBoost("b", 100);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A clean exit shows that the child got through both inserts, so a row missing below could not
  // be blamed on a crash.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(rowsOf("die", "a"), (std::vector<SqlRow>{row(5, 0, 0)}));
  SEGCACHE c("die", 1000);
  EXPECT_EQ(c.size, 105);
  EXPECT_EQ(c.itemNode.size(), 2u);
}

TEST_F(SegCache, ConcurrentUseKeepsTheInvariants) {
  SEGCACHE c("mt", 2000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&c, t] {
      for (int i = 0; i < 300; ++i) {
        // The threads work on the same 150 keys. As 7 and 150 share no factor, 300 steps take each
        // thread through all keys twice, in an order shifted by its number, so new keys, hits,
        // evictions and flushes of the same entries mix.
        c.increment(store_test::numbered("k", (i * 7 + t) % 150), 10);
        if (i % 50 == 0) c.evict();
        if (i % 75 == 0) c.flushCounters();
      }
    });
  }
  for (auto& th : threads) th.join();
  std::int64_t n = 0, sz = 0;
  for (const auto& lv : c.levels) {
    n += static_cast<std::int64_t>(keysOf(lv).size());
    sz += lv.size;
  }
  // The lists, the node map, the total size and the table must describe the same set of keys,
  // whatever order the threads ran in. The lists are read directly, which is possible only because
  // all threads have been joined.
  EXPECT_EQ(n, static_cast<std::int64_t>(c.itemNode.size()));
  EXPECT_EQ(sz, c.size);
  EXPECT_EQ(Database("segcachedb-mt.sqlite").query("SELECT COUNT(*) FROM lru"),
            (std::vector<SqlRow>{SqlRow{n}}));
}
