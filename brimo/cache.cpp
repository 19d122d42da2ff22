#include "brimo/cache.h"

#include "corvane/core/clock.h"
#include "corvane/core/log.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

namespace brimo {

namespace {
struct Stmt {
  sqlite3_stmt* s = nullptr;
  Stmt(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("cache: ") + sqlite3_errmsg(db));
  }
  ~Stmt() { sqlite3_finalize(s); }
  void text(int i, const std::string& v) { sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }
  void real(int i, double v) { sqlite3_bind_double(s, i, v); }
  void blob(int i, const std::vector<std::uint8_t>& v) {
    sqlite3_bind_blob(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void null(int i) { sqlite3_bind_null(s, i); }
  int step(sqlite3* db) {
    int rc = sqlite3_step(s);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw std::runtime_error(std::string("cache: ") + sqlite3_errmsg(db));
    return rc;
  }
  std::string col(int i) {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, i))) : std::string();
  }
};
// The damaged values each cache has warned about: a value read several
// times (a command may read a key twice) is warned about once, until the
// key is written or removed.
std::mutex warnedMutex;
std::map<const Cache*, std::set<CacheKey>> warned;

bool firstWarning(const Cache* cache, const CacheKey& key) {
  std::lock_guard lock(warnedMutex);
  return warned[cache].insert(key).second;
}

void forgetWarning(const Cache* cache, const std::optional<CacheKey>& key) {
  std::lock_guard lock(warnedMutex);
  auto it = warned.find(cache);
  if (it == warned.end()) return;
  if (key) it->second.erase(*key);
  if (!key || it->second.empty()) warned.erase(it);
}
}  // namespace

std::filesystem::path defaultDataDir() {
  if (const char* d = std::getenv("STRAVIK_DATA_DIR"); d && *d) return d;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return std::filesystem::path(x) / "stravik";
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h) / ".local" / "share" / "stravik";
  return ".stravik";
}

Cache::Cache(const std::filesystem::path& dir) : path_(dir / "cache.sqlite3") {
  std::filesystem::create_directories(dir);
  int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) throw std::runtime_error("cache: cannot open " + path_.string() + ": " + std::strerror(errno));
  ::close(fd);
}

sqlite3* Cache::db() {
  if (db_) return db_;
  sqlite3* db = nullptr;
  if (sqlite3_open(path_.c_str(), &db) != SQLITE_OK) {
    std::string err = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    throw std::runtime_error("cache: cannot open " + path_.string() + ": " + err);
  }
  db_ = db;
  sqlite3_busy_timeout(db_, 2000);
  try {
    exec("PRAGMA journal_mode=WAL");
    exec("CREATE TABLE IF NOT EXISTS cache (kind TEXT NOT NULL, name TEXT NOT NULL, value TEXT NOT NULL, "
         "expires REAL, PRIMARY KEY (kind, name))");
  } catch (...) {
    sqlite3_close(db_);
    db_ = nullptr;  // the next call tries again
    throw;
  }
  return db_;
}

Cache::~Cache() {
  sqlite3_close(db_);
  forgetWarning(this, std::nullopt);
}

void Cache::exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db(), sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "error";
    sqlite3_free(err);
    throw std::runtime_error("cache: " + msg);
  }
}

// A cache nothing was ever written to is a zero-byte file with no write-ahead
// log beside it; reading it needs no connection, which keeps start-up (the
// snapshot reload reads the cache) free of SQLite's file set-up.
bool Cache::neverWritten() const {
  if (db_) return false;
  std::error_code ec;
  auto size = std::filesystem::file_size(path_, ec);
  if (ec || size != 0) return false;
  return !std::filesystem::exists(path_.string() + "-wal", ec) && !ec;
}

std::optional<Value> Cache::get(const CacheKey& key) {
  if (neverWritten()) return std::nullopt;
  Stmt q(db(), "SELECT value, expires FROM cache WHERE kind = ?1 AND name = ?2");
  q.text(1, key.first);
  q.text(2, key.second);
  if (q.step(db_) != SQLITE_ROW) return std::nullopt;
  if (sqlite3_column_type(q.s, 1) != SQLITE_NULL && sqlite3_column_double(q.s, 1) <= corvane::clock::epochSeconds()) {
    del(key);
    return std::nullopt;
  }
  try {
    // Values are CBOR; entries written as JSON text by earlier versions
    // still read.
    if (sqlite3_column_type(q.s, 0) == SQLITE_BLOB) {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(q.s, 0));
      const auto n = static_cast<std::size_t>(sqlite3_column_bytes(q.s, 0));
      return Value::from_cbor(p, p + n);
    }
    return Value::parse(q.col(0));
  } catch (const std::exception&) {
    // A damaged entry reads as absent; the trader is told once why a group
    // or snapshot shows empty, and its bytes stay until the next write of
    // the key replaces them.
    if (firstWarning(this, key))
      corvane::logger::warning("stored value for {}/{} could not be read", key.first, key.second);
    return std::nullopt;
  }
}

