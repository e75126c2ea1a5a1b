// createAllcouplers and the two coupler groupings.
#include <algorithm>
#include <charconv>
#include <map>
#include <string>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "korvendal/task/utils/group/group.hpp"

namespace korvendal::group {

using base::Value;

namespace {

// The number of a qubit name: its text after the first character, read as
// Python's int() reads it (an optional sign, then decimal digits).
std::int64_t qubit_number(const Value& name) {
  // For example, "Q12" gives 12 and "Q-3" gives -3. A bare "Q" leaves an empty rest and throws.
  // The sign is stripped by hand because from_chars rejects a leading '+'.
  if (!name.is_text())
    throw base::TypeError("a coupler's qubit must be a name, not " + name.type_name() + " " + name.repr());
  const std::string& s = name.as_text();
  const std::string rest = s.empty() ? std::string() : s.substr(1);
  std::string_view digits = rest;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Checking the end rejects trailing characters, so "Q12a" throws instead of reading 12.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
    throw base::ValueError("invalid literal for int() with base 10: " + base::repr_text(rest));
  return negative ? -n : n;
}

// The vectors are parallel: index i in couplers, chosen and pairs describes the same coupler.
// passes is the largest number of couplers that share one chosen qubit.
struct Pool {
  Names couplers;
  Names chosen;
  std::vector<std::array<std::string, 2>> pairs;
  std::size_t passes = 0;
};

// Reads every listed coupler's sorted qubit pair (one query each, in list
// order) and its chosen qubit.
Pool read_pool(const platform::vedez::Registry& reg, const Names& c_del, End end) {
  Pool pool;
  pool.couplers = createAllcouplers(c_del);
  for (const std::string& c : pool.couplers) {
    const Value qubits = reg.get(c + ".qubits");
    if (!qubits.is_sequence() || qubits.items().size() < 2)
      throw base::ValueError("the qubits of " + c + " must be a list of at least two names, not " + qubits.repr());
    std::int64_t a = qubit_number(qubits.items()[0]);
    std::int64_t b = qubit_number(qubits.items()[1]);
    // Sorts by number, so ["Q6", "Q0"] becomes Q0, Q6 and Top chooses Q0. The names are rebuilt
    // from the numbers, so "Q06" becomes "Q6".
    if (b < a) std::swap(a, b);
    std::array<std::string, 2> pair{element_name('Q', a), element_name('Q', b)};
    pool.chosen.push_back(end == End::Top ? pair[0] : pair[1]);
    pool.pairs.push_back(std::move(pair));
  }
  // This is checked only after every query, so it fires when c_del removes all 121 couplers.
  if (pool.couplers.empty()) throw base::ValueError("max() arg is an empty sequence");
  std::map<std::string, std::size_t> counts;
  // For example, chosen Q0, Q0, Q1 counts Q0 twice, so passes is 2.
  for (const auto& q : pool.chosen) pool.passes = std::max(pool.passes, ++counts[q]);
  return pool;
}

// Takes the first pool position whose chosen qubit is `q`; false when none.
template <class Take>
bool take(Pool& pool, const std::string& q, Take&& on_taken) {
  // All three vectors are erased at the same index so that they stay aligned.
  const auto it = std::find(pool.chosen.begin(), pool.chosen.end(), q);
  if (it == pool.chosen.end()) return false;
  const auto i = static_cast<std::size_t>(it - pool.chosen.begin());
  on_taken(pool.couplers[i], pool.pairs[i]);
  pool.chosen.erase(it);
  pool.couplers.erase(pool.couplers.begin() + static_cast<std::ptrdiff_t>(i));
  pool.pairs.erase(pool.pairs.begin() + static_cast<std::ptrdiff_t>(i));
  return true;
}

}  // namespace

// Each c_del entry removes its first match. A duplicate entry throws on its second occurrence,
// because the first already removed the name.
Names createAllcouplers(const Names& c_del) {
  Names all;
  for (int n = 0; n <= 120; ++n) all.push_back(element_name('C', n));
  for (const std::string& c : c_del) {
    const auto it = std::find(all.begin(), all.end(), c);
    if (it == all.end()) throw base::ValueError(base::repr_text(c) + " is not in list");
    all.erase(it);
  }
  return all;
}

// Only the exact text "top" selects Top; "Top" and any other text select Bottom.
End end_from_text(std::string_view connectq) { return connectq == "top" ? End::Top : End::Bottom; }

CouplerGroups group_couplers(const platform::vedez::Registry& reg, const QubitGroups& q_group, const Names& c_del,
                             End connectq) {
  Pool pool = read_pool(reg, c_del, connectq);
  CouplerGroups out;
  // In each pass a qubit takes at most one coupler, so a qubit chosen by k couplers receives them
  // over k passes. Here every (pass, group) adds a list, even an empty one, giving passes ×
  // q_group.size() groups. Couplers whose chosen qubit is in no group are never taken.
  for (std::size_t pass = 0; pass < pool.passes; ++pass) {
    for (const Names& group : q_group) {
      auto& list = out.emplace_back();
      for (const std::string& q : group)
        take(pool, q, [&](const std::string& coupler, const auto&) {
          list.push_back(q);
          list.push_back(coupler);
        });
    }
  }
  return out;
}

CouplerGroups group_couplers(const platform::vedez::Registry& reg, const QubitGroups& q_group, const Names& c_del,
                             std::string_view connectq) {
  return group_couplers(reg, q_group, c_del, end_from_text(connectq));
}

CouplerPairGroups group_couplers_2qubits(const platform::vedez::Registry& reg, const QubitGroups& q_group,
                                         const Names& c_del) {
  // Couplers are always matched through their smaller-numbered qubit. Empty (pass, group) results
  // are dropped, so numbering has no gaps but no longer follows pass × group.
  Pool pool = read_pool(reg, c_del, End::Top);
  CouplerPairGroups out;
  for (std::size_t pass = 0; pass < pool.passes; ++pass) {
    for (const Names& group : q_group) {
      std::vector<CouplerPair> made;
      for (const std::string& q : group)
        take(pool, q, [&](const std::string& coupler, const std::array<std::string, 2>& pair) {
          made.push_back(CouplerPair{coupler, pair});
        });
      if (!made.empty()) out.push_back(std::move(made));
    }
  }
  return out;
}

}  // namespace korvendal::group
