/*
 * Checks a key-value store that spreads its rows over numbered SQLite files, mostly through its
 * public calls and, where the stored form matters, through a second connection to a shard's file.
 * A test builds a SplitBase on its own temporary directory and calls open() before use. A key's
 * shard part picks the file, the remaining parts pick the row, and the value travels as compressed
 * JSON. Later tests cover statements sent to all shards at once, threads sharing one shard, a
 * writer process killed while writing, and the size of the write-ahead log.
 */
#include "corvane/store/splitbase.h"

#include "support.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

using corvane::Value;
using corvane::store::Bytes;
using corvane::store::Database;
using corvane::store::Key;
using corvane::store::KeyError;
using corvane::store::RangeItem;
using corvane::store::SplitBase;
using corvane::store::SqlRow;
using corvane::store::SqlValue;

namespace {

// Keys tell bytes from text: b("k") is a blob and works as the shard part, while a plain "k" in
// that place is refused with a TypeError.
Bytes b(std::string s) { return Bytes{std::move(s)}; }

class SplitBaseTest : public ::testing::Test {
 protected:
  // googletest builds a fresh fixture for each test, so no two tests share files. The stores are
  // locals of the test body and close before this member's destructor removes the directory.
  store_test::TempDir tmp;
  std::filesystem::path root() const { return tmp.path(); }
  // Shard 7 lives at root/splitbase/7/splitbase.db. The shard count is not part of the path, so
  // stores with different counts under one root open the same files.
  std::filesystem::path shardFile(int n) const {
    return root() / "splitbase" / std::to_string(n) / "splitbase.db";
  }
  // Rows of one shard, read through a connection of the test's own.
  std::vector<SqlRow> shardRows(int n) const { return Database(shardFile(n)).query("SELECT * FROM db"); }
};

// Picks out key_1 and sorts it, since the tests make no claim about the order of a range's rows. A
// key with fewer than two columns, or a key_1 that is not an integer, throws and fails the test.
std::vector<std::int64_t> secondParts(const std::vector<RangeItem>& items) {
  std::vector<std::int64_t> out;
  for (const auto& it : items) out.push_back(std::get<std::int64_t>(it.key.at(1)));
  std::sort(out.begin(), out.end());
  return out;
}

// Takes the cursor by value and reads it until next() returns nothing, so a decoding error thrown
// by next() ends the drain and passes to the caller.
std::vector<RangeItem> drain(SplitBase::RangeCursor cur) {
  std::vector<RangeItem> out;
  while (auto it = cur.next()) out.push_back(std::move(*it));
  return out;
}

}  // namespace

TEST_F(SplitBaseTest, OpenCreatesEveryShardInWalModeAndStartsEmpty) {
  SplitBase sb(16, root());
  sb.open();
  for (int n = 0; n < 16; ++n) {
    ASSERT_TRUE(std::filesystem::exists(shardFile(n))) << n;
    // WAL mode is stored in the database file itself, which is why a new connection can report
    // what the store's own connection had set.
    EXPECT_EQ(Database(shardFile(n)).query("PRAGMA journal_mode"), (std::vector<SqlRow>{SqlRow{std::string("wal")}}));
  }
  EXPECT_EQ(sb.size(), 0);
  auto rows = sb.doall("SELECT COUNT(*) FROM db");
  ASSERT_EQ(rows.size(), 16u);
  for (const auto& r : rows) EXPECT_EQ(r, (SqlRow{std::int64_t{0}}));
}