std::optional<Value> Cache::peek(const CacheKey& key) {
  if (db_) return get(key);
  if (neverWritten()) return std::nullopt;
  // While any connection has the file open its write-ahead log and index
  // are there, and the last one to close folds the log into the file and
  // removes both. Without them the file alone is the whole database, read
  // here as immutable: no locks, no log or index files made (a read-only
  // connection would make both and leave them behind). A connection that
  // opens meanwhile only appends to a log of its own until it checkpoints;
  // a read SQLite finds inconsistent falls back to get().
  std::error_code ec;
  if (std::filesystem::exists(path_.string() + "-wal", ec) || ec ||
      std::filesystem::exists(path_.string() + "-shm", ec) || ec)
    return get(key);
  std::string uri = "file:";
  for (char c : path_.string()) {
    if (c == '%' || c == '?' || c == '#') {
      static const char* const kHex = "0123456789abcdef";
      uri += '%';
      uri += kHex[static_cast<unsigned char>(c) >> 4];
      uri += kHex[static_cast<unsigned char>(c) & 15];
    } else {
      uri += c;
    }
  }
  uri += "?immutable=1";
  sqlite3* ro = nullptr;
  if (sqlite3_open_v2(uri.c_str(), &ro, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(ro);
    return get(key);
  }
  sqlite3_stmt* q = nullptr;
  if (sqlite3_prepare_v2(ro, "SELECT value, expires FROM cache WHERE kind = ?1 AND name = ?2", -1, &q, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(ro);
    return get(key);
  }
  sqlite3_bind_text(q, 1, key.first.data(), static_cast<int>(key.first.size()), SQLITE_STATIC);
  sqlite3_bind_text(q, 2, key.second.data(), static_cast<int>(key.second.size()), SQLITE_STATIC);
  int rc = sqlite3_step(q);
  std::optional<Value> out;
  bool fallBack = rc != SQLITE_ROW && rc != SQLITE_DONE;
  if (rc == SQLITE_ROW &&
      !(sqlite3_column_type(q, 1) != SQLITE_NULL && sqlite3_column_double(q, 1) <= corvane::clock::epochSeconds())) {
    try {
      if (sqlite3_column_type(q, 0) == SQLITE_BLOB) {
        const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(q, 0));
        const auto n = static_cast<std::size_t>(sqlite3_column_bytes(q, 0));
        out = Value::from_cbor(p, p + n);
      } else {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
        out = Value::parse(p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(q, 0))) : std::string());
      }
    } catch (const std::exception&) {
      // A damaged entry: get() decides what the caller sees.
      fallBack = true;
    }
  }
  sqlite3_finalize(q);
  sqlite3_close(ro);
  if (fallBack) return get(key);
  return out;
}

Value Cache::get(const CacheKey& key, Value fallback) {
  auto v = get(key);
  return v ? std::move(*v) : std::move(fallback);
}

void Cache::set(const CacheKey& key, const Value& value, std::optional<double> expire) {
  Stmt q(db(), "INSERT INTO cache (kind, name, value, expires) VALUES (?1, ?2, ?3, ?4) "
              "ON CONFLICT (kind, name) DO UPDATE SET value = excluded.value, expires = excluded.expires");
  q.text(1, key.first);
  q.text(2, key.second);
  q.blob(3, Value::to_cbor(value));
  if (expire) q.real(4, corvane::clock::epochSeconds() + *expire);
  else q.null(4);
  q.step(db_);
  forgetWarning(this, key);
}

void Cache::del(const CacheKey& key) {
  Stmt q(db(), "DELETE FROM cache WHERE kind = ?1 AND name = ?2");
  q.text(1, key.first);
  q.text(2, key.second);
  q.step(db_);
  forgetWarning(this, key);
}

std::vector<CacheKey> Cache::keys() {
  if (neverWritten()) return {};
  Stmt q(db(), "SELECT kind, name FROM cache WHERE expires IS NULL OR expires > ?1 ORDER BY kind, name");
  q.real(1, corvane::clock::epochSeconds());
  std::vector<CacheKey> out;
  while (q.step(db_) == SQLITE_ROW) out.emplace_back(q.col(0), q.col(1));
  return out;
}

}  // namespace brimo
