/*
 * Completes chip layouts and answers neighbour questions over them. complete_layout validates both
 * sections, then uses a FlatMap from qubit names to their "couplers" lists to append each
 * coupler's name to its qubits. LayoutIndex numbers the qubits as integer nodes and keeps three
 * compressed-row tables: node to neighbouring nodes, node to couplers, and coupler to nodes.
 * collect runs a breadth-first search over these tables, using a per-thread Scratch whose
 * generation stamps take the place of clearing. get_neighbours builds a fresh index and asks its
 * Value form once.
 */
#include "platform/vedez/plot_layout.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/errors.hpp"
#include "base/text.hpp"

namespace platform::vedez {

namespace {

using base::Value;

// Returns the named sub-mapping, with errors prefixed by the calling function's name: TypeError
// when the layout or section is not a mapping, ValueError when the section is absent.
const base::Dict& section(const Value& layout, const char* name, std::string_view function) {
  const std::string f(function);
  if (!layout.is_dict()) throw base::TypeError(f + ": a layout must be a mapping, not " + layout.type_name());
  const Value* s = layout.get(name);
  if (s == nullptr) throw base::ValueError(f + ": the layout has no '" + name + "' mapping");
  if (!s->is_dict())
    throw base::TypeError(f + ": the layout's '" + name + "' must be a mapping, not " + s->type_name());
  return s->as_dict();
}

// The qubit names of a coupler entry, checked.
const std::vector<Value>& coupler_ends(const Value& name, const Value& entry, std::string_view function) {
  // Every listed qubit is checked to be a text, so callers call as_text on the returned items
  // without further checks; an empty list passes.
  const std::string f(function);
  const Value* qubits = entry.is_dict() ? entry.get("qubits") : nullptr;
  if (qubits == nullptr || !qubits->is_sequence())
    throw base::TypeError(f + ": coupler " + name.repr() + " must list its qubits as a sequence of names, got " +
                          (qubits == nullptr ? std::string("no 'qubits' entry") : qubits->repr()));
  for (const auto& q : qubits->items())
    if (!q.is_text())
      throw base::TypeError(f + ": coupler " + name.repr() + " names a qubit that is not a text: " + q.repr());
  return qubits->items();
}

const std::string& element_name(const Value& name, const char* what, std::string_view function) {
  if (!name.is_text())
    throw base::TypeError(std::string(function) + ": a " + what + " name must be a text, not " + name.repr());
  return name.as_text();
}

// Compressed rows from (row, item) pairs, rows kept in pair order.
void compress(std::size_t rows, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs,
              std::vector<std::uint32_t>& start, std::vector<std::uint32_t>& items) {
  // Counting sort into compressed rows: count each row's items one slot ahead, prefix-sum into row
  // starts, then scatter with a cursor per row; every row number must be below rows. Example: rows
  // 3 and pairs (0,5),(2,7),(0,6) give counts [0,2,0,1], starts [0,2,2,3] and items [5,6,7].
  start.assign(rows + 1, 0);
  for (const auto& p : pairs) ++start[p.first + 1];
  for (std::size_t r = 0; r < rows; ++r) start[r + 1] += start[r];
  items.resize(pairs.size());
  std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
  for (const auto& p : pairs) items[fill[p.first]++] = p.second;
}

// Per-thread scratch of the breadth-first search: generation stamps instead
// of clearing arrays between questions.
struct Scratch {
  std::vector<std::uint32_t> node_seen, dist, queue, coupler_seen;
  std::uint32_t generation = 0;

