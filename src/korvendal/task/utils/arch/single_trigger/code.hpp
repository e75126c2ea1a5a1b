// The code-assembly hook of the single-trigger architectures (veyra, s11,
// s13a, s18): one procedure with a per-architecture policy.
//
// The command list holds, in order: one write per compiled waveform (after
// simplification); per AD channel its amplifier pulses (when its
// "probe_cfg" names a probe), its trigger pulse (when its readout line has
// one), ".Shot", ".Coefficient" and ".TriggerDelay"; the policy's sync shot
// write; then the capture block: every channel's ".CaptureMode", every
// ".StartCapture" (a random integer 0-65535), every read (".TraceIQ" when
// the signal has the trace flag, else ".IQ"), and the ".Counts" reads under
// remote counting.
//
// Errors: those of ad_task.hpp and waveform_ops.hpp; a "probe_cfg",
// "setting" or "channel" that is not a mapping, a "JPAPUMP" or (veyra, s11)
// "probe" that is not a str, an amplifier setting that is not a number:
// TypeError naming it; s18 tasks on channels outside its twelve capture
// channels: ValueError naming the channel and the twelve.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/vuzave/commands.hpp"
#include "platform/vuzave/compiled.hpp"
#include "platform/vuzave/data_map.hpp"

namespace korvendal::arch {

struct CodePolicy {
  std::string arch{};                     // the data map's "arch"
  bool debug_line = false;                // one debug record per AD channel
  bool long_window_warning = false;       // UserWarning for windows >= 5e-05 s
  std::string sync_shot{};                // shot write after the tasks ("" for none)
  std::span<const std::string_view> capture_channels{};  // fixed capture channels (empty: the tasks')
  bool counts_after_each_read = false;    // else one ".Counts" of the last task at the end
  bool probe_as_text = false;             // probe's printed text, else it must be a str
};

std::pair<platform::vuzave::CommandList, platform::vuzave::DataMap> assembly_code(platform::vuzave::VUzavEode& code,
                                                                                  const CodePolicy& policy);

// "channel='A' start=1.0 us stop=3.0 us len(wList)=1"
std::string task_debug_line(const std::string& channel, const base::Dict& coef_info);

}  // namespace korvendal::arch
