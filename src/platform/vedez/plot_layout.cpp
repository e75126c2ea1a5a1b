#include "platform/vedez/plot_layout.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/errors.hpp"
#include "base/text.hpp"

namespace platform::vedez {

namespace {

using base::Value;

const base::Dict& section(const Value& layout, const char* name, const char* function) {
  if (!layout.is_dict())
    throw base::TypeError(std::string(function) + ": a layout must be a mapping, not " + layout.type_name());
  const Value* s = layout.get(name);
  if (s == nullptr) throw base::ValueError(std::string(function) + ": the layout has no '" + name + "' mapping");
  if (!s->is_dict())
    throw base::TypeError(std::string(function) + ": the layout's '" + name + "' must be a mapping, not " +
                          s->type_name());
  return s->as_dict();
}

// The names of the qubits that a coupler entry joins.
std::vector<std::string> coupler_ends(const Value& name, const Value& entry, const char* function) {
  const Value* qubits = entry.is_dict() ? entry.get("qubits") : nullptr;
  if (qubits == nullptr || !qubits->is_sequence())
    throw base::TypeError(std::string(function) + ": coupler " + name.repr() +
                          " must list its qubits as a sequence of names, got " +
                          (qubits == nullptr ? std::string("no 'qubits' entry") : qubits->repr()));
  std::vector<std::string> ends;
  for (const auto& q : qubits->items()) {
    if (!q.is_text())
      throw base::TypeError(std::string(function) + ": coupler " + name.repr() + " names a qubit that is not a text: " +
                            q.repr());
    ends.push_back(q.as_text());
  }
  return ends;
}

// Qubits and couplers of a layout as a graph over element positions.
struct Graph {
  std::vector<std::string> qubits;                 // layout order
  std::vector<std::string> couplers;               // layout order
  std::vector<std::vector<std::size_t>> ends;      // per coupler: node indices of its qubits
  std::vector<std::vector<std::size_t>> adjacent;  // per node: neighbouring nodes
  std::unordered_map<std::string, std::size_t> node_of;     // qubit name -> node
  std::unordered_map<std::string, std::size_t> coupler_of;  // coupler name -> index

  std::size_t node(const std::string& name) {
    auto [it, added] = node_of.try_emplace(name, adjacent.size());
    if (added) adjacent.emplace_back();
    return it->second;
  }

