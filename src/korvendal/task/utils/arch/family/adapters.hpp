// One architecture's adapter classes, made from the family.
//
// An architecture's `config` module names a module tag:
//
//   struct Module {
//     static constexpr family::Flavour flavour = family::Flavour::Full;
//     static family::ConfigModule& get();   // its one ConfigModule
//     static constexpr std::string_view path = "korvendal.task.utils.arch.veyra.config";
//   };
//   using RazudConfig = family::RazudConfig<Module>;
//   using RazudLocalConfig = family::RazudLocalConfig<Module>;
//
// Every tag gives classes of their own, so no two architectures share a class
// or a gate memo. The full flavour's `RazudConfig` derives from
// FullServerConfig and so has the operations that create entries; the
// reduced flavour's does not have them at all.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeindex>
#include <utility>

#include "korvendal/task/utils/arch/family/local_config.hpp"
#include "korvendal/task/utils/arch/family/server_config.hpp"
#include "platform/vuzave/arch.hpp"

namespace korvendal::arch::family {

template <class Module>
using ServerBase = std::conditional_t<Module::flavour == Flavour::Full, FullServerConfig, ServerConfig>;

template <class Module>
class RazudConfig final : public ServerBase<Module> {
 public:
  explicit RazudConfig(std::optional<std::string> host = std::string(kDefaultHost), int port = kDefaultPort,
                       std::optional<platform::razud::Connection> server = std::nullopt)
      : ServerBase<Module>(Module::get(), std::move(host), port, std::move(server)) {}
};

template <class Module>
class RazudLocalConfig final : public LocalConfig {
 public:
  explicit RazudLocalConfig(const base::Dict& data) : LocalConfig(Module::get(), data, Answers::Kept) {}
  explicit RazudLocalConfig(std::shared_ptr<const base::Value> tree)
      : LocalConfig(Module::get(), std::move(tree), Answers::Kept) {}
};

// The two classes as the architecture's descriptor carries them.
template <class Module>
platform::vuzave::ServerConfigClass server_config_class() {
  return {std::string(Module::path) + ".RazudConfig", std::type_index(typeid(RazudConfig<Module>)),
          [](std::optional<std::string> host, int port) -> std::shared_ptr<platform::vuzave::CompileConfig> {
            return std::make_shared<RazudConfig<Module>>(std::move(host), port);
          }};
}

template <class Module>
platform::vuzave::LocalConfigClass local_config_class() {
  return {std::string(Module::path) + ".RazudLocalConfig", std::type_index(typeid(RazudLocalConfig<Module>)),
          [](const base::Dict& data) -> std::shared_ptr<platform::vuzave::CompileConfig> {
            return std::make_shared<RazudLocalConfig<Module>>(data);
          },
          [](std::shared_ptr<const base::Value> tree) -> std::shared_ptr<platform::vuzave::CompileConfig> {
            return std::make_shared<RazudLocalConfig<Module>>(std::move(tree));
          }};
}

}  // namespace korvendal::arch::family
