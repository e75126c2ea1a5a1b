// The configuration module of one architecture: what every adapter of that
// architecture shares.
//
// The five architectures share one family of configuration adapters
// (family/*.hpp), instantiated once per architecture. Each architecture's
// `config` module owns one `ConfigModule`: its name, its flavour and its
// memo of gate configurations. The flavour decides only the gate lookup
// (`getGate`) and whether the server-backed adapter offers the operations
// that create entries:
//   Full     veyra, veyra2: the flag of a gate is read for any number of
//            qubits; newGate, newQubit, newCoupler and newReadout exist;
//   Reduced  s11, s13a, s18: "Barrier", "setBias", "Delay" and "Pulse" are
//            answered without a lookup; the flag is read for 2 to 5 qubits.
//
// The gate memo holds up to 1024 gate configurations of the module's local
// adapters, least recently used dropped first, keyed by the adapter's serial
// number (never its address), the gate name, the qubits and the type. Only
// `reset` of one of the module's local adapters empties it.
//
// Each entry carries the tick of its last use (one clock per memo), so that
// an adapter may answer a question again from the entry it holds, without
// the lock: it marks the entry used and counts the hit, which is what a hit
// through the memo does. Every change that drops or replaces an entry
// (emptying, eviction, a result that replaces another) moves the memo's
// generation on, and an entry held from an earlier generation is looked up
// again. Eviction takes the entry of the oldest tick (ties, which only
// threads using the memo at once can make, in any order).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <atomic>
#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "base/lru_memo.hpp"
#include "base/value.hpp"
#include "platform/vuzave/config.hpp"

namespace korvendal::arch::family {

enum class Flavour { Full, Reduced };

// One `_getGateConfig` question. The name and the qubits are packed into one
// text (each prefixed by its length; family/question_key.hpp): up to 32 bytes
// in place, zero-padded so that two keys compare eight bytes at a time, a
// longer text in `long_words`. The hash is worked out once, at construction;
// an unhashable `type` raises TypeError there.
struct GateKey {
  GateKey(std::uint64_t adapter, std::string_view name, std::span<const std::string> qubits, const base::Value& type);

  static constexpr std::size_t kInline = 32;

  std::uint64_t adapter;
  std::size_t size;  // of the packed text
  std::array<std::uint64_t, kInline / 8> inline_words{};
  std::string long_words;
  base::Value type;
  std::size_t hash;

  friend bool operator==(const GateKey& a, const GateKey& b) {
    return a.hash == b.hash && a.adapter == b.adapter && a.size == b.size && a.inline_words == b.inline_words &&
           (a.size <= kInline || a.long_words == b.long_words) && ((a.type.is_none() && b.type.is_none()) || a.type == b.type);
  }
};

struct GateKeyHash {
  std::size_t operator()(const GateKey& k) const { return k.hash; }
};

class GateMemo {
 public:
  using Record = std::shared_ptr<const platform::vuzave::GateConfig>;
  struct Entry {
    Entry(const GateKey& key, Record record) : key(key), record(std::move(record)) {}
    const GateKey key;
    const Record record;
    std::atomic<std::uint64_t> used{0};
  };
  // An entry, and the generation in which it was in the memo.
  struct Found {
    std::shared_ptr<Entry> entry;
    std::uint64_t generation;
  };

  explicit GateMemo(std::size_t capacity) : capacity_(capacity) {}

  // The kept entry for `key`, else compute()'s record kept and returned. The
  // lock is not held while computing: two threads may compute one key at
  // once, and the later result replaces the earlier. A computation that
  // throws keeps nothing.
  template <class Compute>
  Found get_or_compute(const GateKey& key, Compute&& compute) {
    {
      std::lock_guard lock(mutex_);
      if (auto it = index_.find(key); it != index_.end()) {
        touch(*it->second);
        return {it->second, generation_.load(std::memory_order_relaxed)};
      }
      ++misses_;
    }
    auto made = std::make_shared<Entry>(key, compute());
    std::lock_guard lock(mutex_);
    if (capacity_ == 0) return {std::move(made), 0};
    if (auto it = index_.find(key); it != index_.end()) {
      it->second = made;
      advance();
    } else {
      if (index_.size() >= capacity_) evict();
      index_.emplace(key, made);
    }
    use(*made);
    age(made);
    ++not_hits_;
    return {std::move(made), generation_.load(std::memory_order_relaxed)};
  }

