// The idle-frequency optimizer: rule bounds, the score and violation record
// (also against a numpy transcription on random plans), the hill climb's
// draws, early stop and starting plan, its whole course replayed against the
// numpy transcription from the same draws, and the error cases.
#include "korvendal/task/utils/arange_idle/arange_idle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <random>

#include "base/errors.hpp"
#include "base/random.hpp"
#include "support/expect.hpp"
#include "support/numpy_oracle.hpp"

using namespace korvendal::arange_idle;
using base::Value;
using test_support::expect_error;

namespace {

// Builds one rule in the mapping form the optimizer reads: an allowed range from min to max and a
// list of (low, high) bands excluded from it. The IsDiffAllowed test shows that both ends of the
// range are allowed and both ends of a band are refused.
Value rule(double min, double max, Value exclude) {
  return base::dict({{"min", min}, {"max", max}, {"exclude", std::move(exclude)}});
}

// Neighbour differences must lie in 0.06 to 0.3 but outside 0.155 to 0.215. Diagonal differences
// must lie in 0 to 0.8 but outside 0 to 0.02, so two diagonal cells 0.01 apart break the
// next_neighbor rule.
Value chip_rules() {
  return base::dict({{"neighbor", rule(0.06, 0.3, base::list({base::tuple({0.155, 0.215})}))},
                     {"next_neighbor", rule(0.0, 0.8, base::list({base::tuple({0.0, 0.02})}))}});
}

// Takes the column count from the first row and fills the rows in order, left to right.
FreqMatrix plan(std::initializer_list<std::initializer_list<double>> rows) {
  FreqMatrix m(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(rows.begin()->size()));
  Eigen::Index i = 0;
  for (const auto& r : rows) {
    Eigen::Index j = 0;
    for (double v : r) m(i, j++) = v;
    ++i;
  }
  return m;
}

}  // namespace

TEST(IsDiffAllowed, BoundsAreInclusive) {
  const auto opt = AdvancedFrequencyOptimizer::from_values(base::tuple({1, 2}), 4, 6, base::list({base::list({5, 5})}),
                                                           chip_rules());
  // 0.2 falls inside the excluded band 0.155 to 0.215, so it is refused, while 0.1549 and 0.2151
  // lie just outside it. 0.0599 and 0.3001 lie just past the range.
  const struct {
    double diff;
    bool allowed;
  } cases[] = {{0.06, true},   {0.3, true},    {0.0599, false}, {0.3001, false}, {0.155, false},
               {0.215, false}, {0.2, false},   {0.1549, true},  {0.2151, true},  {0.1, true}};
  for (const auto& c : cases) EXPECT_EQ(opt.is_diff_allowed(c.diff, "neighbor"), c.allowed) << c.diff;
  EXPECT_FALSE(opt.is_diff_allowed(0.01, "next_neighbor"));
  EXPECT_TRUE(opt.is_diff_allowed(0.021, "next_neighbor"));
  // A kind with no rule raises a KeyError that quotes its name.
  expect_error<base::KeyError>([&] { opt.is_diff_allowed(0.1, "diagonal"); }, "'diagonal'");
}

TEST(Evaluate, OneByTwoPairYieldsTwoEntries) {
  const auto opt = AdvancedFrequencyOptimizer::from_values(
      base::tuple({1, 2}), 4, 6, base::list({base::list({5.0, 5.0})}),
      base::dict({{"neighbor", rule(0.06, 0.3, base::list({base::tuple({0.155, 0.215})}))}}));
  // 4.8 and 5.0 differ by 0.2 in floating point, which is inside the neighbour band. The pair is
  // recorded once from each cell.
  const Evaluation e = opt.evaluate(plan({{4.8, 5.0}}));
  EXPECT_EQ(e.violations.to_value().repr(),
            "{'neighbor': [((0, 0), (0, 1), 0.20000000000000018), ((0, 1), (0, 0), 0.20000000000000018)]}");
  // The mean of frequency over maximum is (0.96 + 1) / 2 = 0.98, less 5 for each of the two
  // neighbour entries.
  EXPECT_DOUBLE_EQ(e.score, (4.8 / 5.0 + 1.0) / 2 - 10);
  // No diagonal on a single row: the missing next-neighbour rule is never asked for.
}

