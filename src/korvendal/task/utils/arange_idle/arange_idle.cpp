#include "korvendal/task/utils/arange_idle/arange_idle.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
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

namespace {

// Every pair of cells that the rules compare, each pair once, marked where it
// breaks its rule. A pair is named by the cell of its pair list's upper row
// (index i * cols + j): the horizontal pair (i, j)-(i, j+1), the vertical
// (i, j)-(i+1, j), the diagonal (i, j)-(i+1, j+1) and the anti-diagonal
// (i, j+1)-(i+1, j). The grid is row-major and contiguous, so each kind is
// one pass over the cells whose lanes the compiler runs side by side; a
// pass of the shifted kinds also visits the pairs that wrap from a row's end
// to the next row, which are unmarked afterwards.
struct PairMarks {
  std::vector<unsigned char> h, v, d, a;
};

bool breaks(double d, const Rule& r) {
  bool bad = !((r.min <= d) & (d <= r.max));
  for (const auto& [low, high] : r.exclude) bad |= (low <= d) & (d <= high);
  return bad;
}

// Counts the k in [0, n) where |x[k] - y[k]| breaks the rule (also where the
// difference is no number), marking out[k] (1 or 0) where `out` is given.
// Two differences at a time where the processor has two-lane doubles, every
// test a comparison without branches.
std::size_t mark(const double* x, const double* y, std::size_t n, const Rule& r, unsigned char* out) {
  std::size_t total = 0;
  std::size_t k = 0;
#if defined(__SSE2__)
  const __m128d lo = _mm_set1_pd(r.min), hi = _mm_set1_pd(r.max);
  const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffff));
  for (; k + 2 <= n; k += 2) {
    const __m128d v = _mm_and_pd(_mm_sub_pd(_mm_loadu_pd(x + k), _mm_loadu_pd(y + k)), magnitude);
    // Inside [min, max] (false for no number), then inside any band.
    const __m128d inside = _mm_and_pd(_mm_cmple_pd(lo, v), _mm_cmple_pd(v, hi));
    __m128d banned = _mm_setzero_pd();
    for (const auto& [low, high] : r.exclude)
      banned = _mm_or_pd(banned, _mm_and_pd(_mm_cmple_pd(_mm_set1_pd(low), v), _mm_cmple_pd(v, _mm_set1_pd(high))));
    const int bad = _mm_movemask_pd(_mm_or_pd(_mm_andnot_pd(inside, _mm_castsi128_pd(_mm_set1_epi64x(-1))), banned));
    total += static_cast<std::size_t>((bad & 1) + (bad >> 1));
    if (out) {
      out[k] = static_cast<unsigned char>(bad & 1);
      out[k + 1] = static_cast<unsigned char>(bad >> 1);
    }
  }
#endif
  for (; k < n; ++k) {
    const bool bad = breaks(std::abs(x[k] - y[k]), r);
    total += bad;
    if (out) out[k] = bad;
  }
  return total;
}

// One shifted kind over the cells: counts (and marks, where `out` is given)
// the pairs k in [0, n) of x[k] and y[k], leaving out those that wrap from
// the end of a row (k = cols - 1 modulo cols) when `wraps` says there are.
std::size_t mark_kind(const double* x, const double* y, std::size_t n, std::size_t cols, bool wraps, const Rule& r,
                      unsigned char* out) {
  std::size_t bad = mark(x, y, n, r, out);
  if (!wraps) return bad;
  for (std::size_t k = cols - 1; k < n; k += cols) {
    if (out) {
      bad -= out[k];
      out[k] = 0;
    } else {
      bad -= breaks(std::abs(x[k] - y[k]), r);
    }
  }
  return bad;
}

// Counts every pair of `f` (the shape checked by the caller) that breaks its
// rule, marking them in `m` when `with_marks`. The rule of a kind is looked
// up only where the grid has a pair of that kind.
std::size_t mark_pairs(const FreqMatrix& f, const Rule* near, const Rule* diag, PairMarks& m, bool with_marks) {
  const auto rows = static_cast<std::size_t>(f.rows()), cols = static_cast<std::size_t>(f.cols());
  const std::size_t cells = rows * cols;
  if (with_marks)
    for (auto* flags : {&m.h, &m.v, &m.d, &m.a}) flags->assign(cells, 0);
  const auto marks = [&](std::vector<unsigned char>& v) { return with_marks ? v.data() : nullptr; };
  const double* x = f.data();
  std::size_t bad = 0;
  if (near) {
    if (cells > 1) bad += mark_kind(x, x + 1, cells - 1, cols, true, *near, marks(m.h));
    if (rows > 1) bad += mark_kind(x, x + cols, cells - cols, cols, false, *near, marks(m.v));
  }
  if (diag) {
    const std::size_t n = cells - cols - 1;
    bad += mark_kind(x, x + cols + 1, n, cols, true, *diag, marks(m.d));
    bad += mark_kind(x + 1, x + cols, n, cols, true, *diag, marks(m.a));
  }
  return bad;
}

