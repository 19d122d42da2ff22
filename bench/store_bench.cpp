// SEGCACHE against a plain unordered_map + list LRU of the same capacity, and
// SplitBase against one SQLite WAL file running the same statements.
//
// Durable writes are bound by the disk: the bare synced writes of the same
// size beside them (taking turns, each timed on its own) show that bound.
// One writer spreading its writes over sixteen files pays sixteen files'
// flushes, so the sixteen-file probe is the bound of SplitBase's single
// writer; with eight writer threads the shards flush in parallel where one
// file takes its commits one at a time.
//
// --check (first argument): each comparison once at a small size; the
// values read back (or the rows returned) on both sides are compared.
#include "corvane/store/segcache.h"
#include "corvane/store/splitbase.h"
#include "corvane/store/sqlite.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <zlib.h>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace fs = std::filesystem;
using corvane::Value;
using namespace corvane::store;

namespace {

fs::path scratch(const std::string& name) {
  auto p = fs::temp_directory_path() / ("corvane-bench-" + std::to_string(getpid()) + "-" + name);
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

std::vector<std::string> keys(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("SYM" + std::to_string(i) + ":1m:2024-01-05");
  return out;
}

double meanOf(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0.0 : s / static_cast<double>(v.size());
}

double medianOf(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

double microsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

// The floor under any durable write on this disk: a file of its own, written
// in full once, then overwritten in place and flushed with fdatasync, as a
// write-ahead log is once it has reached its size.
class SyncedFile {
 public:
  static constexpr std::size_t kSpan = std::size_t{4} << 20;
  explicit SyncedFile(const fs::path& file) : fd_(::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644)) {
    if (fd_ < 0) throw std::runtime_error("cannot open " + file.string());
    std::string block(1 << 16, 'x');
    for (std::size_t at = 0; at < kSpan; at += block.size()) put(block, at);
    if (::fsync(fd_) != 0) throw std::runtime_error("fsync failed");
  }
  ~SyncedFile() { ::close(fd_); }
  SyncedFile(const SyncedFile&) = delete;
  SyncedFile& operator=(const SyncedFile&) = delete;
  // Writes `bytes` after the previous write (wrapping at the span) and flushes.
  void write(const std::string& bytes) {
    if (at_ + bytes.size() > kSpan) at_ = 0;
    put(bytes, at_);
    at_ += bytes.size();
    if (::fdatasync(fd_) != 0) throw std::runtime_error("fdatasync failed");
  }

 private:
  void put(const std::string& bytes, std::size_t at) {
    if (::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(bytes.size())) {
      throw std::runtime_error("short write");
    }
  }
  int fd_;
  std::size_t at_ = 0;
};

// Two log frames of 4 KiB pages with their 24-byte headers: what a new key's
// commit appends (its table page and its key index page).
const std::string kTwoFrames(2 * (4096 + 24), 'f');

// The peer: the textbook LRU, a hash map into a recency list.
class PlainLru {
 public:
  explicit PlainLru(std::int64_t capacity) : capacity_(capacity) {}
  void access(const std::string& key, std::int64_t size) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.push_front({key, size});
    index_.emplace(key, order_.begin());
    total_ += size;
    while (total_ > capacity_) {
      total_ -= order_.back().second;
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

 private:
  std::int64_t capacity_;
  std::int64_t total_ = 0;
  std::list<std::pair<std::string, std::int64_t>> order_;
  std::unordered_map<std::string, std::list<std::pair<std::string, std::int64_t>>::iterator> index_;
};

constexpr int kKeys = 10000;

void BM_SegcacheHit(benchmark::State& state) {
  auto dir = scratch("seghit");
  auto cwd = fs::current_path();
  fs::current_path(dir);
  {
    SEGCACHE c("bench", std::int64_t{kKeys} * 100);
    auto ks = keys(kKeys);
    for (const auto& k : ks) c.increment(k, 100);
    std::size_t i = 0;
    for (auto _ : state) {
      c.increment(ks[i], 100);
      if (++i == ks.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
  }
  fs::current_path(cwd);
  fs::remove_all(dir);
}
BENCHMARK(BM_SegcacheHit);

void BM_PlainLruHit(benchmark::State& state) {
  PlainLru lru(std::int64_t{kKeys} * 100);
  auto ks = keys(kKeys);
  for (const auto& k : ks) lru.access(k, 100);
  std::size_t i = 0;
  for (auto _ : state) {
    lru.access(ks[i], 100);
    if (++i == ks.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainLruHit);

// A miss: a new key, its row inserted (committed at once), and an eviction
// pass whenever the total is over the capacity.
void BM_SegcacheMiss(benchmark::State& state) {
  auto dir = scratch("segmiss");
  auto cwd = fs::current_path();
  fs::current_path(dir);
  {
    SEGCACHE c("bench", 1000 * 100);
    std::int64_t n = 0;
    for (auto _ : state) {
      c.increment("new" + std::to_string(n++), 100);
      if (c.evictCheck()) c.evict();
    }
    state.SetItemsProcessed(state.iterations());
  }
  fs::current_path(cwd);
  fs::remove_all(dir);
}
BENCHMARK(BM_SegcacheMiss);

// A miss and the bare synced write taking turns, each timed on its own, so
// both meet the same disk. The cache starts empty, as in BM_SegcacheMiss, so
// its first few hundred commits still lengthen the log file. Counters are the
// mean and median microseconds of each side.
void BM_MissTakingTurns(benchmark::State& state) {
  auto dir = scratch("missturns");
  auto cwd = fs::current_path();
  fs::current_path(dir);
  {
    SEGCACHE c("bench", 1000 * 100);
    SyncedFile floor(dir / "floor.bin");
    std::vector<double> miss, bare;
    miss.reserve(static_cast<std::size_t>(state.max_iterations));
    bare.reserve(static_cast<std::size_t>(state.max_iterations));
    std::int64_t n = 0;
    for (auto _ : state) {
      auto t0 = std::chrono::steady_clock::now();
      c.increment("new" + std::to_string(n++), 100);
      if (c.evictCheck()) c.evict();
      miss.push_back(microsSince(t0));
      auto t1 = std::chrono::steady_clock::now();
      floor.write(kTwoFrames);
      bare.push_back(microsSince(t1));
    }
    state.counters["miss_us"] = meanOf(miss);
    state.counters["bare_sync_us"] = meanOf(bare);
    state.counters["miss_med_us"] = medianOf(miss);
    state.counters["bare_sync_med_us"] = medianOf(bare);
  }
  fs::current_path(cwd);
  fs::remove_all(dir);
}
BENCHMARK(BM_MissTakingTurns)->Iterations(3000)->UseRealTime();

void BM_PlainLruMiss(benchmark::State& state) {
  PlainLru lru(1000 * 100);
  std::int64_t n = 0;
  for (auto _ : state) lru.access("new" + std::to_string(n++), 100);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainLruMiss);

// ---------------------------------------------------------------- storage

Value sampleValue(int i) { return Value{{"o", 1.25 + i}, {"h", 1.5}, {"l", 1.0}, {"c", 1.3}, {"v", 1000 + i}}; }
Key keyOf(int i) { return Key{Bytes{"SYM" + std::to_string(i % 500)}, std::int64_t{i}, std::string("1m")}; }

// Both stores start empty and take the same writes, so each pays for the same
// growth; the time is wall time, since a write mostly waits for its sync.
constexpr int kWrites = 20000;

void BM_SplitBaseWrite(benchmark::State& state) {
  auto dir = scratch("sbw");
  {
    SplitBase sb(16, dir);
    sb.open();
    int i = 0;
    for (auto _ : state) sb.set(keyOf(i), sampleValue(i)), ++i;
    state.SetItemsProcessed(state.iterations());
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_SplitBaseWrite)->Iterations(kWrites)->UseRealTime();

// The peer: one WAL file with the same table, statements, value encoding and
// durability (SQLite's default synchronous level on both sides), holding its
// two statements prepared as each shard does. Its checkpoint threshold is
// SQLite's default of 1000 pages, the same log budget the shards share.
struct OneFile {
  explicit OneFile(const fs::path& dir) : db(dir / "one.db") {
    db.query("PRAGMA journal_mode = WAL");
    db.query("PRAGMA wal_autocheckpoint = 1000");
    db.execute("CREATE TABLE IF NOT EXISTS db (key_0, key_1, key_2, data, PRIMARY KEY(key_0, key_1, key_2))");
    insert = &db.prepare("INSERT OR REPLACE INTO db VALUES (?, ?, ?, ?)");
    exact = &db.prepare("SELECT * FROM db WHERE key_0 = ? AND key_1 = ? AND key_2 = ?");
  }
  void set(const Key& k, const Value& v) {
    std::string blob = encodeValue(v);
    insert->startBinding(4);
    for (int i = 0; i < 3; ++i) insert->bindView(i, k[static_cast<std::size_t>(i)]);
    insert->bindBlobView(3, blob);
    while (insert->step()) {
    }
    insert->reset();
  }
  Value at(const Key& k) {
    exact->startBinding(3);
    for (int i = 0; i < 3; ++i) exact->bindView(i, k[static_cast<std::size_t>(i)]);
    if (!exact->step()) throw KeyError("missing");
    std::string blob(exact->blobColumn(3).value());
    exact->reset();
    return decodeValue(blob);
  }
  Database db;
  Statement* insert = nullptr;
  Statement* exact = nullptr;
};

void BM_OneFileWrite(benchmark::State& state) {
  auto dir = scratch("ofw");
  {
    OneFile one(dir);
    int i = 0;
    for (auto _ : state) one.set(keyOf(i), sampleValue(i)), ++i;
    state.SetItemsProcessed(state.iterations());
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_OneFileWrite)->Iterations(kWrites)->UseRealTime();

// The two writers taking turns, each write timed on its own: on a loaded
// machine both then meet the same disk and CPU contention. Counters are the
// mean and median microseconds per write of each side.
void BM_WritesTakingTurns(benchmark::State& state) {
  auto dir = scratch("turns");
  {
    SplitBase sb(16, dir / "sb");
    sb.open();
    OneFile one(dir);
    std::vector<double> split, single;
    split.reserve(kWrites);
    single.reserve(kWrites);
    int i = 0;
    for (auto _ : state) {
      auto t0 = std::chrono::steady_clock::now();
      sb.set(keyOf(i), sampleValue(i));
      auto t1 = std::chrono::steady_clock::now();
      one.set(keyOf(i), sampleValue(i));
      auto t2 = std::chrono::steady_clock::now();
      split.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      single.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
      ++i;
    }
    state.counters["splitbase_us"] = meanOf(split);
    state.counters["onefile_us"] = meanOf(single);
    state.counters["splitbase_med_us"] = medianOf(split);
    state.counters["onefile_med_us"] = medianOf(single);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_WritesTakingTurns)->Iterations(kWrites)->UseRealTime();

// Sixteen files' synced writes in turn: the bound of one writer over
// sixteen shards.
struct SixteenFiles {
  explicit SixteenFiles(const fs::path& dir) {
    for (int n = 0; n < 16; ++n) {
      std::string name = std::to_string(n);  // appended in steps: g++ 12 misreports text + literal (bug 105329)
      name += ".bin";
      files.push_back(std::make_unique<SyncedFile>(dir / name));
    }
  }
  void write(std::size_t i) { files[i % files.size()]->write(kTwoFrames); }
  std::vector<std::unique_ptr<SyncedFile>> files;
};

// SplitBase's single writer and its bound taking turns, each write timed on
// its own. Counters: mean and median microseconds of each side and
// bound_ratio = bound / SplitBase by means (goal at least 0.95).
void BM_SplitBaseWriteBesideBound(benchmark::State& state) {
  auto dir = scratch("sbbound");
  {
    SplitBase sb(16, dir / "sb");
    sb.open();
    SixteenFiles bound(dir);
    std::vector<double> split, bare;
    split.reserve(kWrites);
    bare.reserve(kWrites);
    int i = 0;
    for (auto _ : state) {
      auto t0 = std::chrono::steady_clock::now();
      sb.set(keyOf(i), sampleValue(i));
      split.push_back(microsSince(t0));
      auto t1 = std::chrono::steady_clock::now();
      bound.write(static_cast<std::size_t>(i));
      bare.push_back(microsSince(t1));
      ++i;
    }
    state.counters["splitbase_us"] = meanOf(split);
    state.counters["bound_us"] = meanOf(bare);
    state.counters["splitbase_med_us"] = medianOf(split);
    state.counters["bound_med_us"] = medianOf(bare);
    state.counters["bound_ratio"] = meanOf(bare) / meanOf(split);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_SplitBaseWriteBesideBound)->Iterations(kWrites)->UseRealTime();

// The physical peer of SplitBase's single writer: plain SQLite through its C
// API over sixteen files of its own, each as a shard is set up (WAL, the
// same checkpoint threshold, SQLite's default synchronous level, one
// prepared insert held per file), a write going to the file the same
// Adler-32 of the first key part picks. What SplitBase costs beyond this is
// its own work; what both cost beyond the sixteen-file bound is SQLite's.
class SixteenSqliteFiles {
 public:
  explicit SixteenSqliteFiles(const fs::path& dir) {
    for (int n = 0; n < 16; ++n) {
      auto sub = dir / std::to_string(n);
      fs::create_directories(sub);
      sqlite3* db = nullptr;
      const auto file = (sub / "plain.db").string();
      if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
          SQLITE_OK)
        throw std::runtime_error("cannot open " + file);
      dbs_.push_back(db);
      exec(db, "PRAGMA journal_mode = WAL");
      exec(db, "PRAGMA wal_autocheckpoint = " + std::to_string(1000 / 16));
      exec(db, "CREATE TABLE IF NOT EXISTS db (key_0, key_1, key_2, data, PRIMARY KEY(key_0, key_1, key_2))");
      inserts_.push_back(prepare(db, "INSERT OR REPLACE INTO db VALUES (?, ?, ?, ?)"));
      exacts_.push_back(prepare(db, "SELECT data FROM db WHERE key_0 = ? AND key_1 = ? AND key_2 = ?"));
    }
  }
  ~SixteenSqliteFiles() {
    for (auto* st : inserts_) sqlite3_finalize(st);
    for (auto* st : exacts_) sqlite3_finalize(st);
    for (auto* db : dbs_) sqlite3_close_v2(db);
  }
  SixteenSqliteFiles(const SixteenSqliteFiles&) = delete;
  SixteenSqliteFiles& operator=(const SixteenSqliteFiles&) = delete;

  void set(const Key& k, const Value& v) {
    const std::string blob = encodeValue(v);
    sqlite3_stmt* st = inserts_[fileOf(k)];
    bindKey(st, k);
    sqlite3_bind_blob64(st, 4, blob.data(), blob.size(), SQLITE_STATIC);
    const int rc = sqlite3_step(st);
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    if (rc != SQLITE_DONE) throw std::runtime_error(std::string("insert failed: ") + sqlite3_errstr(rc));
  }
  Value at(const Key& k) {
    sqlite3_stmt* st = exacts_[fileOf(k)];
    bindKey(st, k);
    if (sqlite3_step(st) != SQLITE_ROW) {
      sqlite3_reset(st);
      throw std::runtime_error("missing key");
    }
    std::string blob(static_cast<const char*>(sqlite3_column_blob(st, 0)), static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    return decodeValue(blob);
  }

 private:
  static void exec(sqlite3* db, const std::string& sql) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(db));
  }
  static sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
    return st;
  }
  // The bench's keys: bytes, an integer, a text.
  static void bindKey(sqlite3_stmt* st, const Key& k) {
    const auto& part = std::get<Bytes>(k[0]).data;
    sqlite3_bind_blob64(st, 1, part.data(), part.size(), SQLITE_STATIC);
    sqlite3_bind_int64(st, 2, std::get<std::int64_t>(k[1]));
    const auto& text = std::get<std::string>(k[2]);
    sqlite3_bind_text64(st, 3, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
  }
  std::size_t fileOf(const Key& k) const {
    const auto& part = std::get<Bytes>(k[0]).data;
    const uLong h = adler32(1L, reinterpret_cast<const Bytef*>(part.data()), static_cast<uInt>(part.size()));
    return static_cast<std::uint32_t>(h) % static_cast<std::uint32_t>(dbs_.size());
  }
  std::vector<sqlite3*> dbs_;
  std::vector<sqlite3_stmt*> inserts_;
  std::vector<sqlite3_stmt*> exacts_;
};

// SplitBase's single writer and plain SQLite over sixteen files taking
// turns, each write timed on its own. Counters: mean and median
// microseconds of each side and plain_ratio = plain SQLite / SplitBase by
// means (1 means SplitBase adds nothing to the SQLite it runs).
void BM_SplitBaseWriteBesidePlainSqlite(benchmark::State& state) {
  auto dir = scratch("sbplain");
  {
    SplitBase sb(16, dir / "sb");
    sb.open();
    SixteenSqliteFiles plain(dir / "plain");
    std::vector<double> split, bare;
    split.reserve(kWrites);
    bare.reserve(kWrites);
    int i = 0;
    for (auto _ : state) {
      auto t0 = std::chrono::steady_clock::now();
      sb.set(keyOf(i), sampleValue(i));
      split.push_back(microsSince(t0));
      auto t1 = std::chrono::steady_clock::now();
      plain.set(keyOf(i), sampleValue(i));
      bare.push_back(microsSince(t1));
      ++i;
    }
    state.counters["splitbase_us"] = meanOf(split);
    state.counters["plain_us"] = meanOf(bare);
    state.counters["splitbase_med_us"] = medianOf(split);
    state.counters["plain_med_us"] = medianOf(bare);
    state.counters["plain_ratio"] = meanOf(bare) / meanOf(split);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_SplitBaseWriteBesidePlainSqlite)->Iterations(kWrites)->UseRealTime();

// The peer of concurrent writers: one WAL file as an expert shares it
// between threads without batching commits: one connection, one mutex, each
// write its own synced commit (SQLite lets one writer into a WAL file at a
// time; connections of their own would only wait in its busy handler).
struct SharedOneFile {
  explicit SharedOneFile(const fs::path& dir) : one(dir) {}
  void set(const Key& k, const Value& v) {
    std::lock_guard g(mu);
    one.set(k, v);
  }
  Value at(const Key& k) {
    std::lock_guard g(mu);
    return one.at(k);
  }
  OneFile one;
  std::mutex mu;
};

constexpr int kWriterThreads = 8;

// Runs `write(i)` for i in [0, n) on kWriterThreads threads, each taking the
// next i; returns the wall seconds.
template <class F>
double onThreads(int n, F write) {
  std::atomic<int> next{0};
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriterThreads; ++t)
    threads.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < n;) write(i);
    });
  for (auto& t : threads) t.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Eight writer threads, every write durable on return: SplitBase and the
// shared file take turns, a round of writes each. Counters: writes per
// second of each side and ratio = SplitBase / one file (goal at least 1.5).
void BM_EightWritersTakingTurns(benchmark::State& state) {
  auto dir = scratch("eight");
  {
    SplitBase sb(16, dir / "sb");
    sb.open();
    SharedOneFile one(dir);
    constexpr int kRound = 800;
    double splitSeconds = 0, oneSeconds = 0;
    std::int64_t written = 0;
    int base = 0;
    for (auto _ : state) {
      splitSeconds += onThreads(kRound, [&](int i) { sb.set(keyOf(base + i), sampleValue(base + i)); });
      oneSeconds += onThreads(kRound, [&](int i) { one.set(keyOf(base + i), sampleValue(base + i)); });
      written += kRound;
      base += kRound;
    }
    state.counters["splitbase_writes_per_s"] = static_cast<double>(written) / splitSeconds;
    state.counters["onefile_writes_per_s"] = static_cast<double>(written) / oneSeconds;
    state.counters["ratio"] = oneSeconds / splitSeconds;
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_EightWritersTakingTurns)->Iterations(6)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bare synced writes against one file and against sixteen files in
// turn, taking turns: what the disk alone charges for spreading durable
// writes over sixteen files, with no SQLite involved.
void BM_BareSyncsOneFileAndSixteen(benchmark::State& state) {
  auto dir = scratch("baresyncs");
  {
    SyncedFile one(dir / "one.bin");
    std::vector<std::unique_ptr<SyncedFile>> sixteen;
    for (int n = 0; n < 16; ++n) {
      std::string name = std::to_string(n);  // appended in steps: g++ 12 misreports text + literal (bug 105329)
      name += ".bin";
      sixteen.push_back(std::make_unique<SyncedFile>(dir / name));
    }
    std::vector<double> onefile, spread;
    std::size_t i = 0;
    for (auto _ : state) {
      auto t0 = std::chrono::steady_clock::now();
      one.write(kTwoFrames);
      onefile.push_back(microsSince(t0));
      auto t1 = std::chrono::steady_clock::now();
      sixteen[i++ % sixteen.size()]->write(kTwoFrames);
      spread.push_back(microsSince(t1));
    }
    state.counters["onefile_us"] = meanOf(onefile);
    state.counters["sixteen_us"] = meanOf(spread);
    state.counters["onefile_med_us"] = medianOf(onefile);
    state.counters["sixteen_med_us"] = medianOf(spread);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_BareSyncsOneFileAndSixteen)->Iterations(4000)->UseRealTime();

constexpr int kRows = 20000;

void BM_SplitBaseRead(benchmark::State& state) {
  auto dir = scratch("sbr");
  {
    SplitBase sb(16, dir);
    sb.open();
    for (int i = 0; i < kRows; ++i) sb.set(keyOf(i), sampleValue(i));
    int i = 0;
    for (auto _ : state) {
      benchmark::DoNotOptimize(sb.at(keyOf(i)));
      if (++i == kRows) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_SplitBaseRead)->UseRealTime();

void BM_OneFileRead(benchmark::State& state) {
  auto dir = scratch("ofr");
  {
    OneFile one(dir);
    for (int i = 0; i < kRows; ++i) one.set(keyOf(i), sampleValue(i));
    int i = 0;
    for (auto _ : state) {
      benchmark::DoNotOptimize(one.at(keyOf(i)));
      if (++i == kRows) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_OneFileRead)->UseRealTime();

// Exact reads taking turns in batches, each batch timed on its own (reads
// are processor-bound, and the machine is shared). Counters: nanoseconds
// per read of each side and ratio = one file / SplitBase (goal at least 0.9).
void BM_ReadsTakingTurns(benchmark::State& state) {
  auto dir = scratch("readturns");
  {
    SplitBase sb(16, dir / "sb");
    sb.open();
    OneFile one(dir);
    for (int i = 0; i < kRows; ++i) sb.set(keyOf(i), sampleValue(i)), one.set(keyOf(i), sampleValue(i));
    std::vector<Key> ks;
    for (int i = 0; i < kRows; ++i) ks.push_back(keyOf(i));
    constexpr int kBatch = 2000;
    double splitNs = 0, oneNs = 0;
    std::int64_t reads = 0;
    int at = 0;
    for (auto _ : state) {
      auto t0 = std::chrono::steady_clock::now();
      for (int k = 0; k < kBatch; ++k) benchmark::DoNotOptimize(sb.at(ks[static_cast<std::size_t>((at + k) % kRows)]));
      auto t1 = std::chrono::steady_clock::now();
      for (int k = 0; k < kBatch; ++k) benchmark::DoNotOptimize(one.at(ks[static_cast<std::size_t>((at + k) % kRows)]));
      auto t2 = std::chrono::steady_clock::now();
      splitNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
      oneNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
      reads += kBatch;
      at = (at + kBatch) % kRows;
    }
    state.counters["splitbase_ns"] = splitNs / static_cast<double>(reads);
    state.counters["onefile_ns"] = oneNs / static_cast<double>(reads);
    state.counters["ratio"] = oneNs / splitNs;
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_ReadsTakingTurns)->Iterations(200)->UseRealTime();

// All-shard statements: doall against the same statement run shard after
// shard on the calling thread. A statement that scans the whole table
// (nothing matches the value test) stands for real per-shard work.
struct FilledShards {
  fs::path dir = scratch("doall");
  SplitBase sb{16, dir};
  // Shard n holds rows + n rows.
  explicit FilledShards(int rows = 20000) {
    sb.open();
    for (int n = 0; n < 16; ++n) {
      Database db(dir / "splitbase" / std::to_string(n) / "splitbase.db");
      db.execute("BEGIN");
      for (int i = 0; i < rows + n; ++i) {
        db.execute("INSERT OR REPLACE INTO db VALUES (?, ?, ?, ?)",
                   {Bytes{std::to_string(n)}, std::int64_t{i}, std::string("1m"), Bytes{encodeValue(sampleValue(i))}});
      }
      db.execute("COMMIT");
    }
  }
  ~FilledShards() { fs::remove_all(dir); }
};

double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// "cpus" is the processor time of all threads over the wall time: how many
// processors the run actually had, which bounds what the parallel run can
// gain over the one-after-another run on a shared machine.
void BM_DoallParallel(benchmark::State& state) {
  FilledShards f;
  auto wall0 = std::chrono::steady_clock::now();
  double cpu0 = processCpuSeconds();
  for (auto _ : state) benchmark::DoNotOptimize(f.sb.doall("SELECT COUNT(*) FROM db WHERE length(data) > 100000"));
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  state.counters["cpus"] = wall > 0 ? (processCpuSeconds() - cpu0) / wall : 0.0;
}
BENCHMARK(BM_DoallParallel)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DoallOneAfterAnother(benchmark::State& state) {
  FilledShards f;
  for (auto _ : state) {
    for (int n = 0; n < 16; ++n) {
      // one byte n has Adler-32 (n+1) * 65537, so n = 0..15 names every shard
      auto& shard = f.sb.cursorForKey({Bytes{std::string(1, static_cast<char>(n))}});
      benchmark::DoNotOptimize(shard.query("SELECT COUNT(*) FROM db WHERE length(data) > 100000"));
    }
  }
}
BENCHMARK(BM_DoallOneAfterAnother)->Unit(benchmark::kMillisecond)->UseRealTime();

// ----------------------------------------------------------------- check

struct CheckLine {
  std::string name;
  std::string mismatch;  // empty when both sides agree
};

// Both stores after the same writes: every key read back on both sides, and
// the two values equal to each other and to what was written.
std::string compareStores(SplitBase& sb, const std::function<Value(const Key&)>& oneAt, int n) {
  for (int i = 0; i < n; ++i) {
    Value ours = sb.at(keyOf(i)), theirs = oneAt(keyOf(i));
    if (ours != theirs || ours != sampleValue(i))
      return "key " + std::to_string(i) + ": " + ours.dump() + " vs " + theirs.dump();
  }
  if (sb.size() != n) return "SplitBase holds " + std::to_string(sb.size()) + " rows, not " + std::to_string(n);
  return "";
}

std::vector<CheckLine> checks() {
  std::vector<CheckLine> out;
  auto guarded = [&](const std::string& name, const std::function<std::string()>& f) {
    try {
      out.push_back({name, f()});
    } catch (const std::exception& e) {
      out.push_back({name, std::string("failed: ") + e.what()});
    }
  };
  guarded("segcache_hit", [] {
    auto dir = scratch("chkseg");
    auto cwd = fs::current_path();
    fs::current_path(dir);
    std::string why;
    {
      SEGCACHE c("bench", 200 * 100);
      PlainLru lru(200 * 100);
      for (const auto& k : keys(200)) c.increment(k, 100), lru.access(k, 100);
      for (const auto& k : keys(200)) c.increment(k, 100), lru.access(k, 100);
      if (c.count() != 200) why = "SEGCACHE holds " + std::to_string(c.count()) + " keys, the plain LRU 200";
    }
    fs::current_path(cwd);
    fs::remove_all(dir);
    return why;
  });
  guarded("splitbase_write_read", [] {
    auto dir = scratch("chkwrite");
    std::string why;
    {
      SplitBase sb(16, dir / "sb");
      sb.open();
      OneFile one(dir);
      for (int i = 0; i < 64; ++i) sb.set(keyOf(i), sampleValue(i)), one.set(keyOf(i), sampleValue(i));
      why = compareStores(sb, [&](const Key& k) { return one.at(k); }, 64);
    }
    fs::remove_all(dir);
    return why;
  });
  guarded("splitbase_write_plain_sqlite", [] {
    auto dir = scratch("chkplain");
    std::string why;
    {
      SplitBase sb(16, dir / "sb");
      sb.open();
      SixteenSqliteFiles plain(dir / "plain");
      for (int i = 0; i < 64; ++i) sb.set(keyOf(i), sampleValue(i)), plain.set(keyOf(i), sampleValue(i));
      why = compareStores(sb, [&](const Key& k) { return plain.at(k); }, 64);
    }
    fs::remove_all(dir);
    return why;
  });
  guarded("splitbase_eight_writers", [] {
    auto dir = scratch("chkeight");
    std::string why;
    {
      SplitBase sb(16, dir / "sb");
      sb.open();
      SharedOneFile one(dir);
      onThreads(96, [&](int i) { sb.set(keyOf(i), sampleValue(i)); });
      onThreads(96, [&](int i) { one.set(keyOf(i), sampleValue(i)); });
      why = compareStores(sb, [&](const Key& k) { return one.at(k); }, 96);
    }
    fs::remove_all(dir);
    return why;
  });
  guarded("doall", [] {
    FilledShards f(200);
    // Each shard's row count and sum of key_1 (shard n holds 200 + n rows).
    auto numbers = [](const std::optional<SqlRow>& row) {
      std::pair<std::int64_t, std::int64_t> out{-1, -1};
      if (row && row->size() == 2) {
        if (auto c = std::get_if<std::int64_t>(&(*row)[0])) out.first = *c;
        if (auto t = std::get_if<std::int64_t>(&(*row)[1])) out.second = *t;
      }
      return out;
    };
    std::vector<std::pair<std::int64_t, std::int64_t>> ours, theirs;
    for (const auto& r : f.sb.doall("SELECT COUNT(*), SUM(key_1) FROM db WHERE length(data) > 10")) ours.push_back(numbers(r));
    for (int n = 0; n < 16; ++n) {
      auto& shard = f.sb.cursorForKey({Bytes{std::string(1, static_cast<char>(n))}});
      auto rows = shard.query("SELECT COUNT(*), SUM(key_1) FROM db WHERE length(data) > 10");
      theirs.push_back(numbers(rows.empty() ? std::nullopt : std::optional<SqlRow>(rows.front())));
    }
    // doall returns rows in completion order: compared as sorted lists.
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    if (ours != theirs || ours.size() != 16) {
      std::string why = "parallel rows (count, sum) differ from shard by shard:";
      for (std::size_t i = 0; i < std::max(ours.size(), theirs.size()); ++i)
        if (i >= ours.size() || i >= theirs.size() || ours[i] != theirs[i]) {
          why += " row " + std::to_string(i);
          break;
        }
      return why;
    }
    return std::string();
  });
  return out;
}

int check() {
  int failed = 0;
  for (const auto& c : checks()) {
    if (c.mismatch.empty()) {
      std::cout << "check " << c.name << ": ok\n";
    } else {
      std::cout << "check " << c.name << ": MISMATCH " << c.mismatch << "\n";
      failed = 1;
    }
  }
  return failed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--check") return check();
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--help")
      std::cout << "--check  (first argument) run each comparison once, compare both sides' results, exit 1 on a mismatch\n";
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
