// Device state that a command list sets up, one handler per property.
//
// Addresses: "E.waveform.K" (or "E.waveform.RF.K") holds a waveform for the
// device channel that the tree names at "E.channel.K"; every other write names a device channel and a
// property after its last "." (".Shot", ".Coefficient", ".TriggerDelay",
// ".CaptureMode", ".StartCapture", ".Delay", and the sub-trigger properties
// of the synchronisation device). A channel that takes ".Coefficient",
// ".CaptureMode" or ".StartCapture" is an acquisition (AD) channel; a ".Shot"
// on any other channel is a synchronisation count.
//
// Errors (RuntimeError naming the address): an unknown property, a value of
// the wrong kind, a sub-trigger time off the synchronisation device's grid
// (naming the element), a waveform that is neither a waveform nor a text;
// reads are checked by the instruments when they answer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/value.hpp"
#include "platform/vuzave/commands.hpp"
#include "platform/waveforms/waveform.hpp"

namespace platform::razud::sim {

struct AdChannel {
  std::optional<std::int64_t> shots;
  base::Dict coefficient;          // "start", "stop", "wList"
  bool has_coefficient = false;
  std::optional<double> trigger_delay;
  std::string mode;                // "alg" or "raw"; "" before ".CaptureMode"
  bool armed = false;
  std::optional<double> delay;
};

// The synchronisation device's sub-trigger programme. Its sub-triggers
// open on a grid of 800 ns: each ".TrigDelayList" time is a multiple of it.
inline constexpr std::int64_t kSubTriggerGridNs = 800;
struct SyncDevice {
  std::map<std::string, double> trig_delay;   // channel -> ".TrigDelay"
  std::optional<std::int64_t> sub_trigger_count;
  std::vector<double> trig_delay_list;
};

// Turns an expression text into a waveform; none for a text that plays
// nothing ("zero()").
using WaveText = std::function<std::optional<waveforms::Wave>(const std::string& text)>;

struct DeviceState {
  // Waveform address -> its device channel (none: plays nothing) and waveform.
  struct Played {
    std::string address;
    std::optional<std::string> device_channel;
    std::optional<waveforms::Wave> wave;
  };
  std::vector<Played> waveforms;
  std::map<std::string, AdChannel> ad;         // AD channel name -> settings
  std::map<std::string, std::int64_t> sync;    // other channels' ".Shot"
  SyncDevice qsync;
  std::vector<std::string> reads;              // READ addresses in order

  // The waveforms played on a device channel.
  std::vector<waveforms::Wave> on_channel(const std::string& device_channel) const;
};

// Applies a command list to a fresh device state. `tree` is the
// configuration at task start (for waveform channels); `text` evaluates
// waveform texts.
DeviceState apply_commands(const vuzave::CommandList& commands, const base::Dict& tree, const WaveText& text);

// Reads a waveform text with the pulse library ("zero()" plays nothing); its
// errors name the text.
std::optional<waveforms::Wave> basic_wave_text(const std::string& text);

}  // namespace platform::razud::sim
