/*
 * Draws a plan, formats matrices for printing, and runs the fixed planning example. `visualize`
 * checks the plan's shape, fills the heat-map panel, and only then looks up the first band of each
 * rule kind before collecting the differences of every neighbour and diagonal pair into two
 * histograms. `matrix_text` makes two passes: one splits each rounded entry at its decimal point
 * and tracks the widest parts, the other pads and joins them. `planning_run` seeds, reads maxima,
 * builds the optimizer, prints, optimizes, prints again and visualizes.
 */
#include "korvendal/task/utils/arange_idle/visualize.hpp"

#include <algorithm>
#include <vector>

#include "base/errors.hpp"
#include "base/numeric.hpp"
#include "base/output.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "platform/plot/registry.hpp"

namespace korvendal::arange_idle {

namespace {

using base::Value;
namespace plt = platform::plot;

// Row and column offsets of the four side neighbours. Each pair is visited from both of its cells,
// so a 3 x 3 grid yields 12 pairs and 24 differences.
constexpr int kNeighbor[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
// Diagonal offsets. A 3 x 3 grid has four 2 x 2 blocks with two diagonals each, which gives 8
// pairs and 16 differences.
constexpr int kDiagonal[4][2] = {{-1, -1}, {-1, 1}, {1, -1}, {1, 1}};

// The first band of a rule; the rule's missing key, or an empty band list,
// is the error of looking it up.
std::pair<double, double> first_band(const std::optional<Rule>& rule, const NoRule& missing) {
  // raise() never returns, so the dereferences below only run on an engaged rule. Only the front
  // band is drawn; later bands are not.
  if (!rule) missing.raise();
  if (rule->exclude.empty()) throw base::IndexError("list index out of range");
  return rule->exclude.front();
}

std::string band_label(const char* kind, std::pair<double, double> band) {
  // Bands are kept in GHz; multiplying by 1000 labels them in MHz.
  return std::string(kind) + " Forbidden (" + base::repr_real(band.first * 1000.0) + "-" +
         base::repr_real(band.second * 1000.0) + " MHz)";
}

}  // namespace

void visualize(const AdvancedFrequencyOptimizer& optimizer, const FreqMatrix& freq_matrix, const Violations*) {
  const int rows = optimizer.rows(), cols = optimizer.cols();
  // This is checked before the figure is created, so a wrong shape leaves no figure behind.
  if (freq_matrix.rows() != rows || freq_matrix.cols() != cols)
    throw base::ValueError("visualize: the plan must have the grid's shape (" + std::to_string(rows) + ", " +
                           std::to_string(cols) + "), not (" + std::to_string(freq_matrix.rows()) + ", " +
                           std::to_string(freq_matrix.cols()) + ")");
  const FreqMatrix& max_freqs = optimizer.max_freqs();
  const double gmin = optimizer.global_min(), gmax = optimizer.global_max();

  auto [fig, axes] = plt::subplots(1, 2, {.width = 16, .height = 6});
  plt::Axes& ax1 = axes(0, 0);
  plt::Axes& ax2 = axes(0, 1);

  // The plan as a heat map, labelled cell by cell.
  plt::Matrix image{static_cast<std::size_t>(rows), static_cast<std::size_t>(cols), {}};
  // The values are pushed row by row to match the rows x cols layout declared for the image.
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) image.values.push_back(freq_matrix(i, j));
  ax1.imshow(std::move(image), {.cmap = "viridis", .vmin = gmin, .vmax = gmax});
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) {
      const double f = freq_matrix(i, j);
      // The text is placed at x = j, y = i because columns run along x. With the run's limits 4.0
      // and 4.4 the midpoint is 4.2, so a cell at 4.25 gets white text.
      ax1.text(j, i, base::format_fixed(f, 4) + "\n(max:" + base::format_fixed(max_freqs(i, j), 4) + ")",
               {.ha = plt::HAlign::Center, .va = plt::VAlign::Center, .color = f > (gmin + gmax) / 2 ? "w" : "k"});
    }
  }
  ax1.set_title("Frequency Arrangement (GHz)");

  // The first forbidden band of each kind.
  const Constraints& c = optimizer.constraints();
  // The figure already exists here, so a missing rule or an empty band list abandons it unshown.
  const auto neighbor = first_band(c.neighbor, c.neighbor_missing);
  ax2.axvspan(neighbor.first, neighbor.second, {.color = "red", .alpha = 0.3, .label = band_label("Neighbor", neighbor)});
  const auto next = first_band(c.next_neighbor, c.next_neighbor_missing);
  ax2.axvspan(next.first, next.second, {.color = "blue", .alpha = 0.3, .label = band_label("Next-Neighbor", next)});

  // Every ordered pair of neighbours, and of diagonal neighbours.
  std::vector<double> neighbor_diffs, next_neighbor_diffs;
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) {
      for (const auto& d : kNeighbor) {
        const int ni = i + d[0], nj = j + d[1];
        // Offsets that fall off the grid are skipped, so a corner cell contributes 2 side
        // differences and 1 diagonal difference.
        if (ni >= 0 && ni < rows && nj >= 0 && nj < cols)
          neighbor_diffs.push_back(std::abs(freq_matrix(i, j) - freq_matrix(ni, nj)));
      }
      for (const auto& d : kDiagonal) {
        const int ni = i + d[0], nj = j + d[1];
        if (ni >= 0 && ni < rows && nj >= 0 && nj < cols)
          next_neighbor_diffs.push_back(std::abs(freq_matrix(i, j) - freq_matrix(ni, nj)));
      }
    }
  }
  // The histogram ranges are fixed at 0–0.3 GHz and 0–0.1 GHz regardless of the optimizer's rules.
  ax2.hist(neighbor_diffs, {.bins = 30, .range = std::array<double, 2>{0, 0.3}, .alpha = 0.7, .label = "Neighbor Diffs"});
  ax2.hist(next_neighbor_diffs,
           {.bins = 30, .range = std::array<double, 2>{0, 0.1}, .alpha = 0.7, .label = "Next-Neighbor Diffs"});
  ax2.set_xlabel("Frequency Difference (GHz)");
  ax2.set_ylabel("Count");
  ax2.set_title("Frequency Difference Distribution");
  ax2.legend();

  fig->tight_layout();
  plt::show(*fig);
}

