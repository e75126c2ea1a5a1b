// Layout functions of the workflow framework (its `visualization.plot_layout`
// module): completing a chip layout and asking for the neighbours of an
// element in it.
//
// A chip layout is a mapping with "qubits" (name -> entry mapping) and
// "couplers" (name -> entry mapping whose "qubits" lists the two qubits it
// joins); "feedlines" and "pads" may be present.
#pragma once

#include "base/value.hpp"

namespace platform::vedez {

// The completed layout: the given one with "feedlines" added when absent and
// every qubit entry's "couplers" listing, in the layout's coupler order, the
// couplers whose "qubits" name it (names already listed are kept). Fields
// that are present are kept. TypeError or ValueError, naming the entry, for a
// layout that is not of this shape.
base::Value complete_layout(base::Value layout);

// The elements of kind `type` around `element` (a qubit or a coupler of the
// layout). Distances count coupler hops: a qubit's couplers and the qubits
// they join lie at distance 1 from it; a coupler lies at distance 1 from its
// two qubits and from the couplers that share a qubit with it. With `inrange`
// false the elements at exactly `distance` are given, with `inrange` true all
// those from 1 to `distance`; the element itself never. `type` "qubit" asks
// for qubits, any other text for couplers. The answer is a list in the order
// of the layout's "qubits" (or "couplers").
// Errors: KeyError for an element that is neither a qubit nor a coupler of
// the layout; TypeError for a distance that is not an integer or a type that
// is not a text; the errors of a malformed layout as complete_layout.
base::Value get_neighbours(const base::Value& layout, const base::Value& element, const base::Value& distance,
                           const base::Value& type, const base::Value& inrange);

}  // namespace platform::vedez