TEST_F(SplitBaseTest, StatementTextsForThreeKeyParts) {
  SplitBase sb(2, root());
  sb.open();
  EXPECT_EQ(sb.tableDefinition,
            "CREATE TABLE IF NOT EXISTS db (key_0, key_1, key_2, data, PRIMARY KEY(key_0, key_1, key_2))");
  EXPECT_EQ(sb.insertstmt, "INSERT OR REPLACE INTO db VALUES (?, ?, ?, ?)");
  using M = std::map<int, std::string>;
  // The map key is the index of the last key part that the statement binds. The range maps start
  // at 1 because the range runs over key_1. Entry 2 of GTLT binds four values in order: key_0,
  // lower bound, upper bound, key_2.
  EXPECT_EQ(sb.readstmt_EXACT, (M{{0, "SELECT * FROM db WHERE key_0 = ?"},
                                  {1, "SELECT * FROM db WHERE key_0 = ? AND key_1 = ?"},
                                  {2, "SELECT * FROM db WHERE key_0 = ? AND key_1 = ? AND key_2 = ?"}}));
  EXPECT_EQ(sb.readstmt_LT, (M{{1, "SELECT * FROM db WHERE key_0 = ? AND key_1 <= ?"},
                               {2, "SELECT * FROM db WHERE key_0 = ? AND key_1 <= ? AND key_2 = ?"}}));
  EXPECT_EQ(sb.readstmt_GT, (M{{1, "SELECT * FROM db WHERE key_0 = ? AND key_1 >= ?"},
                               {2, "SELECT * FROM db WHERE key_0 = ? AND key_1 >= ? AND key_2 = ?"}}));
  EXPECT_EQ(sb.readstmt_GTLT,
            (M{{1, "SELECT * FROM db WHERE key_0 = ? AND key_1 >= ? AND key_1 <= ?"},
               {2, "SELECT * FROM db WHERE key_0 = ? AND key_1 >= ? AND key_1 <= ? AND key_2 = ?"}}));
  EXPECT_TRUE(sb.readstmt_GT_2.empty());
}

TEST_F(SplitBaseTest, ValuesComeBackEqualWithTheirKinds) {
  SplitBase sb(4, root());
  sb.open();
  // 0 next to 0.0 checks that the number kind survives, which equality alone may not show. The
  // object lists "b" before "a" so that a sorted copy would show up in dump(), and 2^62 needs a
  // full 64-bit integer.
  const Value values[] = {
      Value(0), Value(0.0), Value(-7), Value(1.5), Value("naïve ✓"), Value(nullptr), Value(true),
      Value::parse(R"({"b": 1, "a": [1, 2, {"x": null}]})"), corvane::makeSet({Value(1), Value("x")}),
      corvane::makeTuple({Value(1)}), corvane::makeDate("2026-04-17"), Value(std::int64_t{1} << 62),
  };
  // The position in the array serves as key_1. It goes up once per call and is reset before
  // reading, so value n is read back from the key it was written under.
  int i = 0;
  for (const auto& v : values) sb.set({b("sym"), i++, "v"}, v);
  i = 0;
  for (const auto& v : values) {
    Value got = sb.at({b("sym"), i++, "v"});
    EXPECT_EQ(got, v) << v.dump();
    EXPECT_EQ(got.is_number_float(), v.is_number_float()) << v.dump();
    EXPECT_EQ(got.dump(), v.dump());  // key order kept too
  }
}

TEST_F(SplitBaseTest, WritingAKeyTwiceKeepsOneRowWithTheNewestValue) {
  SplitBase sb(4, root());
  sb.open();
  sb.set({b("k"), 1, "a"}, Value(1));
  // The three key columns form the primary key, so INSERT OR REPLACE swaps the old row for the new
  // one, even though the value changes from a number to a string.
  sb.set({b("k"), 1, "a"}, Value("two"));
  EXPECT_EQ(sb.at({b("k"), 1, "a"}), Value("two"));
  EXPECT_EQ(sb.size(), 1);
}

