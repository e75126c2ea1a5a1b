/*
 * Assembles the instrument command list and the data map for one compiled readout code. Waveform
 * writes come first. Each AD task from _getADInfo then adds its amplifier, trigger, shot,
 * coefficient and trigger-delay writes, followed by an optional shot-sync write and last the
 * capture block of modes, starts and reads. CodePolicy switches the architecture-specific parts:
 * which channels capture, how the probe name is read, the debug line, the long-window warning, the
 * sync address and where count reads go. The data map is built from the same tasks and carries the
 * signal and architecture.
 */
#include "korvendal/task/utils/arch/single_trigger/code.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include <spdlog/spdlog.h>

#include "base/errors.hpp"
#include "base/random.hpp"
#include "base/warnings.hpp"
#include "korvendal/task/utils/arch/single_trigger/ad_task.hpp"
#include "korvendal/task/utils/arch/single_trigger/waveform_ops.hpp"
#include "platform/vuzave/signal.hpp"

namespace korvendal::arch {

namespace vz = platform::vuzave;
using vz::READ;
using vz::WRITE;
using base::Value;

namespace {

// Returns the nested dict or, when the key is absent, a shared static empty dict, so callers can
// look up in it without a presence test. Any other value type raises TypeError prefixed by
// `where`.
const base::Dict& mapping_or_empty(const base::Dict& parent, const char* key, const std::string& where) {
  static const base::Dict kEmpty;
  const base::Value* v = parent.find(base::Value(key));
  if (v == nullptr) return kEmpty;
  if (!v->is_dict()) {
    throw base::TypeError(where + " \"" + key + "\" must be a dict, not " + v->type_name() + " " + v->repr());
  }
  return v->as_dict();
}

// A missing key reads as integer 0; a present number is returned as its own Value, keeping its
// numeric type.
base::Value number_or_zero(const base::Dict& setting, const char* key, const std::string& channel) {
  const base::Value* v = setting.find(base::Value(key));
  if (v == nullptr) return base::Value(0);
  if (!v->is_real_like()) {
    throw base::TypeError("probe_cfg of " + channel + ": \"" + key + "\" must be a number, not " + v->type_name() +
                          " " + v->repr());
  }
  return *v;
}

void amplifier_commands(vz::CommandList& cmds, const std::string& channel, const ADTask& t,
                        const CodePolicy& policy) {
  const std::string where = "probe_cfg of " + channel + ":";
  if (!t.probe_cfg.is_dict()) {
    throw base::TypeError("probe_cfg of " + channel + " must be a dict, not " + t.probe_cfg.type_name() + " " +
                          t.probe_cfg.repr());
  }
  const base::Dict& cfg = t.probe_cfg.as_dict();
  const base::Dict& setting = mapping_or_empty(cfg, "setting", where);
  // All settings are checked before the probe test, so a malformed setting raises even for a
  // channel with no probe, where nothing is written.
  const base::Value amp = number_or_zero(setting, "JPA_pump_amp", channel);
  const base::Value freq = number_or_zero(setting, "JPA_pump_freq", channel);
  const double before = number_or_zero(setting, "JPA_pump_before", channel).to_real();
  const double after = number_or_zero(setting, "JPA_pump_after", channel).to_real();
  const base::Value bias = number_or_zero(setting, "JPA_bias", channel);
  const base::Value* probe = cfg.find(base::Value("probe"));
  // A missing or falsy probe, such as an empty string, means no amplifier commands for this
  // channel.
  if (probe == nullptr || !probe->truthy()) return;
  std::string prefix;
  // With probe_as_text any value is used in its str form; otherwise only a text value is accepted.
  if (policy.probe_as_text) {
    prefix = probe->str();
  } else if (probe->is_text()) {
    prefix = probe->as_text();
  } else {
    throw base::TypeError(where + " \"probe\" must be a str, not " + probe->type_name() + " " + probe->repr());
  }
  // The pump window widens the readout window on both sides: a start of 1e-6 with JPA_pump_before
  // 2e-7 gives from = 8e-7.
  const double from = t.start - before;
  const double to = t.stop + after;
  AmplifierPulses pulses = amplifier_pulses(from, to, amp, freq, bias);
  cmds.push_back(WRITE{prefix + ".waveform.JPABIAS", pulses.bias.to_value()});
  cmds.push_back(WRITE{prefix + ".waveform.JPAPUMP", pump_from_zero(pulses.pump, from, to).to_value()});
  const base::Dict& devices = mapping_or_empty(cfg, "channel", where);
  // An absent or None JPAPUMP skips the delay write; when present, the delay is `from`, the start
  // of the widened window.
  if (const base::Value* ch = devices.find(base::Value("JPAPUMP")); ch != nullptr && !ch->is_none()) {
    if (!ch->is_text()) {
      throw base::TypeError(where + " \"JPAPUMP\" must be a str or None, not " + ch->type_name() + " " + ch->repr());
    }
    cmds.push_back(WRITE{ch->as_text() + ".Delay", from});
  }
}

// Commands made in their place in the list.
template <class... A>
void write(vz::CommandList& cmds, A&&... a) {
  // Builds the WRITE or READ alternative directly inside the vector.
  cmds.emplace_back(std::in_place_type<WRITE>, std::forward<A>(a)...);
}
void read(vz::CommandList& cmds, std::string address) { cmds.emplace_back(std::in_place_type<READ>, std::move(address)); }

double coef_number(const base::Dict& coef, const char* key) { return coef.at(base::Value(key)).to_real(); }

}  // namespace

// Start and stop are held in seconds and divided by 1e-06 for display, so 2e-6 s shows as about 2
// us.
std::string task_debug_line(const std::string& channel, const base::Dict& coef_info) {
  return "channel=" + base::Value(channel).repr() + " start=" +
         base::Value(coef_number(coef_info, "start") / 1e-06).repr() + " us stop=" +
         base::Value(coef_number(coef_info, "stop") / 1e-06).repr() +
         " us len(wList)=" + std::to_string(coef_info.at(base::Value("wList")).size());
}

std::pair<vz::CommandList, vz::DataMap> assembly_code(vz::VUzavEode& code, const CodePolicy& policy) {
  const vz::Signal signal(code.signal);
  vz::CommandList cmds;
  // At most seven writes per AD channel, four capture-block commands per
  // capture channel (twelve fixed ones at most) and the sync write.
  cmds.reserve(code.waveforms.size() + 11 * code.measures.size() + 50);
  // The writes below carry the waveforms as _simplify_waveforms leaves them in place.
  _simplify_waveforms(code.waveforms);
  for (const auto& [address, value] : code.waveforms) {
    write(cmds, address.is_text() ? address.as_text() : address.str(), value);
  }
  ADTasks tasks = _getADInfo(code.measures);
  // With a fixed capture-channel list, every AD task's channel must be on it. A task elsewhere
  // raises ValueError listing the allowed channels, before any of its commands are made.
  if (!policy.capture_channels.empty()) {
    for (const auto& [name, task] : tasks) {
      if (std::find(policy.capture_channels.begin(), policy.capture_channels.end(), name) ==
          policy.capture_channels.end()) {
        std::string known;
        for (std::string_view k : policy.capture_channels) known += (known.empty() ? "" : ", ") + std::string(k);
        throw base::ValueError("AD channel " + base::Value(name).repr() +
                               " is not one of the capture channels, which are " + known +
                               "; its data could never be read");
      }
    }
  }
  vz::DataMap map = _get_w_and_data_maps(tasks);
  map.signal = signal.value();
  map.arch = policy.arch;

  for (auto& [name, t] : tasks) {
    // The TriggerDelay written last for each task is the readout start plus the task's own trigger
    // delay.
    const double delay = t.start + t.triggerDelay;
    amplifier_commands(cmds, name, t, policy);
    if (!t.trigger.empty()) cmds.push_back(WRITE{t.trigger, trigger_pulse(t.triggerDration).to_value()});
    write(cmds, name + ".Shot", Value(code.shots));
    // The task's own record moves into the command: the task ends here.
    write(cmds, name + ".Coefficient", Value(std::move(t.coef_info)));
    // coef_info refers into the command just added, so it is used only before the next command is
    // pushed, since a push can move the vector's elements.
    const base::Dict& coef_info = std::get<WRITE>(cmds.back()).value.as_dict();
    if (policy.debug_line && spdlog::should_log(spdlog::level::debug)) {
      spdlog::debug(task_debug_line(name, coef_info));
    }
    if (policy.long_window_warning) {
      const double read_len = coef_number(coef_info, "stop") - coef_number(coef_info, "start");
      // Windows of 5e-05 s (50 us) or longer warn: a start of 0 and a stop of 6e-05 report 60 us.
      if (read_len >= 5e-05) {
        base::warn(base::WarningCategory::UserWarning, "channel=" + base::Value(name).repr() + " readout too long " +
                                                           base::Value(read_len / 1e-06).repr() + " us");
      }
    }
    // The delay goes to the task's own delay address when one is set, otherwise to the channel
    // itself.
    write(cmds, (t.triggerDelayAddress.empty() ? name : t.triggerDelayAddress) + ".TriggerDelay", Value(delay));
  }
  if (!policy.sync_shot.empty()) cmds.push_back(WRITE{policy.sync_shot, code.shots});

  // The capture block, built in its final order: modes, starts, reads.
  std::vector<std::string> channels;
  // Without a policy list every task channel captures, in task order. With one, every listed
  // channel captures, including listed channels that have no task.
  if (policy.capture_channels.empty()) {
    for (const auto& [name, t] : tasks) channels.push_back(name);
  } else {
    channels.assign(policy.capture_channels.begin(), policy.capture_channels.end());
  }
  const bool trace = signal.has(vz::Signals::trace);
  const bool remote = signal.contains(vz::Signals::remote_count);
  cmds.reserve(cmds.size() + channels.size() * (remote ? 4 : 3) + 1);
  for (const std::string& ch : channels) write(cmds, ch + ".CaptureMode", Value(trace ? "raw" : "alg"));
  // Each channel's StartCapture carries its own value from base::random::integer(0, 65535).
  for (const std::string& ch : channels) write(cmds, ch + ".StartCapture", Value(base::random::integer(0, 65535)));
  for (const std::string& ch : channels) {
    read(cmds, ch + (trace ? ".TraceIQ" : ".IQ"));
    // Count reads either follow each channel's IQ read or come once at the end from the last
    // task's channel; with no tasks, that single read is left out.
    if (remote && policy.counts_after_each_read) read(cmds, ch + ".Counts");
  }
  if (remote && !policy.counts_after_each_read && !tasks.empty()) {
    read(cmds, tasks.back().first + ".Counts");
  }
  return {std::move(cmds), std::move(map)};
}

}  // namespace korvendal::arch
