/*
 * Joins the veyra2 config, code and data modules into one architecture through the family
 * PackageLoader, which `load_package` returns and `forget_package` clears. Package gives the
 * loader the name, the load hooks and the entry points for code and data.
 */
#include "korvendal/task/utils/arch/veyra2/package.hpp"

#include "korvendal/task/utils/arch/family/package.hpp"
#include "korvendal/task/utils/arch/veyra2/code.hpp"
#include "korvendal/task/utils/arch/veyra2/config.hpp"
#include "korvendal/task/utils/arch/veyra2/data.hpp"

namespace korvendal::arch::veyra2 {

namespace {

// Modules in the order config, code, data.
struct Package {
  static constexpr std::string_view name = "veyra2";
  static constexpr bool config_first = true;
  using Module = veyra2::Module;
  static void load_config() { veyra2::load_config(); }
  static void load_data() { veyra2::load_data(); }
  static auto code(platform::vuzave::VUzavEode& c, const base::Value& context) { return assembly_code(c, context); }
  // Turns a DataMap into its Value form, so both data overloads go through the same
  // `assembly_data` path.
  static platform::vuzave::Result data(platform::vuzave::RawData& raw, const platform::vuzave::DataMap& map) {
    return assembly_data(raw, map.to_value());
  }
  static platform::vuzave::Result data(platform::vuzave::RawData& raw, const base::Value& map) {
    return assembly_data(raw, map);
  }
};

}  // namespace

std::shared_ptr<const platform::vuzave::Architecture> load_package() { return family::PackageLoader<Package>::load(); }

void forget_package() { family::PackageLoader<Package>::forget(); }

}  // namespace korvendal::arch::veyra2