TEST_F(SplitBaseTest, TheShardIsAdler32OfTheShardPartModuloTheShardCount) {
  SplitBase sb(16, root());
  sb.open();
  // The low half of Adler-32 is 1 plus the byte sum: 1 + 97 + 98 + 99 = 295 for "abc". The high
  // half is a multiple of 65536 and drops out modulo 16, leaving 295 % 16 = 7. Empty input has the
  // checksum 1, hence shard 1.
  EXPECT_EQ(sb.cursorForKey({b("abc")}).index(), 7);
  EXPECT_EQ(sb.cursorForKey({b("")}).index(), 1);
  sb.set({b("abc"), 10, "x"}, Value(1));
  sb.set({b("abc"), 99, "other"}, Value(2));  // differs only outside the shard part
  sb.set({b(""), 1, "e"}, Value(3));
  EXPECT_EQ(shardRows(7).size(), 2u);
  EXPECT_EQ(shardRows(1).size(), 1u);

  // Three key parts with the shard part at index 2, so "abc" in third place gives shard 7 again. A
  // key of two parts has nothing at that index and throws.
  SplitBase byThird(16, root() / "third", 3, 2);
  byThird.open();
  EXPECT_EQ(byThird.cursorForKey({"any", 5, b("abc")}).index(), 7);
  EXPECT_THROW(byThird.cursorForKey({"any", 5}), std::out_of_range);
}

TEST_F(SplitBaseTest, StoredDataIsALevelOneZlibStreamOfTheJsonText) {
  SplitBase sb(16, root());
  sb.open();
  Value v = Value::parse(R"({"bid": 1.25, "n": [1, 2]})");
  sb.set({b("abc"), 1, "q"}, v);
  auto rows = shardRows(7);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], SqlValue(b("abc")));
  EXPECT_EQ(rows[0][1], SqlValue(std::int64_t{1}));
  EXPECT_EQ(rows[0][2], SqlValue(std::string("q")));
  const std::string& blob = std::get<Bytes>(rows[0][3]).data;
  ASSERT_GE(blob.size(), 2u);
  // 0x78 announces deflate with a 32 KB window. 0x01 carries the fastest-level mark plus check
  // bits that make the pair, read as 0x7801 = 30721, divisible by 31. Other compression levels
  // would give a different second byte.
  EXPECT_EQ(static_cast<unsigned char>(blob[0]), 0x78);
  EXPECT_EQ(static_cast<unsigned char>(blob[1]), 0x01);
  std::string text(256, '\0');
  // uncompress() reads len as the room in the buffer and overwrites it with the decoded size, so
  // text must be cut to len before it is parsed.
  uLongf len = text.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(text.data()), &len, reinterpret_cast<const Bytef*>(blob.data()),
                       blob.size()),
            Z_OK);
  text.resize(len);
  EXPECT_EQ(Value::parse(text), v);
}

TEST_F(SplitBaseTest, RangeBoundsAreInclusiveWithinOneKey0) {
  SplitBase sb(16, root());
  sb.open();
  for (int t = 10; t <= 50; t += 10) sb.set({b("IBM"), t, "bar"}, Value{{"t", t}});
  sb.set({b("IBM"), 30, "tick"}, Value("other third part"));
  sb.set({b("IBMX"), 30, "bar"}, Value("another key_0"));

  // Two rows have key_1 = 30, "bar" and "tick", and both come back because the range ignores the
  // third part. The row under "IBMX" must stay out although its key_1 also fits.
  EXPECT_EQ(secondParts(drain(sb.rangeGT({b("IBM"), 30}))), (std::vector<std::int64_t>{30, 30, 40, 50}));
  auto rows = sb.rangeGTLT({b("IBM"), 20, "ignored third part"}, 40);
  ASSERT_TRUE(rows);
  EXPECT_EQ(secondParts(rows->all()), (std::vector<std::int64_t>{20, 30, 30, 40}));
  EXPECT_EQ(secondParts(sb.rangeGTLT({b("IBM"), 50}, 50)->all()), (std::vector<std::int64_t>{50}));

  // items: the key columns, then the decoded value
  auto one = sb.rangeGTLT({b("IBM"), 10}, 10);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  RangeItem item = (*one)[0];
  EXPECT_EQ(item.key, (SqlRow{b("IBM"), std::int64_t{10}, std::string("bar")}));
  EXPECT_EQ(item.value, (Value{{"t", 10}}));
}