TEST(Evaluate, SingleCellNeedsNoRules) {
  // Built straight from the grid, the limits and the maxima, with no rules, since a single cell
  // has no pairs to check.
  const AdvancedFrequencyOptimizer opt({1, 1}, 4, 6, {{5.0}});
  Evaluation e = opt.evaluate(plan({{5.0}}));
  EXPECT_TRUE(e.violations.empty());
  EXPECT_EQ(e.violations.to_value().repr(), "{}");
  // 5.0 over its maximum of 5.0 gives a quotient of exactly 1, and a frequency equal to its
  // maximum is no violation.
  EXPECT_EQ(e.score, 1.0);
  e = opt.evaluate(plan({{5.5}}));
  EXPECT_EQ(e.violations.to_value().repr(), "{'max_limit': [(0, 0)]}");
  // 5.5 / 5.0 = 1.1, less 10 for the single max_limit entry.
  EXPECT_EQ(e.score, 1.1 - 10);
}

TEST(Evaluate, KindsKeepTheOrderOfTheirFirstEntry) {
  const auto opt = AdvancedFrequencyOptimizer::from_values(
      base::tuple({2, 2}), 4, 6, base::list({base::list({5.0, 5.0}), base::list({5.0, 5.0})}), chip_rules());
  // Diagonal pair (0,0)-(1,1) 0.01 apart, cell (1,1) above its maximum.
  const Evaluation e = opt.evaluate(plan({{4.99, 4.8}, {4.6, 5.0}}));
  std::vector<std::string> names;
  // kinds() lists the kinds present, and name() gives each kind's key as it appears in the record.
  for (auto k : e.violations.kinds()) names.push_back(Violations::name(k));
  EXPECT_EQ(names, (std::vector<std::string>{"neighbor", "next_neighbor"}));
  // At 5.01, cell (0,0) is over its 5.0 maximum. It is the first cell scanned, so its max_limit
  // entry comes before every pair entry, and that kind leads.
  const Evaluation f = opt.evaluate(plan({{5.01, 4.8}, {4.6, 5.0}}));
  EXPECT_EQ(Violations::name(f.violations.kinds().front()), std::string("max_limit"));
}

TEST(Evaluate, AgreesWithNumpyOnRandomPlans) {
  std::mt19937_64 rng(9);
  // Draws stay in 4.5 to 5.2, so a plan can both exceed maxima of 4.9 to 5.2 and break pair rules.
  std::uniform_real_distribution<double> f(4.5, 5.2);
  base::List maxima;
  for (int i = 0; i < 4; ++i) maxima.push_back(base::list({5.0, 5.1, 4.9, 5.2, 5.0}));
  const auto opt = AdvancedFrequencyOptimizer::from_values(base::tuple({4, 5}), 4, 6, Value(maxima), chip_rules());
  base::List plans;
  std::vector<FreqMatrix> ours;
  for (int k = 0; k < 5; ++k) {
    FreqMatrix m(4, 5);
    std::vector<double> flat;
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 5; ++j) flat.push_back(m(i, j) = f(rng));
    // The flat values are pushed in row order, which matches the {4, 5} shape given to the array,
    // so numpy sees the same plans as ours.
    plans.push_back(Value(base::Array::real(flat, {4, 5})));
    ours.push_back(m);
  }
  const auto ans = test_support::numpy::run(
      "opt = AdvancedFrequencyOptimizer((4, 5), 4, 6, req['maxima'], req['rules'])\n"
      "ans = [opt.evaluate(p) for p in req['plans']]",
      {{"maxima", test_support::numpy::encode(Value(maxima))},
       {"rules", test_support::numpy::encode(chip_rules())},
       {"plans", test_support::numpy::encode(Value(plans))}});
  for (std::size_t k = 0; k < ours.size(); ++k) {
    const Evaluation e = opt.evaluate(ours[k]);
    // Each numpy answer is a pair of score and violation record. The score is compared to 1e-12
    // and the record exactly, after both are encoded alike.
    EXPECT_NEAR(e.score, ans[k][0].get<double>(), 1e-12);
    EXPECT_EQ(test_support::numpy::encode(e.violations.to_value()), ans[k][1]) << k;
  }
}

