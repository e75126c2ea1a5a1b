// The readout-frequency circuit `circuit_readfreq` of the transmission
// templates (resonator transmission, transmission against flux bias, readout
// power shift), which differ only in a few points (`Flavour`).
//
// One call builds the circuit of one sweep point:
//   1. the bias set-up for `qubits` (with flux scanning: every qubit of
//      `qubits_scan` biased at `read_bias`);
//   2. ("Barrier", all qubits), (("Delay", delay), first read qubit),
//      ("Barrier", all qubits);
//   3. the state preparation of `qubits` (of `qubits_read` when `ex_nobias`
//      is truthy), names holding "JPA" skipped: state 0 two "R" of amplitude
//      1e-12, state 1 two "R", state 2 two "R" and two "R12", else nothing;
//   4. the readout of `qubits_read`, each "Measure" with its with clause:
//      for a qubit of `qubits` frequency, amplitude and ring-up amplitude and
//      time, or, with a `read_bias`, frequency, amplitude and bias; for any
//      other read qubit frequency and amplitude.
// Calibrated values are read under "gate.Measure.<qubit>.params." in the
// order frequency, amp, ring_up_amp, ring_up_time, bias, and only where the
// builder's own argument is none. The frequency of a clause is the sweep
// value plus the base frequency, the bias `read_bias` plus the calibrated
// bias (plus 0 when `absolute` is truthy).
#pragma once

#include "base/context.hpp"
#include "base/value.hpp"

namespace korvendal::templates::readfreq {

enum class BaseFrequency {
  // 0 when `absolute` is truthy, else the calibrated value as stored.
  OffsetUnlessAbsolute,
  // Always the calibrated value, as stored.
  Calibrated,
  // Always the calibrated value, converted to a real number as Python's
  // float() does.
  CalibratedAsFloat,
};

struct Flavour {
  BaseFrequency base = BaseFrequency::OffsetUnlessAbsolute;
  // Takes `qubits_scan` and biases those qubits at `read_bias` in the set-up.
  bool scans_bias = false;
  // Prints the finished circuit on standard output.
  bool prints = false;
};

// The builder with the recipe's items by parameter name: `qubits`, `freq`
// and `state` are required (TypeError naming a missing one); `power`,
// `read_bias`, `ring_up_amp` and `ring_up_time` default to none,
// `qubits_read` and `qubits_scan` to the empty tuple, `absolute` and
// `ex_nobias` to false, `delay` to 0. IndexError when `qubits_read` is empty.
base::Value build(const base::Dict& args, const base::Context& ctx, const Flavour& flavour);

// What to give for a sweep of the transmission templates that was left none:
// the hints of `require_sweep`, shared with the tools that hand the sweeps on.
inline constexpr const char* kFreqHint = "give the readout-frequency offsets (Hz) to sweep as a list of numbers";
inline constexpr const char* kReadBiasHint = "give the bias values to sweep as a list of numbers";
inline constexpr const char* kPowerHint = "give the readout amplitudes to sweep as a list of numbers";

// The decided check of the two-sweep templates: a sweep left none is refused
// before anything is submitted. TypeError "<module>: <what> is None; <hint>".
void require_sweep(const base::Value& v, const char* module, const char* what, const char* hint);

}  // namespace korvendal::templates::readfreq
