#include "brimo/cache.h"

#include "corvane/core/cbor.h"
#include "corvane/core/clock.h"
#include "corvane/core/log.h"
#include "corvane/core/pyfmt.h"
#include "corvane/core/settings.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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

// A failed SQLite call. `code` is SQLite's primary result code (SQLITE_BUSY
// is retried while the busy wait lasts); what() is the text the caller sees.
struct SqlFailure : std::runtime_error {
  int code;
  SqlFailure(int code, const std::string& text) : std::runtime_error(text), code(code) {}
};

// A write that found no room: SQLite says so itself (SQLITE_FULL), or its
// I/O error carries the system's reason. A file size limit (EFBIG, SIGXFSZ
// ignored) stops a write the same way a full disk does.
bool noRoom(int code, int sysErrno) {
  return code == SQLITE_FULL ||
         (code == SQLITE_IOERR && (sysErrno == ENOSPC || sysErrno == EFBIG || sysErrno == EDQUOT));
}

[[noreturn]] void fail(sqlite3* db, int rc, const std::filesystem::path& path, const std::string& prefix = "") {
  const int code = rc & 0xff;
  const int sys = db ? sqlite3_system_errno(db) : 0;
  const std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (noRoom(code, sys)) {
    const std::string why = code == SQLITE_IOERR && sys ? std::strerror(sys) : text;
    throw SqlFailure(SQLITE_FULL, "cache: the disk is full: cannot write " + path.string() + " (" + why + ")");
  }
  throw SqlFailure(code, "cache: " + prefix + text);
}

struct Stmt {
  sqlite3* db;
  const std::filesystem::path& path;
  sqlite3_stmt* s = nullptr;
  Stmt(sqlite3* db, const char* sql, const std::filesystem::path& path) : db(db), path(path) {
    if (int rc = sqlite3_prepare_v2(db, sql, -1, &s, nullptr); rc != SQLITE_OK) fail(db, rc, path);
  }
  ~Stmt() { sqlite3_finalize(s); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  void text(int i, const std::string& v) { sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }
  void real(int i, double v) { sqlite3_bind_double(s, i, v); }
  void blob(int i, const std::vector<std::uint8_t>& v) {
    sqlite3_bind_blob(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void null(int i) { sqlite3_bind_null(s, i); }
  int step() {
    int rc = sqlite3_step(s);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail(db, rc, path);
    return rc;
  }
  std::string col(int i) {
    auto* p = static_cast<const char*>(sqlite3_column_blob(s, i));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, i))) : std::string();
  }
};

void run(sqlite3* db, const char* sql, const std::filesystem::path& path) {
  if (int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr); rc != SQLITE_OK) fail(db, rc, path);
}

// One stored entry as read, before it is decoded: the statement that read
// it is finished by then, so nothing else the caller does (a removal) meets
// a query still open on the file.
struct Row {
  bool blob = false;
  std::string bytes;
  std::optional<double> expires;
  bool expired() const { return expires && *expires <= corvane::clock::epochSeconds(); }
  // Values are CBOR; entries written as JSON text by earlier versions still
  // read. Throws on bytes that decode to nothing.
  Value decode() const {
    if (blob) {
      return corvane::fromCbor(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
    return Value::parse(bytes);
  }
};

std::optional<Row> readRow(sqlite3* db, const CacheKey& key, const std::filesystem::path& path) {
  Stmt q(db, "SELECT value, expires FROM cache WHERE kind = ?1 AND name = ?2", path);
  q.text(1, key.first);
  q.text(2, key.second);
  if (q.step() != SQLITE_ROW) return std::nullopt;
  Row row;
  row.blob = sqlite3_column_type(q.s, 0) == SQLITE_BLOB;
  row.bytes = q.col(0);
  if (sqlite3_column_type(q.s, 1) != SQLITE_NULL) row.expires = sqlite3_column_double(q.s, 1);
  return row;
}

std::vector<CacheKey> readKeys(sqlite3* db, const std::filesystem::path& path) {
  Stmt q(db, "SELECT kind, name FROM cache WHERE expires IS NULL OR expires > ?1 ORDER BY kind, name", path);
  q.real(1, corvane::clock::epochSeconds());
  std::vector<CacheKey> out;
  while (q.step() == SQLITE_ROW) out.emplace_back(q.col(0), q.col(1));
  return out;
}

// The file alone, read-only and immutable: no locks, no log or index files
// made (a plain read-only connection would make both and leave them
// behind). Null when SQLite cannot open it so.
struct FileAlone {
  sqlite3* db = nullptr;
  explicit FileAlone(const std::filesystem::path& path) {
    std::string uri = "file:";
    for (char c : path.string()) {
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
    if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW, nullptr) !=
        SQLITE_OK) {
      sqlite3_close(db);
      db = nullptr;
    }
  }
  ~FileAlone() { sqlite3_close(db); }
  FileAlone(const FileAlone&) = delete;
  FileAlone& operator=(const FileAlone&) = delete;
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

std::optional<Value> decodeOrWarn(const Cache* cache, const CacheKey& key, const Row& row) {
  try {
    return row.decode();
  } catch (const std::exception&) {
    // A damaged entry reads as absent; the trader is told once why a group
    // or snapshot shows empty, and its bytes stay until the next write of
    // the key replaces them.
    if (firstWarning(cache, key))
      corvane::logger::warning("stored value for {}/{} could not be read", key.first, key.second);
    return std::nullopt;
  }
}

// Pauses between tries on a busy file: short at first (an ordinary write
// is over within milliseconds), then at most 25 ms.
int pauseMs(int round) { return std::min(1 << std::min(round, 5), 25); }

}  // namespace

CacheSettings CacheSettings::fromEnvironment() {
  CacheSettings s;
  auto setting = corvane::settings::seconds("STRAVIK_CACHE_BUSY_SECONDS", s.busyTimeout, 86400);
  if (!setting.warning.empty()) corvane::logger::warning(setting.warning);
  s.busyTimeout = setting.value;
  return s;
}

std::filesystem::path defaultDataDir() {
  if (const char* d = std::getenv("STRAVIK_DATA_DIR"); d && *d) return d;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return std::filesystem::path(x) / "stravik";
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h) / ".local" / "share" / "stravik";
  return ".stravik";
}

