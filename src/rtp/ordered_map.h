#pragma once

#include <cstddef>
#include <list>
#include <unordered_map>
#include <utility>

namespace rtp {

// A map that remembers insertion order: a hash index beside a linked list.
// Lookup, insert-or-replace, and removal of the oldest entry or of any key take
// constant time. Replacing a key's value keeps the key's place in the order.
// Not synchronised.
template <typename K, typename V>
class OrderedMap {
 public:
  using Entry = std::pair<const K, V>;

  // The value stored under `key`, or nullptr.
  const V* Find(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }

  // Appends `key` at the newest end, or replaces its value in place. Returns
  // true when the key is new.
  bool InsertOrAssign(const K& key, V value) {
    auto [it, inserted] = index_.try_emplace(key);
    if (!inserted) {
      it->second->second = std::move(value);
      return false;
    }
    try {
      order_.emplace_back(key, std::move(value));
    } catch (...) {
      index_.erase(it);
      throw;
    }
    it->second = std::prev(order_.end());
    return true;
  }

  // The entry inserted first among those present, or nullptr when empty.
  const Entry* Oldest() const { return order_.empty() ? nullptr : &order_.front(); }

  // Removes `key`; returns whether it was present.
  bool Erase(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    order_.erase(it->second);
    index_.erase(it);
    return true;
  }

  void EraseOldest() {
    if (order_.empty()) return;
    index_.erase(order_.front().first);
    order_.pop_front();
  }

  size_t Size() const { return order_.size(); }
  bool Empty() const { return order_.empty(); }

  void Reserve(size_t n) { index_.reserve(n); }

  // Visits the entries from oldest to newest.
  template <typename F>
  void ForEach(F&& f) const {
    for (const Entry& e : order_) f(e.first, e.second);
  }

 private:
  std::list<Entry> order_;
  std::unordered_map<K, typename std::list<Entry>::iterator> index_;
};

}  // namespace rtp
