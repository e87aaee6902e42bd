#pragma once

// A map that forgets its least recently used entries beyond a bound: a number of entries (each
// costs 1) or a total cost that a function measures per entry (bytes, for example). Used for every
// cache that a peer or a program feeds: the session store, the channels' per-sender maps.
//
// `get` and `put` make an entry the most recent; `peek` does not. An entry whose cost changed after
// it was stored (a session that grew) is measured again with `update`. An `evictable` predicate can
// hold entries back (in use, not yet saved): they are skipped and the cache may stay above its
// bound until they become evictable and `trim` runs again. `on_evict` sees each entry as it leaves
// because of the bound (not through `erase`). An entry that can give memory back without leaving
// (drop a form it can rebuild) does so in `shrink`, which is asked first, oldest entries first,
// before anything is evicted. Not thread-safe.

#include <cstddef>
#include <functional>
#include <iterator>
#include <list>
#include <unordered_map>
#include <utility>

namespace tavrel {

template <class K, class V, class Hash = std::hash<K>>
class LruCache {
 public:
  using Cost = std::function<size_t(const K&, const V&)>;
  using Evictable = std::function<bool(const K&, const V&)>;
  using Evicted = std::function<void(const K&, V&)>;

  // `capacity` entries when `cost` is empty, else a total of `cost` over the entries.
  explicit LruCache(size_t capacity, Cost cost = {}, Evictable evictable = {})
      : capacity_(capacity), cost_(std::move(cost)), evictable_(std::move(evictable)) {}

  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  Evicted on_evict;
  // True when the entry gave something back (it is then measured again).
  std::function<bool(const K&, V&)> shrink;

  // The value, made the most recent; null when absent.
  V* get(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    entries_.splice(entries_.begin(), entries_, it->second);
    return &it->second->value;
  }

  V* peek(const K& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->value;
  }
  const V* peek(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->value;
  }

  bool contains(const K& key) const { return index_.count(key) != 0; }

  // Inserts or replaces as the most recent entry, then trims the others to the bound. The stored value
  // is returned (it may itself be evicted when it alone exceeds the bound and is evictable: look it up
  // again rather than keep the pointer across another call).
  V* put(const K& key, V value) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      total_ -= it->second->cost;
      it->second->value = std::move(value);
      it->second->cost = measure(key, it->second->value);
      total_ += it->second->cost;
      entries_.splice(entries_.begin(), entries_, it->second);
    } else {
      entries_.push_front(Entry{key, std::move(value), 0});
      entries_.front().cost = measure(key, entries_.front().value);
      total_ += entries_.front().cost;
      index_.emplace(key, entries_.begin());
    }
    trim();
    return peek(key);
  }

  bool erase(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    total_ -= it->second->cost;
    entries_.erase(it->second);
    index_.erase(it);
    return true;
  }

  // Measures the entry again (its value changed in place), then trims.
  void update(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return;
    total_ -= it->second->cost;
    it->second->cost = measure(key, it->second->value);
    total_ += it->second->cost;
    trim();
  }

  // Evicts the least recently used evictable entries while the total exceeds the bound.
  void trim() {
    if (total_ > capacity_ && shrink) {
      for (auto it = entries_.end(); total_ > capacity_ && it != entries_.begin();) {
        --it;
        if (!shrink(it->key, it->value)) continue;
        total_ -= it->cost;
        it->cost = measure(it->key, it->value);
        total_ += it->cost;
      }
    }
    for (auto it = entries_.end(); total_ > capacity_ && it != entries_.begin();) {
      --it;
      if (evictable_ && !evictable_(it->key, it->value)) continue;
      auto victim = it++;
      total_ -= victim->cost;
      if (on_evict) on_evict(victim->key, victim->value);
      index_.erase(victim->key);
      entries_.erase(victim);
    }
  }

  // Calls f(key, value) from the least to the most recent entry (f must not add or remove entries).
  template <class F>
  void for_each_oldest_first(F&& f) {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) f(it->key, it->value);
  }

  void clear() {
    entries_.clear();
    index_.clear();
    total_ = 0;
  }

  size_t size() const { return index_.size(); }
  bool empty() const { return index_.empty(); }
  size_t total_cost() const { return total_; }
  size_t capacity() const { return capacity_; }
  void set_capacity(size_t capacity) {
    capacity_ = capacity;
    trim();
  }

 private:
  struct Entry {
    K key;
    V value;
    size_t cost;
  };

  size_t measure(const K& key, const V& value) const { return cost_ ? cost_(key, value) : 1; }

  size_t capacity_;
  Cost cost_;
  Evictable evictable_;
  std::list<Entry> entries_;  // most recent first
  std::unordered_map<K, typename std::list<Entry>::iterator, Hash> index_;
  size_t total_ = 0;
};

}  // namespace tavrel
