// The simulated chip behind the simulated instruments.
//
// The physical truth of an element is read from its entry's "qubit" member
// in the configuration tree (the member the measurement system keeps beside
// the calibration entries); absent values fall back to the calibration or to
// fixed defaults:
//   "f01"   qubit frequency at the idle bias, Hz (default: the calibrated
//           drive frequency, else 5e9)
//   "fr"    readout resonator frequency, qubit in 0, idle bias, low power, Hz
//           (default: the calibrated readout frequency, else 6.5e9)
//   "T1", "T2" (else "Te")  relaxation and dephasing times, s (2e-5, 1.5e-5)
//   "chi"   dispersive shift, Hz (5e5): the resonator sits at fr - 2 chi
//           when the qubit is in 1
//   "kappa" resonator linewidth, Hz (1.5e6); "depth" dip depth (0.8)
//   "g"     qubit-resonator coupling, Hz (8e7): pulls the resonator as the
//           flux bias moves the qubit
//   "sweet_bias", "flux_period"  f01(b) = f01max sqrt|cos(pi (b - sweet) /
//           period)|; defaults: the idle bias and 1.0
//   "rabi"  Rabi frequency per unit drive amplitude, Hz (default: so that
//           the calibrated "R" pulse is a pi/2 rotation)
//   "beta"  DRAG coefficient without phase error (0)
//   "read_crit_amp", "na_crit_power"  readout amplitude and analyser power
//           above which the resonator moves to its bare frequency (0.5, -15)
//   "read_noise" IQ noise per shot (0.02; the compiled road's digitisers:
//           of a shot demodulated over 1024 samples at 1 GS/s, 1.024 us,
//           white noise of a fixed density in every sample, the same over
//           the same time at any rate, sim/readout.hpp); "phase" IQ phase
//           offset (rad)
#pragma once

#include <complex>
#include <map>
#include <string>
#include <vector>

#include "base/value.hpp"

namespace platform::razud::sim {

struct QubitTruth {
  std::string name;
  double f01 = 5e9, fr = 6.5e9, t1 = 2e-5, t2 = 1.5e-5;
  double chi = 5e5, kappa = 1.5e6, depth = 0.8, g = 8e7;
  double sweet = 0, period = 1, idle_bias = 0, f01_max = 5e9, fr_bare = 6.5e9;
  double rabi = 0, beta = 0, read_crit_amp = 0.5, na_crit_power = -15;
  double read_noise = 0.02, phase = 0;
  double drive_freq = 5e9;  // calibrated drive frequency: the rotating frame

  double f01_at(double bias) const;
  // Resonator frequency with the qubit in `state` at a bias and readout amplitude.
  double resonator(int state, double bias, double amp) const;
  // Transmission of the resonator at frequency f.
  std::complex<double> s21(double f, double fres) const;
};

struct Chip {
  std::map<std::string, QubitTruth> qubits;  // every "Q..." entry with a mapping
  const QubitTruth* find(const std::string& name) const;
};

// Reads the chip from a configuration tree (a mapping).
Chip chip_from_tree(const base::Value& tree);

// One readout of a circuit: qubit, classical bit, excited-state probability
// and the two IQ centres of that readout.
struct Readout {
  std::string qubit;
  std::int64_t cbit = 0;
  double p1 = 0;
  std::complex<double> centre0, centre1;
  double noise = 0.02;
};

// Runs a circuit (directives are skipped, nested step lists flattened) on
// the chip: drives ("R"), delays, biases, resets and readouts ("Measure"
// with a classical bit of 0 or more); other gates leave the state alone.
// Calibrated values come from the tree; with clauses override them.
std::vector<Readout> run_circuit(const Chip& chip, const base::Value& tree,
                                 const base::Value& circuit);

}  // namespace platform::razud::sim
