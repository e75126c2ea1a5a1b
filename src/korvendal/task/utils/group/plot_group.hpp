// The group plot: one qubit group and one coupler group of the 12-line chip
// shown on its chip map.
#pragma once

#include <cstdint>

#include "base/value.hpp"
#include "korvendal/task/utils/group/group.hpp"

namespace korvendal::group {

// Shows group `num` of the qubit and coupler group mappings (group number ->
// names; a list of groups takes `num` as a position) on the 12-line chip of
// 6 qubits a line: qubit Qn is node T(n div 6)Q(n mod 6) labelled "Qn",
// coupler Cn the key T(n div 11)C(n mod 11), highlighted in "grey" over the
// faint lattice (opacity 0.15), title "RB_fidelity: id=12390" in size 15, on
// a new 7 x 7 figure, laid out tightly and shown (platform::plot::show).
// KeyError or IndexError for a `num` missing from either mapping, ValueError
// for a name whose number does not read as an integer, both before any
// figure is made.
void plot_group(const base::Value& q_g, const base::Value& c_g, const base::Value& num = base::Value(0));
// The same for the grouping component's own mappings (lists of groups, such
// as its q_g and c_g): `num` is a position in both.
void plot_group(const QubitGroups& q_g, const CouplerGroups& c_g, std::int64_t num = 0);

}  // namespace korvendal::group
