// Rotated square lattices of any size: `rows` rows of `cols` qubits, one
// feedline per row, every qubit joined to its diagonal neighbours in the row
// above. Placement "A" puts even rows on even x, any other placement ("B")
// on odd x.
#pragma once

#include <cstdint>
#include <string>

#include "base/value.hpp"

namespace korvendal::layouts {

// The completed layout ("qubits", "couplers", "feedlines"; no "pads"):
// qubit "Q" + (i * cols + j) at [x, i] with x = 2j + (i mod 2) in placement
// "A" and 2j + ((i + 1) mod 2) otherwise, on feedline "T" + i; couplers
// "C" + m numbered as made, each row-i qubit joined first to its neighbour at
// x - 1 and then to the one at x + 1 in row i - 1 (that qubit named first).
// rows <= 0 gives empty sections; cols <= 0 gives rows empty feedlines.
// (rows - 1) * (2 * cols - 1) couplers for rows, cols >= 1.
base::Value square_lattice(std::int64_t rows, std::int64_t cols, const std::string& type = "A");

}  // namespace korvendal::layouts
