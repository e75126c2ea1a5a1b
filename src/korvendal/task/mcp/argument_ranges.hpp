// Whether the arguments of an experiment tool that become what the
// instruments play or record (a tone's frequency, a count of points, a
// bias) lie in their kinds and ranges, checked before any task
// starts (both tool sets), so that a sweep beyond what the chip's
// instruments play or record never stores noise, or a tone that sounds at
// another frequency, as a measurement.
//
// What is checked (each value of a list; a bool is no number anywhere):
//   spectrum, spectrum_2d `freq`   the drive tone of every driven qubit Q:
//                                  the value itself (`absolute`, the
//                                  default) or Q's gate.R.Q.params.frequency
//                                  plus the value, within the band of Q's
//                                  drive (setting_ranges.hpp: half its
//                                  clock of its LO)
//   s21 `frequency_start`, `frequency_end` (the end when the sweep has two
//   points or more), s21vsflux, powershift `freq`
//                                  the readout tone of every read qubit Q:
//                                  Q's gate.Measure.Q.params.frequency plus
//                                  the value, within the band of Q's readout
//                                  line and its digitiser
//   s21 `frequency_sample_num`     a whole number of points from 1 to what a
//                                  sweep (option max_sweep_points) and a
//                                  record (record_size.hpp) hold
//   spectrum_2d `bias`, s21vsflux `read_bias`, the amplitudes rabi,
//   spectrum, spectrum_2d `drive_amp`, powershift `power`, drag `lamb`
//                                  a finite number
// A value outside is refused by a ValueError naming the argument, its unit
// and a range whose both ends work with the chip's settings, and the value:
//   "spectrum: freq must be a frequency from 3670000100.0 to 5669999900.0
//   Hz (the drive channel of Q0 (AWG1.CH1) samples within 1000000000.0 Hz
//   of its LO (4670000000.0 Hz): half its rate), got -100000000.0"
// Where several qubits bound the range, each qubit that bounds an end is
// named. What the server cannot tell (no chip, a setting that the
// experiment reports itself) is left to the experiment and the simulated
// instruments, which refuse a tone beyond a channel's band. The amplitudes
// (`drive_amp`, `power`, drag's `lamb`) are refused by the instruments at
// the first point beyond full scale, whose error names the argument and a
// range that works (templates/full_scale.hpp).
#pragma once

#include <string_view>

#include "base/value.hpp"
#include "korvendal/task/mcp/setting_ranges.hpp"

namespace korvendal::task::mcp {

// Checks experiment `tool`'s arguments (as it plays them) against the
// bands of its qubits' tones (check_setting_ranges) and what a sweep and a
// record hold.
void check_argument_ranges(std::string_view tool, const base::Dict& args, const ToneBands& bands);

}  // namespace korvendal::task::mcp
