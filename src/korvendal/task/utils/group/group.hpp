// Qubit and coupler groups for parallel experiments on the 12-line chip
// (qubit "Q" + 6 x line + place, coupler "C" + 11 x gap + place).
//
// Group mappings number their groups 0, 1, 2, ... without gaps in the order
// they were made, so they are held as vectors; `to_value` prints them as the
// mappings {0: [...], 1: [...]}.
//
// The component's load (`GroupComponent`, or once per process through
// `group_component()`) reads the element lists in use from the workflow
// framework's registry, falling back to the full lists after printing
// "Fail to query qubits_use", and groups the couplers of its fixed qubit
// groups. Every other function is plain.
//
// Errors keep Python's texts where the system's callers see them:
// createAllcouplers of a name that is not listed is a ValueError "'C200' is
// not in list"; a grouping over no coupler a ValueError "max() arg is an
// empty sequence"; a stored qubit name whose number cannot be read a
// ValueError "invalid literal for int() with base 10: 'x'".
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/value.hpp"
#include "platform/vedez/registry.hpp"

namespace korvendal::group {

using Names = std::vector<std::string>;
// Group number (the position) -> ordered names.
using QubitGroups = std::vector<Names>;
// Group number -> [qubit, coupler, qubit, coupler, ...].
using CouplerGroups = std::vector<Names>;

struct CouplerPair {
  std::string coupler;
  std::array<std::string, 2> qubits;  // [top qubit, bottom qubit]
  friend bool operator==(const CouplerPair&, const CouplerPair&) = default;
};
// Group number -> couplers with their sorted qubit pairs, in assignment order.
using CouplerPairGroups = std::vector<std::vector<CouplerPair>>;

// "Q" + n, "C" + n: an element name from its letter and number.
std::string element_name(char letter, std::int64_t n);

// {0: [...], 1: [...]} and {0: {'C0': ['Q0', 'Q6']}, ...}.
base::Value to_value(const std::vector<Names>& groups);
base::Value to_value(const CouplerPairGroups& groups);
// A qubit group mapping from a dict of lists (its values in order) or a list
// of lists; TypeError otherwise.
QubitGroups groups_from_value(const base::Value& v);

// Largest count `popfromx` and `group_qubit` expand (ValueError beyond).
inline constexpr std::int64_t kMaxCount = 1'000'000;

// `step` classes: class i holds the elements at positions i, i + step, ...
// A step of 0 or below gives no class.
template <class T>
std::vector<std::vector<T>> popfromx(std::span<const T> x, std::int64_t step) {
  std::vector<std::vector<T>> out;
  for (std::int64_t i = 0; i < step; ++i) {
    auto& cls = out.emplace_back();
    for (auto k = static_cast<std::size_t>(i); k < x.size(); k += static_cast<std::size_t>(step)) cls.push_back(x[k]);
  }
  return out;
}
// The same over 0, 1, ..., count - 1.
std::vector<std::vector<std::int64_t>> popfromx(std::int64_t count, std::int64_t step);
// The caller's values: `x` an int (a count), a list, a tuple or a 1-D array;
// `step` an int. The classes as a list of lists. TypeError for an `x` that
// cannot be sliced by position (a set, a dict): "'set' object is not
// subscriptable".
base::Value popfromx(const base::Value& x, const base::Value& step);

// Rows or columns: a count n (0 to n - 1) or explicit numbers.
using Axis = std::variant<std::int64_t, std::vector<std::int64_t>>;

// Groups by row class (step_v classes) within column class (step_t classes):
// group k_t x step_v + k_v holds "Q" + (6 x r + c) for the rows r of row
// class k_v and the columns c of column class k_t, row by row, leaving out
// the names in q_del. Empty groups stay. The row width is always 6.
QubitGroups group_qubit(const Axis& lines = std::int64_t{12}, const Axis& qinlines = std::int64_t{6},
                        std::int64_t step_t = 2, std::int64_t step_v = 3, const Names& q_del = {});

// "C0" ... "C120" less c_del, each removed at its first position in turn.
Names createAllcouplers(const Names& c_del = {});

// Which qubit of a coupler a grouping pairs it with: "top" is the one with
// the smaller number, every other text the bottom one.
enum class End { Top, Bottom };
End end_from_text(std::string_view connectq);

// The coupler groupings over a registry (one ".qubits" query per listed
// coupler and call, all before any grouping).
CouplerGroups group_couplers(const platform::vedez::Registry& reg, const QubitGroups& q_group,
                             const Names& c_del = {}, End connectq = End::Top);
CouplerGroups group_couplers(const platform::vedez::Registry& reg, const QubitGroups& q_group, const Names& c_del,
                             std::string_view connectq);
CouplerPairGroups group_couplers_2qubits(const platform::vedez::Registry& reg, const QubitGroups& q_group,
                                         const Names& c_del = {});

// Accepts its parameters and does nothing.
void group_4(const Axis& lines = std::int64_t{12}, const Axis& qinlines = std::int64_t{6}, const Names& q_del = {});

// Fresh copies of the fixed mappings: Table 1 (q_group_), 2 (q_g), 3 (c_g).
QubitGroups table_q_group();
QubitGroups table_q_g();
QubitGroups table_c_g();

// Python's `name in container` for the registry's lists (list, tuple, set,
// dict keys, substring of a text); TypeError "argument of type 'NoneType'
// is not iterable" for the rest.
bool contains(const base::Value& container, std::string_view name);

// The values the component keeps once loaded, in the order they are made.
class GroupComponent {
 public:
  // Loads against `reg` (which must outlive the component); prints through
  // base::print. Errors of the fallback queries and of the groupings end the
  // load.
  explicit GroupComponent(const platform::vedez::Registry& reg);

  const platform::vedez::Registry& reg() const { return reg_; }
  base::Value qubits_use;
  base::Value couplers_use;
  Names q_del;
  Names c_del;
  QubitGroups q_group_;
  CouplerPairGroups qcq_group;
  CouplerGroups qc_group;
  CouplerGroups qc_group_b;
  QubitGroups q_g;
  QubitGroups c_g;

  // The groupings over this component's registry.
  CouplerGroups group_couplers(const QubitGroups& q_group, const Names& c_del = {}, End connectq = End::Top) const;
  CouplerPairGroups group_couplers_2qubits(const QubitGroups& q_group, const Names& c_del = {}) const;

 private:
  const platform::vedez::Registry& reg_;
};

// The process's component, loaded at the first call against a registry of
// its own; a failed load throws and the next call loads again.
const GroupComponent& group_component();

namespace testing {
// Forgets the process's component so that the next call loads anew.
void reset_group_component();
}  // namespace testing

}  // namespace korvendal::group