// The score and record of a cell-by-cell scan: every cell in row order, its
// maximum, its neighbours up, down, left, right, then its next neighbours
// up-left, up-right, down-left, down-right, the score rounded after each
// penalty.
Evaluation scan_cells(const AdvancedFrequencyOptimizer& opt, const FreqMatrix& f) {
  // The first four steps are the direct neighbours and the last four the diagonals. The test k < 4
  // below relies on this order.
  static constexpr int kSteps[8][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}, {-1, -1}, {-1, 1}, {1, -1}, {1, 1}};
  Evaluation e;
  // The score begins as the mean of the per-cell quotients of frequency over maximum.
  e.score += (f.array() / opt.max_freqs().array()).mean();
  for (int i = 0; i < f.rows(); ++i) {
    for (int j = 0; j < f.cols(); ++j) {
      // The comparison is strict: a frequency equal to its maximum passes.
      if (f(i, j) > opt.max_freqs()(i, j)) {
        e.violations.add_max_limit({i, j});
        e.score -= 10;
      }
      for (int k = 0; k < 8; ++k) {
        const int ni = i + kSteps[k][0], nj = j + kSteps[k][1];
        // Steps that leave the grid are skipped, so edge and corner cells have fewer pairs, and a
        // 1 x 1 grid has none.
        if (ni < 0 || ni >= f.rows() || nj < 0 || nj >= f.cols()) continue;
        const double diff = std::abs(f(i, j) - f(ni, nj));
        const bool near = k < 4;
        // Each pair is reached from both of its cells, so a rule broken by one pair yields two
        // entries and two penalties, one per direction.
        if (opt.is_diff_allowed(diff, near ? ConstraintKind::Neighbor : ConstraintKind::NextNeighbor)) continue;
        e.violations.add_pair(near ? Violations::kNeighbor : Violations::kNextNeighbor, {i, j}, {ni, nj}, diff);
        // Each broken neighbour direction costs 5 and each broken diagonal direction costs 3.
        e.score -= near ? 5 : 3;
      }
    }
  }
  return e;
}

// The evaluation looks at each pair once, a whole grid at a time; it must
// still give the scan's score to the last bit and its record entry by entry,
// on grids of every shape (one row, one column, wider than long) and rules
// with no, one and two forbidden bands.
TEST(Evaluate, GivesTheCellScanToTheBit) {
  // The three rule sets have one forbidden band per kind, none, and two per kind.
  const Value rules[] = {
      chip_rules(),
      base::dict({{"neighbor", rule(0.05, 0.4, base::list({}))}, {"next_neighbor", rule(0.01, 0.6, base::list({}))}}),
      base::dict({{"neighbor", rule(0.0, 0.5, base::list({base::tuple({0.1, 0.12}), base::tuple({0.2, 0.25})}))},
                  {"next_neighbor", rule(0.0, 0.7, base::list({base::tuple({0.0, 0.03}), base::tuple({0.3, 0.35})}))}}),
  };
  const std::array<int, 2> shapes[] = {{1, 1}, {1, 9}, {9, 1}, {2, 2}, {3, 17}, {17, 3}, {32, 32}, {7, 300}};
  std::mt19937_64 rng(21);
  std::uniform_real_distribution<double> draw(4.6, 5.2);
  for (const auto& rule_set : rules) {
    for (const auto& [rows, cols] : shapes) {
      std::vector<std::vector<double>> maxima(static_cast<std::size_t>(rows), std::vector<double>(cols, 5.0));
      const AdvancedFrequencyOptimizer opt({rows, cols}, 4, 6, maxima, Constraints::from_value(rule_set));
      for (int k = 0; k < 4; ++k) {
        FreqMatrix f(rows, cols);
        for (int i = 0; i < rows; ++i)
          for (int j = 0; j < cols; ++j) f(i, j) = k == 0 ? 4.5 + 0.07 * ((i + 2 * j) % 3) : draw(rng);
        const Evaluation want = scan_cells(opt, f);
        const Evaluation got = opt.evaluate(f);
        // The scores are compared with exact equality, not within a tolerance.
        EXPECT_EQ(got.score, want.score) << rows << "x" << cols << " plan " << k;
        EXPECT_EQ(got.violations.to_value(), want.violations.to_value()) << rows << "x" << cols << " plan " << k;
      }
    }
  }
}

