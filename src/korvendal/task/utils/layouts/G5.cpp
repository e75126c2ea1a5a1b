/*
 * Builds the G5 layout anew on each call from square_lattice(18, 8, "A").
 */
#include "korvendal/task/utils/layouts/G5.hpp"

#include "korvendal/task/utils/layouts/square_lattice.hpp"

namespace korvendal::layouts::G5 {

base::Value layout() { return square_lattice(18, 8, "A"); }

}  // namespace korvendal::layouts::G5
