/*
 * Maps between Signal values and member names through one fixed table of 18 rows: the nine
 * single-bit flags, then the nine composites in ascending value. Construction from an integer
 * checks its bits against kAllBits. Name lookups scan the table in order. The name list and the
 * recording list are built once, from the same table, on first use.
 */
#include "platform/vuzave/signal.hpp"

#include <array>
#include <utility>
#include <vector>

#include "base/errors.hpp"

namespace platform::vuzave {

namespace {

struct Member {
  std::string_view name;
  Signal flag;
  bool records;  // a signal that a record is made of; else a flag that signals are made of
};

// Plain flags first (in bit order), then the composites; `name()` prefers the
// first member with the value.
const std::array<Member, 18>& members() {
  // Row order matters: name() returns the first exact match, and its fallback reads rows 0 to 8 as
  // the plain bits.
  static const std::array<Member, 18> table{{
      {"trace", Signals::trace, true},
      {"iq", Signals::iq, true},
      {"state", Signals::state, true},
      {"_avg_trace", Signals::_avg_trace, false},
      {"_avg_iq", Signals::_avg_iq, false},
      {"_count", Signals::_count, false},
      {"_diag", Signals::_diag, false},
      {"_pop", Signals::_pop, false},
      {"_remote", Signals::_remote, false},
      {"trace_avg", Signals::trace_avg, true},
      {"iq_avg", Signals::iq_avg, true},
      {"count", Signals::count, true},
      {"diag", Signals::diag, true},
      {"population", Signals::population, true},
      {"remote_trace_avg", Signals::remote_trace_avg, true},
      {"remote_iq_avg", Signals::remote_iq_avg, true},
      {"remote_count", Signals::remote_count, true},
      {"remote_population", Signals::remote_population, true},
  }};
  return table;
}

const std::array<std::string_view, 18>& member_names() {
  static const std::array<std::string_view, 18> names = [] {
    std::array<std::string_view, 18> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = members()[i].name;
    return out;
  }();
  return names;
}

const std::vector<std::string_view>& recording_names() {
  // Rows marked as records, in table order: trace, iq, state and the nine composites, twelve
  // names.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const Member& m : members())
      if (m.records) out.push_back(m.name);
    return out;
  }();
  return names;
}

}  // namespace

Signal::Signal(std::int64_t n) : value_(n) {
  // Rejects negatives and any bit above the nine, so 512 and -1 throw. 6 (iq|state) is accepted
  // even though no member has that value.
  if (n < 0 || (n & ~kAllBits) != 0) {
    throw base::ValueError(std::to_string(n) + " is not a valid Signal");
  }
}

Signal Signal::from_name(std::string_view name) {
  for (const Member& m : members()) {
    if (m.name == name) return m.flag;
  }
  // Reached only on a miss; the message lists all 18 names in table order.
  std::string known;
  for (const Member& m : members()) {
    if (!known.empty()) known += ", ";
    known += m.name;
  }
  throw base::ValueError("unknown signal '" + std::string(name) + "'; the signals are: " + known);
}

std::string Signal::name() const {
  if (value_ == 0) return "0";
  for (const Member& m : members()) {
    if (m.flag.value_ == value_) return std::string(m.name);
  }
  // No member has this value, so join the plain flags it holds in bit order: 6 gives "iq|state",
  // and 44 gives "state|_avg_trace|_count".
  std::string out;
  for (std::size_t i = 0; i < 9; ++i) {
    if (value_ & members()[i].flag.value_) {
      if (!out.empty()) out += "|";
      out += members()[i].name;
    }
  }
  return out;
}

std::span<const std::string_view> Signal::names() { return member_names(); }

std::span<const std::string_view> Signal::recording() { return recording_names(); }

bool Signal::records(std::string_view name) {
  for (const Member& m : members())
    if (m.name == name) return m.records;
  // Unknown names and flag-only names such as "_count" both answer false.
  return false;
}

}  // namespace platform::vuzave