TEST(Optimize, ZeroStepsGiveNinetyPercentOfTheMaxima) {
  const auto opt = AdvancedFrequencyOptimizer::from_values(
      base::tuple({2, 2}), 4, 6, base::list({base::list({5.0, 5.5}), base::list({6.0, 4.0})}), chip_rules());
  // No steps are taken, so the result is the starting plan, each maximum times 0.9: 5.0 becomes
  // 4.5, 5.5 becomes 4.95, 6.0 becomes 5.4 and 4.0 becomes 3.6.
  const Plan p = opt.optimize(0);
  EXPECT_EQ(p.best_solution, plan({{4.5, 4.95}, {5.4, 3.6}}));
  EXPECT_EQ(p.evaluation.violations.to_value(), opt.evaluate(p.best_solution).violations.to_value());
}

TEST(Optimize, DrawsRowColumnStepAndStopsWithoutViolations) {
  // Every difference is allowed: the first step already leaves no violation.
  const Value loose = base::dict({{"neighbor", rule(0, 10, base::list({}))}, {"next_neighbor", rule(0, 10, base::list({}))}});
  const auto opt = AdvancedFrequencyOptimizer::from_values(
      base::tuple({2, 3}), 4, 6, base::list({base::list({5, 5, 5}), base::list({5, 5, 5})}), loose);
  // Records the draws that optimize should make for its first step, plus one more draw after them.
  base::random::seed(42);
  const auto i = base::random::integer(0, 1);
  const auto j = base::random::integer(0, 2);
  // The step is -0.05 + 0.1 u, the same mapping that climb_by_evaluations uses.
  const double step = -0.05 + 0.1 * base::random::real();
  const double next = base::random::real();
  // Reseeding makes optimize meet exactly the draws just recorded.
  base::random::seed(42);
  const Plan p = opt.optimize();
  EXPECT_EQ(base::random::real(), next);  // exactly three draws were made
  FreqMatrix want = FreqMatrix::Constant(2, 3, 4.5);
  // With no rule broken, the score is just the mean quotient, so only a positive step raises it. A
  // rise of at most 0.05 from 4.5 stays under the maximum of 5.
  if (4.5 + step > 4.5) want(i, j) = 4.5 + step;  // kept only when the score rose
  EXPECT_EQ(p.best_solution, want);
}

TEST(Optimize, SeededRunsRepeatAndNeverExceedTheMaxima) {
  std::vector<std::vector<double>> rows;
  for (int i = 0; i < 3; ++i) rows.push_back({5.0 + 0.1 * i, 5.2, 4.9});
  const AdvancedFrequencyOptimizer opt({3, 3}, 4, 6, rows, Constraints::from_value(chip_rules()));
  base::random::seed(42);
  // The same seed gives the same sequence of draws, so the two runs must take the same course.
  const Plan a = opt.optimize(500);
  base::random::seed(42);
  const Plan b = opt.optimize(500);
  EXPECT_EQ(a.best_solution, b.best_solution);
  // Each step is clamped to its cell's maximum, as climb_by_evaluations shows, so the result never
  // has a max_limit entry.
  EXPECT_TRUE(a.evaluation.violations.max_limit().empty());
  EXPECT_EQ(a.evaluation.score, opt.evaluate(a.best_solution).score);
  // The best plan is replaced only when a score rises, so it never scores below the starting plan.
  EXPECT_GE(a.evaluation.score, opt.optimize(0).evaluation.score);
}

