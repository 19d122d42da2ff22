/*
 * Answers reads from an in-memory map and writes changes through to a SQLite table that holds keys
 * and values as JSON text. The constructor fills the map from the table; later, checkDisk is what
 * reads a row again. For lock, locked and unlock, an entry in the shared event map means that the
 * key is held. These locks are advisory: reads, set and erase do not look at them. destroy asks
 * refusedDirectory before it deletes anything.
 */
#include "corvane/store/mirrorstore.h"

#include "corvane/store/jsontext.h"

#include <pwd.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace corvane::store {

namespace {

// Runs while db_ is being initialised, since SQLite creates a missing file but not a missing
// directory. directory_ is declared before db_ and is therefore already set.
fs::path ensureDirectory(const std::string& dir) {
  fs::create_directories(dir);
  return fs::path(dir) / "diskstore.sqlite";
}

std::string homeDirectory() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

// Resolves links in the part of the path that exists; if that fails, falls back to the plain
// absolute form, so the caller still has something to compare.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  auto r = fs::weakly_canonical(fs::absolute(p), ec);
  return ec ? fs::absolute(p).lexically_normal() : r;
}

}  // namespace

std::size_t ValueKeyHash::operator()(const Value& v) const {
  switch (v.type()) {
    case Value::value_t::string: return std::hash<std::string_view>{}(v.get_ref<const std::string&>());
    case Value::value_t::number_integer: return std::hash<std::int64_t>{}(v.get<std::int64_t>());
    case Value::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      return u <= static_cast<std::uint64_t>(INT64_MAX) ? std::hash<std::int64_t>{}(static_cast<std::int64_t>(u))
                                                         : std::hash<std::uint64_t>{}(u);
    }
    case Value::value_t::number_float: {
      double d = v.get<double>();
      // 7.0 hashes as the integer 7, while 7.5 equals no integer and keeps the double's hash. The
      // bound stays below 2^63 (about 9.22e18), from which on the cast would be undefined; a NaN
      // fails the first test.
      if (std::trunc(d) == d && std::fabs(d) < 9.2e18) return std::hash<std::int64_t>{}(static_cast<std::int64_t>(d));
      return std::hash<double>{}(d);
    }
    default: return std::hash<Value>{}(v);
  }
}

// ---------------------------------------------------------------- DiskStore