  // Grows the arrays to at least the sizes asked and never shrinks them, so one thread's scratch
  // serves indexes of any size. A slot counts as seen only when it holds the returned generation,
  // so nothing is cleared between questions.
  std::uint32_t begin(std::size_t nodes, std::size_t couplers) {
    if (node_seen.size() < nodes) {
      node_seen.resize(nodes, 0);
      dist.resize(nodes, 0);
    }
    if (coupler_seen.size() < couplers) coupler_seen.resize(couplers, 0);
    if (++generation == 0) {  // wrapped: forget every old stamp
      std::fill(node_seen.begin(), node_seen.end(), 0);
      std::fill(coupler_seen.begin(), coupler_seen.end(), 0);
      generation = 1;
    }
    queue.clear();
    return generation;
  }
};

Scratch& scratch() {
  // thread_local gives each thread its own buffers, which is what lets one const LayoutIndex be
  // asked from several threads.
  thread_local Scratch s;
  return s;
}

// Only the kinds are checked here, and booleans pass as distances. A distance below 1 is not an
// error; collect simply yields nothing for it.
void check_question(const Value& distance, const Value& type, std::string_view function) {
  if (!distance.is_int() && !distance.is_bool())
    throw base::TypeError(std::string(function) + ": distance must be an integer, not " + distance.type_name());
  if (!type.is_text())
    throw base::TypeError(std::string(function) + ": type must be a text, not " + type.type_name());
}

// A qubit's "couplers" list and how many couplers completion adds to it.
struct Attached {
  base::List* list;
  std::uint32_t adding;
};

// An open-addressing map from names to values, for one completion: no node
// allocations, names viewed in the layout. The first of equal names wins.
template <class T>
class FlatMap {
 public:
  // Capacity is the smallest power of two, at least 16, not below twice the count; example: count
  // 20 gives 64. The power of two lets slot() mask instead of dividing. With at most count keys
  // the table stays at most half full, so every probe loop meets an empty slot.
  explicit FlatMap(std::size_t count) {
    std::size_t cap = 16;
    while (cap < count * 2) cap <<= 1;
    slots_.resize(cap);
  }
  // Linear probing; a key already present keeps its first value, so among equal names the first
  // one wins. Keys are views, so their text must outlive the map.
  void insert(std::string_view key, T value) {
    for (std::size_t s = slot(key);; s = (s + 1) & (slots_.size() - 1)) {
      if (!slots_[s].used) {
        slots_[s] = Slot{key, std::move(value), true};
        return;
      }
      if (slots_[s].key == key) return;
    }
  }
  // The returned pointer is into slots_, which is never resized after construction, so it stays
  // valid while the map lives; null when the probe meets an empty slot.
  T* find(std::string_view key) {
    for (std::size_t s = slot(key);; s = (s + 1) & (slots_.size() - 1)) {
      if (!slots_[s].used) return nullptr;
      if (slots_[s].key == key) return &slots_[s].value;
    }
  }
  template <class F>
  void for_each(F f) {
    for (auto& s : slots_)
      if (s.used) f(s.value);
  }

