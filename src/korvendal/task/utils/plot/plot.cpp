/*
 * Lays out one figure with a block of axes for each qubit or coupler, placed at the element's spot
 * on the chip. get_pos returns x and y lists, either from the layout or from a near-square default
 * grid. make_subplots turns those into numbers and doubles them all when any is fractional. It
 * then shifts them so the smallest x and y become cell 0 and calls plt::subplots once for every
 * cell times the subgrid. A process-wide atomic limit, read through max_axes and set by
 * set_max_axes, caps the number of axes before any figure is made, and Subplots keeps each
 * occupied cell's block by name.
 */
#include "korvendal/task/utils/plot/plot.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "platform/plot/registry.hpp"

namespace korvendal::plot {

namespace {

using base::Value;
namespace plt = platform::plot;

// The largest k with k * k <= n.
std::int64_t isqrt(std::int64_t n) {
  // The floating-point root can miss the true value for large n, and the two loops correct it;
  // n=10 gives 3.
  auto k = static_cast<std::int64_t>(std::sqrt(static_cast<double>(n)));
  while (k * k > n) --k;
  while ((k + 1) * (k + 1) <= n) ++k;
  return k;
}

// Qubits win when both lists are given. `where` puts the caller's name in the error.
const std::vector<std::string>& elements_of(const Names& qubits, const Names& couplers, const char* where) {
  if (qubits) return *qubits;
  if (couplers) return *couplers;
  throw base::TypeError(std::string(where) + ": qubits or couplers must be given");
}

// Qubit positions are checked here only for couplers, because they are averaged. The places of
// qubits themselves are copied unchecked and checked later in make_subplots.
double coordinate(const Value& pos, std::ptrdiff_t i, const std::string& qubit) {
  const Value& v = pos.at(i);
  if (!v.is_real_like())
    throw base::TypeError("get_pos: the 'pos' of qubit " + base::repr_text(qubit) + " must hold numbers, not " +
                          v.repr());
  return v.to_real();
}

// A key that is not text is reported by its repr. "figsize" needs a two-item sequence of numbers,
// and any name other than "figsize" or "dpi" is a TypeError.
plt::FigureOptions figure_options(const Value& fig_kw) {
  if (!fig_kw.is_dict()) throw base::TypeError("make_subplots: figure options must be a mapping, not " + fig_kw.type_name());
  plt::FigureOptions options;
  for (const auto& [key, value] : fig_kw.as_dict()) {
    const std::string name = key.is_text() ? key.as_text() : key.repr();
    if (name == "figsize") {
      if (!value.is_sequence() || value.items().size() != 2 || !value.at(0).is_real_like() ||
          !value.at(1).is_real_like())
        throw base::TypeError("make_subplots: figure option 'figsize' must be a pair of numbers, not " + value.repr());
      options.width = value.at(0).to_real();
      options.height = value.at(1).to_real();
    } else if (name == "dpi") {
      if (!value.is_real_like())
        throw base::TypeError("make_subplots: figure option 'dpi' must be a number, not " + value.repr());
      options.dpi = value.to_real();
    } else {
      throw base::TypeError("make_subplots: unexpected figure option " + (key.is_text() ? key.repr() : name));
    }
  }
  return options;
}

// The limit is a function-local static, so it is set up on first use. It is atomic so that
// set_max_axes and readers on other threads do not race.
std::atomic<std::int64_t>& axes_limit() {
  static std::atomic<std::int64_t> limit{10000};
  return limit;
}

// The 1e15 bound keeps the later int conversions in range. NaN and infinities are never whole.
bool whole(double v) { return std::isfinite(v) && v == std::floor(v) && std::abs(v) < 1e15; }

}  // namespace

Positions get_pos(const Value& layout, const Names& qubits, const Names& couplers) {
  const std::vector<std::string>& elms = elements_of(qubits, couplers, "get_pos");
  base::List xs, ys;
  xs.reserve(elms.size());
  ys.reserve(elms.size());
  if (layout.is_none()) {
    const auto n = static_cast<std::int64_t>(elms.size());
    // For n=0 the loop does not run, so k % col never divides by zero. For n=5, col is 2 and the
    // places are (0,0), (1,0), (0,1), (1,1), (0,2).
    const std::int64_t col = isqrt(n);
    for (std::int64_t k = 0; k < n; ++k) {
      xs.emplace_back(k % col);
      ys.emplace_back(k / col);
    }
  } else if (qubits) {
    for (const auto& q : elms) {
      // Missing keys raise from the layout's own lookup, and the pos values are passed on as
      // stored.
      const Value& pos = layout["qubits"][q]["pos"];
      xs.push_back(pos.at(0));
      ys.push_back(pos.at(1));
    }
  } else {
    for (const auto& c : elms) {
      const Value& ends = layout["couplers"][c]["qubits"];
      const std::string& a = ends.at(0).as_text();
      const std::string& b = ends.at(1).as_text();
      const Value& pa = layout["qubits"][a]["pos"];
      const Value& pb = layout["qubits"][b]["pos"];
      // A coupler between qubits at (0,0) and (1,0) gets (0.5, 0.0), which make_subplots later
      // doubles.
      xs.emplace_back((coordinate(pa, 0, a) + coordinate(pb, 0, b)) / 2);
      ys.emplace_back((coordinate(pa, 1, a) + coordinate(pb, 1, b)) / 2);
    }
  }
  return {Value(std::move(xs)), Value(std::move(ys))};
}

void set_max_axes(std::int64_t n) { axes_limit() = n; }
std::int64_t max_axes() { return axes_limit(); }

// Entries are scanned in cell order, so when a name appears twice the first entry is returned.
const plt::AxesGrid& Subplots::operator[](std::string_view name) const {
  for (const auto& e : axis_grid)
    if (e.name == name) return e.axes;
  throw base::KeyError(base::repr_text(name));
}

Subplots make_subplots(const Names& qubits, const Names& couplers, std::pair<int, int> subgrid, const Value& layout,
                       const Value& fig_kw) {
  const std::vector<std::string>& elms = elements_of(qubits, couplers, "make_subplots");
  const auto [sr, sc] = subgrid;
  if (sr < 1 || sc < 1)
    throw base::ValueError("make_subplots: subgrid must be at least (1, 1), not (" + std::to_string(sr) + ", " +
                           std::to_string(sc) + ")");
  // Options and places are validated, and the empty list refused, before any figure exists.
  const plt::FigureOptions options = figure_options(fig_kw);
  const Positions pos = get_pos(layout, qubits, couplers);
  if (elms.empty()) throw base::ValueError("make_subplots: there is no element to place (the element list is empty)");

  std::vector<double> x, y;
  for (std::size_t i = 0; i < elms.size(); ++i) {
    const Value& vx = pos.pos_x.at(static_cast<std::ptrdiff_t>(i));
    const Value& vy = pos.pos_y.at(static_cast<std::ptrdiff_t>(i));
    if (!vx.is_real_like() || !vy.is_real_like())
      throw base::TypeError("make_subplots: the place of " + base::repr_text(elms[i]) + " must be numbers, not (" +
                            vx.repr() + ", " + vy.repr() + ")");
    x.push_back(vx.to_real());
    y.push_back(vy.to_real());
  }
  // Places between whole-number places (couplers between qubits an odd
  // distance apart) fall on whole numbers once every place is doubled.
  const bool all_whole = std::all_of(x.begin(), x.end(), whole) && std::all_of(y.begin(), y.end(), whole);
  // Doubling applies to every place: qubits at 0 and 1 with a coupler at 0.5 become 0, 2 and 1.
  if (!all_whole) {
    for (auto& v : x) v *= 2;
    for (auto& v : y) v *= 2;
  }
  // A place such as 0.25 is still fractional after doubling and is rejected.
  for (std::size_t i = 0; i < elms.size(); ++i) {
    if (!whole(x[i]) || !whole(y[i]))
      throw base::ValueError("make_subplots: the place (" + pos.pos_x.at(static_cast<std::ptrdiff_t>(i)).repr() + ", " +
                             pos.pos_y.at(static_cast<std::ptrdiff_t>(i)).repr() + ") of " + base::repr_text(elms[i]) +
                             " is not a whole-number cell, also when doubled");
  }

  // Cells are counted from the smallest place, so x places {2, 4} give 3 columns with the middle
  // one empty.
  const double x0 = *std::min_element(x.begin(), x.end()), y0 = *std::min_element(y.begin(), y.end());
  const double cols_d = *std::max_element(x.begin(), x.end()) - x0 + 1;
  const double rows_d = *std::max_element(y.begin(), y.end()) - y0 + 1;
  // The product is formed in double so a huge span cannot overflow int before the check. The
  // counts are cast to int only after they pass.
  if (rows_d * sr * cols_d * sc > static_cast<double>(max_axes()))
    throw base::ValueError("make_subplots: the places span " + base::repr_real(rows_d) + " x " + base::repr_real(cols_d) +
                           " cells of " + std::to_string(sr) + " x " + std::to_string(sc) + " axes, more than " +
                           std::to_string(max_axes()) + " axes in all");
  const int rows = static_cast<int>(rows_d), cols = static_cast<int>(cols_d);

  // The map is keyed by (row, column). Its sorted order gives axis_grid its top-row-first order,
  // and a later element on the same cell overwrites the earlier name.
  std::map<std::pair<int, int>, std::string> grid;
  for (std::size_t i = 0; i < elms.size(); ++i)
    grid[{static_cast<int>(y[i] - y0), static_cast<int>(x[i] - x0)}] = elms[i];

  auto [fig, axes] = plt::subplots(rows * sr, cols * sc, options);
  Subplots out{fig, {}};
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) {
      // Cell (i, j) owns the sr x sc block that starts at axes row i*sr and column j*sc. With
      // subgrid (2,3), cell (1,0) starts at row 2, column 0.
      const plt::AxesGrid block = axes.block(i * sr, (i + 1) * sr, j * sc, (j + 1) * sc);
      const auto cell = grid.find({i, j});
      if (cell != grid.end()) {
        block(0, 0).set_title(cell->second);
        out.axis_grid.push_back({cell->second, block});
      } else {
        // Every axes of an empty cell's block is switched off, so gaps on the chip show as blank
        // space.
        for (plt::Axes* ax : block.flat()) ax->set_axis_on(false);
      }
    }
  }
  return out;
}

}  // namespace korvendal::plot