TEST_F(SplitBaseTest, RangesWithoutMatchesAreEmptyOrNothing) {
  SplitBase sb(4, root());
  sb.open();
  sb.set({b("A"), 5, "x"}, Value(1));
  // The two calls report "no rows" differently: rangeGT hands back a cursor that ends at once,
  // rangeGTLT an empty optional. Callers must test the latter before using it.
  EXPECT_TRUE(drain(sb.rangeGT({b("A"), 6})).empty());
  EXPECT_FALSE(sb.rangeGTLT({b("A"), 6}, 100).has_value());
  EXPECT_FALSE(sb.rangeGTLT({b("B"), 0}, 100).has_value());
}

TEST_F(SplitBaseTest, BadKeysAndValuesAreRefusedAndWriteNothing) {
  SplitBase sb(4, root());
  sb.open();
  // Each refusal has its own cause: a shard part that is text, no shard part at all, too few or
  // too many parts, a NaN that JSON cannot express, and bytes that are not UTF-8. The size check
  // below shows that none left a row behind.
  EXPECT_THROW(sb.set({"text", 1, "x"}, Value(1)), corvane::store::TypeError);
  EXPECT_THROW(sb.set({}, Value(1)), std::out_of_range);
  EXPECT_THROW(sb.set({b("k"), 1}, Value(1)), std::invalid_argument);
  EXPECT_THROW(sb.set({b("k"), 1, "x", "extra"}, Value(1)), std::invalid_argument);
  EXPECT_THROW(sb.set({b("k"), 1, "x"}, Value{{"p", std::nan("")}}), std::invalid_argument);
  EXPECT_THROW(sb.set({b("k"), 1, "x"}, Value(std::string("\xff\xfe"))), std::invalid_argument);
  EXPECT_THROW(sb.at({b("k"), 1}), std::invalid_argument);
  EXPECT_EQ(sb.size(), 0);
  try {
    sb.at({b("k"), 1, "x"});
    FAIL() << "no error";
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), R"((b"k", 1, "x"))");
  }

  SplitBase single(2, root() / "single", 1);
  single.open();
  single.set({b("only")}, Value(1));
  EXPECT_EQ(single.at({b("only")}), Value(1));
  // With one key part the table has no key_1 column to run a range over, so both range calls fail
  // with KeyError.
  EXPECT_THROW(single.rangeGT({b("only"), 1}), KeyError);
  EXPECT_THROW(single.rangeGTLT({b("only"), 1}, 2), KeyError);

  EXPECT_THROW(SplitBase(0, root() / "none").open(), std::invalid_argument);
  // Shard part 3 is out of range for three key parts, whose indexes are 0 to 2. The missing
  // directory afterwards shows that bad settings are rejected before anything is created on disk.
  EXPECT_THROW(SplitBase(2, root() / "none", 3, 3).open(), std::invalid_argument);
  EXPECT_FALSE(std::filesystem::exists(root() / "none"));
  SplitBase unopened(2, root());
  EXPECT_THROW(unopened.at({b("k"), 1, "x"}), std::logic_error);
}

TEST_F(SplitBaseTest, DataThatIsNotAZlibStreamOfJsonFailsOnRead) {
  SplitBase sb(1, root());
  sb.open();
  sb.set({b("k"), 1, "ok"}, Value(1));
  // Writes past the store's encoder to plant bad blobs. With a single shard, the file must be
  // shard 0.
  Database raw(shardFile(0));
  raw.execute("INSERT INTO db VALUES (?, 2, 'junk', ?)", {b("k"), b("not zlib")});
  // Six bytes keep the two-byte zlib header and the start of the data, so this stream begins
  // correctly and then ends too early, unlike the junk row, which has no valid header.
  raw.execute("INSERT INTO db VALUES (?, 3, 'trunc', ?)", {b("k"), b(corvane::store::encodeValue(Value("abcdef")).substr(0, 6))});
  EXPECT_THROW(sb.at({b("k"), 2, "junk"}), std::runtime_error);
  EXPECT_THROW(sb.at({b("k"), 3, "trunc"}), std::runtime_error);
  auto cur = sb.rangeGT({b("k"), 1});
  bool failed = false;
  // Four calls are enough for three rows and the end of the range. The order of rows is left open,
  // so the test only asks that one of the calls throws.
  for (int i = 0; i < 4 && !failed; ++i) {
    try {
      if (!cur.next()) break;
    } catch (const std::exception&) {
      failed = true;
    }
  }
  EXPECT_TRUE(failed);
}

