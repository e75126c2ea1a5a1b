#include "platform/vuzave/signal.hpp"

#include <array>
#include <utility>

#include "base/errors.hpp"

namespace platform::vuzave {

namespace {

struct Member {
  std::string_view name;
  Signal flag;
};

// Plain flags first (in bit order), then the composites; `name()` prefers the
// first member with the value.
const std::array<Member, 18>& members() {
  static const std::array<Member, 18> table{{
      {"trace", Signals::trace},
      {"iq", Signals::iq},
      {"state", Signals::state},
      {"_avg_trace", Signals::_avg_trace},
      {"_avg_iq", Signals::_avg_iq},
      {"_count", Signals::_count},
      {"_diag", Signals::_diag},
      {"_pop", Signals::_pop},
      {"_remote", Signals::_remote},
      {"trace_avg", Signals::trace_avg},
      {"iq_avg", Signals::iq_avg},
      {"count", Signals::count},
      {"diag", Signals::diag},
      {"population", Signals::population},
      {"remote_trace_avg", Signals::remote_trace_avg},
      {"remote_iq_avg", Signals::remote_iq_avg},
      {"remote_count", Signals::remote_count},
      {"remote_population", Signals::remote_population},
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

}  // namespace

Signal::Signal(std::int64_t n) : value_(n) {
  if (n < 0 || (n & ~kAllBits) != 0) {
    throw base::ValueError(std::to_string(n) + " is not a valid Signal");
  }
}

Signal Signal::from_name(std::string_view name) {
  for (const Member& m : members()) {
    if (m.name == name) return m.flag;
  }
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

}  // namespace platform::vuzave