Cache::Cache(const std::filesystem::path& dir, CacheSettings settings)
    : path_(dir / "cache.sqlite3"), settings_(settings) {
  std::filesystem::create_directories(dir);
  int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) throw std::runtime_error("cache: cannot open " + path_.string() + ": " + std::strerror(errno));
  ::close(fd);
}

Cache::~Cache() {
  sqlite3_close(db_);
  forgetWarning(this, std::nullopt);
}

// SQLite's own wait for a lock, bounded by the deadline of the call under
// way, so one call never waits longer than the busy wait however many locks
// it meets. Another process releases its lock on the machine's time, not the
// console's clock, and the loop is blocked meanwhile: the wait counts real
// time.
int Cache::onBusy(void* self, int count) {
  const auto* cache = static_cast<const Cache*>(self);
  const auto left = cache->deadline_ - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto leftMs = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  sqlite3_sleep(static_cast<int>(std::min<std::int64_t>(pauseMs(count), leftMs)));
  return 1;
}

void Cache::failBusy() const {
  const double seconds = static_cast<double>(settings_.busyTimeout.count()) / 1000.0;
  throw std::runtime_error(corvane::py::fmt(
      "cache: database is locked by another process using the data directory {} (waited {:g} s; "
      "STRAVIK_CACHE_BUSY_SECONDS sets the wait)",
      path_.parent_path().string(), seconds));
}

template <class F>
auto Cache::attempt(F&& step) -> decltype(step()) {
  if (depth_ > 0) return step();  // the transaction holds the lock already
  deadline_ = std::chrono::steady_clock::now() + settings_.busyTimeout;
  for (int round = 0;; ++round) {
    try {
      return step();
    } catch (const SqlFailure& e) {
      // Some lock conflicts come back at once, without SQLite's own wait:
      // the switch of a new file to its write-ahead log, a connection that
      // meets another one setting up the log's index. They are tried again
      // until the same deadline.
      if (e.code != SQLITE_BUSY) throw;
      const auto left = deadline_ - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) failBusy();
      const auto leftMs = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      sqlite3_sleep(static_cast<int>(std::min<std::int64_t>(pauseMs(round), leftMs)));
    }
  }
}

