// A storage for the workflow framework's registry over a fixed tree, for
// tests: it logs every query, can fail on chosen keys, and is installed for
// the length of a scope (the previous storage comes back afterwards).
//
//   test_support::ScopedRegistryStore store(tree);
//   store.fail_on("measure.qubits_use");
//   ... code that makes platform::vedez::Registry objects ...
//   EXPECT_EQ(store.queries_ending_with(".qubits"), 363u);
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/value.hpp"
#include "platform/vedez/registry.hpp"

namespace test_support {

class ScopedRegistryStore {
 public:
  explicit ScopedRegistryStore(base::Value tree = base::Value(base::Dict{}))
      : state_(std::make_shared<State>(std::move(tree))) {
    auto api = platform::vedez::MemoryStore::api(state_->store);
    api.query_config = [state = state_](const std::string& key) {
      {
        std::lock_guard lock(state->mutex);
        state->log.push_back(key);
        if (state->failing.contains(key)) throw base::RuntimeError("store unreachable for " + key);
      }
      return state->store->query(key);
    };
    saved_ = platform::vedez::set_config_api(std::move(api));
  }
  ~ScopedRegistryStore() { platform::vedez::set_config_api(std::move(saved_)); }
  ScopedRegistryStore(const ScopedRegistryStore&) = delete;
  ScopedRegistryStore& operator=(const ScopedRegistryStore&) = delete;

  // Queries of `key` fail with RuntimeError "store unreachable for <key>".
  void fail_on(const std::string& key) {
    std::lock_guard lock(state_->mutex);
    state_->failing.insert(key);
  }
  // The keys queried so far, in order.
  std::vector<std::string> log() const {
    std::lock_guard lock(state_->mutex);
    return state_->log;
  }
  std::size_t queries_ending_with(const std::string& suffix) const {
    std::size_t n = 0;
    for (const auto& k : log()) n += k.size() >= suffix.size() && k.compare(k.size() - suffix.size(), suffix.size(), suffix) == 0;
    return n;
  }
  platform::vedez::MemoryStore& store() { return *state_->store; }

 private:
  struct State {
    explicit State(base::Value tree) : store(std::make_shared<platform::vedez::MemoryStore>(std::move(tree))) {}
    std::shared_ptr<platform::vedez::MemoryStore> store;
    std::mutex mutex;
    std::vector<std::string> log;
    std::set<std::string> failing;
  };
  std::shared_ptr<State> state_;
  platform::vedez::ConfigApi saved_;
};

}  // namespace test_support
