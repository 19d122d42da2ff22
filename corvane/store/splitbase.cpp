#include "corvane/store/splitbase.h"

#include "corvane/store/jsontext.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <exception>
#include <stdexcept>
#include <thread>

namespace corvane::store {

namespace {

constexpr int kPoolLimit = 32;

// SQLite checkpoints a WAL file once it holds this many pages (its default
// for a single file). The shards share this budget: each checkpoints after
// its part of it, so N shards together keep no more log than one file would,
// and each shard's log is recycled as often as one file's. Left at the
// default per shard, a log grows N times longer before its first reuse, and
// a commit that extends the log file costs more to sync than one that
// overwrites frames already there.
constexpr int kWalPagesInTotal = 1000;

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string allSelect(const std::vector<std::string>& conditions) {
  return "SELECT * FROM db WHERE " + joined(conditions, " AND ");
}

std::string keyText(const Key& key) {
  std::string out = "(";
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (i) out += ", ";
    std::visit(
        [&](const auto& p) {
          using T = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) out += "None";
          else if constexpr (std::is_same_v<T, std::int64_t>) out += std::to_string(p);
          else if constexpr (std::is_same_v<T, double>) out += Value(p).dump();
          else if constexpr (std::is_same_v<T, std::string>) out += Value(p).dump();
          else out += "b" + Value(p.data).dump();
        },
        key[i]);
  }
  if (key.size() == 1) out += ",";
  return out + ")";
}

RangeItem itemOf(const SqlRow& row) {
  RangeItem item;
  if (row.empty()) throw std::runtime_error("a row without columns");
  item.key.assign(row.begin(), row.end() - 1);
  const auto* blob = std::get_if<Bytes>(&row.back());
  if (!blob) throw TypeError("db.data: expected BLOB, got " + std::string(sqlTypeName(row.back())));
  item.value = decodeValue(blob->data);
  return item;
}

}  // namespace

// -------------------------------------------------------------- encoding

namespace {

// zlib streams kept per thread and reset for each value: setting one up
// allocates and clears a few hundred kilobytes, which would otherwise be paid
// (with fresh page faults) on every write and read.
struct Deflater {
  z_stream zs{};
  bool ready = false;
  Deflater() { ready = deflateInit(&zs, 1) == Z_OK; }
  ~Deflater() {
    if (ready) deflateEnd(&zs);
  }
};

struct Inflater {
  z_stream zs{};
  bool ready = false;
  std::string text;  // the decoded JSON text, its capacity reused
  Inflater() { ready = inflateInit(&zs) == Z_OK; }
  ~Inflater() {
    if (ready) inflateEnd(&zs);
  }
};

}  // namespace

std::string encodeValue(const Value& v) {
  std::string text = jsonText(v);
  thread_local Deflater d;
  if (!d.ready || deflateReset(&d.zs) != Z_OK) throw std::runtime_error("zlib deflateInit failed");
  std::string out(deflateBound(&d.zs, static_cast<uLong>(text.size())), '\0');
  d.zs.next_in = reinterpret_cast<Bytef*>(text.data());
  d.zs.avail_in = static_cast<uInt>(text.size());
  d.zs.next_out = reinterpret_cast<Bytef*>(out.data());
  d.zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&d.zs, Z_FINISH);
  if (rc != Z_STREAM_END) throw std::runtime_error("zlib compress failed: " + std::to_string(rc));
  out.resize(d.zs.total_out);
  return out;
}

Value decodeValue(std::string_view blob) {
  thread_local Inflater f;
  if (!f.ready || inflateReset(&f.zs) != Z_OK) throw std::runtime_error("zlib inflateInit failed");
  f.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(blob.data()));
  f.zs.avail_in = static_cast<uInt>(blob.size());
  std::string& text = f.text;
  text.resize(std::max<std::size_t>(text.capacity(), 4 * blob.size() + 64));
  std::size_t used = 0;
  for (;;) {
    if (used == text.size()) text.resize(2 * text.size());
    f.zs.next_out = reinterpret_cast<Bytef*>(text.data() + used);
    f.zs.avail_out = static_cast<uInt>(std::min<std::size_t>(text.size() - used, UINT_MAX));
    int rc = inflate(&f.zs, Z_NO_FLUSH);
    used = text.size() - f.zs.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      throw std::runtime_error("stored value is not a valid zlib stream (zlib error " + std::to_string(rc) + ")");
    }
    // Input used up with room left for output: the stream stops short.
    if (f.zs.avail_in == 0 && f.zs.avail_out != 0) throw std::runtime_error("stored value is a truncated zlib stream");
  }
  return fromJsonText(std::string_view(text.data(), used));
}

