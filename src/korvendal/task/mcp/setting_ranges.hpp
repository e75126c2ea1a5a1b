// Whether the numeric settings of the configuration tree that an
// experiment's gates and instruments read lie in their kinds and ranges,
// checked before any task starts (both tool sets), so that a value the
// instruments would take for something else (a rate typed in GS/s, True
// where a number belongs) never records noise as a measurement.
//
// What is checked, for each driven qubit Q (its "R" gate, as the experiment
// plays it: rabi's own shape, detuning, DRAG coefficient, buffer and width,
// the spectroscopies' duration as its plateau and their undetuned tone, and
// rabi's and the spectroscopies' drive_amp as its amp) and each read qubit Q
// (its Measure gate, powershift's power as its amp) on its readout line L
// (Q's "probe"):
//   Q.setting.LO, L.setting.LO     a frequency of at least 0 Hz, within the
//                                  element's band of its tones (half its
//                                  clock; for a line also half its
//                                  digitiser's rate less 1 / the duration)
//   Q.waveform.SR, L.waveform.SR   a rate above twice the largest offset of
//                                  the element's tones from its LO, holding a
//                                  sample of its pulses, at most 1e12
//   Q.waveform.LEN, L.waveform.LEN a time from 1e-12 (a sample at the
//                                  highest clock) to 9000.0 seconds: how far
//                                  the instruments check a waveform without
//                                  an end against full scale
//   gate.R.Q.params.frequency, gate.Measure.Q.params.frequency
//                                  a frequency within half the clock of the
//                                  element's LO (and of the line's digitiser);
//                                  a drive frequency the tree does not hold
//                                  (nor the older "freq") is refused:
//                                  "rabi: gate 'R' on ('Q1',) has no frequency
//                                  (gate.R.Q1.params.frequency): it would play
//                                  the gate library's default 0.5 Hz, where no
//                                  qubit is driven; set the qubit's drive
//                                  frequency there"
//   gate.R.Q.params.delta          a detuning that the drive's tone plays
//                                  within that band: the frequency plus it,
//                                  or |frequency - LO| + |delta| from the LO
//                                  where it plays on a carrier of its own
//                                  (u3.hpp)
//   gate.Measure.Q.params.amp and ring_up_amp
//                                  an amplitude from -1.0 to 1.0 (full scale)
//   gate.R.Q.params.amp            a number whose product with the gate's
//                                  alpha (which the drive plays) is such an
//                                  amplitude: from -1 / |alpha| to 1 / |alpha|,
//                                  eight digits inside
//   gate.R.Q.params.width, plateau a time from 0 to what the waveform memory
//                                  holds of the experiment's pulses; a pulse
//                                  of width plus plateau that is not 0 s
//                                  long holds a sample of the drive's clock
//   gate.Measure.Q.params.ring_up_time, rsing_edge_time
//                                  a time from 0 to what the line's waveform
//                                  memory holds beside the rest of the readout
//   gate.R.Q.params.buffer, gate.Measure.Q.params.buffer, space
//                                  a time from 0 to what the rest of a point
//                                  leaves (point_time.hpp)
//   gate.Measure.Q.params.edge_z   a time from 0 to 9000.0 seconds
//   gate.R.Q.params.alpha          a finite number, other than 0 where the
//                                  gate divides by it (a pulse outside the
//                                  cosine family, a beta other than 0, drag)
//   gate.R.Q.params.beta, eps, gate.Measure.Q.params.phi, threshold
//                                  a finite number
//   gate.R.Q.params.channel        a name of Q's waveforms that reaches an
//                                  instrument of the chip, as the server
//                                  answers them (its "drives";
//                                  platform/razud/waveform_channels.hpp:
//                                  'RF', 'Z' on the demo chips),
//                                  else the pulse plays nowhere; any text
//                                  where the server answers none
//   gate.Measure.Q.params.bias     None or a finite number
// (A readout line's "adcsr" and a Measure gate's "duration" are checked with
// the digitiser's memory and its highest rate: acquisition_memory.hpp; then
// the line's "setting.triggerClockCycle" and "setting.TRIGD" and the Measure
// gate's "window" with where the digitiser demodulates the readout:
// readout_window.hpp.) A bool is no number anywhere, nor an int beyond the
// double range, and None is none but for the Measure gate's bias (the gate
// library computes with any other). A setting the tree does not hold is the
// gate library's or the instruments' default, and passes.
//
// A setting outside its kind or range is refused by a ValueError naming it,
// its unit and a range whose both ends work with the other settings, and
// which is the rule (base/digit_ranges.hpp): its ends are taken, the next
// number beyond them is not:
//   "t1: Q0.waveform.SR must be a rate from 299400010.0 to
//   1000000000000.0 samples per second (the drive channel of Q0 (AWG1.CH1)
//   plays its tones up to 149700000.0 Hz from its LO and samples within half
//   its rate of it, at least one sample of its 2e-08-s pulse, and its
//   waveform memory holds 16777216 samples), got 1.0"
// Where a tone lies beyond an element's band, its detuning is named when the
// gate's frequency alone lies within it, else its clock when the tone would
// lie within the band at the usual clock (2e9 samples per second), else the
// gate's frequency; a readout tone that the line's digitiser samples, but not
// with its width in frequency (1 / the duration), is left to the digitiser's
// check, which names its rate or the readout's duration. A pulse that holds
// no sample of the drive's clock names the clock when the usual clock would
// hold one, else the longer of its width and plateau (or the experiment's
// argument in its place), whose range is then "0 or a time from ... to ...".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.hpp"
#include "korvendal/task/mcp/waveform_memory.hpp"

