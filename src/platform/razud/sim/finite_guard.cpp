/*
 * Turns a non-finite simulation result into a RuntimeError that names the settings most likely to
 * blame. check_finite_state returns quietly unless some population is not finite, and then blames
 * the qubit's bias if it makes no frequency, otherwise its drive or bias. fail_not_finite_readout
 * always throws, trying in order a line qubit's bias, the record's start time, then the readout
 * tone. Both share the same bias test and its wording.
 */
#include "platform/razud/sim/finite_guard.hpp"

#include <cmath>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "platform/razud/waveform_memory.hpp"

namespace platform::razud::sim {

namespace {

// The longest time at which a tone of the line still has a phase of use:
// beyond it, a tone of some GHz turns by more than a double resolves.
constexpr double kLatestRecord = 1e6;

std::string bias_named(const std::string& name, const QubitModel& q, double bias) {
  return "the flux bias " + name + " holds (" + base::repr_real(bias) + ": its idle bias, " + name +
         ".biaslst.idle_bias, plus what its Z channel " + q.ch_z.value_or("(none)") +
         " plays, where the Measure gate's bias is) makes no frequency of the qubit or its resonator";
}

// True when the bias itself, the qubit's 0-1 frequency at it, or the resonator value at it is not
// finite.
bool makes_no_frequency(const QubitModel& q, double bias) {
  return !std::isfinite(bias) || !std::isfinite(q.truth.f01_at(bias)) || !std::isfinite(q.truth.resonator(0, bias, 0));
}

}  // namespace

void check_finite_state(const std::string& name, const QubitModel& qubit, double bias,
                        std::span<const std::array<double, 3>> populations, std::span<const double> times) {
  for (std::size_t k = 0; k < populations.size(); ++k) {
    const auto& p = populations[k];
    if (std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2])) continue;
    // The first non-finite entry throws; its time falls back to 0 when `times` is shorter than
    // `populations`.
    const std::string at = "the state of " + name + " at " + base::repr_real(k < times.size() ? times[k] : 0.0) +
                           " s is not finite: ";
    if (makes_no_frequency(qubit, bias)) throw base::RuntimeError(at + bias_named(name, qubit, bias));
    throw base::RuntimeError(at + "its drive (what its channels " + qubit.ch_i.value_or("(none)") + " and " +
                             qubit.ch_q.value_or("(none)") + " play: the \"R\" gate's settings, gate.R." + name +
                             ".params) or its flux bias (what its Z channel " + qubit.ch_z.value_or("(none)") +
                             " plays: " + name + ".biaslst and the Measure gate's bias) is not finite there");
  }
}

void fail_not_finite_readout(const std::string& channel, const ChipModel& chip, const LineModel& line,
                             const std::vector<double>& biases, double record_t0, std::complex<double> value) {
  const std::string at = "instrument channel " + channel + " (" + line.name + "): the readout is not finite (" +
                         base::repr_real(value.real()) + ", " + base::repr_real(value.imag()) + "): ";
  // Only qubits with a matching bias are checked, and the first whose bias fails is blamed.
  for (std::size_t k = 0; k < line.qubits.size() && k < biases.size(); ++k) {
    const QubitModel& q = chip.qubits.at(line.qubits[k]);
    if (makes_no_frequency(q, biases[k])) throw base::RuntimeError(at + bias_named(line.qubits[k], q, biases[k]));
  }
  // Written as a negated comparison so that a NaN record start, which fails every comparison, also
  // takes this branch.
  if (!(std::abs(record_t0) <= kLatestRecord)) {
    throw base::RuntimeError(at + "its record starts at " + base::repr_real(record_t0) +
                             " s, where the readout tone has no phase (the record starts the trigger delay, " +
                             line.name + "." + kTriggerDelayKey + ", after the readout less the line's latency)");
  }
  // Reached when no bias and no record start explain the value.
  throw base::RuntimeError(at + "the readout tone that " + line.name +
                           " plays is not finite (the Measure gates' amp, ring-up and frequency of its qubits)");
}

}  // namespace platform::razud::sim
