// The G5 chip: the square lattice of 18 rows of 8 qubits in placement "A"
// (144 qubits, 255 couplers, 18 feedlines).
#pragma once

#include "base/value.hpp"

namespace korvendal::layouts::G5 {

// square_lattice(18, 8, "A"), built anew at each call.
base::Value layout();

}  // namespace korvendal::layouts::G5