// ----------------------------------------------------------------- Shard

SplitBase::Shard::Shard(int index, const std::filesystem::path& file) : index_(index), db_(file) {}

std::vector<SqlRow> SplitBase::Shard::query(CodeSql sql, const std::vector<SqlValue>& params) {
  std::lock_guard g(mu_);
  return db_.query(sql.text(), params);
}

// ----------------------------------------------------------- RangeCursor

SplitBase::RangeCursor::RangeCursor(std::shared_ptr<Shard> shard, std::unique_ptr<Statement> stmt)
    : shard_(std::move(shard)), stmt_(std::move(stmt)) {}

SplitBase::RangeCursor::~RangeCursor() {
  if (stmt_) {
    std::lock_guard g(shard_->mu_);
    stmt_.reset();
  }
}

std::optional<RangeItem> SplitBase::RangeCursor::next() {
  if (!stmt_) return std::nullopt;
  SqlRow row;
  {
    std::lock_guard g(shard_->mu_);
    if (!stmt_->step()) {
      stmt_.reset();  // exhausted: release the read at once
      return std::nullopt;
    }
    row = stmt_->row();
  }
  return itemOf(row);
}

RangeItem SplitBase::RangeRows::operator[](std::size_t i) const { return itemOf(rows_.at(i)); }

std::vector<RangeItem> SplitBase::RangeRows::all() const {
  std::vector<RangeItem> out;
  out.reserve(rows_.size());
  for (const auto& r : rows_) out.push_back(itemOf(r));
  return out;
}

// ------------------------------------------------------------- SplitBase

SplitBase::SplitBase(int shards_, std::filesystem::path path_, int keylen_, int shardidx_)
    : shards(shards_), path(std::move(path_)), keylen(keylen_), shardidx(shardidx_) {}

void SplitBase::open() {
  if (!db_.empty()) throw std::logic_error("SplitBase is already open");
  if (shards < 1) throw std::invalid_argument("shards must be at least 1");
  if (keylen < 1) throw std::invalid_argument("keylen must be at least 1");
  if (shardidx < 0 || shardidx >= keylen) throw std::invalid_argument("shardidx must name a key part");

  std::vector<std::string> cols;
  for (int i = 0; i < keylen; ++i) cols.push_back("key_" + std::to_string(i));
  std::string keyList = joined(cols, ", ");
  tableDefinition = "CREATE TABLE IF NOT EXISTS db (" + keyList + ", data, PRIMARY KEY(" + keyList + "))";

  std::vector<std::shared_ptr<Shard>> opened;
  for (int n = 0; n < shards; ++n) {
    auto dir = path / "splitbase" / std::to_string(n);
    std::filesystem::create_directories(dir);
    opened.push_back(std::make_shared<Shard>(n, dir / "splitbase.db"));
  }
  for (auto& shard : opened) {
    shard->db_.query("PRAGMA journal_mode = WAL");
    shard->db_.query("PRAGMA wal_autocheckpoint = " + std::to_string(std::max(1, kWalPagesInTotal / shards)));
    shard->db_.execute(tableDefinition);
  }

  std::vector<std::string> marks(static_cast<std::size_t>(keylen), "?");
  insertstmt = "INSERT OR REPLACE INTO db VALUES (" + joined(marks, ", ") + ", ?)";

  for (int n = 0; n < keylen; ++n) {
    std::vector<std::string> conditions;
    for (int i = 0; i <= n; ++i) conditions.push_back("key_" + std::to_string(i) + " = ?");
    readstmt_EXACT[n] = allSelect(conditions);
    if (n >= 1) {
      auto lt = conditions, gt = conditions, gtlt = conditions;
      lt[1] = "key_1 <= ?";
      gt[1] = "key_1 >= ?";
      gtlt[1] = "key_1 >= ? AND key_1 <= ?";
      readstmt_LT[n] = allSelect(lt);
      readstmt_GT[n] = allSelect(gt);
      readstmt_GTLT[n] = allSelect(gtlt);
    }
  }
  // The hot statements are compiled once per shard and held there.
  for (auto& shard : opened) {
    shard->insert_ = &shard->db_.prepare(insertstmt);
    shard->exact_ = &shard->db_.prepare(readstmt_EXACT.at(keylen - 1));
  }
  db_ = std::move(opened);
}

