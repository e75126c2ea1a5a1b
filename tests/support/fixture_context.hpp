// A compile context over a fixed value tree, for tests and benchmarks.
//
// `query("Q0.biaslst.idle_bias")` walks the tree by the dot-separated parts of
// the key; a key that is not stored raises base::KeyError with the key's repr.
// The context counts its queries (all of them, and per key while recording is
// on), can be told to fail on chosen keys, and lets a test change the tree.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <cstdint>
#include <vector>

#include "base/context.hpp"
#include "base/value.hpp"

namespace test_support {

// A JSON file read as a Value tree (key order kept).
base::Value load_json(const std::string& path);
// A fixture file of the source tree, by its path below the tests folder.
base::Value load_fixture(const std::string& relative_path);

class FixtureContext : public base::Context {
 public:
  explicit FixtureContext(base::Value tree, bool record_keys = true);
  // A new context (with a serial of its own) over a copy of the other's tree;
  // counts start at zero and no failure rule is taken over.
  FixtureContext(const FixtureContext& other);
  FixtureContext& operator=(const FixtureContext&) = delete;

  base::Value query(std::string_view key) const override;

  // Number of queries so far (failed ones included).
  std::size_t query_count() const { return total_.load(); }
  // Number of queries of one key while recording was on.
  std::size_t query_count(std::string_view key) const;
  // Every key asked while recording was on, in order.
  std::vector<std::string> queried_keys() const;
  void reset_counts();
  void record_keys(bool on) { record_ = on; }

  // From now on a query of `key` runs `fail` (which throws) instead of
  // answering; `clear_failures` lifts every such rule.
  void fail_on(std::string key, std::function<void()> fail);
  void clear_failures();

  // Stores a value under a dot-separated key, making mappings on the way.
  void set(std::string_view key, base::Value value);
  // Removes a key (nothing happens when it is not stored).
  void remove(std::string_view key);

 private:
  // Every dot-separated key of the tree -> its node: the keys in one text
  // arena, an entry per key, and an open-addressing table of 32 bits of
  // each key's hash and its entry; rebuilt after a change.
  struct Entry {
    std::uint32_t key_begin = 0;
    std::uint32_t key_size = 0;
    const base::Value* node = nullptr;
  };
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t entry = 0;  // 0: empty, else entry index + 1
  };
  void reindex();
  void index(const base::Value& node, std::string& prefix, std::vector<std::pair<std::string, const base::Value*>>& out);
  const base::Value* find(std::string_view key) const;

  mutable std::mutex mutex_;
  base::Value tree_;
  std::vector<Slot> slots_;
  std::vector<Entry> entries_;
  std::string keys_;
  std::atomic<bool> record_;
  mutable std::atomic<std::size_t> total_{0};
  mutable std::vector<std::string> log_;
  std::map<std::string, std::function<void()>, std::less<>> failures_;
};

}  // namespace test_support
