/*
 * Keeps a multi-level recency index of keys in memory and mirrors it in a SQLite table. An access
 * looks the key up in itemNode: a hit relinks its node in a higher level and adds to keyCounter, a
 * miss creates a node and inserts a row. evict() walks the levels from 0 upward and deletes the
 * dropped keys' rows before freeing their nodes. Gathered hits reach the table through
 * flushCounters(), and the constructor ends with reload(), which rebuilds the lists from the rows.
 * itemNode owns the nodes while levels and keyCounter point into them, so a node must be unlinked
 * and its counter erased before it is destroyed.
 */
#include "corvane/store/segcache.h"

#include "corvane/core/pyfmt.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <iostream>
#include <stdexcept>

namespace corvane::store {

namespace {

constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS lru (key TEXT PRIMARY KEY, size INT, level INT, count INT)";
// Ascending count matters because reload() puts each row at the head: counts 0, 2, 5 in one level
// end up as 5, 2, 0 from head to tail, so the least used entry leaves first.
constexpr std::string_view kReload = "SELECT key, size, level FROM lru ORDER BY level, count";
constexpr std::string_view kInsertLevel0 = "INSERT OR IGNORE INTO lru VALUES (?, ?, 0, 0)";
constexpr std::string_view kInsertAtLevel = "INSERT OR IGNORE INTO lru VALUES (?, ?, ?, 0)";
constexpr std::string_view kDelete = "DELETE FROM lru WHERE key = ?";

// Binds: gathered hits, key, the node's current level, key.
constexpr std::string_view kFlushUpdate =
    "WITH incr(x) AS\n"
    "                            (SELECT count + ? FROM lru WHERE key=?)\n"
    "                            UPDATE lru SET \n"
    "                                count = (SELECT x FROM incr),\n"
    "                                level = ?\n"
    "                            WHERE key=?";

// A reloaded integer column: INTEGER as is, REAL cut to its integer part.
std::int64_t integerColumn(const SqlValue& v, std::string_view column) {
  if (auto i = std::get_if<std::int64_t>(&v)) return *i;
  if (auto d = std::get_if<double>(&v)) {
    // The bound stays below 2^63 (about 9.223e18), since casting a double outside the int64 range
    // is undefined. The cast cuts toward zero: 7.9 gives 7 and -7.9 gives -7.
    if (std::isfinite(*d) && std::fabs(*d) < 9.2e18) return static_cast<std::int64_t>(*d);
  }
  throw TypeError("lru." + std::string(column) + ": expected INTEGER, got " + std::string(sqlTypeName(v)));
}

}  // namespace

// ---------------------------------------------------------------- CacheNode

void CacheNode::append(CacheNode* node) {
  assert(next == nullptr);
  // node->next is left as it is, so the node must arrive unlinked to become a proper tail.
  next = node;
  node->prev = this;
}

void CacheNode::prepend(CacheNode* node) {
  assert(prev == nullptr);
  assert(node->prev == nullptr);
  assert(node->next == nullptr);
  prev = node;
  node->next = this;
}

void CacheNode::remove() {
  // The neighbours are joined to each other first, while this node's links still name them.
  if (prev) prev->next = next;
  if (next) next->prev = prev;
  prev = nullptr;
  next = nullptr;
}

// --------------------------------------------------------------- CacheLevel

std::unique_ptr<CacheNode> CacheLevel::appendTail(std::string key, std::int64_t sz) {
  // The list holds only raw pointers, so the caller must keep the returned node alive for as long
  // as it is linked.
  auto node = std::make_unique<CacheNode>(CacheNode{nullptr, nullptr, level, sz, std::move(key)});
  appendTailNode(node.get());
  return node;
}

void CacheLevel::appendTailNode(CacheNode* node) {
  size += node->size;
  count += 1;
  node->level = level;
  if (tail) tail->append(node);
  if (!head) head = node;
  tail = node;
}

std::unique_ptr<CacheNode> CacheLevel::prependHead(std::string key, std::int64_t sz) {
  auto node = std::make_unique<CacheNode>(CacheNode{nullptr, nullptr, level, sz, std::move(key)});
  prependHeadNode(node.get());
  return node;
}

void CacheLevel::prependHeadNode(CacheNode* node) {
  size += node->size;
  count += 1;
  node->level = level;
  if (head) head->prepend(node);
  if (!tail) tail = node;
  head = node;
}

void CacheLevel::removeForMove(CacheNode* node) {
  // Head and tail must step past the node before remove() clears the links they are read from.
  if (head == node) head = head->next;
  if (tail == node) tail = tail->prev;
  size -= node->size;
  count -= 1;
  node->remove();
}

CacheNode* CacheLevel::removeTail() {
  if (!tail) return nullptr;
  CacheNode* node = tail;
  size -= node->size;
  count -= 1;
  // A tail without a predecessor is the level's only node, so head has to be cleared too.
  if (node->prev) {
    tail = node->prev;
  } else {
    tail = nullptr;
    head = nullptr;
  }
  node->remove();
  return node;
}

std::vector<CacheNode*> CacheLevel::evict(std::int64_t targetCapacity) {
  std::vector<CacheNode*> out;
  // Whole nodes are taken, so the level may end below its target: size 90 with target 50 and tail
  // sizes 20 then 30 goes 90, 70, 40.
  while (size > targetCapacity) {
    CacheNode* node = removeTail();
    if (!node) break;  // only reachable if sizes were negative; never loop forever
    if (prev) {
      prev->prependHeadNode(node);
      continue;
    }
    out.push_back(node);
    if (out.size() > 25) return out;
  }
  return out;
}

// ----------------------------------------------------------------- SEGCACHE

std::int64_t levelBoostFor(std::int64_t sz) {
  // The limits are exclusive: 1048575 bytes give 4, 1048576 give 3.
  if (sz < 1048576) return 4;
  if (sz < 2097152) return 3;
  if (sz < 3145728) return 2;
  return 1;
}

SEGCACHE::SEGCACHE(std::string name_, std::int64_t capacity_, std::int64_t levelCount_)
    : name(std::move(name_)), capacity(capacity_), levelCount(levelCount_) {
  if (levelCount < 1) throw std::invalid_argument("levelCount must be at least 1");
  levels.resize(static_cast<std::size_t>(levelCount));
  for (std::int64_t i = 0; i < levelCount; ++i) levels[static_cast<std::size_t>(i)].level = i;
  highestLevel = levelCount - 1;
  state = std::make_unique<Database>("segcachedb-" + name + ".sqlite");
  // Every new key commits its own row: in WAL mode that commit is one append
  // and one sync of the log rather than a journal written, synced and
  // deleted. synchronous = FULL keeps each commit durable on return, as in
  // the rollback journal.
  state->query("PRAGMA journal_mode = WAL");
  state->execute("PRAGMA synchronous = FULL");
  state->execute(kCreateTable);
  capacityPerLevel = capacity / levelCount;
  // Division truncates toward zero, so -10 / 4 gives -2 with remainder -2 and is corrected to -3.
  if (capacity % levelCount != 0 && capacity < 0) capacityPerLevel -= 1;  // floor, also for negatives
  for (std::int64_t i = 0; i < levelCount; ++i) {
    auto& lv = levels[static_cast<std::size_t>(i)];
    // These pointers refer to elements of the vector, so levels must not be resized from here on.
    if (i > 0) lv.prev = &levels[static_cast<std::size_t>(i - 1)];
    if (i < levelCount - 1) lv.next = &levels[static_cast<std::size_t>(i + 1)];
  }
  reload();
}

void SEGCACHE::reload() {
  for (auto& row : state->query(kReload)) {
    auto* key = std::get_if<std::string>(&row[0]);
    if (!key) throw TypeError("lru.key: expected TEXT, got " + std::string(sqlTypeName(row[0])));
    std::int64_t sz = integerColumn(row[1], "size");
    std::int64_t lvl = integerColumn(row[2], "level");
    // A file written with more levels lands in the top level; the cache never
    // writes a negative level, and such a row is treated as the coldest.
    lvl = std::clamp<std::int64_t>(lvl, 0, highestLevel);
    if (itemNode.count(*key)) continue;  // the primary key makes this unreachable
    auto node = levels[static_cast<std::size_t>(lvl)].prependHead(std::move(*key), sz);
    // The view must refer to the node's own string, which stays in place when the unique_ptr moves
    // into the map.
    std::string_view view = node->key;
    itemNode.emplace(view, std::move(node));
    size += sz;
  }
}

void SEGCACHE::moveUp(CacheNode* node, std::int64_t by) {
  // Unlinking leaves node->level unchanged, so the target can still be computed from it. From
  // level 2 with by = 4 and highestLevel 3, min(6, 3) gives 3; a node already at the top returns
  // to that level's head.
  levels[static_cast<std::size_t>(node->level)].removeForMove(node);
  std::int64_t target = std::min(node->level + by, highestLevel);
  levels[static_cast<std::size_t>(target)].prependHeadNode(node);
  keyCounter[node->key] += 1;
}

// The caller must hold lock_ and have found the key missing from itemNode; otherwise size would
// count the entry twice.
void SEGCACHE::addNew(const std::string& key, std::int64_t sz, std::int64_t startLevel) {
  size += sz;
  auto node = levels[static_cast<std::size_t>(startLevel)].appendTail(key, sz);
  std::string_view view = node->key;
  itemNode.emplace(view, std::move(node));
  if (startLevel == 0) {
    state->execute(kInsertLevel0, {key, sz});
  } else {
    state->execute(kInsertAtLevel, {key, sz, startLevel});
  }
}

void SEGCACHE::increment(const std::string& key, std::int64_t sz) {
  std::lock_guard g(lock_);
  auto it = itemNode.find(key);
  if (it != itemNode.end()) {
    moveUp(it->second.get(), 1);
    return;
  }
  addNew(key, sz, 0);
}

void SEGCACHE::incrementBoost(const std::string& key, std::int64_t sz) {
  std::lock_guard g(lock_);
  // The boost follows the size passed in, even on a hit. For 500000 bytes it is 4, so a new entry
  // starts at level 3, or at level 1 when there are only two levels.
  std::int64_t boost = levelBoostFor(sz);
  auto it = itemNode.find(key);
  if (it != itemNode.end()) {
    moveUp(it->second.get(), boost);
    return;
  }
  // With fewer levels than the boost table assumes, small entries start at
  // the top level rather than above it.
  addNew(key, sz, std::min(boost - 1, highestLevel));
}

std::vector<std::string> SEGCACHE::evict() {
  std::lock_guard g(lock_);
  std::vector<std::string> removed;
  // Going upward means nodes demoted from level 1 reach level 0 after it was trimmed, so they can
  // leave in a later pass at the earliest. A pass may therefore return no keys although it moved
  // entries.
  for (auto& lv : levels) {
    std::vector<CacheNode*> gone = lv.evict(capacityPerLevel);
    if (gone.empty()) continue;
    try {
      state->execute("BEGIN");
      for (CacheNode* node : gone) state->execute(kDelete, {node->key});
      state->execute("COMMIT");
    } catch (...) {
      // Nothing of the pass reaches the file, so nothing may leave memory
      // either: the taken nodes go back to the tail in their old order.
      state->rollbackQuietly();
      // The first node taken was the tail, so relinking in reverse makes it the tail again.
      for (auto it = gone.rbegin(); it != gone.rend(); ++it) lv.appendTailNode(*it);
      throw;
    }
    for (CacheNode* node : gone) {
      removed.push_back(node->key);
      size -= node->size;
      // The counter's key is a view into the node, so it has to go before the node does.
      keyCounter.erase(node->key);
      auto it = itemNode.find(node->key);
      itemNode.erase(it);  // destroys the node, whose key both maps view
    }
    // A full batch from level 0 ends the pass, leaving the higher levels untrimmed until the next
    // one.
    if (removed.size() > 25) break;
  }
  return removed;
}

bool SEGCACHE::evictCheck() {
  std::lock_guard g(lock_);
  return size > capacity;
}

std::int64_t SEGCACHE::count() {
  std::lock_guard g(lock_);
  std::int64_t n = 0;
  for (const auto& lv : levels) n += lv.count;
  return n;
}

void SEGCACHE::flushCounters() {
  std::lock_guard g(lock_);
  try {
    state->execute("BEGIN");
    for (const auto& [key, hits] : keyCounter) {
      // at() relies on evict() erasing a key from both maps together. Only entries hit since the
      // last flush are visited.
      const auto& node = itemNode.at(key);
      std::string k(key);
      state->execute(kFlushUpdate, {hits, k, node->level, k});
    }
    state->execute("COMMIT");
  } catch (...) {
    state->rollbackQuietly();
    throw;
  }
  // Clearing waits for the commit, so a failed flush can be repeated without losing hits or adding
  // them twice.
  keyCounter.clear();
}

void SEGCACHE::repr(const std::string& msg, const LineSink& logger) {
  std::vector<std::string> lines;
  {
    std::lock_guard g(lock_);
    if (!msg.empty()) lines.push_back("============== " + msg + " ==============");
    // Summed here because count() would lock the non-recursive mutex a second time.
    std::int64_t total = 0;
    for (const auto& lv : levels) total += lv.count;
    lines.push_back("LRU " + name + " capacity " + py::fmt("{:,}", capacity) + "; size " + py::fmt("{:,}", size) +
                    "; count " + py::fmt("{:,}", total));
    for (std::size_t i = 0; i < levels.size(); ++i) {
      const auto& lv = levels[i];
      std::string idx = "[";  // appended piecewise: g++ 12 -O2 misreports "[" + text
      idx += std::to_string(i);
      idx += "] ";
      lines.push_back(idx + "size " + std::to_string(lv.size) + " count " + std::to_string(lv.count));
      for (const CacheNode* n = lv.head; n; n = n->next) {
        lines.push_back(idx + std::to_string(n->level) + " " + std::to_string(n->size) + " " + n->key);
      }
    }
  }
  for (const auto& line : lines) {
    if (logger) {
      logger(line);
    } else {
      std::cout << line << '\n';
    }
  }
}

}  // namespace corvane::store
