// The simulated chip as the instruments see it: each qubit's truth and
// wiring, and each readout line's wiring, from the chip the measurement
// server was started with; the instrument settings that the software
// programs, from the task-start tree.
//
// Truth (the chip): the "qubit" members as the simple model reads them
// (sim_chip.hpp), plus "f12" (default f01 - 250 MHz). A readout line's
// "qubit.latency" is the delay from its drive to its AD channel (default
// 5e-07 s). Wiring: "channel" ("I", "Q", "DDS", "Z" of a qubit; "I", "Q",
// "DDS", "ADC" of a readout line; "Z" of any other element) says which
// instrument channel reaches which element, and a qubit's "probe" its
// readout line. The chip's instruments are its "dev" entries, each with the
// samples its channels hold and its digitisers keep (waveform_memory.hpp).
// Settings (the tree): "setting.LO", "waveform.SR", a line's "adcsr" (at
// most its digitiser's "max_rate"), in their kinds and ranges
// (instrument_settings.hpp): a point that measures a
// qubit or reads a line whose setting is outside them fails naming it; a
// line's "setting.TRIGD" and "setting.triggerClockCycle" as given, which the
// readout checks against its windows (record_window.hpp).
// Where the software sends a waveform (the tree's "channel" entries) is no
// part of the model: see device.hpp.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <unordered_set>
#include <string>
#include <vector>

#include "base/value.hpp"
#include "platform/razud/sim_chip.hpp"
#include "platform/razud/waveform_channels.hpp"
#include "platform/razud/waveform_memory.hpp"

namespace platform::razud::sim {

struct QubitModel {
  QubitTruth truth;
  double f12 = 0;     // Hz
  double frame = 0;   // f01 at the idle bias, Hz
  std::optional<std::string> ch_i, ch_q, ch_dds, ch_z;
  double lo = 0;      // drive LO, Hz
  double sr = 2e9;    // drive sample rate
  std::string line;   // readout line ("probe")
  // A setting of the tree outside its kind or range (instrument_settings.hpp),
  // which fails a point that measures the qubit: the refusal's text.
  std::string fault;
};

struct LineModel {
  std::string name;
  std::optional<std::string> ch_i, ch_q, ch_dds;
  double lo = 0;
  std::optional<std::string> adc;
  double adcsr = 1e9;
  double most_rate = kDefaultMostDigitiserRate;  // its digitiser's highest rate ("max_rate")
  double latency = 5e-07;
  // Its digitiser's trigger delay and trigger clock's period as the tree
  // gives them (record_window.hpp checks them where the line is read).
  base::Value trigger_delay, trigger_clock;
  std::vector<std::string> qubits;  // in name order
  std::string fault;                // as a qubit's, for a point that reads the line
};

struct ChipModel {
  std::map<std::string, QubitModel> qubits;
  std::map<std::string, LineModel> lines;
  InstrumentChannels channels;        // the chip's instruments' channels (waveform_channels.hpp)
  std::map<std::string, std::int64_t> waveform_memory;  // instrument -> samples per channel
  std::map<std::string, std::int64_t> acquisition_memory;  // instrument -> samples a digitiser channel keeps
  std::unordered_set<std::string> flux;  // the channels wired to an element's "Z"
  // The channels wired to an element's "I" or "Q": each plays the element's
  // tones around its LO, within half its clock of it.
  std::unordered_set<std::string> iq;
  // The channels wired to a qubit's "I", "Q" or "DDS": its drive, whose
  // pulses hold a sample of its clock at least.
  std::unordered_set<std::string> drive;
  // The readout line whose "ADC" is `ad`, or nullptr.
  const LineModel* line_of_ad(const std::string& ad) const;
  // Whether some instrument of the chip has this channel: one wired to an
  // element, or one on an instrument the chip lists ("AWG1.CH7" of "AWG1").
  bool has_channel(const std::string& channel) const;
  // The samples the channel holds ("AWG1.CH1": its instrument's memory).
  std::int64_t memory_of(const std::string& channel) const;
  // The samples the digitiser channel keeps ("AD1.CH1": its instrument's).
  std::int64_t acquisition_memory_of(const std::string& channel) const;
};

// `chip`: the chip's truth and wiring; `settings`: the task-start tree.
ChipModel chip_model(const base::Value& chip, const base::Value& settings);

}  // namespace platform::razud::sim
