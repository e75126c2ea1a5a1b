// What every architecture package does alike: load once per process, and
// bind its hooks into the compiler's descriptor.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/value.hpp"
#include "korvendal/task/utils/arch/family/adapters.hpp"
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

// An architecture package: `Package` names what the package takes from its
// modules:
//   static constexpr std::string_view name;   the registry name
//   static constexpr bool config_first;       the configuration module loads
//                                             before the code module
//   using Module;                             the configuration module's tag
//   static void load_config(), load_data();   the modules' load steps
//   static code(code, context);               the code-assembly hook
//   static data(raw_data, data_map);          the data-decoding hook, for a
//                                             DataMap and for a mapping
// Loading builds the descriptor (name, "", the hooks, the two adapter
// classes) after the modules' steps in the package's order: code (taking its
// hook is all its loading does) and config, then data.
template <class Package>
class PackageLoader {
 public:
  static std::shared_ptr<const platform::vuzave::Architecture> load() { return once().get(build); }
  static void forget() { once().forget(); }

 private:
  static PackageOnce& once() {
    static PackageOnce o;
    return o;
  }

  static std::shared_ptr<const platform::vuzave::Architecture> build() {
    namespace vz = platform::vuzave;
    if constexpr (Package::config_first) Package::load_config();
    vz::AssemblyCode code = code_hook([](vz::VUzavEode& c, const base::Value& context) {
      return Package::code(c, context);
    });
    if constexpr (!Package::config_first) Package::load_config();
    Package::load_data();
    vz::AssemblyData data = data_hook([](vz::RawData& raw, const auto& data_map) {
      return Package::data(raw, data_map);
    });
    return std::make_shared<const vz::Architecture>(
        std::string(Package::name), "", std::move(code), std::move(data),
        server_config_class<typename Package::Module>(), local_config_class<typename Package::Module>());
  }
};

}  // namespace korvendal::arch::family
