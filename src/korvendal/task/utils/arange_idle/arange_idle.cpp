#include "korvendal/task/utils/arange_idle/arange_idle.hpp"

#include <algorithm>
#include <string>

#include "base/errors.hpp"
#include "base/random.hpp"
#include "base/text.hpp"

namespace korvendal::arange_idle {

using base::Value;

namespace {

std::string shape_text(Eigen::Index r, Eigen::Index c) {
  return "(" + std::to_string(r) + ", " + std::to_string(c) + ")";
}

double number(const Value& v, const std::string& what) {
  if (!v.is_real_like())
    throw base::TypeError("AdvancedFrequencyOptimizer: " + what + " must be a number, not " + v.type_name() + " " +
                          v.repr());
  return v.to_real();
}

// A rule, or why there is none: the first key it lacks, or a value of the
// wrong kind.
std::optional<Rule> read_rule_or_throw(const Value& v, const std::string& kind, NoRule& missing);

std::optional<Rule> read_rule(const Value& v, const std::string& kind, NoRule& missing) {
  try {
    return read_rule_or_throw(v, kind, missing);
  } catch (const base::TypeError& e) {
    missing = NoRule{NoRule::Error::Type, e.message()};
  } catch (const base::ValueError& e) {
    missing = NoRule{NoRule::Error::Value, e.message()};
  }
  return std::nullopt;
}

std::optional<Rule> read_rule_or_throw(const Value& v, const std::string& kind, NoRule& missing) {
  if (!v.is_dict())
    throw base::TypeError("AdvancedFrequencyOptimizer: the rule " + base::repr_text(kind) + " must be a mapping, not " +
                          v.type_name());
  for (const char* key : {"min", "max", "exclude"}) {
    if (v.get(key) == nullptr) {
      missing = NoRule{NoRule::Error::Key, base::repr_text(key)};
      return std::nullopt;
    }
  }
  Rule r;
  r.min = number(v["min"], kind + " min");
  r.max = number(v["max"], kind + " max");
  const Value& ex = v["exclude"];
  if (!ex.is_sequence())
    throw base::TypeError("AdvancedFrequencyOptimizer: " + kind + " exclude must be a list of (low, high) bands, not " +
                          ex.type_name());
  for (const Value& band : ex.items()) {
    if (!band.is_sequence() || band.items().size() != 2)
      throw base::ValueError("AdvancedFrequencyOptimizer: a band of " + kind + " exclude must be a pair (low, high), not " +
                             band.repr());
    r.exclude.emplace_back(number(band.items()[0], kind + " exclude low"), number(band.items()[1], kind + " exclude high"));
  }
  return r;
}

FreqMatrix matrix_of(const std::vector<std::vector<double>>& rows) {
  const std::size_t cols = rows.empty() ? 0 : rows[0].size();
  FreqMatrix m(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(cols));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].size() != cols)
      throw base::ValueError("AdvancedFrequencyOptimizer: max_freqs row " + std::to_string(i) + " has " +
                             std::to_string(rows[i].size()) + " values; row 0 has " + std::to_string(cols));
    for (std::size_t j = 0; j < cols; ++j) m(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = rows[i][j];
  }
  return m;
}

constexpr int kNeighbor[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
constexpr int kDiagonal[4][2] = {{-1, -1}, {-1, 1}, {1, -1}, {1, 1}};

}  // namespace

void NoRule::raise() const {
  switch (error) {
    case Error::Type:
      throw base::TypeError(text);
    case Error::Value:
      throw base::ValueError(text);
    case Error::Key:
      break;
  }
  throw base::KeyError(text);
}

Constraints Constraints::from_value(const Value& v) {
  Constraints c;
  if (!v.is_dict()) {
    c.neighbor_missing = c.next_neighbor_missing =
        NoRule{NoRule::Error::Type, "AdvancedFrequencyOptimizer: constraints must be a mapping, not " + v.type_name()};
    return c;
  }
  if (const Value* r = v.get("neighbor")) c.neighbor = read_rule(*r, "neighbor", c.neighbor_missing);
  if (const Value* r = v.get("next_neighbor")) c.next_neighbor = read_rule(*r, "next_neighbor", c.next_neighbor_missing);
  return c;
}