TEST_F(SplitBaseTest, ClearEmptiesEveryShardAndKeepsTheFiles) {
  SplitBase sb(8, root());
  sb.open();
  for (int i = 0; i < 40; ++i) sb.set({b(store_test::numbered("s", i)), i, "x"}, Value(i));
  EXPECT_EQ(sb.size(), 40);
  sb.clear();
  EXPECT_EQ(sb.size(), 0);
  EXPECT_THROW(sb.at({b("s3"), 3, "x"}), KeyError);
  for (int n = 0; n < 8; ++n) EXPECT_TRUE(std::filesystem::exists(shardFile(n)));
}

TEST_F(SplitBaseTest, ReopeningFindsEntriesOnlyWithTheSameShardCount) {
  {
    SplitBase sb(16, root());
    sb.open();
    for (int i = 0; i < 30; ++i) sb.set({b(store_test::numbered("s", i)), i, "x"}, Value(i * 2));
  }
  SplitBase again(16, root());
  again.open();
  for (int i = 0; i < 30; ++i) EXPECT_EQ(again.at({b(store_test::numbered("s", i)), i, "x"}), Value(i * 2));

  // The count decides where a key is looked up. "s1" was written to shard 5 of 16 but is sought in
  // shard 1 of 5, while "s0" maps to shard 4 under both counts. Some keys are therefore still
  // found, and the test asks only for at least one miss.
  SplitBase other(5, root());
  other.open();
  int missing = 0;
  for (int i = 0; i < 30; ++i) {
    try {
      other.at({b(store_test::numbered("s", i)), i, "x"});
    } catch (const KeyError&) {
      ++missing;
    }
  }
  EXPECT_GT(missing, 0);
}

TEST_F(SplitBaseTest, DoallWaitsForEveryShardAndRaisesTheFirstFailure) {
  SplitBase sb(6, root());
  sb.open();
  for (int i = 0; i < 30; ++i) sb.set({b(store_test::numbered("s", i)), i, "x"}, Value(i));
  // Breaks one shard in the middle from outside, so that calls fail there while the shards on
  // either side can still do their work.
  Database(shardFile(3)).execute("DROP TABLE db");
  EXPECT_THROW(sb.doall("SELECT COUNT(*) FROM db"), corvane::store::DatabaseError);
  EXPECT_THROW(sb.clear(), corvane::store::DatabaseError);
  // Shard 3 is left out because its table is gone and reading it would throw.
  for (int n : {0, 1, 2, 4, 5}) EXPECT_TRUE(shardRows(n).empty()) << n;  // the others were cleared
}

TEST_F(SplitBaseTest, DoallOverManyShardsReturnsOneEntryEach) {
  SplitBase sb(40, root());  // more shards than the 32 workers
  sb.open();
  for (int i = 0; i < 80; ++i) sb.set({b(store_test::numbered("s", i)), i, "x"}, Value(i));
  EXPECT_EQ(sb.doall("SELECT COUNT(*) FROM db").size(), 40u);
  EXPECT_EQ(sb.size(), 80);
  // key_1 runs from 0 to 79, so nothing is deleted. A statement that yields no row still gives one
  // entry per shard, but an empty one.
  auto none = sb.doall("DELETE FROM db WHERE key_1 < 0");
  ASSERT_EQ(none.size(), 40u);
  for (const auto& r : none) EXPECT_FALSE(r.has_value());
}

