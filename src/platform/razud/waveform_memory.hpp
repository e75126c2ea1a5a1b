// The waveform memory of the simulated instruments: how many samples each
// channel of an arbitrary-waveform generator holds, as the chip describes
// its instruments.
//
// A "dev" entry of the chip may give "waveform_memory": the samples each of
// the instrument's channels holds (a whole number, at least 1); an
// instrument without one holds kDefaultWaveformMemory per channel. At the
// channel's clock (the element's "waveform.SR" in the configuration tree,
// which the software programs; 2e9 when not given) that is the longest
// waveform the channel can play: 2^24 samples are 8.4 ms at 2 GS/s. What
// a channel holds is counted over the stretches where its waveform's terms
// play (see sim/held_samples.hpp), so a wait between pulses costs nothing.
// Flux channels (an element's "Z") hold biases and are not bounded.
//
// A digitiser ("dev" entry of an element's "ADC" channel) may give
// "acquisition_memory": the samples each of its channels keeps of what it
// records (a whole number, at least 1; kDefaultAcquisitionMemory when not
// given). A channel that demodulates ("alg" capture) keeps one record at a
// time, of its line's "adcsr" (the tree's rate, 1e9 when not given) times
// the record's length; one that captures raw traces keeps every shot's
// record, so the shots' records together must fit.
//
// Errors: a "waveform_memory" or "acquisition_memory" that is not a whole
// number of at least 1, or a "max_rate" outside its range, is a ValueError
// naming the entry ("dev.AWG1.waveform_memory must be a whole number of
// samples of at least 1, not 0.5"), raised when the chip is read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/value.hpp"

namespace platform::razud {

inline constexpr const char* kWaveformMemoryKey = "waveform_memory";
// 16 Mi samples per channel (8.4 ms at 2 GS/s): the most pulses that fit
// (drag's N_repeat of 139810, 419,430 pulses of 20 ns) cost the service
// 0.7-1.0 GB whatever their shape, mostly the circuit and its compiled
// form. (Shorter pulses, or pulses on several qubits, are bounded by the
// tools' option max_pulses.)
inline constexpr std::int64_t kDefaultWaveformMemory = std::int64_t{1} << 24;
// The clock of an element whose tree gives none, samples per second.
inline constexpr double kDefaultSampleRate = 2e9;

inline constexpr const char* kAcquisitionMemoryKey = "acquisition_memory";
// 1 Mi samples per digitiser channel (1.05 ms at 1 GS/s): the longest
// records that fit, on both lines of six qubits, cost the simulated
// instruments a few hundred MB.
inline constexpr std::int64_t kDefaultAcquisitionMemory = std::int64_t{1} << 20;
// The digitiser rate of a line whose tree gives no "adcsr".
inline constexpr double kDefaultDigitiserRate = 1e9;
inline constexpr const char* kMostDigitiserRateKey = "max_rate";
// The highest rate of a digitiser whose "dev" entry gives none, samples per
// second: that of the demo chips' digitisers. The demodulation window of a
// readout is a number of samples (1024 unless the Measure gate gives one),
// so that a higher rate demodulates a shorter stretch of the readout.
inline constexpr double kDefaultMostDigitiserRate = 2.5e9;
// The delay from a readout line's drive to its digitiser where the chip's
// line gives no "qubit.latency", seconds.
inline constexpr double kDefaultLatency = 5e-07;
// The trigger delay and the trigger clock's period of a line's digitiser
// where the tree gives no "setting.TRIGD" and "setting.triggerClockCycle",
// seconds (as the compiler reads them).
inline constexpr const char* kTriggerDelayKey = "setting.TRIGD";
inline constexpr const char* kTriggerClockKey = "setting.triggerClockCycle";
inline constexpr double kDefaultTriggerDelay = 0.0;
inline constexpr double kDefaultTriggerClock = 8e-09;

// Checks every "dev" entry's "waveform_memory", "acquisition_memory" and
// "max_rate" of a chip (errors above).
void check_waveform_memory(const base::Dict& chip);

// The samples each channel of `channel`'s instrument ("AWG1" of "AWG1.CH1")
// holds on this chip.
std::int64_t waveform_memory(const base::Dict& chip, std::string_view channel);

// The samples each channel of `channel`'s digitiser ("AD1" of "AD1.CH1")
// keeps on this chip.
std::int64_t acquisition_memory(const base::Dict& chip, std::string_view channel);

// The highest rate each channel of `channel`'s digitiser records on this
// chip, samples per second.
double most_digitiser_rate(const base::Dict& chip, std::string_view channel);

// The delay from readout line `line`'s drive to its digitiser on this chip,
// seconds.
double line_latency(const base::Dict& chip, const std::string& line);

// What the waveform channels ("I", "Q", "DDS") of each element of the chip
// hold: {element: {"channel": the channel its pulses ("RF") play on, of
// least memory (its "DDS" where the chip sets one, else the less of its "I"
// and "Q"), "samples": its memory, "rate": the element's "waveform.SR" in `tree`, "lo": its
// "setting.LO", "length": its "waveform.LEN", "drives": the names of its
// waveforms that a drive gate may play on and that reach an instrument
// (waveform_channels.hpp: ["RF", "Z"] on the demo chips)}}, for
// every element the chip wires to such a channel, in the chip's order. An
// element wired to a digitiser ("ADC", a readout line) also has "lo" and
// "acquisition": {"channel": that channel, "samples": its
// acquisition memory, "rate": the element's "adcsr" in `tree`, "most_rate":
// the digitiser's highest rate, "latency": the line's delay to it,
// "trigger_delay" and "trigger_clock": the element's "setting.TRIGD" and
// "setting.triggerClockCycle" in `tree`}. Settings come as the tree gives
// them, of any kind (the instruments' defaults where it gives none: 2e9,
// 0.0, 0.0001, 1e9, 0.0 and 8e-09).
base::Value element_waveform_memory(const base::Dict& chip, const base::Dict& tree);

}  // namespace platform::razud