// Calls visit(kind, penalty, other cell) for every broken rule of cell (i, j)
// in scan order: its maximum, then its neighbours up, down, left, right,
// then its next neighbours up-left, up-right, down-left, down-right.
template <class Visit>
void each_violation(const FreqMatrix& f, const FreqMatrix& maxima, const PairMarks& m, int i, int j,
                           Visit&& visit) {
  const int rows = static_cast<int>(f.rows()), cols = static_cast<int>(f.cols());
  const auto at = [cols](int r, int c) { return static_cast<std::size_t>(r) * static_cast<std::size_t>(cols) + c; };
  if (f(i, j) > maxima(i, j)) visit(Violations::kMaxLimit, 10, Cell{i, j});
  if (i > 0 && m.v[at(i - 1, j)]) visit(Violations::kNeighbor, 5, Cell{i - 1, j});
  if (i + 1 < rows && m.v[at(i, j)]) visit(Violations::kNeighbor, 5, Cell{i + 1, j});
  if (j > 0 && m.h[at(i, j - 1)]) visit(Violations::kNeighbor, 5, Cell{i, j - 1});
  if (j + 1 < cols && m.h[at(i, j)]) visit(Violations::kNeighbor, 5, Cell{i, j + 1});
  if (i > 0 && j > 0 && m.d[at(i - 1, j - 1)]) visit(Violations::kNextNeighbor, 3, Cell{i - 1, j - 1});
  if (i > 0 && j + 1 < cols && m.a[at(i - 1, j)]) visit(Violations::kNextNeighbor, 3, Cell{i - 1, j + 1});
  if (i + 1 < rows && j > 0 && m.a[at(i, j - 1)]) visit(Violations::kNextNeighbor, 3, Cell{i + 1, j - 1});
  if (i + 1 < rows && j + 1 < cols && m.d[at(i, j)]) visit(Violations::kNextNeighbor, 3, Cell{i + 1, j + 1});
}

// The broken pairs that cell (i, j) of `f` takes part in, each pair once:
// the part of mark_pairs' count that changes with that cell alone.
std::size_t broken_at(const FreqMatrix& f, Eigen::Index i, Eigen::Index j, const Rule* near, const Rule* diag) {
  const Eigen::Index rows = f.rows(), cols = f.cols();
  const double x = f(i, j);
  std::size_t bad = 0;
  const auto pair = [&](Eigen::Index r, Eigen::Index c, const Rule& rule) {
    if (r >= 0 && r < rows && c >= 0 && c < cols) bad += breaks(std::abs(x - f(r, c)), rule);
  };
  if (near) {
    pair(i - 1, j, *near);
    pair(i + 1, j, *near);
    pair(i, j - 1, *near);
    pair(i, j + 1, *near);
  }
  if (diag) {
    pair(i - 1, j - 1, *diag);
    pair(i - 1, j + 1, *diag);
    pair(i + 1, j - 1, *diag);
    pair(i + 1, j + 1, *diag);
  }
  return bad;
}

using Quotients = Eigen::Array<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

}  // namespace

struct AdvancedFrequencyOptimizer::Scan {
  PairMarks marks;
  // f / f_max of the plan scanned last (its mean is the score's first
  // term), its cells above their maximum and its broken pairs.
  Quotients quotients;
  std::size_t over = 0;
  std::size_t broken = 0;
};

void AdvancedFrequencyOptimizer::pair_rules(const Rule*& near, const Rule*& diag) const {
  const bool has_near = (rows_ > 1 && cols_ > 0) || (cols_ > 1 && rows_ > 0);
  const bool has_diag = rows_ > 1 && cols_ > 1;
  near = has_near ? &rule(ConstraintKind::Neighbor) : nullptr;
  diag = has_diag ? &rule(ConstraintKind::NextNeighbor) : nullptr;
}

