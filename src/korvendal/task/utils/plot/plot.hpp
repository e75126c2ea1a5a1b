// Figures with one block of axes per qubit or coupler, placed where the
// element sits on the chip: `get_pos` gives the places, `make_subplots`
// makes the figure. A user's script draws into the blocks.
//
// A chip layout is a mapping whose "qubits" give each qubit's "pos" (x, y)
// and whose "couplers" give each coupler's "qubits" (the first two count).
// In the figures x grows to the right and y downward: the element with the
// smallest y is in the top row.
//
// Errors: TypeError when neither qubits nor couplers are given, and for a
// figure option that is not known ("figsize", "dpi") or of the wrong kind;
// the layout's lookup errors unchanged (KeyError for a missing element or
// "pos", IndexError for a coupler of fewer than two qubits); ValueError for
// an empty element list, for an element whose place is not a whole-number
// cell and for places that span more axes than a figure may hold, all before
// any figure is made.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/value.hpp"
#include "platform/plot/scene.hpp"

namespace korvendal::plot {

using Names = std::optional<std::vector<std::string>>;

// One entry per element, in the order of the element list.
struct Positions {
  base::Value pos_x;  // list of numbers
  base::Value pos_y;
};

// The places of `qubits`, or of `couplers` when `qubits` is none. With a
// layout: a qubit's "pos" as the layout holds it, a coupler's the mean of its
// two qubits' (true division, so reals). With `layout` none: a grid of
// isqrt(n) columns filled row by row, element k at (k mod col, k div col).
Positions get_pos(const base::Value& layout, const Names& qubits = std::nullopt, const Names& couplers = std::nullopt);

struct ElementAxes {
  std::string name;
  platform::plot::AxesGrid axes;  // subgrid rows x columns
};

struct Subplots {
  std::shared_ptr<platform::plot::Figure> fig;
  // The blocks of the cells that hold an element, cell by cell (top row
  // first, each row from the left).
  std::vector<ElementAxes> axis_grid;
  // The block of `name`; KeyError with the name's repr when it has none.
  const platform::plot::AxesGrid& operator[](std::string_view name) const;
};

// A new current figure of (rows x sr) by (cols x sc) axes, (sr, sc) being
// `subgrid`, rows and columns spanning the elements' places; each element's
// block of sr x sc axes sits at its cell, the block's top-left axes titled
// with its name; the axes of empty cells are switched off. A later element on
// an occupied cell takes it over. When a place is not a whole number (a
// coupler between qubits an odd distance apart), every place is doubled
// first; whole-number places are used as they are.
//
// `fig_kw` holds further figure options by name: "figsize" (width, height in
// inches) and "dpi".
// The most axes one figure of make_subplots may hold (10,000 unless set);
// places spanning more are a ValueError before any figure is made.
void set_max_axes(std::int64_t n);
std::int64_t max_axes();

Subplots make_subplots(const Names& qubits = std::nullopt, const Names& couplers = std::nullopt,
                       std::pair<int, int> subgrid = {1, 1}, const base::Value& layout = base::Value(),
                       const base::Value& fig_kw = base::Value(base::Dict{}));

}  // namespace korvendal::plot