namespace korvendal::task::mcp {

// The band within which a qubit's tones lie, as its settings (checked)
// give it: around its drive's LO for a driven qubit, around its readout
// line's LO for a read qubit.
struct ToneBand {
  std::string qubit;
  double lo = 0;    // the element's LO, Hz
  double half = 0;  // a tone lies less than this from it, Hz
  // What makes the band, as the refusals of a tone say it: "the drive
  // channel of Q0 (AWG1.CH1) samples within 1000000000.0 Hz of its LO
  // (4670000000.0 Hz): half its rate".
  std::string band;
  // The qubit's calibrated tone ("gate.R.Q0.params.frequency",
  // "gate.Measure.Q0.params.frequency") and its value, when a number.
  std::string calibrated_key;
  std::optional<double> calibrated;

  // Whether a tone of `frequency` lies within the band, as its refusals
  // name it (eight-digit ends inside it).
  bool holds(double frequency) const;
};

// The bands of an experiment's driven and read qubits, in the order read.
struct ToneBands {
  std::vector<ToneBand> drive, readout;
};

// Checks experiment `tool`'s settings against what `reads` found (the
// server's "waveform_memory" answer, the driven qubits' "R" gates, the read
// qubits' Measure gates and lines), once its qubits have passed their check
// (reading what was not read ahead), and answers the bands of its qubits'
// tones (none where the server told no chip).
ToneBands check_setting_ranges(std::string_view tool, const base::Dict& args, const WaveformMemoryReads& reads);

// The settings of a driven qubit's "R" gate (gate.R.<q>.params) as
// experiment `tool` plays them: rabi's own shape, detuning, DRAG
// coefficient and buffer (which its task writes), no detuning for the
// spectroscopies and delta (which play their own tones), and no amp for
// rabi and the spectroscopies (which play their drive_amp in its place).
base::Value played_drive_params(std::string_view tool, const base::Value& params);
// Whether experiment `tool` plays its own value of the "R" gate's setting
// `key` in place of the tree's.
bool played_in_place(std::string_view tool, std::string_view key);

}  // namespace korvendal::task::mcp
