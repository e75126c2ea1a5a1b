// A memo of function results with a fixed capacity and least-recently-used
// eviction, safe for several threads.
//
// Keys carry the compile context's serial number, never its address, so an
// entry can never be taken for a later context that happens to reuse the
// memory of an earlier one. A computation that throws stores nothing.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace base {

struct CacheInfo {
  std::size_t hits = 0;
  std::size_t misses = 0;
  std::size_t maxsize = 0;
  std::size_t currsize = 0;
  friend bool operator==(const CacheInfo&, const CacheInfo&) = default;
};

template <class Key, class Val, class Hash = std::hash<Key>>
class LruMemo {
 public:
  explicit LruMemo(std::size_t capacity) : capacity_(capacity) {}

  // The kept value for `key`, else compute() stored and returned. The lock is
  // not held while computing: two threads may compute one key at once, and
  // the later result replaces the earlier.
  template <class Compute>
  Val get_or_compute(const Key& key, Compute&& compute) {
    {
      std::lock_guard lock(mutex_);
      if (auto it = index_.find(key); it != index_.end()) {
        ++hits_;
        order_.splice(order_.begin(), order_, it->second);
        return it->second->second;
      }
      ++misses_;
    }
    Val value = compute();
    std::lock_guard lock(mutex_);
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->second = value;
      order_.splice(order_.begin(), order_, it->second);
      return value;
    }
    if (capacity_ == 0) return value;
    if (index_.size() >= capacity_) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    order_.emplace_front(key, value);
    index_.emplace(key, order_.begin());
    return value;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    index_.clear();
    order_.clear();
    hits_ = misses_ = 0;
  }

  CacheInfo info() const {
    std::lock_guard lock(mutex_);
    return CacheInfo{hits_, misses_, capacity_, index_.size()};
  }

 private:
  using Order = std::list<std::pair<Key, Val>>;
  mutable std::mutex mutex_;
  std::size_t capacity_;
  Order order_;
  std::unordered_map<Key, typename Order::iterator, Hash> index_;
  std::size_t hits_ = 0;
  std::size_t misses_ = 0;
};

}  // namespace base