std::string matrix_text(const FreqMatrix& m) {
  // Each entry's shortest text, then the integer parts right-aligned and
  // the fractions left-aligned to the widest of each.
  std::vector<std::string> whole, fraction;
  std::size_t wide = 0, long_fraction = 0;
  for (Eigen::Index i = 0; i < m.rows(); ++i) {
    for (Eigen::Index j = 0; j < m.cols(); ++j) {
      // Each value is rounded to 4 places before taking its text. For entries 4.5 and 10.25, wide
      // becomes 2 and long_fraction 3, so they print as " 4.5 " and "10.25".
      const std::string text = base::repr_real(base::numeric::round_to(m(i, j), 4));
      const auto dot = text.find('.');
      whole.push_back(dot == std::string::npos ? text : text.substr(0, dot));
      // The fraction keeps its dot. An entry whose text has no dot gets an empty fraction and is
      // padded by the full long_fraction.
      fraction.push_back(dot == std::string::npos ? std::string() : text.substr(dot));
      wide = std::max(wide, whole.back().size());
      long_fraction = std::max(long_fraction, fraction.back().size());
    }
  }
  std::string out = "[";
  // k walks the entries in the same row-major order as the first pass, which keeps whole and
  // fraction aligned with (i, j).
  std::size_t k = 0;
  for (Eigen::Index i = 0; i < m.rows(); ++i) {
    // The space after the newline lines later rows up under the first row's inner bracket.
    if (i > 0) out += "\n ";
    out += "[";
    for (Eigen::Index j = 0; j < m.cols(); ++j, ++k) {
      if (j > 0) out += " ";
      out += std::string(wide - whole[k].size(), ' ') + whole[k] + fraction[k] +
             std::string(long_fraction - fraction[k].size(), ' ');
    }
    out += "]";
  }
  return out + "]";
}

void planning_run(const platform::vedez::Registry& reg) {
  // Seeding before optimize makes the random climb repeat exactly from run to run.
  base::random::seed(42);
  const Value constraints = base::dict(
      {{"neighbor", base::dict({{"min", 0.06}, {"max", 0.3}, {"exclude", base::list({base::tuple({0.155, 0.215})})}})},
       {"next_neighbor", base::dict({{"min", 0.02}, {"max", 0.1}, {"exclude", base::list({base::tuple({0.0, 0.01})})}})}});
  const char* const qubit_grid[3][3] = {{"Q37", "Q31", "Q26"}, {"Q43", "Q38", "Q32"}, {"Q50", "Q44", "Q39"}};

  base::List maxima;
  for (const auto& row : qubit_grid) {
    base::List values;
    for (const char* q : row) {
      const Value v = reg.get(std::string(q) + ".maxfreq");
      if (!v.is_real_like())
        throw base::TypeError("type " + v.type_name() + " doesn't define __round__ method");
      // Example: 4.4567 rounds to 4.457 and becomes about 4.452 after subtracting 0.005.
      values.emplace_back(base::numeric::round_to(v.to_real(), 3) - 0.005);
    }
    maxima.emplace_back(std::move(values));
  }
  const AdvancedFrequencyOptimizer optimizer =
      AdvancedFrequencyOptimizer::from_values(base::tuple({3, 3}), 4.0, 4.4, Value(std::move(maxima)), constraints);

  base::print("量子比特最大频率限制 (GHz):");
  base::print(matrix_text(optimizer.max_freqs()));
  const Plan plan = optimizer.optimize();
  base::print("\n优化结果 (GHz):");
  base::print(matrix_text(plan.best_solution));
  base::print("\n约束违反情况:");
  const Violations& violations = plan.evaluation.violations;
  // Kinds appear in the order of their first entry; a kind with no entries prints no line.
  for (const Violations::Kind kind : violations.kinds()) {
    const std::size_t count =
        kind == Violations::kMaxLimit ? violations.max_limit().size() : violations.pairs(kind).size();
    base::print(std::string(Violations::name(kind)) + ": " + std::to_string(count) + "处违反");
  }
  // The violations are passed in, but visualize ignores them.
  visualize(optimizer, plan.best_solution, &violations);
}

}  // namespace korvendal::arange_idle
