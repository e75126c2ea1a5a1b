/*
 * Gives the veyra architecture its single-trigger code assembly: one process-wide policy tagged
 * "veyra", passed to the shared hook, with the context ignored.
 */
#include "korvendal/task/utils/arch/veyra/code.hpp"

namespace korvendal::arch::veyra {

const CodePolicy& policy() {
  // Built on the first call; every later call returns the same object.
  static const CodePolicy p{.arch = "veyra"};
  return p;
}

std::pair<platform::vuzave::CommandList, platform::vuzave::DataMap> assembly_code(platform::vuzave::VUzavEode& code,
                                                                                  const base::Value&) {
  return arch::assembly_code(code, policy());
}

}  // namespace korvendal::arch::veyra
