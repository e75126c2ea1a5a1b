// The s13a package's base module: the same functions as the default package's
// base module, over a registry object of its own.
#pragma once

#include "korvendal/task/utils/circuits/base.hpp"

namespace korvendal::circuits_s13a::base_module {

using circuits::Circuit;
using circuits::Keywords;
using circuits::Names;
using circuits::base_module::get_sorted_pairs;
using circuits::base_module::PairEntry;
using circuits::base_module::solve_decoupling_frequency;
using circuits::base_module::SortedPairs;

const platform::vedez::Registry& reg();
Names get_all_qubits();
Names get_all_couplers();
Circuit create_circuit(const Keywords& biases = {}, const base::Value& pre_delay = 0.0,
                       const std::optional<Names>& all_qubits = std::nullopt,
                       const std::optional<Names>& all_couplers = std::nullopt);

}  // namespace korvendal::circuits_s13a::base_module