void SplitBase::requireOpen() const {
  if (db_.empty()) throw std::logic_error("SplitBase used before open()");
}

SplitBase::Shard& SplitBase::shardFor(const Key& key) {
  requireOpen();
  if (static_cast<std::size_t>(shardidx) >= key.size()) {
    throw std::out_of_range("key " + keyText(key) + " has no part at index " + std::to_string(shardidx));
  }
  const auto* part = std::get_if<Bytes>(&key[static_cast<std::size_t>(shardidx)]);
  if (!part) {
    throw TypeError("the shard key part must be a byte string, got " +
                    std::string(sqlTypeName(key[static_cast<std::size_t>(shardidx)])));
  }
  uLong h = adler32(1L, reinterpret_cast<const Bytef*>(part->data.data()), static_cast<uInt>(part->data.size()));
  auto n = static_cast<std::size_t>(static_cast<std::uint32_t>(h) % static_cast<std::uint32_t>(shards));
  return *db_[n];
}

SplitBase::Shard& SplitBase::cursorForKey(const Key& key) { return shardFor(key); }

namespace {

// Binds the key's parts in place (no copies); resets the statement however
// the run ends, so it never refers to the key afterwards.
class KeyRun {
 public:
  KeyRun(Statement& st, const Key& key, std::size_t extra) : st_(st) {
    st_.startBinding(key.size() + extra);
    for (std::size_t i = 0; i < key.size(); ++i) st_.bindView(static_cast<int>(i), key[i]);
  }
  ~KeyRun() { st_.reset(); }
  KeyRun(const KeyRun&) = delete;
  KeyRun& operator=(const KeyRun&) = delete;

 private:
  Statement& st_;
};

}  // namespace

void SplitBase::set(const Key& key, const Value& val) {
  Shard& shard = shardFor(key);
  std::string blob = encodeValue(val);
  std::lock_guard g(shard.mu_);
  Statement& st = *shard.insert_;
  KeyRun run(st, key, 1);
  st.bindBlobView(static_cast<int>(key.size()), blob);
  while (st.step()) {
  }
}

Value SplitBase::at(const Key& key) {
  Shard& shard = shardFor(key);
  // The stored bytes are copied out under the lock and decoded after it.
  thread_local std::string blob;
  {
    std::lock_guard g(shard.mu_);
    Statement& st = *shard.exact_;
    KeyRun run(st, key, 0);
    if (!st.step()) throw KeyError(keyText(key));
    int last = st.columnCount() - 1;
    auto data = st.blobColumn(last);
    if (!data) throw TypeError("db.data: expected BLOB, got " + std::string(st.columnTypeName(last)));
    blob.assign(*data);
  }
  return decodeValue(blob);
}

const std::string& SplitBase::rangeStatement(const std::map<int, std::string>& m) const {
  auto it = m.find(1);
  if (it == m.end()) throw KeyError("1");
  return it->second;
}

SplitBase::RangeCursor SplitBase::rangeGT(const Key& partialKey) {
  Shard& shard = shardFor(partialKey);
  const std::string& sql = rangeStatement(readstmt_GT);
  if (partialKey.size() < 2) throw std::out_of_range("a partial key needs parts 0 and 1");
  std::shared_ptr<Shard> owner;
  for (auto& s : db_) {
    if (s.get() == &shard) owner = s;
  }
  std::lock_guard g(shard.mu_);
  auto st = std::make_unique<Statement>(shard.db_.handle(), sql);
  st->bindAll({partialKey[0], partialKey[1]});
  return RangeCursor(std::move(owner), std::move(st));
}

