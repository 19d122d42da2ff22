#pragma once
// SplitBase: a persistent key-value store spread over N SQLite files.
//
// A key is a fixed number (`keylen`, default 3) of parts, shaped (SHARD_KEY,
// TIMESTAMP, OTHER). The part at `shardidx` must be a byte string: its
// Adler-32 checksum modulo `shards` picks the shard. Each shard is the file
// <path>/splitbase/<n>/splitbase.db in write-ahead-log mode holding one table
// `db`; values are stored as zlib (level 1) streams of their JSON text
// (docs/splitbase.md). The second key part is a range column: `rangeGT` and
// `rangeGTLT` read, within the one shard of a partial key, the rows whose
// key_0 equals part 0 and whose key_1 lies within inclusive bounds.
//
// `shards`, `keylen` and `shardidx` are not recorded on disk: reopen a root
// with the same three values to find its entries.
//
// Threads: every operation may be called from any thread. Each shard has its
// own mutex, held for each statement on it, so two operations on one shard
// never run at once; operations on different shards run in parallel. `doall`
// runs one statement on every shard at once on up to 32 threads.
//
// Lifecycle: construct with the settings, then call open() once, which
// creates the directories and files; every other operation requires it.
#include "corvane/core/value.h"
#include "corvane/store/sqlite.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::store {

using KeyPart = SqlValue;
using Key = std::vector<KeyPart>;

// A statement text that is part of the program (a string literal): only such
// texts can be run on every shard, so no outside input becomes SQL there.
// Enforced at compile time: the consteval constructor reads the text, which
// only a constant (a literal, a constexpr array) allows, and a writable char
// array is a deleted overload, so a buffer filled at run time does not
// compile (tests/extra/codesql checks that it does not).
class CodeSql {
 public:
  template <std::size_t N>
  consteval CodeSql(const char (&text)[N]) : text_(text, N - 1) {
    if (N == 0 || text[N - 1] != '\0') throw "CodeSql needs a string literal";
  }
  template <std::size_t N>
  CodeSql(char (&text)[N]) = delete;
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// One item of a range read: the key columns in order, then the stored value.
struct RangeItem {
  SqlRow key;
  Value value;
};

class ShardCrew;

class SplitBase {
 public:
  // One shard: its connection and the mutex that serialises its use.
  class Shard {
   public:
    Shard(int index, const std::filesystem::path& file);
    int index() const { return index_; }
    // Runs a statement of the program on this shard with bound `params`;
    // returns every row.
    std::vector<SqlRow> query(CodeSql sql, const std::vector<SqlValue>& params = {});

   private:
    friend class SplitBase;
    friend class RangeCursor;
    int index_;
    std::mutex mu_;
    Database db_;
    // Held statements of db_ (owned by its cache), set by open().
    Statement* insert_ = nullptr;
    Statement* exact_ = nullptr;
  };

  // The lazy sequence of rangeGT: each next() fetches one more row from the
  // shard. It keeps its own statement, so operations on the shard may run
  // between two calls; rows they add or remove may or may not be seen.
  class RangeCursor {
   public:
    RangeCursor(RangeCursor&&) noexcept = default;
    RangeCursor& operator=(RangeCursor&&) = delete;
    ~RangeCursor();
    // The next item, or nothing when the rows are exhausted. A stored value
    // that does not decode throws here.
    std::optional<RangeItem> next();

   private:
    friend class SplitBase;
    RangeCursor(std::shared_ptr<Shard> shard, std::unique_ptr<Statement> stmt);
    std::shared_ptr<Shard> shard_;
    std::unique_ptr<Statement> stmt_;
  };

  // The fetched rows of rangeGTLT; each value is decoded when its item is read.
  class RangeRows {
   public:
    std::size_t size() const { return rows_.size(); }
    RangeItem operator[](std::size_t i) const;
    std::vector<RangeItem> all() const;

   private:
    friend class SplitBase;
    std::vector<SqlRow> rows_;
  };

  explicit SplitBase(int shards = 16, std::filesystem::path path = ".", int keylen = 3, int shardidx = 0);
  SplitBase(const SplitBase&) = delete;
  SplitBase& operator=(const SplitBase&) = delete;
  ~SplitBase();

  // Creates the shard directories and databases where missing, sets WAL mode
  // and the table on each, and builds the statement texts. Settings out of
  // range (shards or keylen below 1, shardidx outside the key) throw
  // std::invalid_argument before anything is created.
  void open();

  // The shard that a key or partial key belongs to. A key without a part at
  // `shardidx` throws std::out_of_range; a part there that is not a byte
  // string throws TypeError.
  Shard& cursorForKey(const Key& key);
  // Stores `val` under the full key, replacing any earlier value; committed on
  // return. A key of the wrong length throws std::invalid_argument; a value
  // JSON cannot carry (a non-finite float, text that is not UTF-8) throws
  // std::invalid_argument. Nothing is written in either case.
  void set(const Key& key, const Value& val);
  // The value stored under the full key; KeyError when there is none.
  Value at(const Key& key);
  // Rows of the key's shard with key_0 == partialKey[0] and
  // key_1 >= partialKey[1], lazily. Needs keylen >= 2 (else KeyError).
  RangeCursor rangeGT(const Key& partialKey);
  // Rows with key_0 == partialKey[0] and partialKey[1] <= key_1 <= maxLT, or
  // nothing when there are none. Needs keylen >= 2 (else KeyError).
  std::optional<RangeRows> rangeGTLT(const Key& partialKey, const KeyPart& maxLT);
  // Runs `stmt` without parameters on every shard in parallel; returns each
  // shard's first result row (nothing for a statement without rows), in
  // completion order. When a shard fails, every shard still finishes and the
  // first failure is thrown.
  std::vector<std::optional<SqlRow>> doall(CodeSql stmt);
  // The number of rows over all shards.
  std::int64_t size();
  // Deletes every row of every shard.
  void clear();

  // ---- settings and the statement texts built by open() ----
  int shards;
  std::filesystem::path path;
  int keylen;
  int shardidx;
  std::map<int, std::string> readstmt_EXACT;
  std::map<int, std::string> readstmt_LT;
  std::map<int, std::string> readstmt_GT;
  std::map<int, std::string> readstmt_GT_2;  // carried with the record; unused
  std::map<int, std::string> readstmt_GTLT;
  std::string insertstmt;
  std::string tableDefinition;

 private:
  Shard& shardFor(const Key& key);
  void requireOpen() const;
  const std::string& rangeStatement(const std::map<int, std::string>& m) const;

  std::vector<std::shared_ptr<Shard>> db_;
  // The helper threads of doall, started by its first call and kept.
  std::mutex crewMu_;
  std::unique_ptr<ShardCrew> crew_;
};

// The stored form of a value: the zlib stream (level 1) of its JSON text.
std::string encodeValue(const Value& v);
Value decodeValue(std::string_view blob);

}  // namespace corvane::store
