/*
 * Supplies the s13a code-assembly hook: a policy built once that sets only its tag and
 * probe-as-text, passed to the generic `arch::assembly_code`.
 */
#include "korvendal/task/utils/arch/s13a/code.hpp"

namespace korvendal::arch::s13a {

const CodePolicy& policy() {
  static const CodePolicy p{.arch = "utils.arch:s13a", .probe_as_text = true};
  return p;
}

std::pair<platform::vuzave::CommandList, platform::vuzave::DataMap> assembly_code(platform::vuzave::VUzavEode& code,
                                                                                  const base::Value&) {
  return arch::assembly_code(code, policy());
}

}  // namespace korvendal::arch::s13a
