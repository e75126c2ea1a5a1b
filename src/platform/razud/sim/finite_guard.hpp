// What a point's data is made of must be finite: a setting that makes a
// qubit's state or a line's readout not finite (a bias of 1e308, whose flux
// has no frequency; a record placed at 1e308 s, where no tone has a phase)
// fails the point naming the settings that fed it, rather than being drawn
// as a level or recorded as a number.
#pragma once

#include <array>
#include <complex>
#include <span>
#include <string>
#include <vector>

#include "platform/razud/sim/chip_model.hpp"

namespace platform::razud::sim {

// RuntimeError when a population of `qubit` (named `name`) at `times` is not
// finite: names its flux bias (`bias`, what it holds during its readout's
// record) when that makes no frequency, else its drive and bias channels.
void check_finite_state(const std::string& name, const QubitModel& qubit, double bias,
                        std::span<const std::array<double, 3>> populations, std::span<const double> times);

// RuntimeError for a readout of digitiser channel `channel` on `line` that
// is not finite (`value`), naming what fed it: a flux bias of the line's
// qubits (`biases`, one per qubit of `line.qubits`) that makes no frequency,
// else a record placed where the tone has no phase (`record_t0`, seconds,
// from its trigger delay), else the line's readout tone.
[[noreturn]] void fail_not_finite_readout(const std::string& channel, const ChipModel& chip, const LineModel& line,
                                          const std::vector<double>& biases, double record_t0,
                                          std::complex<double> value);

}  // namespace platform::razud::sim
