// The gate library `lib` of module "utils.libs.u3": how every gate name of
// the system's circuits becomes further gates (decompositions) or timed
// device commands (opaques), and the virtual-Z rules of the drive pulse and
// the commuting gates.
//
// `lib()` builds the library once, registering its entries in table order
// and its six virtual-Z rules with the compiler (between "P" and "U");
// `register_with_compiler()` makes it importable as ("!import",
// "utils.libs.u3", "lib").
//
// Errors of the entries reach the compiler with their own kind: a missing
// required parameter is the context's KeyError naming gate, qubits and key;
// a statement on the wrong number of qubits a ValueError naming the gate and
// the target; a division by a zero parameter a ZeroDivisionError naming the
// gate, its qubits and the key; a setting outside its rule a TypeError or a
// ValueError naming the gate, its qubits and the key (settings.hpp, whose
// table lists every setting that each entry reads).
#pragma once

#include "base/value.hpp"
#include "platform/vuzave/library.hpp"

namespace korvendal::u3 {

const platform::vuzave::Library& lib();

// Whether the "R" pulse of shape `shape` (its gate's "shape") plays its
// detuning `delta` on a carrier of its own, mixed with its frequency's: every
// shape but the cosine ones ("cosPulse", "CosPulse", "hanning"), which play
// one tone at the frequency plus the detuning. The instruments bound such a
// pulse's tone by the two carriers: |frequency - LO| + |delta| from its LO.
bool detuning_on_own_carrier(const base::Value& shape);
void register_with_compiler();

// The four rule functions; `_VZ_R` and `_VZ_commutable` are registered (the
// latter as passing statements through), `_VZ_clear` and `_VZ_swap` are not.
platform::vuzave::RuleResult _VZ_R(base::Value st, base::List phaseList);
platform::vuzave::RuleResult _VZ_commutable(base::Value st, base::List phaseList);
platform::vuzave::RuleResult _VZ_clear(base::Value st, base::List phaseList);
platform::vuzave::RuleResult _VZ_swap(base::Value st, base::List phaseList);

}  // namespace korvendal::u3
