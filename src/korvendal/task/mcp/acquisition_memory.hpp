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
// either side of it), keep at least one sample of the record, and be at most
// the digitiser's highest rate (the chip's "max_rate",
// waveform_memory.hpp); rate and duration are numbers (not bools) in their
// ranges (instrument_settings.hpp).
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
//   "s21: M0.adcsr must be a rate from 403000010.0 to 2500000000.0 samples
//   per second (the readout of Q0 is recorded for its duration (2e-06 s) and
//   up to 1.6e-08 s of the digitiser's clock on the readout line M0
//   (AD1.CH1), whose acquisition memory holds 1048576 samples; its digitiser
//   records at most 2500000000.0 samples per second (dev.AD1.max_rate); its
//   readout tones lie up to 201000000.0 Hz from the line's LO, and it records
//   them with their width in frequency (1 / the duration) within half its
//   rate of it), got 1.0" (the highest rate is named where it ends the range)
// Each line is checked for its longest readout (its record is that long),
// so the value named fits every read qubit of the line. Where one point of
// the record keeps the line's record for each of its read qubits
// (spectrum's signals with a trace; record_size.hpp) and all of them are
// read on one line, the readout is also bounded by what that point may
// take, and the range's end is the lesser of the two bounds (the rate is
// blamed when another readout of the line is as long as the record may be):
//   "spectrum: gate.Measure.Q0.params.duration must be a time from 1e-09 to
//   1.294e-06 seconds (spectrum's record keeps, for each point, the trace of
//   each of its 512 shots of the record of the readout line M0 (AD1.CH1)
//   for each of its read qubits (Q0, Q1), up to 50 bytes a sample; the
//   record is as long as its longest readout, of Q0 and up to 1.6e-08 s of
//   the digitiser's clock at 1000000000.0 samples per second; with the rest
//   of the point (25 bytes), a point may take at most 67108864 bytes
//   (RAZUD_MAX_ANSWER_BYTES); its readout tones lie ...), got 2e-06"
// Past what the digitisers keep, a point of several lines' traces (which
// one point keeps only when alike long) that a record cannot carry is
// refused by its qubits (record_size.hpp). What the server cannot tell (no
// chip, a line without a digitiser) is left to the instruments, which
// refuse a record beyond the memory before anything of it is made.
#pragma once

#include <string_view>

#include "base/value.hpp"
#include "korvendal/task/mcp/readouts.hpp"
#include "korvendal/task/mcp/waveform_memory.hpp"

namespace korvendal::task::mcp {

// Checks experiment `tool`'s readouts (its arguments by the tool's parameter
// names) against what `reads` found (the read qubits' Measure gates and
// lines, the server's "waveform_memory" answer), once its qubits have passed
// their check (reading what was not read ahead).
void check_acquisition_memory(std::string_view tool, const base::Dict& args, const WaveformMemoryReads& reads);

}  // namespace korvendal::task::mcp
