/*
 * Describes a two-layer chip of 60 qubits at places (column, row, layer), five columns by six rows
 * per layer, with 128 couplers between neighbouring places. One static Tables object, built at
 * first use, fills two tables that keep insertion order. One holds the qubits keyed by place, the
 * other the couplers keyed by an ordered place pair. layout, qubit, coupler and the table
 * accessors all read these tables. qubit_groups and ldpc_demo_style work from qubit and coupler
 * numbers alone; ldpc_demo_style reads each coupler's layers from the layout it is given.
 */
#include "korvendal/task/utils/layouts/LDPC.hpp"

#include <string>
#include <unordered_set>

#include "base/errors.hpp"
#include "base/numeric.hpp"
#include "korvendal/task/utils/layouts/names.hpp"
#include "platform/vedez/plot_layout.hpp"

namespace korvendal::layouts::LDPC {

using base::Value;

namespace {

// Folds one value into a running hash. The result depends on the order in which values are folded.
std::size_t mix(std::size_t h, std::int64_t v) {
  return h ^ (std::hash<std::int64_t>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

Place add(const Place& p, const Place& step) { return {p[0] + step[0], p[1] + step[1], p[2] + step[2]}; }

Value place_value(const Place& p) { return base::tuple({p[0], p[1], p[2]}); }

}  // namespace

std::size_t PlaceHash::operator()(const Place& k) const { return mix(mix(mix(0, k[0]), k[1]), k[2]); }

// A pair hashes as its first place, with the second place's three coordinates folded in after it.
std::size_t PlaceHash::operator()(const PlacePair& k) const {
  std::size_t h = (*this)(k.first);
  for (auto v : k.second) h = mix(h, v);
  return h;
}

// Builds both tables once.
struct Tables {
  Table<Place> qubits;
  Table<PlacePair> couplers;

  template <class Key>
  static void put(Table<Key>& t, const Key& key, std::string value) {
    // A key already present keeps its position and only gets the new value. This is how the
    // numbering walks below rename entries the scan created.
    if (auto it = t.position_.find(key); it != t.position_.end()) {
      t.entries_[it->second].second = std::move(value);
      return;
    }
    t.position_.emplace(key, t.entries_.size());
    t.entries_.emplace_back(key, std::move(value));
  }

  // Qubit number = 30 * layer + 5 * row + col; for example, place (2, 1, 1) is Q37.
  Tables() {
    // Places in the order layer, row, column.
    for (std::int64_t layer : {0, 1})
      for (std::int64_t row = 0; row < 6; ++row)
        for (std::int64_t col = 0; col < 5; ++col)
          put(qubits, Place{col, row, layer}, element_name('Q', static_cast<std::int64_t>(qubits.size())));
    // The order of the coupler table: each place with its neighbours, every
    // pair entered once, lower place first.
    static constexpr Place kOffsets[] = {{0, 0, -1}, {0, 0, 1}, {0, -1, 0}, {0, 1, 0}, {-1, 0, 0}, {1, 0, 0}};
    // This scan fixes only the coupler table's entry order; each pair is entered with an empty
    // name.
    for (const auto& [p, _] : qubits.entries())
      for (const auto& off : kOffsets) {
        const Place q = add(p, off);
        if (qubits.find(q) == nullptr) continue;
        // std::array compares lexicographically, column first, so the pair key is the same
        // whichever end the scan reaches first.
        const PlacePair pair = p < q ? PlacePair{p, q} : PlacePair{q, p};
        if (couplers.find(pair) == nullptr) put(couplers, pair, std::string());
      }
    // Coupler numbers: rows then columns of each layer, then between the
    // layers.
    int n = 0;
    // Each step raises one coordinate, so p < q and the key matches the scan's entry, which put
    // renames instead of appending.
    auto walk = [&](std::int64_t layer, const Place& step) {
      for (std::int64_t row = 0; row < 6; ++row)
        for (std::int64_t col = 0; col < 5; ++col) {
          const Place p{col, row, layer};
          const Place q = add(p, step);
          if (qubits.find(q) == nullptr) continue;
          put(couplers, PlacePair{p, q}, element_name('C', n++));
        }
    };
    // Numbering: layer 0 along rows C0..C23 and across rows C24..C48, then layer 1 as C49..C72 and
    // C73..C97, then the 30 links between layers as C98..C127. C0 joins Q0 and Q1.
    for (std::int64_t layer : {0, 1})
      for (const Place& step : {Place{1, 0, 0}, Place{0, 1, 0}}) walk(layer, step);
    walk(0, Place{0, 0, 1});
  }
};

namespace {

const Tables& tables() {
  static const Tables t;
  return t;
}

}  // namespace

const Table<Place>& _qubits() { return tables().qubits; }
const Table<PlacePair>& _couplers() { return tables().couplers; }

Value layout() {
  const Tables& t = tables();
  base::Dict qubits, couplers, feedlines;
  for (const auto& [p, name] : t.qubits.entries()) qubits.set(Value(name), base::dict({{"pos", place_value(p)}}));
  // Couplers by number (the table keeps scan order).
  std::vector<const Table<PlacePair>::Entry*> by_number(t.couplers.size());
  // Every coupler got a name in the walks, so the number after "C" fills each of the 128 slots
  // once.
  for (const auto& e : t.couplers.entries()) by_number[std::stoul(e.second.substr(1))] = &e;
  for (const auto* e : by_number)
    couplers.set(Value(e->second), base::dict({{"qubits", base::list({*t.qubits.find(e->first.first),
                                                                       *t.qubits.find(e->first.second)})}}));
  for (int m = 0; m < 12; ++m) {
    base::List members;
    // Even m takes row m / 2 of layer 0, odd m the same row of layer 1; for example, T3 holds
    // Q35..Q39.
    for (int c = 0; c < 5; ++c) members.emplace_back(element_name('Q', c + 5 * (m / 2) + 30 * (m % 2)));
    feedlines.set(Value(element_name('T', m)), base::dict({{"qubits", Value(std::move(members))}}));
  }
  return platform::vedez::complete_layout(base::dict({{"qubits", Value(std::move(qubits))},
                                                      {"couplers", Value(std::move(couplers))},
                                                      {"feedlines", Value(std::move(feedlines))}}));
}

std::string qubit(std::int64_t layer, std::int64_t row, std::int64_t col) {
  const Place p{col, row, layer};
  if (const std::string* name = _qubits().find(p)) return *name;
  // The key text is the (column, row, layer) tuple, the reverse of the argument order.
  throw base::KeyError(place_value(p).repr());
}

std::optional<std::string> coupler(std::int64_t layer1, std::int64_t row1, std::int64_t col1, std::int64_t layer2,
                                   std::int64_t row2, std::int64_t col2) {
  const Place p{col1, row1, layer1}, q{col2, row2, layer2};
  if (const std::string* name = _couplers().find({p, q})) return *name;
  // Pairs are stored lower place first, so both orders are tried. Places that are not neighbours,
  // or not on the chip, give nullopt.
  if (const std::string* name = _couplers().find({q, p})) return *name;
  return std::nullopt;
}

std::vector<std::vector<std::string>> qubit_groups(std::int64_t n,
                                                   const std::optional<std::vector<std::string>>& used_qubits) {
  if (n != 1 && n != 2 && n != 4 && n != 8)
    throw base::ValueError("`n` must be 1, 2, 4 or 8, but got n=" + std::to_string(n));
  // With a = k mod 2 (parity of row + column), b = (k div 5) mod 2 (parity of
  // the row) and h = 1 for layer 1, the eight groups are 4a + 2(b xor h) + h;
  // four groups join them in pairs, two are a xor h.
  auto group_of = [n](int k) -> std::size_t {
    // Example: Q37 has h 1, b 1 and a 1, so eight is 5; n = 4 gives group 2 and n = 2 gives group
    // 0.
    const int h = k >= 30 ? 1 : 0, b = (k / 5) % 2, a = k % 2;
    const int eight = 4 * a + 2 * (b ^ h) + h;
    switch (n) {
      case 1: return 0;
      case 2: return static_cast<std::size_t>(a ^ h);
      case 4: return static_cast<std::size_t>(eight / 2);
      default: return static_cast<std::size_t>(eight);
    }
  };
  std::unordered_set<std::string> used;
  if (used_qubits) used.insert(used_qubits->begin(), used_qubits->end());
  std::vector<std::vector<std::string>> groups(static_cast<std::size_t>(n));
  for (int k = 0; k < 60; ++k) {
    std::string q = element_name('Q', k);
    // Groups keep number order and can be empty when used_qubits holds none of their qubits; names
    // beyond Q59 in used_qubits are never matched.
    if (!used_qubits || used.contains(q)) groups[group_of(k)].push_back(std::move(q));
  }
  return groups;
}

Value ldpc_demo_style(const Value& layout) {
  const Value& qubits = layout["qubits"];
  const Value& couplers = layout["couplers"];
  // The third entry of a qubit's pos is its layer, as layout writes it.
  auto layer = [&](const Value& q) -> const Value& { return qubits[q.as_text()]["pos"].at(2); };
  base::Dict style;
  for (int i = 0; i < 60; ++i) {
    const std::string q = element_name('Q', i);
    style.set(Value(q), base::dict({{"text", q}, {"radius", 0.15}, {"color", i >= 30 ? "#55CCBB" : "#66EEF0"}}));
  }
  // Looks up C0..C127 and, through their ends, qubits in the given layout, as layout() names them.
  for (int i = 0; i < 128; ++i) {
    const std::string c = element_name('C', i);
    const Value& ends = couplers[c]["qubits"];
    const Value sum = base::numeric::add(layer(ends.at(0)), layer(ends.at(1)));
    // The sum of the two ends' layers is 0 for a coupler inside layer 0, 1 for one between the
    // layers, and anything else for one inside layer 1.
    const char* color = sum == Value(0) ? "#336699" : sum == Value(1) ? "#224477" : "#113366";
    style.set(Value(c), base::dict({{"text", c}, {"width", 0.15}, {"text_color", "w"}, {"color", color}}));
  }
  return Value(std::move(style));
}

}  // namespace korvendal::layouts::LDPC
