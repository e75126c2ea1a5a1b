// Process fidelity, the cost functions of the gate models (against numpy),
// comChi through the library table, and the BFGS minimiser against scipy.
#include "korvendal/task/utils/data_tools/process.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "base/errors.hpp"
#include "korvendal/task/utils/data_tools/minimize.hpp"
#include "platform/qlisp/operations.hpp"
#include "platform/qlisp/qlisp.hpp"
#include "support/expect.hpp"
#include "support/numpy_oracle.hpp"

namespace dt = korvendal::data_tools;
namespace qlisp = platform::qlisp;
using base::Value;
using test_support::expect_error;

namespace {

// Multiplies every complex entry of the array by f and keeps its shape. With f = -1 or f = i, this
// gives the same process up to a global sign or phase.
base::Array scaled(const base::Array& a, std::complex<double> f) {
  auto z = a.complexes();
  for (auto& e : z) e *= f;
  return base::Array::complex(z, a.shape);
}

// Every process matrix in these tests comes from this path: a gate sequence becomes a unitary, and
// the unitary becomes chi. A two-qubit sequence therefore gives a 16 by 16 chi.
base::Array chi_of(const Value& seq) { return qlisp::U_to_chi(qlisp::seq2mat(seq)); }

}  // namespace

TEST(QptFidelity, OverlapProperties) {
  const double x[5] = {0.1, 0.2, -0.3, 0.4, 0.5};
  const base::Array a = chi_of(dt::fsim_model(x));
  const base::Array b = chi_of(dt::phase_model(0.3, -0.2, 1));
  // The self-overlap must be 1 and the swap must give a bit-identical result. Scaling one argument
  // by -1 or by i must leave the value unchanged.
  EXPECT_NEAR(dt::qpt_fidelity(a, a), 1.0, 1e-15);
  EXPECT_EQ(dt::qpt_fidelity(a, b), dt::qpt_fidelity(b, a));
  EXPECT_NEAR(dt::qpt_fidelity(a, scaled(b, -1)), dt::qpt_fidelity(a, b), 1e-15);
  EXPECT_NEAR(dt::qpt_fidelity(a, scaled(b, {0, 1})), dt::qpt_fidelity(a, b), 1e-15);
  // Disjoint support: 0.
  std::vector<std::complex<double>> p(16), q(16);
  // Each of p and q has a single 1, at flat index 0 and flat index 5. Their entrywise overlap is
  // therefore exactly zero.
  p[0] = 1;
  q[5] = 1;
  EXPECT_EQ(dt::qpt_fidelity(base::Array::complex(p, {4, 4}), base::Array::complex(q, {4, 4})), 0.0);
  // All zero: not a number, no error.
  EXPECT_TRUE(std::isnan(dt::qpt_fidelity(base::Array::complex(std::vector<std::complex<double>>(16), {4, 4}),
                                          base::Array::complex(p, {4, 4}))));
  // Mixing the 16 by 16 chi of a two-qubit model with a 4 by 4 matrix is rejected. The message
  // gives the shape of the first argument, then the second.
  expect_error<base::ValueError>([&] { dt::qpt_fidelity(a, base::Array::complex(p, {4, 4})); },
                                 "qpt_fidelity: chi has shape (16, 16) and chi_id (4, 4)");
}

// The overlap sees a process's direction, not its loss: a CZ followed by a
// two-qubit depolarising channel of strength 0.1 keeps a process fidelity
// of 0.9 + 0.1 / 16 = 0.90625, and an overlap of 0.90625 / sqrt(0.821875).
TEST(QptFidelity, DoesNotSeeDepolarising) {
  const base::Array cz = chi_of(dt::phase_model(0, 0, 1));
  auto z = cz.complexes();
  std::complex<double> trace = 0;
  // In a row-major 16 by 16 matrix, diagonal entry i sits at flat index i*16+i, which is i*17.
  for (std::size_t i = 0; i < 16; ++i) trace += z[i * 16 + i];
  ASSERT_NEAR(trace.imag(), 0.0, 1e-12);
  std::vector<std::complex<double>> mixed(z.size());
  // The condition i % 17 == 0 picks exactly the 16 diagonal indices 0, 17, ..., 255. The result is
  // 0.9 chi plus 0.1 times trace over 16 on the diagonal, and its trace stays equal to the CZ
  // trace.
  for (std::size_t i = 0; i < z.size(); ++i) mixed[i] = 0.9 * z[i] + (i % 17 == 0 ? 0.1 * trace / 16.0 : 0.0);
  const base::Array chi = base::Array::complex(mixed, cz.shape);
  std::complex<double> overlap = 0;
  for (std::size_t i = 0; i < z.size(); ++i) overlap += mixed[i] * std::conj(z[i]);
  // The CZ chi comes from one unitary, so its squared Frobenius norm is trace squared. The overlap
  // is therefore 0.9 tr² + 0.1 tr²/16, which divided by tr² gives 0.90625.
  EXPECT_NEAR(overlap.real() / (trace.real() * trace.real()), 0.90625, 1e-12);
  // The squared norm of the mixed matrix is tr² times (0.81 + 2·0.9·0.1/16 + 0.01/16) = 0.821875
  // tr². Dividing the overlap by both norms gives 0.90625 / 0.90657, which is about 0.99964.
  EXPECT_NEAR(dt::qpt_fidelity(chi, cz), 0.90625 / std::sqrt(0.821875), 1e-12);
  EXPECT_NEAR(dt::qpt_fidelity(chi, cz), 0.99964, 5e-6);
}

