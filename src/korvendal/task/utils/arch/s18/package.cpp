#include "korvendal/task/utils/arch/s18/package.hpp"

#include "korvendal/task/utils/arch/family/package.hpp"
#include "korvendal/task/utils/arch/s18/code.hpp"
#include "korvendal/task/utils/arch/s18/config.hpp"
#include "korvendal/task/utils/arch/s18/data.hpp"

namespace korvendal::arch::s18 {

namespace {

using base::Value;
namespace vz = platform::vuzave;

family::PackageOnce& once() {
  static family::PackageOnce o;
  return o;
}

}  // namespace

std::shared_ptr<const vz::Architecture> load_package() {
  return once().get([] {
    // The code module: its code-assembly hook.
    vz::AssemblyCode code = family::code_hook([](vz::VUzavEode& c, const Value& context) {
      return assembly_code(c, context);
    });
    // The configuration module.
    load_config();
    // The data module: installs its classifier "state" with the compiler.
    load_data();
    vz::AssemblyData data = family::data_hook([](vz::RawData& raw, const auto& data_map) {
      return assembly_data(raw, data_map);
    });
    return std::make_shared<const vz::Architecture>("s18", "", std::move(code), std::move(data),
                                                    family::server_config_class<Module>(),
                                                    family::local_config_class<Module>());
  });
}

void forget_package() { once().forget(); }

}  // namespace korvendal::arch::s18