// ---------------------------------------------------------------- Violations

const char* Violations::name(Kind k) {
  static const char* const kNames[] = {"max_limit", "neighbor", "next_neighbor"};
  return kNames[k];
}

void Violations::note(Kind k) {
  if (std::find(order_.begin(), order_.end(), k) == order_.end()) order_.push_back(k);
}

void Violations::add_max_limit(Cell c) {
  if (max_limit_.empty()) note(kMaxLimit);
  max_limit_.push_back(c);
}

void Violations::add_pair(Kind k, Cell c, Cell other, double diff) {
  auto& list = k == kNeighbor ? neighbor_ : next_neighbor_;
  if (list.empty()) note(k);
  list.push_back(Pair{c, other, diff});
}

void Violations::clear() {
  order_.clear();
  max_limit_.clear();
  neighbor_.clear();
  next_neighbor_.clear();
}

Value Violations::to_value() const {
  auto cell = [](Cell c) { return base::tuple({c.i, c.j}); };
  base::Dict out;
  for (Kind k : order_) {
    base::List entries;
    if (k == kMaxLimit) {
      for (Cell c : max_limit_) entries.push_back(cell(c));
    } else {
      for (const Pair& p : pairs(k)) entries.push_back(base::tuple({cell(p.cell), cell(p.other), p.diff}));
    }
    out.set(Value(name(k)), Value(std::move(entries)));
  }
  return Value(std::move(out));
}

// ---------------------------------------------------------------- optimizer

AdvancedFrequencyOptimizer::AdvancedFrequencyOptimizer(std::array<int, 2> grid_size, double global_min,
                                                       double global_max, std::vector<std::vector<double>> max_freqs,
                                                       Constraints constraints)
    : rows_(grid_size[0]),
      cols_(grid_size[1]),
      global_min_(global_min),
      global_max_(global_max),
      max_freqs_(matrix_of(max_freqs)),
      constraints_(std::move(constraints)) {}

AdvancedFrequencyOptimizer AdvancedFrequencyOptimizer::from_values(const Value& grid_size, double global_min,
                                                                   double global_max, const Value& max_freqs,
                                                                   const Value& constraints) {
  if (!grid_size.is_sequence() || grid_size.items().size() != 2 || !grid_size.items()[0].is_int() ||
      !grid_size.items()[1].is_int())
    throw base::ValueError("AdvancedFrequencyOptimizer: grid_size must be two integers (rows, cols), not " +
                           grid_size.repr());
  if (!max_freqs.is_sequence())
    throw base::TypeError("AdvancedFrequencyOptimizer: max_freqs must be a list of rows, not " + max_freqs.type_name());
  std::vector<std::vector<double>> rows;
  for (const Value& row : max_freqs.items()) {
    if (!row.is_sequence())
      throw base::TypeError("AdvancedFrequencyOptimizer: a row of max_freqs must be a list, not " + row.type_name());
    auto& r = rows.emplace_back();
    for (const Value& f : row.items()) r.push_back(number(f, "a maximum"));
  }
  return AdvancedFrequencyOptimizer({static_cast<int>(grid_size.items()[0].as_int()),
                                     static_cast<int>(grid_size.items()[1].as_int())},
                                    global_min, global_max, std::move(rows), Constraints::from_value(constraints));
}

const Rule& AdvancedFrequencyOptimizer::rule(ConstraintKind kind) const {
  const auto& r = kind == ConstraintKind::Neighbor ? constraints_.neighbor : constraints_.next_neighbor;
  if (!r) (kind == ConstraintKind::Neighbor ? constraints_.neighbor_missing : constraints_.next_neighbor_missing).raise();
  return *r;
}

bool AdvancedFrequencyOptimizer::is_diff_allowed(double diff, ConstraintKind kind) const {
  const Rule& r = rule(kind);
  if (!(r.min <= diff && diff <= r.max)) return false;
  for (const auto& [low, high] : r.exclude)
    if (low <= diff && diff <= high) return false;
  return true;
}

