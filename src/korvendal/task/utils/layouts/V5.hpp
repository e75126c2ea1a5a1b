// The V5 chip: 84 qubits in 12 rows of 7, each row half a step off the next,
// one feedline per row and 113 couplers in 143 slots between the rows.
//
// Qubit i sits at [2k + (r mod 2), 12 - r] (r = i div 7, k = i mod 7). Between
// rows r and r + 1 lie slots s = 0 .. 12: an even slot joins column s/2 of
// both rows, an odd slot of an even row joins column (s - 1)/2 + 1 of row r
// with column (s - 1)/2 of row r + 1, and an odd slot of an odd row is empty.
// Couplers are numbered in slot order, counting only slots that hold one.
#pragma once

#include "base/value.hpp"

namespace korvendal::layouts::V5 {

// The completed layout ("qubits", "couplers", "feedlines", an empty "pads"),
// built anew at each call.
base::Value layout();

}  // namespace korvendal::layouts::V5
