// Layout functions of the workflow framework (its `visualization.plot_layout`
// module): completing a chip layout, asking for the neighbours of an element
// in it, and drawing it (`fill_layout`, `draw`).
//
// A chip layout is a mapping with "qubits" (name -> entry mapping) and
// "couplers" (name -> entry mapping whose "qubits" lists the two qubits it
// joins); "feedlines" and "pads" may be present.
//
// Distances count coupler hops: a qubit's couplers and the qubits they join
// lie at distance 1 from it; a coupler lies at distance 1 from its qubits and
// from the couplers that share a qubit with it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/value.hpp"

namespace platform::plot {
class Axes;
enum class Origin;
}  // namespace platform::plot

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

// ---- drawing ---------------------------------------------------------------

// The layout made ready for `draw`: completed as by complete_layout, every
// qubit's "pos" made three reals [x, y, z] (a pair (x, y) lies at z = 0.0),
// every coupler given "pos", the midpoint of its first two qubits. A new
// mapping; the given one is not changed. Errors name the entry: ValueError
// for a qubit without "pos" or with a "pos" of other than two or three
// numbers (TypeError for one that is no sequence of numbers), a coupler of
// fewer than two qubits; KeyError for a coupler's qubit that the layout lacks.
base::Value fill_layout(const base::Value& layout);

// Draws a filled layout into `ax`: a bar for each coupler between its first
// two qubits, a disc for each qubit, and their texts over all of them.
//
// `style` maps element names to their look; an element without an entry
// takes the defaults, an entry may give any of these keys:
//   qubit:   "text" (default: the name), "radius" (0.25, data units),
//            "color" ("tab:blue"), "text_color" ("k"), "size" (8, points);
//   coupler: "text" (default: none), "width" (0.1, data units), "color"
//            ("tab:grey"), "text_color" ("k"), "size" (8).
// A coupler's text runs along its bar.
//
// `camera`, when given, is the eye's place (x, y, z) in layout units: each
// element is projected onto the plane z = 0 along the line through the eye,
// and its radius or width grows by the same factor cz / (cz - z), so that
// layers nearer the eye are drawn larger and shifted away from it. Without a
// camera, z is dropped. Nearer elements (larger z) are drawn over farther
// ones; at one height, bars under discs.
//
// `origin` Upper puts the smallest y at the top (as an image's row 0);
// Lower at the bottom. The axes get equal aspect, no frame and limits that
// hold every shape.
//
// Errors: TypeError for a style that is not a mapping or an entry value of
// the wrong kind, ValueError for an unknown style key or a negative size
// (naming element and key), for an element at or above the camera's height
// and for a layout that fill_layout did not make (naming the entry); colour
// errors of the plotting layer.
void draw(const base::Value& filled, const base::Value& style, platform::plot::Axes& ax,
          const std::optional<std::array<double, 3>>& camera, platform::plot::Origin origin);

}  // namespace platform::vedez