std::optional<SplitBase::RangeRows> SplitBase::rangeGTLT(const Key& partialKey, const KeyPart& maxLT) {
  Shard& shard = shardFor(partialKey);
  const std::string& sql = rangeStatement(readstmt_GTLT);
  if (partialKey.size() < 2) throw std::out_of_range("a partial key needs parts 0 and 1");
  RangeRows rows;
  {
    std::lock_guard g(shard.mu_);
    rows.rows_ = shard.db_.query(sql, {partialKey[0], partialKey[1], maxLT});
  }
  if (rows.rows_.empty()) return std::nullopt;
  return rows;
}

// Threads that run one piece of work together with the calling thread, kept
// between runs: starting a thread per shard on every doall cost more than
// the statements of a small store, and varied with the machine's load.
class ShardCrew {
 public:
  explicit ShardCrew(std::size_t helpers) {
    threads_.reserve(helpers);
    for (std::size_t i = 0; i < helpers; ++i) threads_.emplace_back([this] { serve(); });
  }
  ~ShardCrew() {
    {
      std::lock_guard g(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }
  ShardCrew(const ShardCrew&) = delete;
  ShardCrew& operator=(const ShardCrew&) = delete;

  // Runs `work` (which must not throw) on every helper and on the calling
  // thread at once; returns when all of them have returned. One run at a
  // time: a second caller waits for the first run to end.
  void runEverywhere(const std::function<void()>& work) {
    std::lock_guard run(runMu_);
    {
      std::lock_guard g(mu_);
      work_ = &work;
      busy_ = threads_.size();
      ++round_;
    }
    wake_.notify_all();
    work();
    std::unique_lock l(mu_);
    idle_.wait(l, [&] { return busy_ == 0; });
    work_ = nullptr;
  }

 private:
  void serve() {
    std::uint64_t seen = 0;
    std::unique_lock l(mu_);
    for (;;) {
      wake_.wait(l, [&] { return stop_ || round_ != seen; });
      if (stop_) return;
      seen = round_;
      const std::function<void()>* work = work_;
      l.unlock();
      (*work)();
      l.lock();
      if (--busy_ == 0) idle_.notify_all();
    }
  }

  std::mutex runMu_;
  std::mutex mu_;
  std::condition_variable wake_, idle_;
  const std::function<void()>* work_ = nullptr;
  std::uint64_t round_ = 0;
  std::size_t busy_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

SplitBase::~SplitBase() = default;

std::vector<std::optional<SqlRow>> SplitBase::doall(CodeSql stmt) {
  requireOpen();
  std::vector<std::optional<SqlRow>> result;
  std::exception_ptr firstFailure;
  std::mutex resultMu;
  std::atomic<std::size_t> nextShard{0};

  // goodbye: one shard's statement, its first row or nothing.
  auto goodbye = [&](Shard& shard) -> std::optional<SqlRow> {
    std::lock_guard g(shard.mu_);
    Statement& st = shard.db_.prepare(stmt.text());
    st.bindAll({});
    std::optional<SqlRow> row;
    if (st.step()) row = st.row();
    st.reset();
    return row;
  };
  auto worker = [&] {
    for (;;) {
      std::size_t n = nextShard.fetch_add(1);
      if (n >= db_.size()) return;
      try {
        auto row = goodbye(*db_[n]);
        std::lock_guard g(resultMu);
        result.push_back(std::move(row));
      } catch (...) {
        std::lock_guard g(resultMu);
        if (!firstFailure) firstFailure = std::current_exception();
      }
    }
  };
  ShardCrew* crew;
  {
    std::lock_guard g(crewMu_);
    if (!crew_) crew_ = std::make_unique<ShardCrew>(std::min<std::size_t>(kPoolLimit, db_.size()) - 1);
    crew = crew_.get();
  }
  crew->runEverywhere(worker);
  if (firstFailure) std::rethrow_exception(firstFailure);
  return result;
}

std::int64_t SplitBase::size() {
  std::int64_t total = 0;
  for (const auto& row : doall("SELECT COUNT(*) FROM db")) {
    if (row && !row->empty()) {
      if (auto n = std::get_if<std::int64_t>(&row->front())) total += *n;
    }
  }
  return total;
}

void SplitBase::clear() { doall("DELETE FROM db"); }

}  // namespace corvane::store
