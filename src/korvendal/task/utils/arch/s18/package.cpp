/*
 * Binds the s18 code, config and data modules into one static traits struct for
 * `family::PackageLoader`. `load_package` returns the loader's shared architecture, and
 * `forget_package` calls its forget step.
 */
#include "korvendal/task/utils/arch/s18/package.hpp"

#include "korvendal/task/utils/arch/family/package.hpp"
#include "korvendal/task/utils/arch/s18/code.hpp"
#include "korvendal/task/utils/arch/s18/config.hpp"
#include "korvendal/task/utils/arch/s18/data.hpp"

namespace korvendal::arch::s18 {

namespace {

// Modules in the order code, config, data.
struct Package {
  static constexpr std::string_view name = "s18";
  static constexpr bool config_first = false;
  using Module = s18::Module;
  static void load_config() { s18::load_config(); }
  static void load_data() { s18::load_data(); }
  // Passes the context along, though the s18 hook never reads it.
  static auto code(platform::vuzave::VUzavEode& c, const base::Value& context) { return assembly_code(c, context); }
  // A template, so a data map given either as a raw Value or as a parsed DataMap reaches the
  // matching `assembly_data` overload.
  template <class Map>
  static platform::vuzave::Result data(platform::vuzave::RawData& raw, const Map& map) {
    return assembly_data(raw, map);
  }
};

}  // namespace

std::shared_ptr<const platform::vuzave::Architecture> load_package() { return family::PackageLoader<Package>::load(); }

void forget_package() { family::PackageLoader<Package>::forget(); }

}  // namespace korvendal::arch::s18
