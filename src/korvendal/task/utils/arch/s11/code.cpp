/*
 * Supplies the s11 code-assembly hook: a policy built once per process on first use, which
 * `assembly_code` hands with the compiled code to the generic `arch::assembly_code`, ignoring its
 * context.
 */
#include "korvendal/task/utils/arch/s11/code.hpp"

namespace korvendal::arch::s11 {

const CodePolicy& policy() {
  static const CodePolicy p{.arch = "utils.arch:s11",
                            .debug_line = true,
                            .long_window_warning = true,
                            .sync_shot = "NS_QSYNC.CH1.Shot",
                            .counts_after_each_read = true};
  return p;
}

std::pair<platform::vuzave::CommandList, platform::vuzave::DataMap> assembly_code(platform::vuzave::VUzavEode& code,
                                                                                  const base::Value&) {
  return arch::assembly_code(code, policy());
}

}  // namespace korvendal::arch::s11