// The hill climb's whole course from a seed: the numpy transcription is fed
// the same draws (row, column, step) and must reach the same plan.
TEST(Optimize, ReplaysTheNumpyClimbFromTheSameDraws) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> f(4.8, 5.3);
  base::List maxima;
  for (int i = 0; i < 4; ++i) {
    base::List row;
    // Random maxima from 4.8 to 5.3 make every cell's quotient and clamp differ.
    for (int j = 0; j < 5; ++j) row.emplace_back(f(rng));
    maxima.emplace_back(std::move(row));
  }
  const auto opt = AdvancedFrequencyOptimizer::from_values(base::tuple({4, 5}), 4, 6, Value(maxima), chip_rules());
  constexpr int kSteps = 3000;
  base::random::seed(20261213);
  base::List rows, cols, steps;
  // The draws are recorded in the order optimize makes them: row, then column, then step.
  for (int k = 0; k < kSteps; ++k) {
    rows.emplace_back(base::random::integer(0, 3));
    cols.emplace_back(base::random::integer(0, 4));
    steps.emplace_back(base::random::real());
  }
  base::random::seed(20261213);
  const Plan ours = opt.optimize(kSteps);
  // The script replaces numpy's draws with the recorded ones. randint(0, 4) picks rows and
  // randint(0, 5) picks columns, so hi == 4 pops a row. uniform(lo, hi) maps u to lo + (hi - lo)
  // u, matching the step formula. 'steps' counts the step draws used before the climb ended.
  const auto ans = test_support::numpy::run(
      "draws = {'i': list(req['rows']), 'j': list(req['cols']), 'u': list(req['steps'])}\n"
      "def randint(lo, hi):\n"
      "    return draws['i'].pop(0) if hi == 4 else draws['j'].pop(0)\n"
      "np.random.randint = randint\n"
      "np.random.uniform = lambda lo, hi: lo + (hi - lo) * draws['u'].pop(0)\n"
      "opt = AdvancedFrequencyOptimizer((4, 5), 4, 6, req['maxima'], req['rules'])\n"
      "best, (score, violations) = opt.optimize(len(req['steps']))\n"
      "ans = {'best': best.tolist(), 'score': score, 'steps': len(req['steps']) - len(draws['u'])}",
      {{"maxima", test_support::numpy::encode(Value(maxima))},
       {"rules", test_support::numpy::encode(chip_rules())},
       {"rows", test_support::numpy::encode(Value(rows))},
       {"cols", test_support::numpy::encode(Value(cols))},
       {"steps", test_support::numpy::encode(Value(steps))}});
  EXPECT_GT(ans["steps"].get<int>(), 100);  // a long course, not a first-step stop
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 5; ++j) EXPECT_NEAR(ours.best_solution(i, j), ans["best"][i][j].get<double>(), 1e-12) << i << j;
  EXPECT_NEAR(ours.evaluation.score, ans["score"].get<double>(), 1e-12);
  // Confirms that the climb moved away from the starting plan.
  EXPECT_NE(ours.best_solution, opt.optimize(0).best_solution);
}

// The climb as the rule states it: every step's plan evaluated in full, kept
// when its score rises, the climb ending at a plan without violations.
Plan climb_by_evaluations(const AdvancedFrequencyOptimizer& opt, int max_iter) {
  const FreqMatrix& maxima = opt.max_freqs();
  // The climb starts at 0.9 times each maximum, as the ZeroSteps test checks.
  FreqMatrix current = maxima * 0.9;
  FreqMatrix best = current;
  double best_score = opt.evaluate(best).score;
  for (int it = 0; it < max_iter; ++it) {
    // integer takes both bounds inclusive, as seen in integer(0, 1) for a 2-row grid, hence rows()
    // - 1.
    const auto i = base::random::integer(0, opt.rows() - 1);
    const auto j = base::random::integer(0, opt.cols() - 1);
    const double step = -0.05 + 0.1 * base::random::real();
    const double old = current(i, j);
    // Clamped to the range from 0 to the maximum. With a maximum of 0, the cell stays at 0 and its
    // quotient 0 / 0 is NaN.
    current(i, j) = std::min(std::max(old + step, 0.0), maxima(i, j));
    const Evaluation e = opt.evaluate(current);
    // The comparison is strict, so a step that only ties is undone. A NaN score never compares
    // greater, so with a zero maximum every step is undone.
    if (e.score > best_score) {
      best_score = e.score;
      best = current;
    } else {
      // Undoing the step keeps current equal to best at the start of every step.
      current(i, j) = old;
    }
    // The stop tests the stepped plan's record, not the best plan's, so a clean step that was
    // undone still ends the climb.
    if (e.violations.empty()) break;
  }
  // The best plan is evaluated once more, giving the record that optimize must return for it.
  return {best, opt.evaluate(best)};
}