// doall keeps its helper threads between calls: calls from several threads
// at once, and calls after a failed one, still see every shard exactly once.
TEST_F(SplitBaseTest, DoallFromManyThreadsAndAfterAFailureCountsEveryShard) {
  SplitBase sb(8, root());
  sb.open();
  for (int i = 0; i < 64; ++i) sb.set({b(store_test::numbered("s", i)), i, "x"}, Value(i));
  std::atomic<int> wrong{0};
  {
    // The jthreads join when this block ends, so all 200 rounds are finished before wrong is read.
    // It is atomic because four threads may add to it.
    std::vector<std::jthread> callers;
    for (int t = 0; t < 4; ++t)
      callers.emplace_back([&] {
        for (int k = 0; k < 50; ++k) {
          if (sb.doall("SELECT COUNT(*) FROM db").size() != 8u || sb.size() != 64) ++wrong;
        }
      });
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_THROW(sb.doall("SELECT nothing FROM db"), corvane::store::DatabaseError);
  EXPECT_EQ(sb.size(), 64);
  EXPECT_EQ(sb.doall("SELECT COUNT(*) FROM db").size(), 8u);
}

TEST_F(SplitBaseTest, OneShardSharedByThreadsAndAnOpenRangeStaysSound) {
  SplitBase sb(1, root());  // everything on one shard
  sb.open();
  for (int t = 0; t < 20; ++t) sb.set({b("IBM"), t, "seed"}, Value(t));
  // The cursor is opened, and its first row taken, before the writers start, so the range stays
  // open on the shard while they write to it. That first row is why seen starts at 1.
  auto cur = sb.rangeGT({b("IBM"), 0});
  ASSERT_TRUE(cur.next());
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&sb, w] {
      for (int i = 0; i < 50; ++i) {
        // The writer's number is in the third part, so the four threads write separate rows and
        // each can expect to read back exactly what it just stored.
        sb.set({b("IBM"), 100 + i, store_test::numbered("w", w)}, Value(i));
        EXPECT_EQ(sb.at({b("IBM"), 100 + i, store_test::numbered("w", w)}), Value(i));
        if (i % 10 == 0) {
          EXPECT_GE(sb.size(), 20);
        }
        if (i % 10 == 5) {
          EXPECT_TRUE(sb.rangeGTLT({b("IBM"), 0}, 5));
        }
      }
    });
  }
  int seen = 1;
  while (cur.next()) ++seen;
  for (auto& th : threads) th.join();
  // Only the 20 seed rows are certain. How many of the writers' rows the open cursor also meets
  // depends on timing, so this is a lower bound, while the final size is exact: 20 + 200.
  EXPECT_GE(seen, 20);
  EXPECT_EQ(sb.size(), 20 + 4 * 50);
  EXPECT_EQ(Database(shardFile(0)).query("PRAGMA integrity_check"), (std::vector<SqlRow>{SqlRow{std::string("ok")}}));
}

// A writer killed mid-stream loses nothing it had committed and leaves every
// shard intact.
TEST_F(SplitBaseTest, AKilledWriterLosesNoCommittedWrite) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Forks before this test opens a store. SQLite connections must not be carried across a fork, so
  // the child and later the parent each open their own.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    try {
      SplitBase sb(4, root());
      sb.open();
      for (std::int32_t i = 0; i < 1000000; ++i) {
        sb.set({b(store_test::numbered("s", i % 7)), i, "x"}, Value{{"i", i}, {"pad", std::string(300, 'p')}});
        if (write(fds[1], &i, sizeof i) != sizeof i) break;  // acknowledged only once committed
      }
    } catch (...) {
    }
    // _exit skips destructors and exit handlers. A normal return would let the child remove the
    // temporary directory it shares with the parent and carry on running tests.
    _exit(0);
  }
  // While the parent holds a write end, the pipe cannot report end of file. With it closed, a
  // child that dies early makes read() return 0 and ends the loop without waiting for the timeout.
  close(fds[1]);
  std::int32_t acked = -1;
  while (acked < 400) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) break;  // bounded: a stuck child fails the test below
    std::int32_t v;
    if (read(fds[0], &v, sizeof v) != sizeof v) break;
    acked = v;
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(fds[0]);
  // A child that stopped by itself, through an exception or a failed write, exits normally and
  // fails here, so the checks below run only after a real kill.
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_GE(acked, 400);

  for (int n = 0; n < 4; ++n) {
    EXPECT_EQ(Database(shardFile(n)).query("PRAGMA integrity_check"),
              (std::vector<SqlRow>{SqlRow{std::string("ok")}}))
        << n;
  }
  SplitBase sb(4, root());
  sb.open();
  for (std::int32_t i = 0; i <= acked; ++i) {
    ASSERT_EQ(sb.at({b(store_test::numbered("s", i % 7)), i, "x"}).at("i"), Value(i)) << i;
  }
  // The child may have committed more than the parent read: acknowledgements can still sit in the
  // pipe, and the kill can fall between a commit and its write().
  EXPECT_GE(sb.size(), acked + 1);
}

