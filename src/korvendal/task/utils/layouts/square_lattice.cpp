/*
 * Builds a rotated square lattice row by row: each qubit is placed, recorded in a position grid,
 * and joined by couplers to any already made qubit at a diagonal offset, and then the sections go
 * to complete_layout.
 */
#include "korvendal/task/utils/layouts/square_lattice.hpp"

#include <array>
#include <string>
#include <vector>

#include "korvendal/task/utils/layouts/names.hpp"
#include "platform/vedez/plot_layout.hpp"

namespace korvendal::layouts {

using base::Value;

Value square_lattice(std::int64_t rows, std::int64_t cols, const std::string& type) {
  base::Dict qubits, couplers, feedlines;
  if (rows > 0 && cols > 0) {
    qubits.reserve(static_cast<std::size_t>(rows * cols));
    couplers.reserve(static_cast<std::size_t>(2 * rows * cols));
  }
  const bool placement_a = type == "A";
  const std::int64_t width = cols > 0 ? 2 * cols + 1 : 0;  // x runs over 0 .. 2 * cols
  // The position index: the qubit at (x, y), made so far.
  std::vector<std::int64_t> at(rows > 0 && cols > 0 ? static_cast<std::size_t>(rows * width) : 0, -1);
  // find gives -1 off the grid and for cells with no qubit yet, so only qubits in rows already
  // built can be joined.
  auto find = [&](std::int64_t x, std::int64_t y) -> std::int64_t {
    if (x < 0 || x >= width || y < 0 || y >= rows) return -1;
    return at[static_cast<std::size_t>(y * width + x)];
  };
  // Offsets with dy = +1 always reach rows not yet built, so only the two dy = -1 entries make
  // couplers, x - 1 before x + 1.
  constexpr std::array<std::array<int, 2>, 4> kOffsets = {{{-1, -1}, {1, -1}, {-1, 1}, {1, 1}}};
  std::vector<std::string> names;
  if (rows > 0 && cols > 0) names.reserve(static_cast<std::size_t>(rows * cols));
  std::int64_t counter = 0;
  for (std::int64_t i = 0; i < rows; ++i) {
    const std::string feedline = element_name('T', i);
    base::List row;
    for (std::int64_t j = 0; j < cols; ++j) {
      const std::int64_t n = i * cols + j;
      names.push_back(element_name('Q', n));
      const std::string& q = names.back();
      // In placement A, row 1, column 2 sits at x = 5; any other placement puts it at x = 4.
      const std::int64_t x = 2 * j + (placement_a ? i % 2 : (i + 1) % 2), y = i;
      row.emplace_back(q);
      base::Dict entry;
      entry.reserve(3);
      entry.set(Value("pos"), Value(base::List{Value(x), Value(y)}));
      entry.set(Value("couplers"), Value(base::List{}));
      entry.set(Value("feedline"), Value(feedline));
      qubits.set(Value(q), Value(std::move(entry)));
      at[static_cast<std::size_t>(y * width + x)] = n;
      for (const auto& [dx, dy] : kOffsets) {
        const std::int64_t p = find(x + dx, y + dy);
        if (p < 0) continue;
        base::Dict entry;
        entry.reserve(1);
        entry.set(Value("qubits"), Value(base::List{Value(names[static_cast<std::size_t>(p)]), Value(q)}));
        // For rows = cols = 2 in placement A: Q2 at x = 1 gives C0 (Q0, Q2) and C1 (Q1, Q2), and
        // Q3 at x = 3 gives C2 (Q1, Q3), since x = 4 in row 0 is empty.
        couplers.set(Value(element_name('C', counter++)), Value(std::move(entry)));
      }
    }
    base::Dict line;
    line.set(Value("qubits"), Value(std::move(row)));
    feedlines.set(Value(feedline), Value(std::move(line)));
  }
  base::Dict lyt;
  lyt.set(Value("qubits"), Value(std::move(qubits)));
  lyt.set(Value("couplers"), Value(std::move(couplers)));
  lyt.set(Value("feedlines"), Value(std::move(feedlines)));
  return platform::vedez::complete_layout(Value(std::move(lyt)));
}

}  // namespace korvendal::layouts
