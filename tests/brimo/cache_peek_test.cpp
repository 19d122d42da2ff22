// Cache::peek, the read-only look the start-up snapshot goes through: it
// must see what get() sees, whoever else has the file open, and leave the
// data directory as it found it.
#include "brimo/cache.h"
#include "corvane/core/clock.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

namespace fs = std::filesystem;
using brimo::Cache;
using corvane::Value;

namespace {

struct TempDir {
  fs::path path;
  explicit TempDir(const std::string& name) {
    path = fs::temp_directory_path() / ("cache-peek-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(path);
  }
  ~TempDir() { fs::remove_all(path); }
  std::set<std::string> files() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(path)) out.insert(e.path().filename().string());
    return out;
  }
};

const brimo::CacheKey kKey{"quotes", "client-1"};
const Value kValue = Value{{"contracts", Value::array({Value{{"symbol", "AAPL"}}})}};

}  // namespace

// Directory names SQLite's URI syntax would otherwise read as a query, a
// fragment or an escape.
TEST(CachePeek, ReadsWhatAClosedCacheWroteAndLeavesNoFilesBehind) {
  for (const char* name : {"plain", "with?query", "with#hash", "with%25percent"}) {
    SCOPED_TRACE(name);
    TempDir dir(name);
    {
      Cache writer(dir.path);
      writer.set(kKey, kValue);
    }
    ASSERT_EQ(dir.files(), std::set<std::string>{"cache.sqlite3"});
    Cache reader(dir.path);
    EXPECT_EQ(reader.peek(kKey), std::optional<Value>(kValue));
    EXPECT_EQ(reader.peek({"quotes", "client-2"}), std::nullopt);
    EXPECT_EQ(dir.files(), std::set<std::string>{"cache.sqlite3"}) << "no log or index file made or left";
    // The cache's own connection still works after a look.
    reader.set({"quotes", "client-2"}, Value(2));
    EXPECT_EQ(reader.get({"quotes", "client-2"}), std::optional<Value>(Value(2)));
  }
}

TEST(CachePeek, SeesTheLatestWriteOfACacheThatIsStillOpen) {
  TempDir dir("open");
  Cache writer(dir.path);
  writer.set(kKey, Value(1));
  writer.set(kKey, kValue);  // in the write-ahead log, not yet in the file
  ASSERT_TRUE(fs::exists(dir.path / "cache.sqlite3-wal"));
  Cache reader(dir.path);
  EXPECT_EQ(reader.peek(kKey), std::optional<Value>(kValue));
}

TEST(CachePeek, ExpiredEmptyAndForeignFilesReadAsAbsent) {
  {
    TempDir dir("expired");
    {
      Cache writer(dir.path);
      writer.set(kKey, kValue, -1.0);
    }
    Cache reader(dir.path);
    EXPECT_EQ(reader.peek(kKey), std::nullopt);
  }
  {
    TempDir dir("empty");
    Cache reader(dir.path);  // a zero-byte file: never written
    EXPECT_EQ(reader.peek(kKey), std::nullopt);
    EXPECT_EQ(dir.files(), std::set<std::string>{"cache.sqlite3"});
  }
  {
    // A database without the cache's table: the look falls back to the
    // cache's own connection, which makes the table.
    TempDir dir("foreign");
    fs::create_directories(dir.path);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path / "cache.sqlite3").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE other (x)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    Cache reader(dir.path);
    EXPECT_EQ(reader.peek(kKey), std::nullopt);
    reader.set(kKey, kValue);
    EXPECT_EQ(reader.peek(kKey), std::optional<Value>(kValue));
  }
}
