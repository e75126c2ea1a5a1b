// Whether an experiment's readouts fit the acquisition memory of the chip's
// digitisers, checked before any task starts.
//
// A digitiser channel keeps a fixed number of samples (the chip's
// instrument entries, "acquisition_memory"; the measurement server answers
// them per readout line with the line's "adcsr" in its "waveform_memory"
// answer). A read qubit's readout is recorded on its line's channel for the
// Measure gate's duration, plus up to kRecordSlack where the digitiser
// starts its record on its clock: duration x adcsr samples. A channel that
// demodulates keeps one record at a time; one that captures raw traces
// (spectrum's signals with a trace, "trace" or "trace_avg") keeps each of
// its 512 shots' records.
//
// The rate must also sample the line's readout tones (above twice their
// largest offset from the line's LO: the digitiser's band is half its rate
// either side of it) and keep at least one sample of the record; rate and
// duration are numbers (not bools) in their ranges (instrument_settings.hpp).
//
// A readout that does not fit is refused by a ValueError naming the setting
// at fault, its unit and its range, whose both ends work: the rate when it
// is no rate, samples no tone, or when the duration would fit at the
// digitisers' usual 1 GS/s, else the duration:
//   "t1: gate.Measure.Q3.params.duration must be a time from 1e-09 to
//   0.00104856 seconds (the readout of Q3 is recorded for its duration and
//   up to 1.6e-08 s of the digitiser's clock on the readout line M1
//   (AD2.CH1), whose acquisition memory holds 1048576 samples, 0.001048576 s
//   at 1000000000.0 samples per second; a record holds at least one sample),
//   got 0.008"
//   "s21: M0.adcsr must be a rate from 402000010.0 to 520126980000.0 samples
//   per second (the readout of Q0 is recorded for its duration (2e-06 s) and
//   up to 1.6e-08 s of the digitiser's clock on the readout line M0
//   (AD1.CH1), whose acquisition memory holds 1048576 samples; its readout
//   tones lie up to 201000000.0 Hz from the line's LO, and it samples within
//   half its rate of it and at least one sample of the record), got 1.0"
// Each line is checked for its longest readout (its record is that long),
// so the value named fits every read qubit of the line. What the server
// cannot tell (no chip, a line without a digitiser) is left to the
// instruments, which refuse a record beyond the memory before anything of it
// is made.
#pragma once

#include <string_view>

#include "base/value.hpp"
#include "korvendal/task/mcp/waveform_memory.hpp"

namespace korvendal::task::mcp {

// What the digitiser may record before the first capture, seconds: its
// record starts on its clock (8 ns, or 16 ns for a sub-triggered one).
inline constexpr double kRecordSlack = 1.6e-08;

// Checks experiment `tool`'s readouts (its arguments by the tool's parameter
// names) against what `reads` found (the read qubits' Measure gates and
// lines, the server's "waveform_memory" answer), once its qubits have passed
// their check (reading what was not read ahead).
void check_acquisition_memory(std::string_view tool, const base::Dict& args, const WaveformMemoryReads& reads);

}  // namespace korvendal::task::mcp