bool AdvancedFrequencyOptimizer::is_diff_allowed(double diff, std::string_view constraint_type) const {
  if (constraint_type == "neighbor") return is_diff_allowed(diff, ConstraintKind::Neighbor);
  if (constraint_type == "next_neighbor") return is_diff_allowed(diff, ConstraintKind::NextNeighbor);
  throw base::KeyError(base::repr_text(constraint_type));
}

void AdvancedFrequencyOptimizer::check_maxima() const {
  if (max_freqs_.rows() < rows_ || max_freqs_.cols() < cols_)
    throw base::IndexError("AdvancedFrequencyOptimizer: max_freqs has shape " +
                           shape_text(max_freqs_.rows(), max_freqs_.cols()) + ", smaller than the grid " +
                           shape_text(rows_, cols_));
  if (max_freqs_.rows() != rows_ || max_freqs_.cols() != cols_)
    throw base::ValueError("AdvancedFrequencyOptimizer: max_freqs has shape " +
                           shape_text(max_freqs_.rows(), max_freqs_.cols()) + "; the grid is " +
                           shape_text(rows_, cols_));
}

double AdvancedFrequencyOptimizer::evaluate_into(const FreqMatrix& f, Violations& violations) const {
  check_maxima();
  if (f.rows() != rows_ || f.cols() != cols_)
    throw base::ValueError("AdvancedFrequencyOptimizer: a plan of shape " + shape_text(f.rows(), f.cols()) +
                           " does not fit the grid " + shape_text(rows_, cols_));
  violations.clear();
  double score = 0;
  score += (f.array() / max_freqs_.array()).mean();
  for (int i = 0; i < rows_; ++i) {
    for (int j = 0; j < cols_; ++j) {
      const double fij = f(i, j);
      if (fij > max_freqs_(i, j)) {
        violations.add_max_limit({i, j});
        score -= 10;
      }
      for (const auto& [di, dj] : kNeighbor) {
        const int ni = i + di, nj = j + dj;
        if (ni < 0 || ni >= rows_ || nj < 0 || nj >= cols_) continue;
        const double diff = std::abs(fij - f(ni, nj));
        if (!is_diff_allowed(diff, ConstraintKind::Neighbor)) {
          violations.add_pair(Violations::kNeighbor, {i, j}, {ni, nj}, diff);
          score -= 5;
        }
      }
      for (const auto& [di, dj] : kDiagonal) {
        const int ni = i + di, nj = j + dj;
        if (ni < 0 || ni >= rows_ || nj < 0 || nj >= cols_) continue;
        const double diff = std::abs(fij - f(ni, nj));
        if (!is_diff_allowed(diff, ConstraintKind::NextNeighbor)) {
          violations.add_pair(Violations::kNextNeighbor, {i, j}, {ni, nj}, diff);
          score -= 3;
        }
      }
    }
  }
  return score;
}

Evaluation AdvancedFrequencyOptimizer::evaluate(const FreqMatrix& freq_matrix) const {
  Evaluation e;
  e.score = evaluate_into(freq_matrix, e.violations);
  return e;
}

Plan AdvancedFrequencyOptimizer::optimize(int max_iter) const {
  check_maxima();
  FreqMatrix current = max_freqs_ * 0.9;
  FreqMatrix best = current;
  Violations scratch;
  double best_score = evaluate_into(best, scratch);
  for (int it = 0; it < max_iter; ++it) {
    const auto i = static_cast<Eigen::Index>(base::random::integer(0, rows_ - 1));
    const auto j = static_cast<Eigen::Index>(base::random::integer(0, cols_ - 1));
    const double step = -0.05 + 0.1 * base::random::real();
    const double old_freq = current(i, j);
    current(i, j) = std::min(std::max(old_freq + step, 0.0), max_freqs_(i, j));
    const double score = evaluate_into(current, scratch);
    if (score > best_score) {
      best_score = score;
      best = current;  // copies into best's own storage
    } else {
      current(i, j) = old_freq;
    }
    if (scratch.empty()) break;
  }
  Plan plan{best, evaluate(best)};
  return plan;
}

}  // namespace korvendal::arange_idle
