#pragma once
// SEGCACHE: a segmented least-recently-used index over keys and their sizes.
//
// The cache stores no values. A program reports each access to a key with the
// key's size (a byte count); the cache places the key in one of `levelCount`
// levels and, when asked, tells the program which keys to drop so that every
// level fits its share of the size budget. It persists keys, sizes, levels and
// hit counts in the SQLite file "segcachedb-<name>.sqlite" in the working
// directory (docs/segcache-db.md), so a restarted program gets its levels back
// in their previous order.
//
// Levels (invariants, kept by every operation):
//  - Level 0 is the coldest; entries leave the cache only from the tail of
//    level 0. Every level is a doubly linked list from head to tail: entries
//    moved into a level (a hit, a demotion, a reload) go to its head, new
//    entries join at the tail, entries leave from the tail.
//  - A hit moves an entry to the head of the next level up (capped at the top
//    level); an eviction pass trims each level to `capacityPerLevel` from its
//    tail, demoting into the level below, and level 0 hands out at most 26
//    entries per pass.
//  - `itemNode` holds exactly the keys whose node stands in some level;
//    `size` is the sum of the levels' sizes; a level's `size` and `count` are
//    the sum of its nodes' sizes and their number.
//  - `keyCounter` holds the hits since the last successful flushCounters, only
//    for keys in `itemNode`.
//
// Persistence: a new entry inserts its row at once; an eviction pass deletes
// its rows in one transaction; hits and promotions reach the file only with
// flushCounters, which writes them in one transaction. A hit executes no SQL.
//
// Threads: every public operation takes the cache's mutex for its whole work,
// so the cache may be shared between threads. The public data members are the
// cache's state; read them only while no other thread uses the cache.
#include "corvane/store/sqlite.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvane::store {

// One cached entry: exactly these five fields, as a cache may hold millions.
// `prev`/`next` are non-owning links within its level's list; the node is
// owned by the cache's key index.
struct CacheNode {
  CacheNode* prev;
  CacheNode* next;
  std::int64_t level;
  std::int64_t size;  // as given when the entry was created; never changes
  std::string key;

  // Places `node` right after this node, which must be a tail.
  void append(CacheNode* node);
  // Places the unlinked `node` right before this node, which must be a head.
  void prepend(CacheNode* node);
  // Unlinks this node from its neighbours and clears both of its links. No
  // level's head, tail, size or count changes: the level operations do that.
  void remove();
};

// One level: a list of nodes from `head` (moved-in entries) to `tail` (the
// next to leave). `prev` is the level below, `next` the level above.
struct CacheLevel {
  CacheLevel* prev = nullptr;
  CacheLevel* next = nullptr;
  CacheNode* head = nullptr;
  CacheNode* tail = nullptr;
  std::int64_t level = 0;
  std::int64_t size = 0;
  std::int64_t count = 0;

  // A new node for an entry, linked at the tail (head when the level is empty).
  std::unique_ptr<CacheNode> appendTail(std::string key, std::int64_t size);
  // A new node for an entry, linked at the head.
  std::unique_ptr<CacheNode> prependHead(std::string key, std::int64_t size);
  // Links an existing, unlinked node at the head and gives it this level.
  void prependHeadNode(CacheNode* node);
  // Links an existing, unlinked node at the tail and gives it this level.
  void appendTailNode(CacheNode* node);
  // Takes `node`, which must stand in this level, out of the list.
  void removeForMove(CacheNode* node);
  // Takes the tail node out and returns it; nullptr for an empty level.
  CacheNode* removeTail();
  // Trims this level until its size is at most `targetCapacity`: a level
  // with a level below demotes its tail nodes to that level's head and
  // returns nothing; level 0 returns the nodes that left it, in the order
  // taken, and stops after 26 even if still over its target.
  std::vector<CacheNode*> evict(std::int64_t targetCapacity);
};

class SEGCACHE {
 public:
  // Opens (creating when missing) "segcachedb-" + name + ".sqlite" in the
  // working directory and reloads its entries into the levels. A levelCount
  // below 1 throws std::invalid_argument before any file is touched; a
  // database failure throws DatabaseError; a stored row of the wrong kind
  // throws TypeError.
  SEGCACHE(std::string name, std::int64_t capacity, std::int64_t levelCount = 4);
  SEGCACHE(const SEGCACHE&) = delete;
  SEGCACHE& operator=(const SEGCACHE&) = delete;

  // Records one access. A known key moves one level up (a hit, counted for
  // the next flush; `size` is not used); an unknown key becomes a new entry
  // of `size` at the tail of level 0 and gets its row at once.
  void increment(const std::string& key, std::int64_t size);
  // The same, with a boost chosen by `size`: below 1 MiB 4 levels, below
  // 2 MiB 3, below 3 MiB 2, else 1. A new entry starts at boost - 1, capped
  // at the top level.
  void incrementBoost(const std::string& key, std::int64_t size);
  // One eviction pass: returns the keys that left the cache, in order (at
  // most 26). Their rows are deleted in one transaction; when that fails the
  // transaction is rolled back, the entries stay in the cache as they were
  // and the database error is thrown.
  std::vector<std::string> evict();
  // True when the total size is strictly greater than the capacity.
  bool evictCheck();
  // The number of entries.
  std::int64_t count();
  // Adds the gathered hits to each row's count and writes each entry's
  // current level, in one transaction, then forgets the gathered hits. On a
  // failure the transaction is rolled back, the hits are kept for the next
  // flush and the database error is thrown.
  void flushCounters();

  using LineSink = std::function<void(const std::string&)>;
  // Sends a diagnostic dump, one line per call of `logger` (default: standard
  // output): an optional banner, a summary line, then each level and its
  // nodes from head to tail. `logger` is called after the lock is released.
  void repr(const std::string& msg = "", const LineSink& logger = {});

  // ---- state (see the invariants above) ----
  std::string name;
  std::int64_t capacity;
  std::int64_t levelCount;
  std::unordered_map<std::string_view, std::unique_ptr<CacheNode>> itemNode;  // keys view the node's key
  std::int64_t size = 0;
  std::int64_t capacityPerLevel = 0;
  std::unordered_map<std::string_view, std::int64_t> keyCounter;
  std::vector<CacheLevel> levels;
  std::int64_t highestLevel = 0;
  std::unique_ptr<Database> state;  // the connection on the cache's file

 private:
  void addNew(const std::string& key, std::int64_t size, std::int64_t startLevel);
  void moveUp(CacheNode* node, std::int64_t by);
  void reload();

  std::mutex lock_;
};

// The boost of incrementBoost for an entry of `size` bytes.
std::int64_t levelBoostFor(std::int64_t size);

}  // namespace corvane::store
