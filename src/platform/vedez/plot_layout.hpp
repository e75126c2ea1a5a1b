// Layout functions of the workflow framework (its `visualization.plot_layout`
// module): completing a chip layout and asking for the neighbours of an
// element in it.
//
// A chip layout is a mapping with "qubits" (name -> entry mapping) and
// "couplers" (name -> entry mapping whose "qubits" lists the two qubits it
// joins); "feedlines" and "pads" may be present.
//
// Distances count coupler hops: a qubit's couplers and the qubits they join
// lie at distance 1 from it; a coupler lies at distance 1 from its qubits and
// from the couplers that share a qubit with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/value.hpp"

namespace platform::vedez {

// The completed layout: the given one with "feedlines" added when absent and
// every qubit entry's "couplers" listing, in the layout's coupler order, the
// couplers whose "qubits" name it (made when absent; names already listed are
// kept, none is added twice). Every other section, field and order is kept;
// no "pads" is added. TypeError or ValueError, naming the entry, for a layout
// that is not of this shape.
base::Value complete_layout(base::Value layout);

// The qubit graph of a layout, built once, for many neighbour questions.
// Holds its own copy of the names; the layout may go away afterwards. Safe to
// ask from several threads at once.
class LayoutIndex {
 public:
  enum class Kind : std::uint8_t { Qubit, Coupler };
  struct Element {
    Kind kind;
    std::uint32_t index;  // into qubits() or couplers()
    friend bool operator==(const Element&, const Element&) = default;
  };

  // The errors of a malformed layout name `function` ("get_neighbours" when
  // it builds the index for one question).
  explicit LayoutIndex(const base::Value& layout, std::string_view function = "LayoutIndex");

  // The names in layout order.
  const std::vector<std::string>& qubits() const { return qubit_names_; }
  const std::vector<std::string>& couplers() const { return coupler_names_; }
  const std::vector<std::string>& names(Kind k) const { return k == Kind::Qubit ? qubit_names_ : coupler_names_; }

  // The element of that name: a qubit of the layout's "qubits" first, else a
  // coupler; nothing for any other name.
  std::optional<Element> find(std::string_view name) const;

  // The elements of kind `want` around `e`: with `inrange` false those at
  // exactly `distance`, with `inrange` true those from 1 to `distance`; never
  // `e` itself. The search stops at `distance`. Indices in layout order.
  std::vector<std::uint32_t> neighbours(Element e, std::int64_t distance, Kind want, bool inrange) const;
  // The same set appended to `out` in no fixed order (for hot loops).
  void collect(Element e, std::int64_t distance, Kind want, bool inrange, std::vector<std::uint32_t>& out) const;

  // The Value form of the question, as get_neighbours below answers it (the
  // layout being the indexed one).
  base::Value neighbours(const base::Value& element, const base::Value& distance, const base::Value& type,
                         const base::Value& inrange) const;

 private:
  std::uint32_t node(const std::string& name);

  std::vector<std::string> qubit_names_;    // layout order; nodes 0 .. size-1
  std::vector<std::string> coupler_names_;  // layout order
  std::unordered_map<std::string, std::uint32_t> node_of_;     // every qubit named anywhere -> node
  std::unordered_map<std::string, std::uint32_t> coupler_of_;  // coupler name -> index
  // Compressed rows: per node its neighbouring nodes and its couplers, per
  // coupler its nodes.
  std::vector<std::uint32_t> adj_start_, adj_;
  std::vector<std::uint32_t> inc_start_, inc_;
  std::vector<std::uint32_t> end_start_, ends_;
  std::uint32_t nodes_ = 0;
};

// The elements of kind `type` around `element` (a qubit or a coupler of the
// layout). With `inrange` false the elements at exactly `distance` are given,
// with `inrange` true all those from 1 to `distance`; the element itself
// never. `type` "qubit" asks for qubits, any other text for couplers. The
// answer is a list in the order of the layout's "qubits" (or "couplers").
// Builds a LayoutIndex and asks it once.
// Errors: KeyError for an element that is neither a qubit nor a coupler of
// the layout; TypeError for a distance that is not an integer or a type that
// is not a text; the errors of a malformed layout as complete_layout.
base::Value get_neighbours(const base::Value& layout, const base::Value& element, const base::Value& distance,
                           const base::Value& type, const base::Value& inrange);

}  // namespace platform::vedez