// The climb follows one cell a step (its quotient, maximum and pairs) and
// scans a step in full only where it might beat the best; its course, plan
// and score must still be those of full evaluations to the bit, on grids of
// every shape, through long courses that break rules (also rules that
// diagonal pairs often break), and with a maximum of zero (a quotient that
// is no number).
TEST(Optimize, FollowsTheClimbOfFullEvaluationsToTheBit) {
  const std::array<int, 2> shapes[] = {{1, 1}, {1, 6}, {6, 1}, {4, 5}, {32, 32}};
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> draw(4.8, 5.3);
  // A next_neighbor minimum of 0.05 means any two diagonal cells closer than 0.05 break it, which
  // is often the case for drawn plans.
  const Value tight =
      base::dict({{"neighbor", rule(0.02, 0.3, base::list({base::tuple({0.1, 0.12})}))},
                  {"next_neighbor", rule(0.05, 0.5, base::list({base::tuple({0.2, 0.25})}))}});
  for (const auto& [rows, cols] : shapes) {
    // Variant 0 sets every maximum to 5.0. Variant 1 draws the maxima, variant 2 also zeroes cell
    // (0,0), and variant 3 draws them under the tight rules.
    for (int variant = 0; variant < 4; ++variant) {
      std::vector<std::vector<double>> maxima(static_cast<std::size_t>(rows), std::vector<double>(cols));
      for (auto& row : maxima)
        for (double& m : row) m = variant == 0 ? 5.0 : draw(rng);
      if (variant == 2) maxima[0][0] = 0;
      const AdvancedFrequencyOptimizer opt({rows, cols}, 4, 6, maxima,
                                           Constraints::from_value(variant == 3 ? tight : chip_rules()));
      for (const int steps : {1, 40, 2000}) {
        base::random::seed(static_cast<std::uint64_t>(steps + variant));
        const Plan want = climb_by_evaluations(opt, steps);
        // The draw after the reference climb shows how many draws it made. optimize must leave the
        // generator at the same point.
        const double next = base::random::real();
        base::random::seed(static_cast<std::uint64_t>(steps + variant));
        const Plan got = opt.optimize(steps);
        SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(cols) + " variant " + std::to_string(variant) +
                     " steps " + std::to_string(steps));
        EXPECT_EQ(base::random::real(), next);  // as many draws
        EXPECT_EQ(got.best_solution, want.best_solution);
        // NaN never equals itself, so a NaN score is checked with isnan. Other scores are compared
        // bit for bit, which is stricter than ==.
        if (std::isnan(want.evaluation.score)) EXPECT_TRUE(std::isnan(got.evaluation.score));
        else EXPECT_EQ(std::bit_cast<std::uint64_t>(got.evaluation.score), std::bit_cast<std::uint64_t>(want.evaluation.score));
        EXPECT_EQ(got.evaluation.violations.to_value(), want.evaluation.violations.to_value());
      }
    }
  }
}

