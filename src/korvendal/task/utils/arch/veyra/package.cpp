/*
 * Supplies the veyra package's traits to the shared family PackageLoader: its name, configuration
 * module, load steps, and code and data hooks. load_package and forget_package pass straight
 * through to that loader, which holds the descriptor.
 */
#include "korvendal/task/utils/arch/veyra/package.hpp"

#include "korvendal/task/utils/arch/family/package.hpp"
#include "korvendal/task/utils/arch/veyra/code.hpp"
#include "korvendal/task/utils/arch/veyra/config.hpp"
#include "korvendal/task/utils/arch/veyra/data.hpp"

namespace korvendal::arch::veyra {

namespace {

// Modules in the order code, config, data.
struct Package {
  static constexpr std::string_view name = "veyra";
  static constexpr bool config_first = false;
  using Module = veyra::Module;
  static void load_config() { veyra::load_config(); }
  static void load_data() { veyra::load_data(); }
  // Forwards the context to assembly_code, which never reads it.
  static auto code(platform::vuzave::VUzavEode& c, const base::Value& context) { return assembly_code(c, context); }
  // Templated so that either data-map form reaches the matching assembly_data overload.
  template <class Map>
  static platform::vuzave::Result data(platform::vuzave::RawData& raw, const Map& map) {
    return assembly_data(raw, map);
  }
};

}  // namespace

std::shared_ptr<const platform::vuzave::Architecture> load_package() { return family::PackageLoader<Package>::load(); }

void forget_package() { family::PackageLoader<Package>::forget(); }

}  // namespace korvendal::arch::veyra
