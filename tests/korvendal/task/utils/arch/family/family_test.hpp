// Helpers of the adapter family's tests: readable values, qubit lists and
// stores and adapters that record what they are asked.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "base/value.hpp"
#include "korvendal/task/utils/arch/family/local_config.hpp"
#include "platform/vuzave/namespace.hpp"
#include "support/fixture_context.hpp"

namespace base {
inline void PrintTo(const Value& v, std::ostream* os) { *os << v.repr(); }
}  // namespace base

namespace family_test {

using Qubits = std::vector<std::string>;

inline base::Dict fixture(const std::string& name) {
  return test_support::load_fixture("korvendal/task/utils/arch/family/fixtures/" + name).as_dict();
}

inline base::Dict demo_chip() {
  return test_support::load_json(std::string(KORVENDAL_SOURCE_DIR) + "/data/demo-chip.json").as_dict();
}

// A store over a tree that lends nothing, so that every read of an adapter
// is a `query`, and keeps the keys asked.
class RecordingStore : public platform::vuzave::Store {
 public:
  explicit RecordingStore(base::Dict tree = {}) : driver_(std::move(tree)) {}
  std::string type_name() const override { return "RecordingStore"; }
  base::Value query(std::string_view key) const override {
    asked.emplace_back(key);
    return driver_.query(key);
  }
  base::Value keys(std::string_view pattern) const override { return driver_.keys(pattern); }
  void update(std::string_view key, base::Value value) override {
    updated.emplace_back(key);
    driver_.update(key, std::move(value));
  }

  mutable std::vector<std::string> asked;
  std::vector<std::string> updated;

 private:
  platform::vuzave::DictDriver driver_;
};

// A local adapter whose reads answer as the server-backed adapter's do: a
// key the tree lacks raises KeyError, and a key may be made to fail with
// another error. It keeps the keys it reads.
class ServerLikeAdapter : public korvendal::arch::family::LocalConfig {
 public:
  ServerLikeAdapter(korvendal::arch::family::ConfigModule& module, const base::Dict& tree)
      : LocalConfig(module, tree) {}

  std::vector<std::string> asked;
  std::map<std::string, std::string, std::less<>> connection_errors;  // key -> message

 protected:
  const base::Value& read(std::string_view key, base::Value& scratch) override {
    asked.emplace_back(key);
    if (auto it = connection_errors.find(key); it != connection_errors.end()) {
      throw base::ConnectionError(it->second);
    }
    scratch = store()->query(key);  // KeyError for a missing key
    return scratch;
  }
  const base::Value& read_device(std::string_view element, std::string_view kind, const base::Value* entry,
                                 base::Value& scratch) override {
    return CompileConfigMixin::read_device(element, kind, entry, scratch);  // through `read`
  }
};

}  // namespace family_test
