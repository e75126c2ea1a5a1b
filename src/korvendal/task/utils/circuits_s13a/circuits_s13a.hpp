// The s13a builder package: the s13a builders and queries, and the base
// module's create_circuit.
#pragma once

#include "korvendal/task/utils/circuits_s13a/base.hpp"
#include "korvendal/task/utils/circuits_s13a/s13a_circuits.hpp"

namespace korvendal::circuits_s13a {

using base_module::create_circuit;

}  // namespace korvendal::circuits_s13a
