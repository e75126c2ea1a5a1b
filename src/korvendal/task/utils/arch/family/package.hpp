// What every architecture package does alike: load once per process, and
// bind its hooks into the compiler's descriptor.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include "base/value.hpp"
#include "platform/vuzave/arch.hpp"

namespace korvendal::arch::family {

// A package's descriptor, built by the package's load step the first time it
// is asked for; a load step that fails keeps nothing, so the next call runs
// it again. Thread-safe.
class PackageOnce {
 public:
  template <class Load>
  std::shared_ptr<const platform::vuzave::Architecture> get(Load&& load) {
    std::lock_guard lock(mu_);
    if (!arch_) arch_ = load();
    return arch_;
  }
  // Forgets the descriptor, as if the package had never loaded (for tests).
  void forget() {
    std::lock_guard lock(mu_);
    arch_.reset();
  }

 private:
  std::mutex mu_;
  std::shared_ptr<const platform::vuzave::Architecture> arch_;
};

// A code-assembly hook `fn(code, context) -> (commands, data map)` as the
// descriptor carries it.
template <class Fn>
platform::vuzave::AssemblyCode code_hook(Fn fn) {
  return [fn](platform::vuzave::VUzavEode& code, const base::Value& context)
             -> std::pair<platform::vuzave::CommandList, platform::vuzave::HookDataMap> {
    auto [commands, data_map] = fn(code, context);
    return {std::move(commands), platform::vuzave::HookDataMap(std::move(data_map))};
  };
}

// A data-decoding hook as the descriptor carries it; `fn` is called with
// the raw data and the data map in the form it arrives in.
template <class Fn>
platform::vuzave::AssemblyData data_hook(Fn fn) {
  return [fn](platform::vuzave::RawData& raw_data, const platform::vuzave::HookDataMap& data_map) {
    return std::visit([&](const auto& m) { return fn(raw_data, m); }, data_map);
  };
}

}  // namespace korvendal::arch::family