  // A hit on an entry that the caller holds from generation `generation()`:
  // a use, which counts as a hit (every tick of the clock is a hit but those
  // of the entries made, counted apart).
  void touch(Entry& e) { use(e); }

  // Moves on whenever an entry leaves the memo (never 0).
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  void clear() {
    std::lock_guard lock(mutex_);
    index_.clear();
    ages_.clear();
    not_hits_ = clock_.load(std::memory_order_relaxed);
    misses_ = 0;
    advance();
  }

  base::CacheInfo info() const {
    std::lock_guard lock(mutex_);
    // (Only threads using the memo at once can lose a tick; never below 0.)
    const std::uint64_t ticks = clock_.load(std::memory_order_relaxed);
    const std::size_t hits = ticks > not_hits_ ? ticks - not_hits_ : 0;
    return base::CacheInfo{hits, misses_, capacity_, index_.size()};
  }

 private:
  // Marks the entry the most recently used. A plain increment: only threads
  // using the memo at once could lose one.
  void use(Entry& e) {
    const std::uint64_t tick = clock_.load(std::memory_order_relaxed) + 1;
    clock_.store(tick, std::memory_order_relaxed);
    e.used.store(tick, std::memory_order_relaxed);
  }

  void advance() { generation_.store(generation_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

  // The entries by their last use as noted when it was noted: a heap whose
  // top is the oldest note. A use since (a hit marks the entry without the
  // lock) only makes an entry younger than its note, so the least recently
  // used entry is found by taking notes off the top, noting afresh each
  // entry used since, until one is as old as its note: each eviction costs
  // the logarithm of the memo's size, not a walk over it (a long-running
  // service fills the memo with the entries of the adapters it is done with,
  // and then every new question evicts one).
  struct Aged {
    std::uint64_t used;
    std::shared_ptr<Entry> entry;
  };
  static bool younger(const Aged& a, const Aged& b) { return a.used > b.used; }

  void age(const std::shared_ptr<Entry>& e) {
    ages_.push_back({e->used.load(std::memory_order_relaxed), e});
    std::push_heap(ages_.begin(), ages_.end(), younger);
  }

  // Drops the least recently used entry (under the lock).
  void evict() {
    while (!ages_.empty()) {
      std::pop_heap(ages_.begin(), ages_.end(), younger);
      Aged oldest = std::move(ages_.back());
      ages_.pop_back();
      const auto it = index_.find(oldest.entry->key);
      if (it == index_.end() || it->second != oldest.entry) continue;  // replaced meanwhile
      const std::uint64_t used = oldest.entry->used.load(std::memory_order_relaxed);
      if (used != oldest.used) {
        oldest.used = used;
        ages_.push_back(std::move(oldest));
        std::push_heap(ages_.begin(), ages_.end(), younger);
        continue;
      }
      index_.erase(it);
      advance();
      return;
    }
  }

  mutable std::mutex mutex_;
  std::size_t capacity_;
  std::unordered_map<GateKey, std::shared_ptr<Entry>, GateKeyHash> index_;
  std::vector<Aged> ages_;  // a heap (`younger`), a note per entry of the index at most
  std::atomic<std::uint64_t> clock_{0};
  std::atomic<std::uint64_t> generation_{1};
  std::size_t misses_ = 0;
  std::uint64_t not_hits_ = 0;  // ticks before the last emptying, and those of entries made since
};

inline constexpr std::size_t kGateMemoSize = 1024;

struct ConfigModule {
  ConfigModule(std::string name, Flavour flavour) : name(std::move(name)), flavour(flavour) {}
  ConfigModule(const ConfigModule&) = delete;
  ConfigModule& operator=(const ConfigModule&) = delete;

  const std::string name;  // the architecture: "veyra", "s13a", ...
  const Flavour flavour;
  GateMemo gate_memo{kGateMemoSize};
};

}  // namespace korvendal::arch::family
