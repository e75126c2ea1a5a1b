// Process matrices and tomography fits: U_to_chi of CZ, chi_to_U, the exact
// round trip through simulated tomography, the simplex projection and
// agreement with numpy's least squares on noisy data.
#include "platform/qlisp/tomo.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "base/errors.hpp"
#include "platform/qlisp/gates.hpp"
#include "qlisp_test_util.hpp"
#include "support/expect.hpp"
#include "support/numpy_oracle.hpp"

namespace qlisp = platform::qlisp;
using base::Value;
using qlisp_test::C;
using qlisp_test::max_diff;
using qlisp_test::st;

namespace {

constexpr double kPi = std::numbers::pi;

// Three layers, each with a U gate of three random angles in [-pi, pi) on every qubit, plus an
// fSim on (0, 1) when there are two qubits; the rng is seeded by each test, so the matrices are
// the same on every run.
base::Array random_unitary(int nqubits, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> a(-kPi, kPi);
  base::List l;
  for (int layer = 0; layer < 3; ++layer) {
    for (int q = 0; q < nqubits; ++q) l.push_back(st(base::tuple({"U", a(rng), a(rng), a(rng)}), q));
    if (nqubits == 2) l.push_back(st(base::tuple({"fSim", a(rng), a(rng)}), base::tuple({0, 1})));
  }
  return qlisp::seq2mat(Value(std::move(l)));
}

// pops is read as shape (inputs, settings, outcomes) in row-major order, and block j, of
// settings*d reals, is fitted on its own; for two qubits that is 16 inputs of 9 settings by 4
// outcomes, 576 reals in all.
std::vector<base::Array> fit_states(const base::Array& pops) {
  const std::size_t inputs = pops.shape[0], settings = pops.shape[1], d = pops.shape[2];
  std::vector<base::Array> rhos;
  for (std::size_t j = 0; j < inputs; ++j) {
    std::vector<double> rows(pops.reals().begin() + static_cast<std::ptrdiff_t>(j * settings * d),
                             pops.reals().begin() + static_cast<std::ptrdiff_t>((j + 1) * settings * d));
    rhos.push_back(qlisp::qst_mle(base::Array::real(std::move(rows), {settings, d})));
  }
  return rhos;
}

}  // namespace

TEST(UToChi, ControlledZ) {
  // CZ = (II + IZ + ZI - ZZ)/2: c = 1/2 at II (0), IZ (3), ZI (12) and -1/2 at ZZ (15).
  const base::Array chi = qlisp::U_to_chi(qlisp::seq2mat(base::list({st("CZ", base::tuple({0, 1}))})));
  // Two qubits give a 4 by 4 unitary and a 16 by 16 process matrix, one row and column per
  // two-qubit Pauli.
  ASSERT_EQ(chi.shape, (std::vector<std::size_t>{16, 16}));
  const int support[] = {0, 3, 12, 15};
  for (int m = 0; m < 16; ++m)
    for (int n = 0; n < 16; ++n) {
      C want = 0;
      if (std::find(std::begin(support), std::end(support), m) != std::end(support) &&
          std::find(std::begin(support), std::end(support), n) != std::end(support))
        want = ((m == 15) != (n == 15)) ? -0.25 : 0.25;
      EXPECT_LT(std::abs(chi.complexes()[16 * m + n] - want), 1e-15) << m << "," << n;
    }
}

TEST(UToChi, HasUnitTraceAndIgnoresTheGlobalPhase) {
  std::mt19937_64 rng(11);
  const base::Array u = random_unitary(2, rng);
  base::Array v = u;
  // Every entry of the copy is multiplied by e^(0.7i), a pure global phase.
  for (auto& e : std::get<1>(v.data)) e *= std::polar(1.0, 0.7);
  const base::Array chi = qlisp::U_to_chi(u);
  C trace = 0;
  // In a row-major 16 by 16 matrix the diagonal entries lie 17 apart.
  for (int m = 0; m < 16; ++m) trace += chi.complexes()[17 * m];
  EXPECT_LT(std::abs(trace - 1.0), 1e-14);
  // The global phase cancels in c_m conj(c_n), so both process matrices must agree to rounding.
  EXPECT_LT(max_diff(chi, qlisp::U_to_chi(v)), 1e-15);
}

TEST(ChiToU, RoundTripWithThePhaseFixed) {
  std::mt19937_64 rng(5);
  for (int n : {1, 2}) {
    for (int k = 0; k < 5; ++k) {
      const base::Array u = random_unitary(n, rng);
      // U_to_chi drops the global phase, so the round trip can only match up to a phase; the
      // checks below pin the phase convention chi_to_U picks.
      const base::Array back = qlisp::chi_to_U(qlisp::U_to_chi(u));
      EXPECT_TRUE(qlisp_test::equal_up_to_phase(back, u, 1e-12));
      const C first = back.complexes()[0];
      EXPECT_GT(first.real(), 0.0);
      // The imaginary part must be exactly zero, not just small.
      EXPECT_EQ(first.imag(), 0.0);
    }
  }
  // CZ comes back exactly as diag(1, 1, 1, -1).
  const base::Array cz = qlisp::seq2mat(base::list({st("CZ", base::tuple({0, 1}))}));
  EXPECT_LT(max_diff(qlisp::chi_to_U(qlisp::U_to_chi(cz)), cz), 1e-14);
  // A first entry of zero passes the phase on to the next one (X: [[0, 1], [1, 0]]).
  const base::Array x = qlisp::seq2mat(base::list({st("X", 0)}));
  EXPECT_LT(max_diff(qlisp::chi_to_U(qlisp::U_to_chi(x)), x), 1e-14);
}

