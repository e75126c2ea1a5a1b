/*
 * Resolves the reference and builds that architecture's local adapter over the given tree with its
 * factory.
 */
#include "korvendal/task/utils/arch/local_adapter.hpp"

#include "platform/vuzave/arch.hpp"

namespace korvendal::arch {

std::shared_ptr<platform::vuzave::CompileConfig> local_adapter(std::string_view reference, const base::Dict& tree) {
  return platform::vuzave::resolve_arch(reference)->local_config.make(tree);
}

}  // namespace korvendal::arch
