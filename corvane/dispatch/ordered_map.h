#pragma once
// OrderedMap: a map that iterates in insertion order.
//
// Lookup is by hash; iteration walks the entries in the order their keys were
// first inserted. Erasing keeps the order of the others. References to
// mapped values stay valid until that entry is erased (entries live in a
// list). Not thread-safe: use it from one thread (the console loop).
#include <cstddef>
#include <list>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

namespace corvane {

template <class K, class V, class Hash = std::hash<K>>
class OrderedMap {
 public:
  using value_type = std::pair<const K, V>;
  using iterator = typename std::list<value_type>::iterator;
  using const_iterator = typename std::list<value_type>::const_iterator;

  OrderedMap() = default;
  OrderedMap(const OrderedMap& o) { for (const auto& kv : o) insert_or_assign(kv.first, kv.second); }
  OrderedMap& operator=(const OrderedMap& o) {
    if (this != &o) {
      clear();
      for (const auto& kv : o) insert_or_assign(kv.first, kv.second);
    }
    return *this;
  }
  OrderedMap(OrderedMap&&) noexcept = default;
  OrderedMap& operator=(OrderedMap&&) noexcept = default;

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

  bool contains(const K& k) const { return index_.count(k) != 0; }
  iterator find(const K& k) {
    auto it = index_.find(k);
    return it == index_.end() ? items_.end() : it->second;
  }
  const_iterator find(const K& k) const {
    auto it = index_.find(k);
    return it == index_.end() ? items_.end() : const_iterator(it->second);
  }
  // The value under `k`; throws std::out_of_range when absent.
  V& at(const K& k) {
    auto it = index_.find(k);
    if (it == index_.end()) throw std::out_of_range("key not found");
    return it->second->second;
  }
  const V& at(const K& k) const {
    auto it = index_.find(k);
    if (it == index_.end()) throw std::out_of_range("key not found");
    return it->second->second;
  }
  // Inserts a default value at the end when absent.
  V& operator[](const K& k) {
    auto it = index_.find(k);
    if (it != index_.end()) return it->second->second;
    items_.emplace_back(k, V{});
    index_.emplace(k, std::prev(items_.end()));
    return items_.back().second;
  }
  // Replaces the value in place (keeping its position) or appends.
  iterator insert_or_assign(const K& k, V v) {
    auto it = index_.find(k);
    if (it != index_.end()) {
      it->second->second = std::move(v);
      return it->second;
    }
    items_.emplace_back(k, std::move(v));
    auto pos = std::prev(items_.end());
    index_.emplace(k, pos);
    return pos;
  }
  // Returns the number of entries removed (0 or 1).
  std::size_t erase(const K& k) {
    auto it = index_.find(k);
    if (it == index_.end()) return 0;
    items_.erase(it->second);
    index_.erase(it);
    return 1;
  }
  void clear() {
    items_.clear();
    index_.clear();
  }

 private:
  std::list<value_type> items_;
  std::unordered_map<K, iterator, Hash> index_;
};

}  // namespace corvane
