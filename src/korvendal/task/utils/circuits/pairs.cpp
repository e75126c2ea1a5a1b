// Coupler pair ordering by drive frequency (get_sorted_pairs).
#include <algorithm>
#include <charconv>
#include <string>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "korvendal/task/utils/circuits/base.hpp"

namespace korvendal::circuits::base_module {

using base::Value;

namespace {

constexpr const char* kName = "get_sorted_pairs";

Value opt_text(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

// The number written in a name from its second character on.
std::int64_t name_number(const std::string& name, const char* kind) {
  // Only the text after the first character is parsed, with one leading '+' dropped: "Q12" gives
  // 12 and "C+3" gives 3, while "Q", "Qx" and "Q1a" throw ValueError.
  std::string_view digits = name.size() > 1 ? std::string_view(name).substr(1) : std::string_view();
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // digits.empty() also rejects names of one character or none, and the end check rejects trailing
  // text after the number.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
    throw base::ValueError(std::string(kName) + ": " + kind + " name " + base::repr_text(name) +
                           " has no number after its first letter");
  return n;
}

// Dicts are tested by key, sets by membership and sequences by linear search, always with the name
// as a text Value; any other type of "gate.CZ" throws TypeError.
bool is_member(const Value& gate, const std::string& name) {
  const Value key(name);
  if (gate.is_dict()) return gate.as_dict().contains(key);
  if (gate.is_set()) return gate.as_set().contains(key);
  if (gate.is_sequence()) return std::find(gate.items().begin(), gate.items().end(), key) != gate.items().end();
  throw base::TypeError(std::string(kName) + ": \"gate.CZ\" must be a mapping or a collection of pair names, not " +
                        gate.type_name() + " " + gate.repr());
}

// Accepts only a two-item sequence of texts and returns the two names in their stored order.
std::pair<std::string, std::string> two_names(const Value& v, const std::string& what) {
  if (!v.is_sequence() || v.items().size() != 2)
    throw base::ValueError(std::string(kName) + ": " + what + " must hold exactly two qubit names, got " + v.repr());
  for (const auto& n : v.items())
    if (!n.is_text())
      throw base::TypeError(std::string(kName) + ": " + what + " must name its qubits by text, not " + n.repr());
  return {v.items()[0].as_text(), v.items()[1].as_text()};
}

}  // namespace

// The tuple order is (coupler, q_hi, q_lo, q1, q2, fhi, flo); unset optional names become an empty
// Value.
Value PairEntry::to_value() const {
  return Value(base::Tuple{opt_text(coupler), Value(q_hi), Value(q_lo), opt_text(q1), opt_text(q2), fhi, flo});
}

Value SortedPairs::to_value() const {
  base::List p, q, c;
  for (const auto& e : pairs) p.push_back(e.to_value());
  for (const auto& n : qubits) q.emplace_back(n);
  for (const auto& n : couplers) c.push_back(opt_text(n));
  return Value(base::Tuple{Value(std::move(p)), Value(std::move(q)), Value(std::move(c))});
}

// A text item is a coupler name whose qubits come from "<coupler>.qubits"; any other item must
// itself be a pair of names, with its coupler taken from the optional lookup. Each pair is ordered
// by drive frequency and given its CZ direction. Qubits and couplers are gathered without
// duplicates in first-seen order, then sorted by the number in their names.
SortedPairs get_sorted_pairs(const ConfigGetter& cfg, const Value& pairs_or_couplers,
                             const SharedCouplerLookup& get_shared_coupler) {
  if (!pairs_or_couplers.is_sequence() && !pairs_or_couplers.is_set())
    throw base::TypeError(std::string(kName) + ": pairs_or_couplers must be a sequence, not " +
                          pairs_or_couplers.type_name());
  const auto& items = pairs_or_couplers.is_set() ? pairs_or_couplers.as_set().items() : pairs_or_couplers.items();
  // Read once and reused for every pair's direction test.
  const Value gate = cfg("gate.CZ");

  SortedPairs out;
  Names qubits;
  std::vector<std::optional<std::string>> couplers;
  for (const auto& item : items) {
    std::string qa, qb;
    std::optional<std::string> coupler;
    if (item.is_text()) {
      coupler = item.as_text();
      const std::string key = item.as_text() + ".qubits";
      std::tie(qa, qb) = two_names(cfg(key), "\"" + key + "\"");
    } else {
      std::tie(qa, qb) = two_names(item, "the pair " + item.repr());
      // An empty lookup, or one that throws any std::exception, leaves the pair without a coupler.
      if (get_shared_coupler) {
        try {
          coupler = get_shared_coupler(qa, qb);
        } catch (const std::exception&) {
          coupler.reset();
        }
      }
    }
    const Value f0 = cfg("gate.R." + qa + ".params.frequency");
    const Value f1 = cfg("gate.R." + qb + ".params.frequency");
    if (!f0.is_real_like() || !f1.is_real_like())
      throw base::TypeError(std::string(kName) + ": the drive frequencies of " + base::repr_text(qa) + " and " +
                            base::repr_text(qb) + " cannot be compared (" + f0.repr() + " and " + f1.repr() + ")");
    PairEntry e;
    e.coupler = coupler;
    // Equal frequencies keep qa as q_hi. For example, f(Q1)=4.5 and f(Q2)=5.0 give q_hi Q2 and
    // q_lo Q1.
    if (f0.to_real() < f1.to_real()) {
      e.q_hi = qb, e.q_lo = qa, e.fhi = f1, e.flo = f0;
    } else {
      e.q_hi = qa, e.q_lo = qb, e.fhi = f0, e.flo = f1;
    }
    // "qa_qb" is tried before "qb_qa"; when neither is in gate.CZ, q1 and q2 stay unset.
    if (is_member(gate, qa + "_" + qb)) e.q1 = qa, e.q2 = qb;
    else if (is_member(gate, qb + "_" + qa)) e.q1 = qb, e.q2 = qa;
    for (const auto& q : {qa, qb})
      if (std::find(qubits.begin(), qubits.end(), q) == qubits.end()) qubits.push_back(q);
    // Unset couplers compare equal, so all pairs without a coupler share one unset entry in the
    // list.
    if (std::find(couplers.begin(), couplers.end(), coupler) == couplers.end()) couplers.push_back(coupler);
    out.pairs.push_back(std::move(e));
  }

  std::vector<std::pair<std::int64_t, std::string>> qk;
  for (const auto& q : qubits) qk.emplace_back(name_number(q, "qubit"), q);
  // The stable sort keeps first-seen order among equal numbers, e.g. "Q3" and "q3".
  std::stable_sort(qk.begin(), qk.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [n, q] : qk) out.qubits.push_back(std::move(q));

  std::vector<std::pair<std::int64_t, std::optional<std::string>>> ck;
  // An unset coupler gets the key -1, so it sorts ahead of every coupler numbered 0 or above.
  for (const auto& c : couplers) ck.emplace_back(c ? name_number(*c, "coupler") : -1, c);
  std::stable_sort(ck.begin(), ck.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [n, c] : ck) out.couplers.push_back(std::move(c));
  return out;
}

SortedPairs get_sorted_pairs(const platform::vedez::Registry& cfg, const Value& pairs_or_couplers,
                             const SharedCouplerLookup& get_shared_coupler) {
  // Adapts the registry to a ConfigGetter; the lambda holds cfg by reference and is used only
  // during this call.
  return get_sorted_pairs([&cfg](const std::string& key) { return cfg.get(key); }, pairs_or_couplers,
                          get_shared_coupler);
}

}  // namespace korvendal::circuits::base_module