TEST(CostFunctions, ZeroAtTheirOwnModel) {
  const double x[5] = {0.1, 0.2, -0.3, 0.4, 0.5};
  // The check is exact equality, not a tolerance: at its own parameters the cost is 0 to the bit.
  EXPECT_EQ(dt::fun(x, chi_of(dt::fsim_model(x))), 0.0);
  const double y[2] = {0.3, -0.2};
  EXPECT_EQ(dt::fun1(y, chi_of(dt::phase_model(0.3, -0.2, 2)), 2), 0.0);
  // The fit uses one layer against a chi built from two layers. The repr below shows that the last
  // argument of phase_model repeats the CZ, Rz, Rz block that many times.
  EXPECT_GT(dt::fun1(y, chi_of(dt::phase_model(0.3, -0.2, 2)), 1), 0.1);
  EXPECT_EQ(dt::phase_model(0.3, -0.2, 2).repr(),
            "[('CZ', (0, 1)), (('Rz', 0.3), 0), (('Rz', -0.2), 1), ('CZ', (0, 1)), (('Rz', 0.3), 0), "
            "(('Rz', -0.2), 1)]");
}

TEST(CostFunctions, AgreeWithNumpy) {
  // The seed is fixed so the three random parameter vectors, each drawn from [-3, 3], are the same
  // on every run.
  std::mt19937_64 rng(2);
  std::uniform_real_distribution<double> a(-3, 3);
  const double target[5] = {0.2, -0.1, 0.3, 0.05, 3.1};
  const base::Array chi = chi_of(dt::fsim_model(target));
  std::vector<std::vector<double>> xs;
  for (int k = 0; k < 3; ++k) xs.push_back({a(rng), a(rng), a(rng), a(rng), a(rng)});
  nlohmann::json req{{"chi", test_support::numpy::encode(chi)}, {"xs", xs}};
  // Each answer row holds four costs at one point: fun at all five values, fun1 at the first two
  // with 1 and 3 layers, and fun2 at the first three.
  const auto ans = test_support::numpy::run(
      "chi = req['chi']\n"
      "ans = [[fun(x, chi), fun1(x[:2], chi, 1), fun1(x[:2], chi, 3), fun2(x[:3], chi)] for x in req['xs']]",
      req);
  for (std::size_t k = 0; k < xs.size(); ++k) {
    const auto& x = xs[k];
    EXPECT_NEAR(dt::fun(x, chi), ans[k][0].get<double>(), 1e-12);
    EXPECT_NEAR(dt::fun1(std::span(x).first(2), chi, 1), ans[k][1].get<double>(), 1e-12);
    EXPECT_NEAR(dt::fun1(std::span(x).first(2), chi, 3), ans[k][2].get<double>(), 1e-12);
    EXPECT_NEAR(dt::fun2(std::span(x).first(3), chi), ans[k][3].get<double>(), 1e-12);
  }
}

TEST(CostFunctions, Fun2IsPeriodicInFourPiAndIdentityAtZero) {
  // This is the chi of the two-qubit identity. A cost of 0 at all-zero angles shows that fun2's
  // model is the identity there.
  const base::Array chi = chi_of(base::list({base::tuple({"I", 0}), base::tuple({"I", 1})}));
  const double zero[3] = {0, 0, 0};
  EXPECT_NEAR(dt::fun2(zero, chi), 0.0, 1e-30);
  // Only the first angle is shifted, by 4π. The cost must match the unshifted one to 1e-12.
  const double x[3] = {0.7, 0.1, -0.4}, y[3] = {0.7 + 4 * std::numbers::pi, 0.1, -0.4};
  EXPECT_NEAR(dt::fun2(x, chi), dt::fun2(y, chi), 1e-12);
}

TEST(CostFunctions, Errors) {
  const base::Array chi = chi_of(dt::phase_model(0, 0, 1));
  const double four[4] = {0, 0, 0, 0}, three[3] = {0, 0, 0};
  // Each cost function takes an exact count of parameters: five, two and three. Too few and too
  // many values give different messages.
  expect_error<base::ValueError>([&] { dt::fun(four, chi); }, "not enough values to unpack (expected 5, got 4)");
  expect_error<base::ValueError>([&] { dt::fun1(three, chi, 1); }, "too many values to unpack (expected 2)");
  expect_error<base::ValueError>([&] { dt::fun2(four, chi); }, "too many values to unpack (expected 3)");
  // The one-qubit identity gives a 4 by 4 chi, while fun1's model is 16 by 16.
  const base::Array small = chi_of(base::list({base::tuple({"I", 0})}));
  expect_error<base::ValueError>([&] { dt::fun1(std::span(three).first(2), small, 1); },
                                 "fun1: the model's process matrix has shape (16, 16) and chi (4, 4)");
}