sqlite3* Cache::db() {
  if (db_) return db_;
  sqlite3* db = nullptr;
  if (int rc = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
      rc != SQLITE_OK) {
    std::string err = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    throw SqlFailure(rc & 0xff, "cache: cannot open " + path_.string() + ": " + err);
  }
  sqlite3_busy_handler(db, &Cache::onBusy, this);
  try {
    run(db, "PRAGMA journal_mode=WAL", path_);
    run(db,
        "CREATE TABLE IF NOT EXISTS cache (kind TEXT NOT NULL, name TEXT NOT NULL, value TEXT NOT NULL, "
        "expires REAL, PRIMARY KEY (kind, name))",
        path_);
  } catch (...) {
    sqlite3_close(db);  // the next call opens again
    throw;
  }
  db_ = db;
  return db_;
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

bool Cache::noPendingLog() const {
  std::error_code ec;
  const std::string wal = path_.string() + "-wal";
  if (!std::filesystem::exists(wal, ec)) return !ec;
  auto size = std::filesystem::file_size(wal, ec);
  return !ec && size == 0;
}

template <class F>
auto Cache::readEntries(F&& read) -> decltype(read(static_cast<sqlite3*>(nullptr))) {
  try {
    return attempt([&] { return read(db()); });
  } catch (const SqlFailure& e) {
    // A full disk (or a size limit) refuses the log's index file SQLite
    // needs for its connection, and a write that failed that way leaves an
    // empty log behind. Nothing committed is missing from the file then, so
    // it is read on its own, and a start still finds its snapshot.
    if (depth_ > 0 || !noPendingLog()) throw;
    FileAlone alone(path_);
    if (!alone.db) throw;
    try {
      return read(alone.db);
    } catch (const std::exception&) {
    }
    throw;
  }
}

std::optional<Value> Cache::get(const CacheKey& key) {
  if (neverWritten()) return std::nullopt;
  auto row = readEntries([&](sqlite3* db) { return readRow(db, key, path_); });
  if (!row) return std::nullopt;
  if (row->expired()) {
    dropExpired(key);
    return std::nullopt;
  }
  return decodeOrWarn(this, key, *row);
}

// The removal of an expired entry is housekeeping, not the reader's work:
// it is tried once, without waiting, and only removes the entry while it is
// still the expired one (another process may have stored a fresh value
// since it was read). Inside a transaction it is left alone: a failed
// statement there could end the caller's transaction.
void Cache::dropExpired(const CacheKey& key) {
  if (depth_ > 0 || !db_) return;
  deadline_ = std::chrono::steady_clock::now();
  try {
    Stmt q(db_, "DELETE FROM cache WHERE kind = ?1 AND name = ?2 AND expires IS NOT NULL AND expires <= ?3", path_);
    q.text(1, key.first);
    q.text(2, key.second);
    q.real(3, corvane::clock::epochSeconds());
    q.step();
  } catch (const std::exception&) {
    // Left for the next write of the key, which replaces it.
  }
}

std::optional<Value> Cache::peek(const CacheKey& key) {
  if (db_) return get(key);
  if (neverWritten()) return std::nullopt;
  // While any connection has the file open its write-ahead log and index
  // are there, and the last one to close folds the log into the file and
  // removes both. Without them the file alone is the whole database, read
  // here as immutable. A connection that opens meanwhile only appends to a
  // log of its own until it checkpoints; a read SQLite finds inconsistent
  // falls back to get().
  std::error_code ec;
  if (std::filesystem::exists(path_.string() + "-wal", ec) || ec ||
      std::filesystem::exists(path_.string() + "-shm", ec) || ec)
    return get(key);
  std::optional<Row> row;
  try {
    FileAlone alone(path_);
    if (!alone.db) return get(key);
    row = readRow(alone.db, key, path_);
    if (row && !row->expired()) return row->decode();
  } catch (const std::exception&) {
    // No table yet, a damaged entry: get() decides what the caller sees.
    return get(key);
  }
  return std::nullopt;
}

Value Cache::get(const CacheKey& key, Value fallback) {
  auto v = get(key);
  return v ? std::move(*v) : std::move(fallback);
}

void Cache::transact(const std::function<void()>& body) {
  if (depth_ > 0) {
    body();
    return;
  }
  // BEGIN IMMEDIATE takes the write lock before anything is read: a
  // transaction that read first and asked for the lock later would meet
  // another writer's change and fail at once, without waiting.
  attempt([&] { run(db(), "BEGIN IMMEDIATE", path_); });
  const auto rollback = [this] {
    if (db_ && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  };
  ++depth_;
  try {
    body();
  } catch (const SqlFailure& e) {
    --depth_;
    rollback();
    if (e.code == SQLITE_BUSY) failBusy();
    throw;
  } catch (...) {
    --depth_;
    rollback();
    throw;
  }
  --depth_;
  try {
    // A failed statement of `body` that SQLite answered by ending the
    // transaction itself (a full disk) has already thrown; a commit that
    // meets a reader's lock (outside the write-ahead log) waits like a write.
    attempt([&] { run(db_, "COMMIT", path_); });
  } catch (...) {
    rollback();
    throw;
  }
}

void Cache::set(const CacheKey& key, const Value& value, std::optional<double> expire) {
  const auto bytes = Value::to_cbor(value);
  transact([&] {
    Stmt q(db(), "INSERT INTO cache (kind, name, value, expires) VALUES (?1, ?2, ?3, ?4) "
                "ON CONFLICT (kind, name) DO UPDATE SET value = excluded.value, expires = excluded.expires",
           path_);
    q.text(1, key.first);
    q.text(2, key.second);
    q.blob(3, bytes);
    if (expire) q.real(4, corvane::clock::epochSeconds() + *expire);
    else q.null(4);
    q.step();
  });
  forgetWarning(this, key);
}

void Cache::del(const CacheKey& key) {
  transact([&] {
    Stmt q(db(), "DELETE FROM cache WHERE kind = ?1 AND name = ?2", path_);
    q.text(1, key.first);
    q.text(2, key.second);
    q.step();
  });
  forgetWarning(this, key);
}

std::vector<CacheKey> Cache::keys() {
  if (neverWritten()) return {};
  return readEntries([&](sqlite3* db) { return readKeys(db, path_); });
}

}  // namespace brimo
