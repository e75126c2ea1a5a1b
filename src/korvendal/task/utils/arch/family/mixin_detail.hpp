// Helpers shared by the mixin's files: reading members of configuration
// entries without copying them, and the error texts of a wrong entry.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/value.hpp"

namespace korvendal::arch::family::detail {

const base::Value& none();
const base::Dict& empty_dict();

// `v` as a mapping; TypeError "<where>: <what> must be a mapping, not <type> <repr>".
const base::Dict& mapping(const base::Value& v, std::string_view where, std::string_view what);
// The member `key` of a mapping, or `fallback` when absent.
const base::Value& member(const base::Dict& d, std::string_view key, const base::Value& fallback);
// The mapping under `key` of `element`'s entry; an empty one when absent.
const base::Dict& member_mapping(const base::Dict& d, std::string_view key, std::string_view where,
                                 std::string_view element);
// The readout line of a qubit: the text under "probe" of its entry.
std::string probe_of(const base::Value& entry, std::string_view qubit, std::string_view where);
// Python's printed tuple of qubit names: ('Q0', 'Q1'), ('Q3',), ().
std::string qubits_repr(std::span<const std::string> qubits);

}  // namespace korvendal::arch::family::detail