TEST(ComChi, OneFitPerInputThenTheProcessFit) {
  int qst_calls = 0;
  std::size_t qpt_inputs = 0;
  qlisp::Operations ops = qlisp::library_operations();
  // This wrapper counts the state fits and checks that each one receives a 9 by 4 population
  // table, then defers to the library fit.
  ops.qst_mle = [&](const base::Array& p) {
    ++qst_calls;
    EXPECT_EQ(p.shape, (std::vector<std::size_t>{9, 4}));
    return qlisp::qst_mle(p);
  };
  // This stub records how many density matrices reach the process fit and returns a 1 by 1
  // placeholder that the test never inspects.
  ops.qpt = [&](const std::vector<base::Array>& rhos) {
    qpt_inputs = rhos.size();
    return base::Array::complex({1.0}, {1, 1});
  };
  // The replaced operations apply only while this scope is alive.
  qlisp::testing::ScopedOperations scope(ops);
  const base::Array one = qlisp::simulate_tomography(qlisp::seq2mat(dt::phase_model(0.1, 0.2, 1)));
  // The first 36 values are the first input's 9 settings times 4 joint states. They are reshaped
  // to {1, 9, 4} below, which is a record with one input.
  std::vector<double> first(one.reals().begin(), one.reals().begin() + 36);
  dt::comChi(base::Array::real(first, {1, 9, 4}));
  EXPECT_EQ(qst_calls, 1);
  EXPECT_EQ(qpt_inputs, 1u);
}

TEST(ComChi, ExactPopulationsGiveTheProcessMatrix) {
  const base::Array u = qlisp::seq2mat(dt::phase_model(0.3, -0.2, 1));
  const base::Array chi = dt::comChi(qlisp::simulate_tomography(u));
  EXPECT_NEAR(dt::qpt_fidelity(chi, qlisp::U_to_chi(u)), 1.0, 1e-12);
  // A one-dimensional array cannot be split into inputs, settings and joint states.
  expect_error<base::ValueError>([] { dt::comChi(base::Array::real({1, 0}, {2})); },
                                 "comChi: the populations must have shape (inputs, settings, joint states), not (2,)");
}

TEST(MinimizeBfgs, FindsScipysMinimumOfRosenbrock) {
  // The Rosenbrock sum is zero only at the all-ones vector.
  const auto rosen = [](std::span<const double> x) {
    double s = 0;
    for (std::size_t i = 0; i + 1 < x.size(); ++i)
      s += 100 * std::pow(x[i + 1] - x[i] * x[i], 2) + std::pow(1 - x[i], 2);
    return s;
  };
  const dt::OptimizeResult r = dt::minimize_bfgs(rosen, {-1.2, 1.0, 0.5});
  // The scipy minimize call, with no bounds or constraints, uses BFGS by default. The two results
  // are compared to 1e-4 per coordinate.
  const auto ans = test_support::numpy::run(
      "from scipy.optimize import minimize, rosen\n"
      "r = minimize(rosen, [-1.2, 1.0, 0.5])\n"
      "ans = {'x': list(r.x), 'success': bool(r.success)}");
  EXPECT_TRUE(r.success) << r.message;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.message, "Optimization terminated successfully.");
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(r.x[i], ans["x"][i].get<double>(), 1e-4);
  EXPECT_LE(std::abs(r.jac[0]), 1e-5);
  // The test expects more objective evaluations than iterations.
  EXPECT_GT(r.nfev, r.nit);
  EXPECT_EQ(r.to_value()["success"], Value(true));
}

TEST(MinimizeBfgs, LimitsAndFailures) {
  // This bowl has its minimum at (3, 0).
  const auto bowl = [](std::span<const double> x) { return (x[0] - 3) * (x[0] - 3) + 10 * x[1] * x[1]; };
  // Already at a stationary point: no iteration.
  EXPECT_EQ(dt::minimize_bfgs([](std::span<const double>) { return 1.0; }, {0.0}).nit, 0);
  dt::BfgsOptions one;
  // With maxiter set to 1, the bowl is not solved in one step. The run reports status 1 and
  // scipy's message.
  one.maxiter = 1;
  const dt::OptimizeResult r = dt::minimize_bfgs(bowl, {0.0, 1.0}, one);
  EXPECT_EQ(r.nit, 1);
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "Maximum number of iterations has been exceeded.");
  // NaN from the objective ends the search with status 3.
  EXPECT_EQ(dt::minimize_bfgs([](std::span<const double>) { return NAN; }, {0.0}).status, 3);
  // An error of the objective passes through.
  expect_error<base::KeyError>(
      [] { dt::minimize_bfgs([](std::span<const double>) -> double { throw base::KeyError("'x'"); }, {0.0}); },
      "'x'");
  expect_error<base::ValueError>([&] { dt::minimize_bfgs(bowl, {}); }, "minimize_bfgs: the start vector is empty");
}
