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
// Several consoles and scripts may share one data directory. Every write
// takes the file's write lock before it reads anything (a write transaction
// of its own, or the one `transact` holds), so a read-modify-write inside
// `transact` sees and changes the entry as one step: two processes changing
// one entry end as if they had taken turns. A call that meets another
// process's lock waits for it, up to `CacheSettings::busyTimeout`, also while
// the file is opened, created and switched to its write-ahead log; past that
// it throws, saying that another process holds the data directory. Readers
// never wait for a writer (write-ahead log).
//
// An entry written with an expiry (seconds) lives until that instant on the
// clock facility; reading it afterwards gives nothing. The read removes it
// afterwards when the file is free at that moment (it never waits for that,
// and never removes a value another process wrote meanwhile); otherwise the
// next write of the key replaces it. Iteration (`keys`) lists the live keys
// in (kind, name) order.
//
// The database opens on the first call that needs it, so a console that
// never reads its cache starts without SQLite's set-up; the constructor only
// makes sure the directory and the file are there (an empty file is an empty
// database), so an unusable data directory still fails at start-up.
//
// Plain calls, from one thread (the console loop). Errors of the database
// throw std::runtime_error with a text naming the cause: "cache: database is
// locked by another process using the data directory ..." past the wait, "cache:
// the disk is full: ..." for a full disk or a file size limit, else SQLite's
// own text. Where SQLite cannot set up its connection (a full disk refuses
// its index file) but the file alone holds every committed entry (no
// write-ahead log pending), reads are served from the file alone.
#include "corvane/core/value.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct sqlite3;

namespace brimo {

using corvane::Value;
using CacheKey = std::pair<std::string, std::string>;

struct CacheSettings {
  // How long a call waits for another process's lock on the file before it
  // fails. Long enough to ride out another console's or script's ordinary
  // write.
  std::chrono::milliseconds busyTimeout{10000};
  // The defaults, with busyTimeout from STRAVIK_CACHE_BUSY_SECONDS (seconds,
  // a number from 0 to 86400) when that is set; any other text keeps the
  // default with a warning.
  static CacheSettings fromEnvironment();
};

class Cache {
 public:
  // Creates `dir` and `dir`/cache.sqlite3 when missing; throws
  // std::runtime_error when either cannot be made.
  explicit Cache(const std::filesystem::path& dir, CacheSettings settings = CacheSettings::fromEnvironment());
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
  // Runs `body` once as one write transaction: the write lock is taken first
  // (waiting for another process's as any write does), every get, set and
  // del that `body` makes sees and changes the file as one step, and the
  // changes are committed when it returns. A throw from `body` (or a failed
  // commit) undoes all of them and reaches the caller. `body` makes plain
  // calls only; a transact inside `body` joins this one.
  void transact(const std::function<void()>& body);
  std::filesystem::path path() const { return path_; }

 private:
  bool neverWritten() const;
  // Whether the file alone holds every committed entry: no write-ahead log,
  // or an empty one.
  bool noPendingLog() const;
  // The open connection (opened on first use).
  sqlite3* db();
  // Runs `step` until it ends without meeting another process's lock, for
  // at most the busy wait; inside a transaction, once.
  template <class F>
  auto attempt(F&& step) -> decltype(step());
  // `read` on the cache's connection, or on the file alone when the
  // connection cannot be had for another reason than a lock (noPendingLog).
  template <class F>
  auto readEntries(F&& read) -> decltype(read(static_cast<sqlite3*>(nullptr)));
  void dropExpired(const CacheKey& key);
  [[noreturn]] void failBusy() const;
  static int onBusy(void* self, int count);
  std::filesystem::path path_;
  CacheSettings settings_;
  sqlite3* db_ = nullptr;
  int depth_ = 0;  // transactions open (transact nesting)
  std::chrono::steady_clock::time_point deadline_{};  // of the call under way
};

// The data directory: STRAVIK_DATA_DIR, else $XDG_DATA_HOME/stravik, else
// ~/.local/share/stravik, else ./.stravik.
std::filesystem::path defaultDataDir();

}  // namespace brimo