// The shards share one file's log budget: a busy shard's log is checkpointed
// and reused instead of growing with every write.
TEST_F(SplitBaseTest, AShardsWriteAheadLogIsRecycledWithinItsShareOfTheBudget) {
  SplitBase sb(16, root());
  sb.open();
  // The limit is divided among the shards: 1000 / 16 = 62 pages, rounded down. The single-shard
  // store below keeps the full 1000.
  EXPECT_EQ(sb.cursorForKey({b("abc")}).query("PRAGMA wal_autocheckpoint"), (std::vector<SqlRow>{{std::int64_t{62}}}));
  for (int i = 0; i < 400; ++i) sb.set({b("abc"), i, "x"}, Value{{"i", i}, {"pad", std::string(200, 'p')}});
  // SQLite normally deletes the log when the last connection closes, so its size has to be read
  // while sb is still open.
  auto wal = shardFile(7).string() + "-wal";
  ASSERT_TRUE(std::filesystem::exists(wal));
  // 62 pages and the frames of the commit that crosses them, far below the
  // 400-odd frames the log would hold if it only grew
  EXPECT_LT(std::filesystem::file_size(wal), 80u * (4096 + 24));
  EXPECT_EQ(sb.at({b("abc"), 399, "x"}).at("i"), Value(399));

  SplitBase one(1, root() / "one");
  one.open();
  EXPECT_EQ(one.cursorForKey({b("k")}).query("PRAGMA wal_autocheckpoint"), (std::vector<SqlRow>{{std::int64_t{1000}}}));
}

// Values far larger than their stored form, and a read after a failed one,
// come back whole (the decoder's buffers are reused from call to call).
TEST_F(SplitBaseTest, LargeValuesRoundTripAndAFailedReadLeavesLaterReadsIntact) {
  SplitBase sb(2, root());
  sb.open();
  Value big{{"text", std::string(200000, 'a')}, {"list", Value::array()}};
  for (int i = 0; i < 1000; ++i) big["list"].push_back(i);
  sb.set({b("k"), 1, "big"}, big);
  sb.set({b("k"), 2, "small"}, Value("s"));
  // Asks the store for the shard so that the junk row lands in the file where reads of "k" will
  // look. All three rows share that first part and so that shard.
  auto& shard = sb.cursorForKey({b("k")});
  Database raw(shardFile(shard.index()));
  raw.execute("INSERT INTO db VALUES (?, 3, 'junk', ?)", {b("k"), b("not zlib")});

  EXPECT_THROW(sb.at({b("k"), 3, "junk"}), std::runtime_error);
  // The order matters: a large read follows a failure, a small one follows the large one, and
  // after a second failure the sizes swap. Bytes left over from the larger value, or state left by
  // the error, would spoil one of these results.
  EXPECT_EQ(sb.at({b("k"), 1, "big"}), big);
  EXPECT_EQ(sb.at({b("k"), 2, "small"}), Value("s"));
  EXPECT_THROW(sb.at({b("k"), 3, "junk"}), std::runtime_error);
  EXPECT_EQ(sb.at({b("k"), 2, "small"}), Value("s"));
  EXPECT_EQ(sb.at({b("k"), 1, "big"}), big);
}
