// Idle-frequency planning on a grid of qubits (all frequencies in GHz).
//
// Cells one step apart in a row or column are neighbours, cells one step
// apart diagonally next neighbours; the difference of two such qubits must
// lie inside the rule's [min, max] and outside every forbidden band [low,
// high] (all bounds inclusive). `optimize` is a random single-cell hill climb
// from 90 % of the maxima that keeps a step only when it raises the score:
//   score = mean(f / f_max) - 10 x (cells above their maximum)
//           - 5 x (neighbour entries) - 3 x (next-neighbour entries),
// every pair counted from both of its cells. Draws come from base::random
// (row, column, step in [-0.05, 0.05) GHz), which a reproducible run seeds.
//
// Errors: evaluating a grid of two or more cells without the rule of a kind,
// or with a rule that lacks "min", "max" or "exclude", is a KeyError naming
// the key, raised at the first check of that kind; maxima smaller than the
// grid (the default empty list) an IndexError; a plan of another shape a
// ValueError. A rule of the wrong kind (a number that is not one, a band
// that is not a pair, constraints that are no mapping) is a TypeError or
// ValueError raised likewise where that rule is first used: a 1 x 1 grid
// uses none.
//
//   AdvancedFrequencyOptimizer opt({3, 3}, 4.0, 6.0, maxima, constraints);
//   auto [plan, evaluation] = opt.optimize();
#pragma once

#include <Eigen/Dense>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/value.hpp"

namespace korvendal::arange_idle {

using FreqMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

enum class ConstraintKind { Neighbor, NextNeighbor };

// One rule: the allowed range and the forbidden bands, examined in order.
struct Rule {
  double min = 0;
  double max = 0;
  std::vector<std::pair<double, double>> exclude;
};

// Why a kind has no rule, raised where the rule is first used: the key that
// was missing (KeyError "'neighbor'", or "'min'" for a rule without "min"),
// or a value of the wrong kind (TypeError or ValueError with its text).
struct NoRule {
  enum class Error { Key, Type, Value };
  Error error = Error::Key;
  std::string text;
  [[noreturn]] void raise() const;
};

// The rules of both kinds; a kind may have none.
struct Constraints {
  std::optional<Rule> neighbor;
  std::optional<Rule> next_neighbor;
  NoRule neighbor_missing{NoRule::Error::Key, "'neighbor'"};
  NoRule next_neighbor_missing{NoRule::Error::Key, "'next_neighbor'"};

  // The mapping {"neighbor": {"min", "max", "exclude"}, "next_neighbor": ...};
  // other keys are ignored.
  static Constraints from_value(const base::Value& v);
};

struct Cell {
  int i = 0;
  int j = 0;
  friend bool operator==(const Cell&, const Cell&) = default;
};

// The ordered violation record: kinds keep the order of their first entry.
class Violations {
 public:
  enum Kind { kMaxLimit = 0, kNeighbor = 1, kNextNeighbor = 2 };
  struct Pair {
    Cell cell;
    Cell other;
    double diff;
  };

  bool empty() const { return order_.empty(); }
  // The kinds present, in the order of their first entry.
  const std::vector<Kind>& kinds() const { return order_; }
  const std::vector<Cell>& max_limit() const { return max_limit_; }
  const std::vector<Pair>& pairs(Kind k) const { return k == kNeighbor ? neighbor_ : next_neighbor_; }

  void add_max_limit(Cell c);
  void add_pair(Kind k, Cell c, Cell other, double diff);
  // Empties the record, keeping its buffers.
  void clear();

  // {'max_limit': [(i, j), ...], 'neighbor': [((i, j), (ni, nj), diff), ...], ...}
  base::Value to_value() const;
  static const char* name(Kind k);

 private:
  void note(Kind k);
  std::vector<Kind> order_;
  std::vector<Cell> max_limit_;
  std::vector<Pair> neighbor_;
  std::vector<Pair> next_neighbor_;
};

struct Evaluation {
  double score = 0;
  Violations violations;
};

struct Plan {
  FreqMatrix best_solution;
  Evaluation evaluation;
};

class AdvancedFrequencyOptimizer {
 public:
  // :param grid_size: 量子比特阵列尺寸 (rows, cols)
  // :param global_min: 全局最低频率 (GHz)
  // :param global_max: 全局最高频率 (GHz)
  AdvancedFrequencyOptimizer(std::array<int, 2> grid_size = {3, 3}, double global_min = 4.0,
                             double global_max = 6.0, std::vector<std::vector<double>> max_freqs = {},
                             Constraints constraints = {});
  // The same from the caller's values: `grid_size` exactly two integers
  // (ValueError otherwise), `max_freqs` nested rows of numbers (ValueError
  // for rows of unequal length), `constraints` a mapping.
  static AdvancedFrequencyOptimizer from_values(const base::Value& grid_size, double global_min, double global_max,
                                                const base::Value& max_freqs, const base::Value& constraints);

  int rows() const { return rows_; }
  int cols() const { return cols_; }
  double global_min() const { return global_min_; }
  double global_max() const { return global_max_; }
  const FreqMatrix& max_freqs() const { return max_freqs_; }
  const Constraints& constraints() const { return constraints_; }

  // 检查频率差是否满足约束（包括禁止区间）
  bool is_diff_allowed(double diff, ConstraintKind kind) const;
  // The same by the kind's name; KeyError for another name.
  bool is_diff_allowed(double diff, std::string_view constraint_type) const;

  // 评估解的质量
  Evaluation evaluate(const FreqMatrix& freq_matrix) const;
  // The same into a record whose buffers are reused; returns the score.
  double evaluate_into(const FreqMatrix& freq_matrix, Violations& violations) const;

  // 约束优化算法
  Plan optimize(int max_iter = 5000) const;

 private:
  const Rule& rule(ConstraintKind kind) const;
  void check_maxima() const;
  // The buffers of an evaluation, kept between the evaluations of a climb,
  // and what the last one counted.
  struct Scan;
  // The score of `f`, its violations listed where `violations` is given and
  // whether it has none where `clean` is.
  double scan(const FreqMatrix& f, Scan& s, Violations* violations, bool* clean = nullptr) const;
  // The rules of the kinds of pair the grid has (null for a kind it has
  // none of); raises for a missing rule of a kind it has.
  void pair_rules(const Rule*& near, const Rule*& diag) const;

  int rows_;
  int cols_;
  double global_min_;
  double global_max_;
  FreqMatrix max_freqs_;
  Constraints constraints_;
};

}  // namespace korvendal::arange_idle
