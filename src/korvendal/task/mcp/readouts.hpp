// The read qubits' readouts of an experiment as the measurement server
// answered them ahead of the call (waveform_memory.hpp): each qubit's
// Measure gate duration and its readout line's digitiser, for the checks of
// what the digitisers keep (acquisition_memory.hpp) and of what a record
// keeps of them (record_size.hpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.hpp"
#include "platform/razud/instrument_settings.hpp"
#include "platform/razud/record_window.hpp"
#include "korvendal/task/mcp/waveform_memory.hpp"

namespace korvendal::task::mcp {

// What the digitiser may record before the first capture, seconds: its
// record starts on its clock (8 ns, or 16 ns for a sub-triggered one).
inline constexpr double kRecordSlack = platform::razud::kRecordSlack;

// The shots of the one experiment whose signal may be a raw trace.
inline constexpr std::string_view kTracedTool = "spectrum";
inline constexpr double kTracedShots = 512;

// A readout line's digitiser channel, as the server answers it.
struct Digitiser {
  std::string line, channel;
  double samples = 0;
  base::Value rate_given;
  double lo = 0;  // the line's LO, Hz (checked before: setting_ranges.hpp)
  // The highest rate the digitiser records (the chip's "max_rate").
  double most_rate = platform::razud::kMostRate;
  std::string instrument() const { return channel.substr(0, channel.find('.')); }
  // The line's delay from its drive to the digitiser (the chip's), seconds,
  // and its trigger delay and trigger clock's period as the tree gives them.
  double latency = 5e-07;
  base::Value trigger_delay_given = base::Value(0.0), trigger_clock_given = base::Value(8e-09);
  // The rate, when it is one the instruments take (at most most_rate).
  std::optional<double> rate() const;
};

// A read qubit's readout: its Measure gate's duration, frequency and
// demodulation window as given (nullptr: not given, or None for the window;
// the gate library asks for the first two), and its line's digitiser (none
// when the chip has none there).
struct Readout {
  std::string qubit;
  const base::Value* duration = nullptr;
  const base::Value* frequency = nullptr;
  const base::Value* window = nullptr;
  std::optional<Digitiser> digitiser;
  // The samples of one record, at most: the duration and the clock's slack
  // at the line's rate (none when either is no time or rate of any
  // instrument; a rate above the digitiser's highest counts).
  std::optional<double> samples() const;
};

// The read qubits' readouts in the order of `reads.read` (pointing into
// `reads`); empty when the server's answer to "waveform_memory" is missing.
std::vector<Readout> readouts_of(const WaveformMemoryReads& reads);

// Records the digitiser keeps at once for `tool` called with `args`: each of
// spectrum's 512 shots' for a signal with a raw trace, else one.
double records_of(std::string_view tool, const base::Dict& args);

}  // namespace korvendal::task::mcp