TEST(Tomography, ExactDataGivesTheUnitarysProcessMatrix) {
  std::mt19937_64 rng(17);
  for (int n : {1, 2}) {
    for (int k = 0; k < 4; ++k) {
      const base::Array u = random_unitary(n, rng);
      // simulate_tomography gives exact populations; each input state is fitted, and the 1e-9
      // bound covers the error of the fits and of qpt.
      const base::Array chi = qlisp::qpt(fit_states(qlisp::simulate_tomography(u)));
      EXPECT_LT(max_diff(chi, qlisp::U_to_chi(u)), 1e-9) << n;
    }
  }
}

TEST(Tomography, StateFitIsAPhysicalDensityMatrix) {
  // Populations that no state gives (every setting reads 01 for certain):
  // the fit still has trace 1 and no negative eigenvalue.
  std::vector<double> pops;
  // Nine settings by four outcomes, each row putting all its weight on the outcome at index 1.
  for (int s = 0; s < 9; ++s) pops.insert(pops.end(), {0.0, 1.0, 0.0, 0.0});
  const base::Array rho = qlisp::qst_mle(base::Array::real(pops, {9, 4}));
  C trace = 0;
  // The diagonal of a row-major 4 by 4 matrix lies at a stride of 5.
  for (int i = 0; i < 4; ++i) trace += rho.complexes()[5 * i];
  EXPECT_LT(std::abs(trace - 1.0), 1e-12);
  const auto ans = test_support::numpy::run("ans = np.linalg.eigvalsh(req['rho'])",
                                            {{"rho", test_support::numpy::encode(rho)}});
  // The -1e-12 bound allows rounding in the eigenvalues numpy returns.
  for (const auto& e : ans["data"]) EXPECT_GT(e.get<double>(), -1e-12);
}

TEST(Tomography, NoisyDataAgreesWithNumpy) {
  std::mt19937_64 rng(23);
  std::uniform_real_distribution<double> noise(-0.03, 0.03);
  base::Array pops = qlisp::simulate_tomography(random_unitary(2, rng));
  // Noise is clamped at zero so no population goes negative; the rows then no longer sum exactly
  // to 1.
  for (auto& p : std::get<0>(pops.data)) p = std::max(0.0, p + noise(rng));
  // The oracle runs its qst_mle and qpt on the same noisy populations, so the fits are compared on
  // data that no state gives exactly.
  const auto ans = test_support::numpy::run(
      "rhos = [qst_mle(p) for p in req['pops']]\n"
      "ans = {'rhos': rhos, 'chi': qpt(rhos)}",
      {{"pops", test_support::numpy::encode(pops)}});
  const auto rhos = fit_states(pops);
  for (std::size_t j = 0; j < rhos.size(); ++j)
    EXPECT_LT(max_diff(rhos[j], test_support::numpy::decode_array(ans["rhos"][j])), 1e-12) << j;
  EXPECT_LT(max_diff(qlisp::qpt(rhos), test_support::numpy::decode_array(ans["chi"])), 1e-11);
}

TEST(Tomography, Errors) {
  using test_support::expect_error;
  // Checks go from the shape to the side, so a non-square matrix is refused before its size is
  // tested.
  expect_error<base::ValueError>([] { qlisp::U_to_chi(base::Array::real({1, 0, 0, 1, 0, 0}, {2, 3})); },
                                 "U_to_chi: the unitary must be a square matrix, not one of shape (2, 3)");
  expect_error<base::ValueError>([] { qlisp::U_to_chi(base::Array::real(std::vector<double>(9), {3, 3})); },
                                 "U_to_chi: the unitary's side must be a power of two, not (3, 3)");
  expect_error<base::ValueError>([] { qlisp::chi_to_U(base::Array::real(std::vector<double>(64), {8, 8})); },
                                 "chi_to_U: the process matrix's side must be a power of four, not (8, 8)");
  expect_error<base::ValueError>(
      [] { qlisp::qst_mle(base::Array::real(std::vector<double>(16), {4, 4})); },
      "qst_mle: the populations must have shape (3^n, 2^n), one row per setting, not (4, 4)");
  expect_error<base::ValueError>([] { qlisp::qst_mle(base::Array::real(std::vector<double>(4), {4})); },
                                 "qst_mle: the populations must be a two-dimensional matrix, not an array of "
                                 "shape (4,)");
  expect_error<base::ValueError>([] { qlisp::qpt({}); }, "qpt: no density matrices were given");
  expect_error<base::ValueError>([] { qlisp::qpt({qlisp_test::identity(4)}); },
                                 "qpt: 2 qubits take 16 density matrices, one per input, not 1");
  // One 8 by 8 matrix gets the limit error, not the count error, so the qubit limit is checked
  // before the number of matrices.
  expect_error<base::ValueError>([] { qlisp::qpt({qlisp_test::identity(8)}); },
                                 "qpt: 3 qubits exceed the limit of 2");
  expect_error<base::ValueError>(
      [] {
        // Four 2 by 2 matrices is the right count for one qubit, so the odd shape at index 2 is
        // the only fault left.
        std::vector<base::Array> rhos(4, qlisp_test::identity(2));
        rhos[2] = qlisp_test::identity(4);
        qlisp::qpt(rhos);
      },
      "qpt: density matrix 2 has shape (4, 4); the first has (2, 2)");
}
