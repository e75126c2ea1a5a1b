// The default builder package: everything of `dovu_circuits` under the
// package's own namespace. The base module (stand-alone bias circuit, pair
// ordering, decoupling frequency) is not part of it: include base.hpp.
#pragma once

#include "korvendal/task/utils/circuits/dovu_circuits.hpp"

namespace korvendal::circuits {

using dovu::amplify;
using dovu::clear_bias;
using dovu::get_layout;
using dovu::init_bias;
using dovu::init_bias_iso;
using dovu::IsoOptions;
using dovu::move_neighbours_away;
using dovu::move_neighbours_away_isobias;
using dovu::move_neighbours_back;
using dovu::ParkingOptions;
using dovu::query_all_couplers;
using dovu::query_all_qubits;
using dovu::query_neighbours;
using dovu::read_bias_c;
using dovu::read_bias_q;
using dovu::read_bias_setbias;
using dovu::ReadBiasProvider;
using dovu::readout;
using dovu::readout_multi;
using dovu::ReadoutMultiOptions;
using dovu::ReadoutOptions;
using dovu::set_iso_bias;
using dovu::set_rest_bias;

}  // namespace korvendal::circuits