TEST(Optimizer, Errors) {
  // A default optimizer has a 3 x 3 grid but 0 x 0 maxima, so both optimize and evaluate refuse to
  // run.
  const AdvancedFrequencyOptimizer defaults;
  expect_error<base::IndexError>(
      [&] { defaults.optimize(); },
      "AdvancedFrequencyOptimizer: max_freqs has shape (0, 0), smaller than the grid (3, 3)");
  expect_error<base::IndexError>(
      [&] { defaults.evaluate(FreqMatrix::Zero(3, 3)); },
      "AdvancedFrequencyOptimizer: max_freqs has shape (0, 0), smaller than the grid (3, 3)");

  // Builds a 1 x 2 grid, which has one neighbour pair, so evaluate must read the neighbour rule.
  const auto two = [](const Value& rules) {
    return AdvancedFrequencyOptimizer::from_values(base::tuple({1, 2}), 4, 6, base::list({base::list({5, 5})}), rules);
  };
  // With no rules at all, the first rule looked up is neighbor.
  expect_error<base::KeyError>([&] { two(base::dict({})).evaluate(plan({{4, 4.1}})); }, "'neighbor'");
  expect_error<base::KeyError>(
      [&] { two(base::dict({{"neighbor", base::dict({{"max", 1}, {"exclude", base::list({})}})}})).evaluate(plan({{4, 4.1}})); },
      "'min'");
  // A 1 x 3 plan is refused by a 1 x 2 grid with a ValueError that gives both shapes.
  expect_error<base::ValueError>([&] { two(chip_rules()).evaluate(plan({{4, 4.1, 4.2}})); },
                                 "AdvancedFrequencyOptimizer: a plan of shape (1, 3) does not fit the grid (1, 2)");
  // grid_size must have exactly two entries.
  expect_error<base::ValueError>(
      [] { AdvancedFrequencyOptimizer::from_values(base::tuple({1, 2, 3}), 4, 6, base::list({}), base::dict({})); },
      "AdvancedFrequencyOptimizer: grid_size must be two integers (rows, cols), not (1, 2, 3)");
  // Every row of maxima must have as many values as row 0.
  expect_error<base::ValueError>(
      [] { AdvancedFrequencyOptimizer({2, 2}, 4, 6, {{5, 5}, {5}}); },
      "AdvancedFrequencyOptimizer: max_freqs row 1 has 1 values; row 0 has 2");
  // Rules of the wrong kind are refused where they are first used, so a 1 x 1
  // grid, which uses none, takes any; a larger grid gets the error then.
  const Value bad_band = base::dict({{"neighbor", rule(0, 1, base::list({base::tuple({"a", 1})}))}});
  const Value not_a_pair = base::dict({{"neighbor", rule(0, 1, base::list({base::tuple({0.1})}))}});
  Value bad_min = base::dict({{"neighbor", rule(0, 1, base::list({}))}});
  bad_min["neighbor"]["min"] = Value("low");
  // Builds a 1 x 1 grid, which has no pairs, so its rules are never read.
  const auto one = [](const Value& rules) {
    return AdvancedFrequencyOptimizer::from_values(base::tuple({1, 1}), 4, 6, base::list({base::list({5})}), rules);
  };
  for (const Value& rules : {bad_band, not_a_pair, bad_min, Value(base::list({})), Value(3)}) {
    // 4.5 / 5 = 0.9, with no penalty.
    EXPECT_EQ(one(rules).evaluate(plan({{4.5}})).score, 0.9) << rules.repr();
    EXPECT_TRUE(one(rules).optimize(20).evaluation.violations.empty()) << rules.repr();
  }
  // On the 1 x 2 grid, the same rules fail at their first use, each with its own error.
  expect_error<base::TypeError>([&] { two(bad_band).evaluate(plan({{4, 4.1}})); },
                                "AdvancedFrequencyOptimizer: neighbor exclude low must be a number, not str 'a'");
  expect_error<base::ValueError>([&] { two(not_a_pair).evaluate(plan({{4, 4.1}})); },
                                 "AdvancedFrequencyOptimizer: a band of neighbor exclude must be a pair (low, high), "
                                 "not (0.1,)");
  expect_error<base::TypeError>([&] { two(bad_min).evaluate(plan({{4, 4.1}})); },
                                "AdvancedFrequencyOptimizer: neighbor min must be a number, not str 'low'");
  expect_error<base::TypeError>([&] { two(Value(3)).evaluate(plan({{4, 4.1}})); },
                                "AdvancedFrequencyOptimizer: constraints must be a mapping, not int");
}
