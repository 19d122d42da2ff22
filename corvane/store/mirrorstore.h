#pragma once
// MirrorStore: a key-value cache answered from memory and written through to
// disk.
//
// Every read (at, get, contains, the key/item/value views) consults the memory
// map only. Every write, delete and clear changes the memory map first and
// then, within the same call, the disk store (DiskStore below) in the
// directory prefix + name. Construction reads the whole disk store back into
// memory, so a restarted program finds what earlier runs stored. Changes made
// to the directory by another store are seen only through checkDisk or by a
// new store.
//
// Beside the two layers the store keeps per-key events with which tasks of
// one event loop mark a key as being worked on (lock/unlock) and wait for that
// work to end (lock/locked). Stores built with the same event map share them.
//
// Threads: one event loop's thread only; nothing here is guarded against
// other threads. Only lock and locked suspend; every other operation runs to
// its end without suspending.
#include "corvane/core/asio.h"
#include "corvane/core/value.h"
#include "corvane/store/sqlite.h"

#include <map>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvane::store {

// A persistent key-value store in one directory (the file "diskstore.sqlite"
// inside it, created with the directory when missing). Keys and values are
// Values, stored as their JSON text (jsontext.h).
class DiskStore {
 public:
  explicit DiskStore(std::string directory);
  // Every stored key.
  std::vector<Value> iterkeys();
  // The value under `key`; KeyError when absent.
  Value at(const Value& key);
  // The value under `key`, or nothing when absent.
  std::optional<Value> get(const Value& key);
  void set(const Value& key, const Value& value);
  // Removes `key`; KeyError when absent.
  void erase(const Value& key);
  void clear();
  const std::string& directory() const { return directory_; }

 private:
  std::string directory_;
  Database db_;
};

// A one-shot signal of the event loop: unset until set, and setting it wakes
// every task that waits on it.
class KeyEvent {
 public:
  explicit KeyEvent(asio::any_io_executor ex);
  // Suspends until the event is set. Cancelling the waiting task ends the
  // wait with asio::error::operation_aborted.
  awaitable<void> wait();
  void set();
  bool isSet() const { return set_; }

 private:
  asio::steady_timer timer_;
  bool set_ = false;
};

using KeyEvents = std::map<Value, std::shared_ptr<KeyEvent>>;

// Hashes keys so that keys equal as Values hash alike: 7, 7u and 7.0 compare
// equal, and a key read back from disk may come with another number kind.
struct ValueKeyHash {
  std::size_t operator()(const Value& v) const;
};

using MemoryMap = std::unordered_map<Value, Value, ValueKeyHash>;

class MirrorStore {
 public:
  // Spaces in `cacheName` become "-"; the directory is `cachePrefix` (or
  // "./cache-" when empty) followed directly by the name. Opening or reading
  // the disk store may throw; then no store results.
  explicit MirrorStore(std::string cacheName, std::string cachePrefix = "",
                       std::shared_ptr<KeyEvents> events = std::make_shared<KeyEvents>());

  // The value under `who`; KeyError when absent from memory.
  const Value& at(const Value& who) const;
  // The value under `who`, or `def` when absent.
  Value get(const Value& who, const Value& def = nullptr) const;
  bool contains(const Value& who) const;
  // Memory first, then disk; a failed disk write throws with memory changed.
  void set(const Value& who, const Value& what);
  // KeyError when absent from memory (disk untouched); otherwise removes it
  // from memory, then from disk (whose own KeyError passes on).
  void erase(const Value& who);
  // Lazy views over the memory map; do not change the store while reading one.
  auto keys() const { return std::views::keys(cacheMem); }
  auto iterkeys() const { return keys(); }
  auto values() const { return std::views::values(cacheMem); }
  const MemoryMap& items() const { return cacheMem; }
  // Empties memory, then disk. The key events stay.
  void clear();
  // Reads `who` from disk; a value that is not empty, zero or false is put
  // into memory and returned; otherwise nothing, and memory is unchanged.
  std::optional<Value> checkDisk(const Value& who);
  // Removes the disk directory with everything in it. Refuses (AssertionError,
  // nothing removed) a directory with a ".." component, and one that is, as
  // written or once resolved, the working directory, "/", "/usr", "/tmp" or
  // the user's home directory.
  void destroy();

  // Free key: records a new event and returns at once (the caller holds the
  // key). Held key: waits until it is released, records nothing, returns.
  awaitable<void> lock(Value key);
  // Waits until `key` is not held; returns at once when it is free.
  awaitable<void> locked(Value key);
  // Releases `key` (any caller may) and wakes its waiters; nothing if free.
  void unlock(const Value& key);

  std::string cacheName;
  std::string cachePrefix;
  MemoryMap cacheMem;
  std::unique_ptr<DiskStore> cacheDisk;
  std::shared_ptr<KeyEvents> events;
};

// True when MirrorStore::destroy must refuse to remove `dir`: a ".."
// component, or, as written or once resolved (links, "." and doubled or
// trailing slashes), the working directory, "/", "/usr", "/tmp" or the home
// directory ($HOME, else the user database's).
bool refusedDirectory(const std::string& dir);

}  // namespace corvane::store
