/*
 * Binds the s13a code, config and data modules into one static traits struct for
 * `family::PackageLoader`. `load_package` returns the loader's shared architecture, and
 * `forget_package` calls its forget step.
 */
#include "korvendal/task/utils/arch/s13a/package.hpp"

#include "korvendal/task/utils/arch/family/package.hpp"
#include "korvendal/task/utils/arch/s13a/code.hpp"
#include "korvendal/task/utils/arch/s13a/config.hpp"
#include "korvendal/task/utils/arch/s13a/data.hpp"

namespace korvendal::arch::s13a {

namespace {

// Modules in the order code, config, data.
struct Package {
  static constexpr std::string_view name = "s13a";
  static constexpr bool config_first = false;
  using Module = s13a::Module;
  static void load_config() { s13a::load_config(); }
  static void load_data() { s13a::load_data(); }
  // Passes the context along, though the s13a hook never reads it.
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

}  // namespace korvendal::arch::s13a
