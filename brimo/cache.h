#pragma once
// Cache: the console's persistent key-value cache.
//
// Keys are (kind, name) pairs of texts ("quotes", "client-1"). Values are
// corvane::Value, stored as CBOR, so what goes in comes back: tagged kinds
// (sets, tuples, dates, broker contracts) with their kind, NaN and the
// infinities as floats, integers as integers, and any byte string as the
// same bytes (also when it is not UTF-8). Entries stored as JSON text (by
// earlier versions) are still read.
//
// Storage: one SQLite file (`cache.sqlite3` under the data directory), one
// table; every statement binds its parameters, so no key or value text ever
// becomes SQL. Each `set` and `delete` is its own transaction: a crash loses
// at most the write in flight, never an older entry.
//
// An entry written with an expiry (seconds) lives until that instant on the
// clock facility; reading it afterwards gives nothing and removes it.
// Iteration (`keys`) lists the live keys in (kind, name) order.
//
// The database opens on the first call that needs it, so a console that
// never reads its cache starts without SQLite's set-up; the constructor only
// makes sure the directory and the file are there (an empty file is an empty
// database), so an unusable data directory still fails at start-up.
//
// Plain calls, from one thread (the console loop). Errors of the database
// (a locked or unreadable file) throw std::runtime_error with SQLite's text.
#include "corvane/core/value.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct sqlite3;

namespace brimo {

using corvane::Value;
using CacheKey = std::pair<std::string, std::string>;

class Cache {
 public:
  // Creates `dir` and `dir`/cache.sqlite3 when missing; throws
  // std::runtime_error when either cannot be made.
  explicit Cache(const std::filesystem::path& dir);
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The stored value, or nullopt when absent or expired; a stored value
  // that does not decode also gives nullopt, after one warning naming the
  // key, and is left in place.
  std::optional<Value> get(const CacheKey& key);
  // The stored value, or `fallback` when absent.
  Value get(const CacheKey& key, Value fallback);
  // The stored value like get(), read through a read-only connection of its
  // own while this cache has none open and no other process has the file
  // open: no write-ahead log and index files made and removed, no locks, no
  // schema set-up, which is most of what a start that only reads its
  // snapshot would spend on SQLite. An expired entry reads as absent and is
  // left for the next get() to remove. Falls back to get() when the file is
  // in use or cannot be read that way (no table yet, a damaged entry).
  std::optional<Value> peek(const CacheKey& key);
  // Stores `value` in place of any earlier one; `expire` in seconds from now.
  void set(const CacheKey& key, const Value& value, std::optional<double> expire = std::nullopt);
  // Removes the entry; absent keys are fine.
  void del(const CacheKey& key);
  // Every live key.
  std::vector<CacheKey> keys();
  std::filesystem::path path() const { return path_; }

 private:
  bool neverWritten() const;
  void exec(const char* sql);
  // The open connection (opened on first use).
  sqlite3* db();
  std::filesystem::path path_;
  sqlite3* db_ = nullptr;
};

// The data directory: STRAVIK_DATA_DIR, else $XDG_DATA_HOME/stravik, else
// ~/.local/share/stravik, else ./.stravik.
std::filesystem::path defaultDataDir();

}  // namespace brimo