  explicit Graph(const Value& layout) {
    const auto& qs = section(layout, "qubits", "get_neighbours");
    const auto& cs = section(layout, "couplers", "get_neighbours");
    for (const auto& [name, entry] : qs) {
      if (!name.is_text()) throw base::TypeError("get_neighbours: a qubit name must be a text, not " + name.repr());
      qubits.push_back(name.as_text());
      node(name.as_text());
    }
    for (const auto& [name, entry] : cs) {
      if (!name.is_text()) throw base::TypeError("get_neighbours: a coupler name must be a text, not " + name.repr());
      coupler_of.emplace(name.as_text(), couplers.size());
      couplers.push_back(name.as_text());
      std::vector<std::size_t> e;
      for (const auto& q : coupler_ends(name, entry, "get_neighbours")) e.push_back(node(q));
      for (auto a : e)
        for (auto b : e)
          if (a != b) adjacent[a].push_back(b);
      ends.push_back(std::move(e));
    }
  }
};

constexpr std::size_t kFar = std::numeric_limits<std::size_t>::max() / 2;

}  // namespace

Value complete_layout(Value layout) {
  section(layout, "qubits", "complete_layout");
  const auto& cs = section(layout, "couplers", "complete_layout");

  // Couplers of each qubit, in coupler order.
  std::unordered_map<std::string, std::vector<std::string>> attached;
  for (const auto& [name, entry] : cs) {
    if (!name.is_text()) throw base::TypeError("complete_layout: a coupler name must be a text, not " + name.repr());
    for (const auto& q : coupler_ends(name, entry, "complete_layout")) attached[q].push_back(name.as_text());
  }

  auto& d = layout.as_dict();
  for (auto& [name, entry] : d.at(Value("qubits")).as_dict()) {
    if (!entry.is_dict())
      throw base::TypeError("complete_layout: qubit " + name.repr() + " must have a mapping as its entry, not " +
                            entry.type_name());
    base::List couplers;
    if (const Value* have = entry.get("couplers")) {
      if (!have->is_sequence())
        throw base::TypeError("complete_layout: the couplers of qubit " + name.repr() + " must be a sequence, not " +
                              have->type_name());
      couplers.assign(have->items().begin(), have->items().end());
    }
    if (name.is_text()) {
      if (auto it = attached.find(name.as_text()); it != attached.end())
        for (const auto& c : it->second)
          if (std::find(couplers.begin(), couplers.end(), Value(c)) == couplers.end()) couplers.emplace_back(c);
    }
    entry.as_dict().set(Value("couplers"), Value(std::move(couplers)));
  }
  if (!d.contains(Value("feedlines"))) d.set(Value("feedlines"), Value(base::Dict{}));
  return layout;
}

Value get_neighbours(const Value& layout, const Value& element, const Value& distance, const Value& type,
                     const Value& inrange) {
  if (!distance.is_int() && !distance.is_bool())
    throw base::TypeError("get_neighbours: distance must be an integer, not " + distance.type_name());
  if (!type.is_text()) throw base::TypeError("get_neighbours: type must be a text, not " + type.type_name());
  const Graph g(layout);
  const std::int64_t d = distance.to_int();
  const bool range = inrange.truthy();
  const bool want_qubits = type.as_text() == "qubit";

  // Breadth-first distances from the element's qubits (the qubit itself, or
  // the two qubits of a coupler).
  std::vector<std::size_t> dist(g.adjacent.size(), kFar);
  std::deque<std::size_t> todo;
  std::size_t offset = 0;  // a coupler's qubits lie one hop from it
  std::ptrdiff_t self_coupler = -1;
  const auto* qname = element.is_text() ? &element.as_text() : nullptr;
  if (qname != nullptr && std::find(g.qubits.begin(), g.qubits.end(), *qname) != g.qubits.end()) {
    const auto n = g.node_of.at(*qname);
    dist[n] = 0;
    todo.push_back(n);
  } else if (auto it = qname ? g.coupler_of.find(*qname) : g.coupler_of.end(); it != g.coupler_of.end()) {
    self_coupler = static_cast<std::ptrdiff_t>(it->second);
    offset = 1;
    for (auto n : g.ends[it->second]) {
      dist[n] = 0;
      todo.push_back(n);
    }
  } else {
    throw base::KeyError("get_neighbours: " + element.repr() + " is neither a qubit nor a coupler of the layout");
  }
  while (!todo.empty()) {
    const auto n = todo.front();
    todo.pop_front();
    for (auto m : g.adjacent[n])
      if (dist[m] == kFar) {
        dist[m] = dist[n] + 1;
        todo.push_back(m);
      }
  }

  auto wanted = [&](std::size_t x) {
    if (x >= kFar) return false;
    const auto v = static_cast<std::int64_t>(x);
    return range ? (v >= 1 && v <= d) : v == d;
  };
  base::List out;
  if (want_qubits) {
    for (const auto& q : g.qubits) {
      const auto n = g.node_of.at(q);
      const bool self = offset == 0 && dist[n] == 0;
      if (!self && wanted(dist[n] == kFar ? kFar : dist[n] + offset)) out.emplace_back(q);
    }
  } else {
    for (std::size_t c = 0; c < g.couplers.size(); ++c) {
      if (static_cast<std::ptrdiff_t>(c) == self_coupler) continue;
      std::size_t nearest = kFar;
      for (auto n : g.ends[c]) nearest = std::min(nearest, dist[n]);
      if (wanted(nearest == kFar ? kFar : nearest + 1)) out.emplace_back(g.couplers[c]);
    }
  }
  return Value(std::move(out));
}

}  // namespace platform::vedez
