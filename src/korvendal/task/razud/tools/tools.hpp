// The twelve experiment entry points: each hands the experiment's parameters
// by name to its template through `call_interface`, waits until the
// measurement has finished and returns the record id.
//
// Any entry point loads the whole package first (the twelve templates, in a
// fixed order); a template that cannot be loaded makes every entry point
// fail with that error. No parameter is tested or converted here.
#pragma once

#include "base/value.hpp"

namespace korvendal::razud_tools {

using base::Value;

// Loads the package: the twelve templates in the order s21, drag, delta,
// opt_pipulse, rabi, ramsey, s21vsflux, singleshot, spectrum_2d, spectrum,
// t1, powershift. Once loaded it stays loaded; a failure is thrown and the
// next call tries again.
void load_package();

Value s21(const Value& qubits, const Value& frequency_start, const Value& frequency_end,
          const Value& sample_num, const Value& plot = true);
Value drag(const Value& qubits, const Value& lamb, const Value& stage = 1, const Value& N_repeat = 1,
           const Value& pulsePair = Value(), const Value& plot = true);
Value delta(const Value& qubits, const Value& stage = 1, const Value& plot = true);
Value opt_pipulse(const Value& qubits, const Value& stage = 1, const Value& plot = true);
Value rabi(const Value& qubits, const Value& drive_amp, const Value& width = 3e-08,
           const Value& plot = true);
Value ramsey(const Value& qubits, const Value& delta, const Value& delay, const Value& stage = 1,
             const Value& scale = 10, const Value& plot = true);
Value s21vsflux(const Value& qubits_scan, const Value& qubits_read = Value(),
                const Value& freq = Value(), const Value& read_bias = Value(),
                const Value& plot = true);
Value singleshot(const Value& qubits, const Value& stage = 1, const Value& plot = true);
Value spectrum_2d(const Value& qubits, const Value& drive_amp, const Value& duration,
                  const Value& freq, const Value& bias, const Value& from_idle = false,
                  const Value& absolute = true, const Value& plot = true);
Value spectrum(const Value& qubits, const Value& freq, const Value& drive_amp = 0.5,
               const Value& duration = 1e-07, const Value& from_idle = true,
               const Value& absolute = true, const Value& signal = "population",
               const Value& build_dependencies = false, const Value& plot = true);
Value t1(const Value& qubits, const Value& delay, const Value& plot = true);
Value powershift(const Value& qubits, const Value& power, const Value& freq,
                 const Value& plot = true);

}  // namespace korvendal::razud_tools
