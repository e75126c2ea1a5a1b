/*
 * Builds the G3 layout from index arithmetic and answers lattice queries over one copy of it,
 * built on first use. module() creates that layout and its LayoutIndex once, and _lyt and
 * _lyt_index hand them to get_shared_coupler, get_shortest_path and get_neighbours.
 * get_shortest_path works on numeric ids, qubits first and couplers after them. It caches each
 * id's qubit neighbours as it asks the index, and grows simple paths from the two ends in turn
 * until two paths share a last element.
 */
#include "korvendal/task/utils/layouts/G3.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "korvendal/task/utils/layouts/names.hpp"

namespace korvendal::layouts::G3 {

namespace {

using base::Value;
using platform::vedez::LayoutIndex;

constexpr int kQubits = 72;
constexpr int kCouplers = 121;
constexpr int kFeedlines = 6;

std::string name(char prefix, std::int64_t n) { return element_name(prefix, n); }

// lyt is declared before index, so it is built first and the index is constructed over the
// finished layout; reordering the members would hand the index an unbuilt value.
struct Module {
  Value lyt = layout();
  LayoutIndex index{lyt};
};

const Module& module() {
  // A function-local static, so the layout and index are built at the first query and only once,
  // with the language's thread-safe initialisation.
  static const Module m;
  return m;
}

[[noreturn]] void unknown_element(const std::string& q) {
  throw base::KeyError("get_neighbours: " + base::repr_text(q) + " is neither a qubit nor a coupler of the layout");
}

}  // namespace

Value layout() {
  base::Dict feedlines, qubits, couplers;
  for (int k = 0; k < kFeedlines; ++k) feedlines.set(name('T', k), base::dict({{"qubits", Value(base::List{})}}));
  for (int i = 0; i < kQubits; ++i) {
    // Two rows share a feedline, and odd rows shift right by one. Example: Q13 is row 2, column 1,
    // at pos (2, 2) on T1.
    const int row = i / 6, col = i % 6;
    const std::string feedline = name('T', row / 2);
    qubits.set(name('Q', i), base::dict({{"pos", base::list({2 * col + row % 2, row})},
                                         {"couplers", Value(base::List{})},
                                         {"feedline", feedline}}));
    // Appends to the feedline entry created in the loop above, so each feedline's qubit list comes
    // out in number order, twelve qubits per feedline.
    feedlines.at(Value(feedline)).as_dict().at(Value("qubits")).as_list().emplace_back(name('Q', i));
  }
  for (int i = 0; i < kCouplers; ++i) {
    // Eleven couplers per row gap. Even c joins the same column in the next row; odd c joins a
    // diagonal whose direction flips with the row parity. Example: C1 (r 0, c 1, n 0) joins Q1 at
    // (2, 0) with Q6 at (1, 1), and C12 (r 1, c 1, n 6) joins Q6 with Q13.
    const int r = i / 11, c = i % 11, n = 6 * r + c / 2;
    Value ends;
    if (c % 2 == 0) ends = base::list({name('Q', n), name('Q', n + 6)});
    else if (r % 2 == 0) ends = base::list({name('Q', n + 1), name('Q', n + 6)});
    else ends = base::list({name('Q', n), name('Q', n + 7)});
    couplers.set(name('C', i), base::dict({{"qubits", std::move(ends)}}));
  }
  // The qubits' coupler lists are still empty at this point. The dict goes to complete_layout as
  // built, with an empty pads entry.
  return platform::vedez::complete_layout(base::dict({{"qubits", Value(std::move(qubits))},
                                                      {"couplers", Value(std::move(couplers))},
                                                      {"feedlines", Value(std::move(feedlines))},
                                                      {"pads", Value(base::Dict{})}}));
}

std::string qubit(std::int64_t M, std::int64_t C) { return name('Q', 6 * M + C); }

const Value& _lyt() { return module().lyt; }
const LayoutIndex& _lyt_index() { return module().index; }

std::string get_shared_coupler(const std::string& qubit1, const std::string& qubit2) {
  const auto& qubits = _lyt()["qubits"].as_dict();
  const auto& first = qubits.at(Value(qubit1))["couplers"].items();
  const auto& second = qubits.at(Value(qubit2))["couplers"].items();
  // Compares every pair of the two lists, which are short. The result follows the order of
  // qubit1's list.
  for (const auto& c : first)
    if (std::find(second.begin(), second.end(), c) != second.end()) return c.as_text();
  throw base::KeyError("get_shared_coupler: " + base::repr_text(qubit1) + " and " + base::repr_text(qubit2) +
                       " share no coupler");
}

std::string coupler(std::int64_t M1, std::int64_t C1, std::int64_t M2, std::int64_t C2) {
  return get_shared_coupler(qubit(M1, C1), qubit(M2, C2));
}

std::vector<std::vector<std::string>> get_shortest_path(const std::string& q1, const std::string& q2,
                                                        std::int64_t lim) {
  if (lim <= 0) return {};
  if (q1 == q2) return {{q1}};
  const LayoutIndex& index = _lyt_index();
  // Path entries are qubit indices; a coupler given as an end is entered
  // after the qubits (the neighbour question answers its two qubits).
  const auto nq = static_cast<std::uint32_t>(index.qubits().size());
  auto id_of = [&](const std::string& q) -> std::optional<std::uint32_t> {
    const auto e = index.find(q);
    if (!e) return std::nullopt;
    // Couplers get ids after all the qubits: with 72 qubits, coupler index 3 becomes id 75.
    return e->kind == LayoutIndex::Kind::Qubit ? e->index : nq + e->index;
  };
  const auto first_id = id_of(q1), second_id = id_of(q2);
  // The first growth asks about q2, the second about q1: an unknown name
  // fails there, as the neighbour question would.
  if (!second_id) unknown_element(q2);
  if (!first_id) {
    if (lim >= 2) unknown_element(q1);
    return {};
  }
  // unordered_map keeps references to its values valid across inserts. So the list one call
  // returns stays usable while the loops below ask for other ids.
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> near;
  auto neighbours = [&](std::uint32_t id) -> const std::vector<std::uint32_t>& {
    auto [it, added] = near.try_emplace(id);
    if (added) {
      const LayoutIndex::Element e = id < nq ? LayoutIndex::Element{LayoutIndex::Kind::Qubit, id}
                                             : LayoutIndex::Element{LayoutIndex::Kind::Coupler, id - nq};
      // Only qubit neighbours at distance 1 are asked for, so paths step from qubit to qubit; a
      // coupler can only stand at a path's start.
      it->second = index.neighbours(e, 1, LayoutIndex::Kind::Qubit, false);
    }
    return it->second;
  };
  auto text = [&](std::uint32_t id) -> const std::string& {
    return id < nq ? index.qubits()[id] : index.couplers()[id - nq];
  };

  using Path = std::vector<std::uint32_t>;
  std::vector<Path> from_first{{*first_id}}, from_second{{*second_id}};
  std::vector<std::vector<std::string>> result;
  // Each pass first joins paths whose ends meet, then grows one side. Example with q1 = Q0 and q2
  // = Q6: pass 0 finds no meeting and grows q2's side to [Q6, Q0] and others. Pass 1 meets [Q0]
  // with [Q6, Q0] and returns [[Q0, Q6]], so lim = 2 is the least that finds a one-coupler path.
  for (std::int64_t pass = 0; pass < lim; ++pass) {
    for (const auto& c1 : from_first)
      for (const auto& c2 : from_second)
        if (c1.back() == c2.back()) {
          std::vector<std::string> path;
          path.reserve(c1.size() + c2.size() - 1);
          // c1 is taken without its last entry and c2 back to front, so the meeting element
          // appears exactly once.
          for (std::size_t k = 0; k + 1 < c1.size(); ++k) path.push_back(text(c1[k]));
          for (auto it = c2.rbegin(); it != c2.rend(); ++it) path.push_back(text(*it));
          result.push_back(std::move(path));
        }
    if (!result.empty()) return result;
    if (pass == lim - 1) break;  // a last growth would change nothing
    // Even passes grow q2's side and odd passes q1's side, the order the unknown-name checks above
    // rely on.
    auto& grow = pass % 2 == 0 ? from_second : from_first;
    std::vector<Path> grown;
    for (const auto& c : grow)
      for (const auto q : neighbours(c.back()))
        if (std::find(c.begin(), c.end(), q) == c.end()) {
          grown.push_back(c);
          grown.back().push_back(q);
        }
    grow = std::move(grown);
  }
  return result;
}

Value get_neighbours(const Value& qubit, const Value& distance, const Value& type, const Value& inrange) {
  return _lyt_index().neighbours(qubit, distance, type, inrange);
}

std::vector<std::string> get_all_couplers() {
  std::vector<std::string> out;
  out.reserve(kCouplers);
  // Names follow the coupler numbering used by layout.
  for (int i = 0; i < kCouplers; ++i) out.push_back(name('C', i));
  return out;
}

}  // namespace korvendal::layouts::G3
