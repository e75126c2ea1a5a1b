// popfromx, group_qubit, the fixed tables and the group mappings' forms.
#include <algorithm>
#include <string>

#include "base/errors.hpp"
#include "korvendal/task/utils/group/group.hpp"

namespace korvendal::group {

using base::Value;

namespace {

std::string qubit(std::int64_t n) { return element_name('Q', n); }

// Only the upper bound is checked. A negative count passes and gives an empty range.
void check_count(std::int64_t n, const char* what) {
  if (n > kMaxCount)
    throw base::ValueError(std::string(what) + ": the count " + std::to_string(n) + " exceeds the limit of " +
                           std::to_string(kMaxCount));
}

// A count n expands to 0 .. n - 1. An explicit list is returned as given, unchecked, so it may
// hold duplicates or negative numbers.
std::vector<std::int64_t> axis_values(const Axis& a, const char* what) {
  if (const auto* n = std::get_if<std::int64_t>(&a)) {
    check_count(*n, what);
    std::vector<std::int64_t> v;
    for (std::int64_t i = 0; i < *n; ++i) v.push_back(i);
    return v;
  }
  return std::get<std::vector<std::int64_t>>(a);
}

QubitGroups make(std::initializer_list<std::initializer_list<const char*>> rows) {
  QubitGroups g;
  for (const auto& r : rows) g.emplace_back(r.begin(), r.end());
  return g;
}

}  // namespace

// For example, ('C', 57) gives "C57".
std::string element_name(char letter, std::int64_t n) {
  // Appended, not "Q" + to_string(n): GCC 12 warns falsely (-Wrestrict) on that.
  std::string s(1, letter);
  s += std::to_string(n);
  return s;
}

// Keys are the positions 0, 1, ... stored as ints.
Value to_value(const std::vector<Names>& groups) {
  base::Dict d;
  for (std::size_t k = 0; k < groups.size(); ++k) {
    base::List l(groups[k].begin(), groups[k].end());
    d.set(Value(static_cast<std::int64_t>(k)), Value(std::move(l)));
  }
  return Value(std::move(d));
}

Value to_value(const CouplerPairGroups& groups) {
  base::Dict d;
  for (std::size_t k = 0; k < groups.size(); ++k) {
    base::Dict g;
    for (const auto& p : groups[k]) g.set(Value(p.coupler), base::list({p.qubits[0], p.qubits[1]}));
    d.set(Value(static_cast<std::int64_t>(k)), Value(std::move(g)));
  }
  return Value(std::move(d));
}

// The dict's keys are dropped and its values renumbered in iteration order, so {3: [...], 1:
// [...]} becomes groups 0 and 1.
QubitGroups groups_from_value(const Value& v) {
  QubitGroups out;
  auto add = [&out](const Value& names) {
    if (!names.is_sequence())
      throw base::TypeError("a qubit group must be a list of names, not " + names.type_name() + " " + names.repr());
    auto& g = out.emplace_back();
    for (const Value& n : names.items()) {
      if (!n.is_text()) throw base::TypeError("a qubit name must be text, not " + n.type_name() + " " + n.repr());
      g.push_back(n.as_text());
    }
  };
  if (v.is_dict()) {
    for (const auto& [k, names] : v.as_dict()) add(names);
  } else if (v.is_sequence()) {
    for (const Value& names : v.items()) add(names);
  } else {
    throw base::TypeError("a qubit group mapping must be a dict of lists, not " + v.type_name());
  }
  return out;
}

std::vector<std::vector<std::int64_t>> popfromx(std::int64_t count, std::int64_t step) {
  check_count(count, "popfromx");
  std::vector<std::int64_t> x;
  for (std::int64_t i = 0; i < count; ++i) x.push_back(i);
  return popfromx(std::span<const std::int64_t>(x), step);
}

// The error text for each kind of `x` follows Python's: a set, dict, text or array that is not 1-D
// is "not subscriptable", and any other kind "cannot be interpreted as an integer".
Value popfromx(const Value& x, const Value& step) {
  if (!step.is_int()) throw base::TypeError("popfromx: step must be an int, not " + step.type_name());
  const std::int64_t s = step.as_int();
  std::vector<Value> items;
  if (x.is_int()) {
    check_count(x.as_int(), "popfromx");
    for (std::int64_t i = 0; i < x.as_int(); ++i) items.emplace_back(i);
  } else if (x.is_sequence()) {
    items = x.items();
  } else if (x.is_array() && x.as_array().ndim() == 1) {
    for (std::size_t i = 0; i < x.as_array().size(); ++i) items.push_back(x.as_array().element(i));
  } else if (x.is_set() || x.is_dict() || x.is_text() || x.is_array()) {
    throw base::TypeError("'" + x.type_name() + "' object is not subscriptable");
  } else {
    throw base::TypeError("'" + x.type_name() + "' object cannot be interpreted as an integer");
  }
  base::List out;
  for (auto& cls : popfromx(std::span<const Value>(items), s)) out.emplace_back(base::List(std::move(cls)));
  return Value(std::move(out));
}

// With the defaults, row classes are {0,3,6,9}, {1,4,7,10} and {2,5,8,11}, and column classes are
// {0,2,4} and {1,3,5}. Group 0 is then rows 0, 3, 6, 9 × columns 0, 2, 4, which gives Q0, Q2, Q4,
// Q18, … and 6 groups of 12 in all.
QubitGroups group_qubit(const Axis& lines, const Axis& qinlines, std::int64_t step_t, std::int64_t step_v,
                        const Names& q_del) {
  const auto rows = axis_values(lines, "group_qubit");
  const auto cols = axis_values(qinlines, "group_qubit");
  const auto idx_v = popfromx(std::span<const std::int64_t>(rows), step_v);
  const auto idx_t = popfromx(std::span<const std::int64_t>(cols), step_t);
  QubitGroups out;
  // Column classes are the outer loop, so group k_t × step_v + k_v pairs column class k_t with row
  // class k_v.
  for (const auto& ct : idx_t) {
    for (const auto& rv : idx_v) {
      auto& g = out.emplace_back();
      for (std::int64_t r : rv)
        for (std::int64_t c : ct) {
          // The width is always 6 whatever qinlines says, so column 6 of row r gives the same name
          // as column 0 of row r + 1.
          std::string name = qubit(6 * r + c);
          if (std::find(q_del.begin(), q_del.end(), name) == q_del.end()) g.push_back(std::move(name));
        }
    }
  }
  return out;
}

void group_4(const Axis&, const Axis&, const Names&) {}

QubitGroups table_q_group() { return make({{"Q39", "Q38"}, {"Q32", "Q43"}, {"Q44"}}); }

QubitGroups table_q_g() {
  // The first two groups are identical.
  return make({{"Q26", "Q37", "Q44"}, {"Q26", "Q37", "Q44"}, {"Q31", "Q39", "Q50"}, {"Q32", "Q50"}, {"Q43"}});
}

QubitGroups table_c_g() {
  return make({{"C48", "C57", "C70"}, {"C47", "C68", "C71"}, {"C58", "C60", "C80"}, {"C59", "C81"}, {"C69"}});
}

}  // namespace korvendal::group