 private:
  struct Slot {
    std::string_view key;
    T value{};
    bool used = false;
  };
  std::size_t slot(std::string_view key) const {
    std::uint64_t h = 14695981039346656037ULL;  // FNV-1a
    for (const unsigned char c : key) h = (h ^ c) * 1099511628211ULL;
    return static_cast<std::size_t>(h ^ (h >> 29)) & (slots_.size() - 1);
  }
  std::vector<Slot> slots_;
};

}  // namespace

// The layout is a by-value copy that is modified and returned. Both sections, every coupler name
// and every coupler's qubit list are checked before any qubit entry is touched.
Value complete_layout(Value layout) {
  section(layout, "qubits", "complete_layout");
  const auto& cs = section(layout, "couplers", "complete_layout");
  std::vector<std::pair<const Value*, const std::vector<Value>*>> couplers;  // name, ends
  couplers.reserve(cs.size());
  for (const auto& [name, entry] : cs) {
    element_name(name, "coupler", "complete_layout");
    couplers.emplace_back(&name, &coupler_ends(name, entry, "complete_layout"));
  }

  // Every qubit entry gets a "couplers" list of its own, holding what it
  // listed already.
  auto& d = layout.as_dict();
  auto& qs = d.at(Value("qubits")).as_dict();
  const Value couplers_key("couplers");
  FlatMap<Attached> lists(qs.size());
  for (auto& [name, entry] : qs) {
    if (!entry.is_dict())
      throw base::TypeError("complete_layout: qubit " + name.repr() + " must have a mapping as its entry, not " +
                            entry.type_name());
    // A missing list is created and then looked up again for a pointer to the stored value. A
    // tuple is replaced by a list of its items so names can be appended; any other non-list is a
    // TypeError.
    Value* have = entry.as_dict().find(couplers_key);
    if (have == nullptr) {
      entry.as_dict().set(couplers_key, Value(base::List{}));
      have = entry.as_dict().find(couplers_key);
    } else if (have->is_tuple()) {
      *have = Value(base::List(have->items().begin(), have->items().end()));
    } else if (!have->is_list()) {
      throw base::TypeError("complete_layout: the couplers of qubit " + name.repr() + " must be a sequence, not " +
                            have->type_name());
    }
    if (name.is_text()) lists.insert(name.as_text(), Attached{&have->as_list(), 0});
  }

  // Couplers in layout order onto their qubits' lists, each name once.
  std::vector<std::pair<Attached*, const Value*>> adds;
  adds.reserve(cs.size() * 2);
  // An end that names no qubit of the layout finds nothing and is skipped. An end listed twice in
  // one coupler is queued twice, and the known check below keeps the name single.
  for (const auto& [name, ends] : couplers)
    for (const auto& q : *ends)
      if (Attached* a = lists.find(q.as_text())) {
        ++a->adding;
        adds.emplace_back(a, name);
      }
  lists.for_each([](Attached& a) { a.list->reserve(a.list->size() + a.adding); });
  for (const auto& [a, name] : adds) {
    base::List& listed = *a->list;
    const std::string& cname = name->as_text();
    // Linear scan of the list for each queued name, so names already listed, by the input or by an
    // earlier add, are not repeated. Non-text items are kept and never match.
    const bool known = std::any_of(listed.begin(), listed.end(),
                                   [&](const Value& v) { return v.is_text() && v.as_text() == cname; });
    if (!known) listed.push_back(*name);
  }
  if (!d.contains(Value("feedlines"))) d.set(Value("feedlines"), Value(base::Dict{}));
  return layout;
}

// ---- LayoutIndex -----------------------------------------------------------

std::uint32_t LayoutIndex::node(const std::string& name) {
  // Gives a new name the next free node number, or returns the existing one. Qubits, numbered
  // first in the constructor, get 0 to qubit count minus 1; qubits named only by couplers get the
  // numbers after them.
  auto [it, added] = node_of_.try_emplace(name, nodes_);
  if (added) ++nodes_;
  return it->second;
}

LayoutIndex::LayoutIndex(const Value& layout, std::string_view function) {
  const auto& qs = section(layout, "qubits", function);
  const auto& cs = section(layout, "couplers", function);
  qubit_names_.reserve(qs.size());
  coupler_names_.reserve(cs.size());
  node_of_.reserve(qs.size() * 2);
  coupler_of_.reserve(cs.size() * 2);
  for (const auto& [name, entry] : qs) {
    qubit_names_.push_back(element_name(name, "qubit", function));
    node(qubit_names_.back());
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> adjacent, incident, ends;
  adjacent.reserve(cs.size() * 2);
  incident.reserve(cs.size() * 2);
  ends.reserve(cs.size() * 2);
  std::vector<std::uint32_t> e;
  for (const auto& [name, entry] : cs) {
    const auto c = static_cast<std::uint32_t>(coupler_names_.size());
    coupler_names_.push_back(element_name(name, "coupler", function));
    coupler_of_.try_emplace(coupler_names_.back(), c);
    e.clear();
    // Every ordered pair of distinct ends becomes adjacent, so a coupler of three qubits joins all
    // three. Example: ends [a, b] of coupler c give ends (c,a),(c,b), incident (a,c),(b,c) and
    // adjacent (a,b),(b,a).
    for (const auto& q : coupler_ends(name, entry, function)) e.push_back(node(q.as_text()));
    for (auto a : e) {
      ends.emplace_back(c, a);
      incident.emplace_back(a, c);
      for (auto b : e)
        if (a != b) adjacent.emplace_back(a, b);
    }
  }
  compress(nodes_, adjacent, adj_start_, adj_);
  compress(nodes_, incident, inc_start_, inc_);
  compress(coupler_names_.size(), ends, end_start_, ends_);
}

std::optional<LayoutIndex::Element> LayoutIndex::find(std::string_view name) const {
  const std::string key(name);
  // A name that only a coupler's qubit list mentions has a node at or beyond the qubit count, so
  // it is not reported as a qubit and falls through to the coupler lookup.
  if (auto it = node_of_.find(key); it != node_of_.end() && it->second < qubit_names_.size())
    return Element{Kind::Qubit, it->second};
  if (auto it = coupler_of_.find(key); it != coupler_of_.end()) return Element{Kind::Coupler, it->second};
  return std::nullopt;
}

void LayoutIndex::collect(Element e, std::int64_t distance, Kind want, bool inrange,
                          std::vector<std::uint32_t>& out) const {
  // Qubits are searched from the element's qubits: the qubit itself (offset
  // 0) or a coupler's qubits (offset 1, they lie one hop from it).
  const std::int64_t offset = e.kind == Kind::Coupler ? 1 : 0;
  // A coupler's distance is its nearest searched node's distance plus one, so couplers need one
  // hop less of search. From a coupler, qubit distances include the hop to its ends. Example:
  // distance 2 asking qubits searches depth 2 from a qubit, but depth 1 from a coupler, whose ends
  // already lie at 1.
  const std::int64_t depth = want == Kind::Qubit ? distance - offset : distance - 1;
  if (distance < 1 || depth < 0) return;

  Scratch& s = scratch();
  const std::uint32_t gen = s.begin(nodes_, coupler_names_.size());
  auto visit = [&](std::uint32_t n, std::uint32_t d) {
    if (s.node_seen[n] == gen) return;
    s.node_seen[n] = gen;
    s.dist[n] = d;
    s.queue.push_back(n);
  };
  if (e.kind == Kind::Qubit) {
    visit(e.index, 0);
  } else {
    for (auto i = end_start_[e.index]; i < end_start_[e.index + 1]; ++i) visit(ends_[i], 0);
  }
  for (std::size_t head = 0; head < s.queue.size(); ++head) {
    const auto n = s.queue[head];
    const auto d = s.dist[n];
    if (d >= depth) break;  // the queue holds nodes in order of distance
    for (auto i = adj_start_[n]; i < adj_start_[n + 1]; ++i) visit(adj_[i], d + 1);
  }

  // Example: distance 2 wants exactly 2 with inrange false, and 1 or 2 with inrange true; 0 is
  // never wanted.
  auto wanted = [&](std::int64_t v) { return inrange ? (v >= 1 && v <= distance) : v == distance; };
  if (want == Kind::Qubit) {
    for (const auto n : s.queue) {
      if (n >= qubit_names_.size()) continue;
      if (e.kind == Kind::Qubit && n == e.index) continue;
      if (wanted(s.dist[n] + offset)) out.push_back(n);
    }
    return;
  }
  const std::uint32_t self = e.kind == Kind::Coupler ? e.index : std::numeric_limits<std::uint32_t>::max();
  for (const auto n : s.queue) {
    for (auto i = inc_start_[n]; i < inc_start_[n + 1]; ++i) {
      const auto c = inc_[i];
      // Each coupler is judged once, when first met from any searched node. Its distance is one
      // more than the smallest searched distance among its ends, so a coupler reached from two
      // sides takes the nearer one. Example: from qubit q, a coupler joining q's neighbours r and
      // s (both at 1) lies at 2.
      if (c == self || s.coupler_seen[c] == gen) continue;
      s.coupler_seen[c] = gen;
      std::uint32_t nearest = std::numeric_limits<std::uint32_t>::max();
      for (auto j = end_start_[c]; j < end_start_[c + 1]; ++j) {
        const auto m = ends_[j];
        if (s.node_seen[m] == gen) nearest = std::min(nearest, s.dist[m]);
      }
      if (wanted(static_cast<std::int64_t>(nearest) + 1)) out.push_back(c);
    }
  }
}

std::vector<std::uint32_t> LayoutIndex::neighbours(Element e, std::int64_t distance, Kind want, bool inrange) const {
  std::vector<std::uint32_t> out;
  collect(e, distance, want, inrange, out);
  std::sort(out.begin(), out.end());
  return out;
}

Value LayoutIndex::neighbours(const Value& element, const Value& distance, const Value& type,
                              const Value& inrange) const {
  check_question(distance, type, "get_neighbours");
  const auto e = element.is_text() ? find(element.as_text()) : std::nullopt;
  if (!e) throw base::KeyError("get_neighbours: " + element.repr() + " is neither a qubit nor a coupler of the layout");
  const Kind want = type.as_text() == "qubit" ? Kind::Qubit : Kind::Coupler;
  const auto& names = this->names(want);
  base::List out;
  for (const auto i : neighbours(*e, distance.to_int(), want, inrange.truthy())) out.emplace_back(names[i]);
  return Value(std::move(out));
}

Value get_neighbours(const Value& layout, const Value& element, const Value& distance, const Value& type,
                     const Value& inrange) {
  // The question is checked before the index is built, so a bad distance or type is reported even
  // for a malformed layout.
  check_question(distance, type, "get_neighbours");
  return LayoutIndex(layout, "get_neighbours").neighbours(element, distance, type, inrange);
}

}  // namespace platform::vedez
