/*
 * Supplies the s18 code-assembly hook: a policy built once per process, which `assembly_code`
 * passes with the compiled code to the generic `arch::assembly_code`, ignoring its context.
 */
#include "korvendal/task/utils/arch/s18/code.hpp"

#include <array>
#include <string_view>

namespace korvendal::arch::s18 {

namespace {

// The twelve capture channels of the s18 hardware.
constexpr std::array<std::string_view, 12> kCaptureChannels{
    "NS_MC_XYZ1.CH1", "NS_MC_XYZ1.CH2", "NS_MC_XYZ1.CH3", "NS_MC_XYZ1.CH4", "NS_MC_XYZ2.CH1", "NS_MC_XYZ2.CH2",
    "NS_MC_XYZ2.CH3", "NS_MC_XYZ2.CH4", "NS_MC_XYZ3.CH1", "NS_MC_XYZ3.CH2", "NS_MC_XYZ3.CH3", "NS_MC_XYZ3.CH4"};

}  // namespace

// Unlike the s11 policy, this one also fixes the twelve capture channels and prints the probe as
// text, and it leaves the long-window warning unset.
const CodePolicy& policy() {
  static const CodePolicy p{.arch = "utils.arch:s18",
                            .debug_line = true,
                            .sync_shot = "NS_MC_QSYNC1.CH1.Shot",
                            .capture_channels = kCaptureChannels,
                            .counts_after_each_read = true,
                            .probe_as_text = true};
  return p;
}

std::pair<platform::vuzave::CommandList, platform::vuzave::DataMap> assembly_code(platform::vuzave::VUzavEode& code,
                                                                                  const base::Value&) {
  return arch::assembly_code(code, policy());
}

}  // namespace korvendal::arch::s18