DiskStore::DiskStore(std::string directory) : directory_(std::move(directory)), db_(ensureDirectory(directory_)) {
  db_.query("PRAGMA journal_mode = WAL");
  db_.execute("CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
}

std::vector<Value> DiskStore::iterkeys() {
  std::vector<Value> out;
  for (auto& row : db_.query("SELECT key FROM kv")) out.push_back(fromJsonText(std::get<std::string>(row.at(0))));
  return out;
}

std::optional<Value> DiskStore::get(const Value& key) {
  auto rows = db_.query("SELECT value FROM kv WHERE key = ?", {jsonText(key)});
  if (rows.empty()) return std::nullopt;
  return fromJsonText(std::get<std::string>(rows[0].at(0)));
}

Value DiskStore::at(const Value& key) {
  auto v = get(key);
  if (!v) throw KeyError(key.dump());
  return *v;
}

void DiskStore::set(const Value& key, const Value& value) {
  db_.execute("INSERT OR REPLACE INTO kv VALUES (?, ?)", {jsonText(key), jsonText(value)});
}

void DiskStore::erase(const Value& key) {
  // RETURNING yields one row for a deleted key, so an empty result means absent without a separate
  // lookup.
  auto rows = db_.query("DELETE FROM kv WHERE key = ? RETURNING 1", {jsonText(key)});
  if (rows.empty()) throw KeyError(key.dump());
}

void DiskStore::clear() { db_.execute("DELETE FROM kv"); }

// ----------------------------------------------------------------- KeyEvent

KeyEvent::KeyEvent(asio::any_io_executor ex) : timer_(std::move(ex)) {
  // The timer is not meant to expire by itself; waits on it end by cancellation, which set() uses
  // as the wake-up.
  timer_.expires_at(asio::steady_timer::time_point::max());
}

awaitable<void> KeyEvent::wait() {
  while (!set_) {
    // set() and a cancelled task both end the wait with operation_aborted. Taking it into ec
    // rather than as an exception leaves set_ to tell the two apart.
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(use_awaitable, ec));
    if (!set_) {
      // Woken without the event being set: this wait itself was cancelled.
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
}

void KeyEvent::set() {
  set_ = true;
  timer_.cancel();
}

// -------------------------------------------------------------- MirrorStore

MirrorStore::MirrorStore(std::string cacheName_, std::string cachePrefix_, std::shared_ptr<KeyEvents> events_)
    : cacheName(std::move(cacheName_)), cachePrefix(std::move(cachePrefix_)), events(std::move(events_)) {
  if (!events) events = std::make_shared<KeyEvents>();
  for (auto& ch : cacheName) {
    if (ch == ' ') ch = '-';
  }
  std::string dir = (cachePrefix.empty() ? std::string("./cache-") : cachePrefix) + cacheName;
  cacheDisk = std::make_unique<DiskStore>(dir);
  MemoryMap loaded;
  for (auto& key : cacheDisk->iterkeys()) {
    // Read before the emplace, which moves the key away.
    Value v = cacheDisk->at(key);
    loaded.emplace(std::move(key), std::move(v));
  }
  cacheMem = std::move(loaded);
}

const Value& MirrorStore::at(const Value& who) const {
  auto it = cacheMem.find(who);
  if (it == cacheMem.end()) throw KeyError(who.dump());
  return it->second;
}

Value MirrorStore::get(const Value& who, const Value& def) const {
  auto it = cacheMem.find(who);
  return it == cacheMem.end() ? def : it->second;
}

bool MirrorStore::contains(const Value& who) const { return cacheMem.count(who) != 0; }

void MirrorStore::set(const Value& who, const Value& what) {
  jsonText(what);  // refuse what the disk cannot hold before memory changes
  jsonText(who);
  cacheMem[who] = what;
  cacheDisk->set(who, what);
}

void MirrorStore::erase(const Value& who) {
  auto it = cacheMem.find(who);
  if (it == cacheMem.end()) throw KeyError(who.dump());
  cacheMem.erase(it);
  cacheDisk->erase(who);
}

void MirrorStore::clear() {
  cacheMem.clear();
  cacheDisk->clear();
}

std::optional<Value> MirrorStore::checkDisk(const Value& who) {
  auto v = cacheDisk->get(who);
  if (!v || !truthy(*v)) return std::nullopt;
  cacheMem[who] = *v;
  return v;
}

bool refusedDirectory(const std::string& dir) {
  for (const auto& part : fs::path(dir)) {
    if (part == "..") return true;
  }
  const std::string home = homeDirectory();
  for (const std::string& refused : {std::string(), std::string("/"), std::string("/usr"), std::string("/tmp"), home}) {
    if (dir == refused) return true;
  }
  // Other spellings of the same directories: "/tmp/", "//usr", ".", a link.
  const fs::path target = resolved(dir);
  // Both sides are resolved, so a system where "/tmp" is itself a link still matches.
  std::vector<fs::path> refusedPaths = {resolved(fs::current_path()), resolved("/"), resolved("/usr"),
                                        resolved("/tmp")};
  if (!home.empty()) refusedPaths.push_back(resolved(home));
  for (const auto& p : refusedPaths) {
    if (target == p) return true;
  }
  return false;
}

void MirrorStore::destroy() {
  const std::string dir = cacheDisk->directory();
  if (refusedDirectory(dir)) throw AssertionError();
  // remove_all reports no error for a missing path, so that case is raised here. symlink_status
  // does not follow links: a dangling link counts as present.
  if (!fs::exists(fs::symlink_status(dir))) {
    throw fs::filesystem_error("cannot remove", dir, std::make_error_code(std::errc::no_such_file_or_directory));
  }
  fs::remove_all(dir);
}

// A holder must call unlock() on every way out, since nothing here releases the key for it. While
// A holds the key, B and C can both wait here; one unlock lets both return, and neither then holds
// it.
awaitable<void> MirrorStore::lock(Value key) {
  auto ex = co_await asio::this_coro::executor;
  // From here to the record nothing suspends: of several callers for a free
  // key exactly the first becomes the holder.
  auto it = events->find(key);
  if (it != events->end()) {
    auto ev = it->second;  // keep it alive: unlock drops the map's reference
    co_await ev->wait();
    co_return;
  }
  events->emplace(std::move(key), std::make_shared<KeyEvent>(ex));
}

awaitable<void> MirrorStore::locked(Value key) {
  auto it = events->find(key);
  if (it == events->end()) co_return;
  auto ev = it->second;
  co_await ev->wait();
}

// The record goes first, so that a lock() made afterwards finds the key free. ev keeps the event
// alive through set(), as the map may have held the last reference.
void MirrorStore::unlock(const Value& key) {
  auto it = events->find(key);
  if (it == events->end()) return;
  auto ev = it->second;
  events->erase(it);
  ev->set();
}

}  // namespace corvane::store