double AdvancedFrequencyOptimizer::scan(const FreqMatrix& f, Scan& s, Violations* violations, bool* clean) const {
  check_maxima();
  if (f.rows() != rows_ || f.cols() != cols_)
    throw base::ValueError("AdvancedFrequencyOptimizer: a plan of shape " + shape_text(f.rows(), f.cols()) +
                           " does not fit the grid " + shape_text(rows_, cols_));
  if (violations) violations->clear();
  const Rule* near;
  const Rule* diag;
  pair_rules(near, diag);
  double score = 0;
  // The quotients kept, their mean the same to the bit as the expression's.
  s.quotients = f.array() / max_freqs_.array();
  score += s.quotients.mean();
  const std::size_t over = static_cast<std::size_t>((f.array() > max_freqs_.array()).count());
  s.over = over;
  // A plan within its maxima is first counted without marks: most plans of
  // a climb break no rule.
  const bool none = over == 0 && (s.broken = mark_pairs(f, near, diag, s.marks, false)) == 0;
  if (clean) *clean = none;
  if (none) return score;
  s.broken = mark_pairs(f, near, diag, s.marks, true);
  // The penalties in the order a scan of the cells meets them (the score
  // rounds after each), every pair from both of its cells.
  for (int i = 0; i < rows_; ++i) {
    for (int j = 0; j < cols_; ++j) {
      each_violation(f, max_freqs_, s.marks, i, j, [&](Violations::Kind k, int penalty, Cell other) {
        score -= penalty;
        if (!violations) return;
        if (k == Violations::kMaxLimit) violations->add_max_limit(other);
        else violations->add_pair(k, {i, j}, other, std::abs(f(i, j) - f(other.i, other.j)));
      });
    }
  }
  return score;
}

double AdvancedFrequencyOptimizer::evaluate_into(const FreqMatrix& f, Violations& violations) const {
  Scan s;
  return scan(f, s, &violations);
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
  Scan s;
  bool best_clean = false;
  double best_score = scan(best, s, nullptr, &best_clean);
  // A step changes one cell of `current`: its quotients, cells above their
  // maximum and broken pairs follow the cell, so that a step's score is its
  // quotients' mean where it breaks no rule. A step that breaks one is
  // scanned in full only where it might beat the best: every penalty is at
  // least 3 and each rounds down, so its score is at most mean - 3.
  Quotients quotients = std::move(s.quotients);
  std::size_t over = s.over, broken = s.broken;
  const Rule* near;
  const Rule* diag;
  pair_rules(near, diag);
  for (int it = 0; it < max_iter; ++it) {
    const auto i = static_cast<Eigen::Index>(base::random::integer(0, rows_ - 1));
    const auto j = static_cast<Eigen::Index>(base::random::integer(0, cols_ - 1));
    const double step = -0.05 + 0.1 * base::random::real();
    const double old_freq = current(i, j), old_quotient = quotients(i, j), limit = max_freqs_(i, j);
    const std::size_t broken_before = broken_at(current, i, j, near, diag);
    current(i, j) = std::min(std::max(old_freq + step, 0.0), limit);
    quotients(i, j) = current(i, j) / limit;
    const std::size_t step_over = over - (old_freq > limit) + (current(i, j) > limit);
    const std::size_t step_broken = broken - broken_before + broken_at(current, i, j, near, diag);
    bool clean = step_over == 0 && step_broken == 0;
    const double mean = quotients.mean();
    bool better;
    double score = mean;
    if (clean) {
      better = score > best_score;
    } else if (mean - 3 <= best_score) {
      better = false;
    } else {
      score = scan(current, s, nullptr, &clean);
      better = score > best_score;
    }
    if (better) {
      best_score = score;
      best_clean = clean;
      best = current;  // copies into best's own storage
      over = step_over;
      broken = step_broken;
    } else {
      current(i, j) = old_freq;
      quotients(i, j) = old_quotient;
    }
    if (clean) break;
  }
  Plan plan;
  // A plan without violations has been evaluated in full already.
  plan.evaluation.score = best_clean ? best_score : scan(best, s, &plan.evaluation.violations);
  plan.best_solution = std::move(best);
  return plan;
}

}  // namespace korvendal::arange_idle
