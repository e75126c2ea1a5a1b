// Helpers shared by the mixin's files: reading members of configuration
// entries in place, and the error texts of a wrong entry (made only when
// there is an error to report).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/value.hpp"

namespace korvendal::arch::family::detail {

const base::Value& none();
const base::Dict& empty_dict();

// TypeError "<where>: <what> must be a mapping, not <type> <repr>".
[[noreturn]] void not_a_mapping(const base::Value& v, std::string_view where, const std::string& what);

// `v` as a mapping; `what()` names it in the error.
template <class What>
const base::Dict& mapping(const base::Value& v, std::string_view where, What&& what) {
  if (!v.is_dict()) not_a_mapping(v, where, what());
  return v.as_dict();
}

// The member `key` of a mapping, or `fallback` when absent.
inline const base::Value& member(const base::Dict& d, std::string_view key, const base::Value& fallback) {
  const base::Value* v = d.find_text(key);
  return v ? *v : fallback;
}
// The mapping under `key` of `element`'s entry; an empty one when absent.
const base::Dict& member_mapping(const base::Dict& d, std::string_view key, std::string_view where,
                                 std::string_view element);
// The readout line of a qubit: the text under "probe" of its entry.
const std::string& probe_of(const base::Value& entry, std::string_view qubit, std::string_view where);
// Python's printed tuple of qubit names: ('Q0', 'Q1'), ('Q3',), ().
std::string qubits_repr(std::span<const std::string> qubits);

}  // namespace korvendal::arch::family::detail
