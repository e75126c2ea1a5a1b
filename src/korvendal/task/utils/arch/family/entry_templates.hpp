// The layout of a fresh configuration tree and of new entries, as the
// server-backed adapter creates them on the measurement server.
//
// `namespaces()` gives the seven top-level namespaces in creation order
// ("dev", "etc", "station", "tmp", "apps", "gate", "home") with their
// starting values. The qubit, coupler and readout-line templates are one
// table in entry_templates.cpp, kept in the key order the tree shows and with
// integers and reals apart (a coupler's "LO" is 0, a qubit's 4350000000.0).
// Every call gives values of its own: nothing is shared between two calls.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/value.hpp"

namespace korvendal::arch::family {

enum class EntryKind { Qubit, Coupler, Readout };

std::vector<std::pair<std::string, base::Value>> namespaces();
base::Value entry_template(EntryKind kind);
// {"type": "default", "params": {}}
base::Value gate_template();

}  // namespace korvendal::arch::family
