// seq2mat and Unitary2Angles: gate matrices against the gate library's
// decompositions, statement order, the qubit convention, numpy's kron-built
// unitaries, and the error table.
#include "platform/qlisp/gates.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <random>

#include "base/errors.hpp"
#include "support/expect.hpp"
#include "support/numpy_oracle.hpp"
#include "qlisp_test_util.hpp"

namespace qlisp = platform::qlisp;
using base::Value;
using qlisp_test::equal_up_to_phase;
using qlisp_test::max_diff;
using qlisp_test::st;

namespace {

constexpr double kPi = std::numbers::pi;

// Wraps items into the list Value that seq2mat takes.
Value seq(std::initializer_list<Value> items) { return Value(base::List(items)); }

}  // namespace

TEST(Seq2mat, EmptyListIsTheOneQubitIdentity) {
  // An empty list still yields a matrix, the 2 x 2 identity.
  const base::Array m = qlisp::seq2mat(seq({}));
  EXPECT_EQ(m.shape, (std::vector<std::size_t>{2, 2}));
  EXPECT_LT(max_diff(m, qlisp_test::identity(2)), 1e-15);
}

// The gate library defines these names through other gates; seq2mat of
// either form must agree up to a global phase.
TEST(Seq2mat, NamedGatesMatchTheirDecompositions) {
  const double pi = kPi;
  const struct {
    const char* gate;
    Value decomposition;
  } cases[] = {
      {"I", seq({st(base::tuple({"u3", 0, 0, 0}), 0)})},
      {"X", seq({st(base::tuple({"u3", pi, 0, pi}), 0)})},
      {"Y", seq({st(base::tuple({"u3", pi, pi / 2, pi / 2}), 0)})},
      {"Z", seq({st(base::tuple({"u1", pi}), 0)})},
      {"S", seq({st(base::tuple({"u1", pi / 2}), 0)})},
      {"-S", seq({st(base::tuple({"u1", -pi / 2}), 0)})},
      {"H", seq({st(base::tuple({"u2", 0, pi}), 0)})},
      {"X/2", seq({st("-S", 0), st("H", 0), st("-S", 0)})},
      {"-X/2", seq({st("S", 0), st("H", 0), st("S", 0)})},
      {"Y/2", seq({st("Z", 0), st("H", 0)})},
      {"-Y/2", seq({st("H", 0), st("Z", 0)})},
  };
  // Compared up to a global phase, since a name and its decomposition may differ by one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gate);
    EXPECT_TRUE(equal_up_to_phase(qlisp::seq2mat(seq({st(c.gate, 0)})), qlisp::seq2mat(c.decomposition), 1e-12));
  }
}

TEST(Seq2mat, LaterStatementsMultiplyFromTheLeft) {
  // X then Y/2: (Y/2) . X, which differs from X . (Y/2).
  const base::Array xy = qlisp::seq2mat(seq({st("X", 0), st("Y/2", 0)}));
  const base::Array x = qlisp::seq2mat(seq({st("X", 0)}));
  const base::Array y = qlisp::seq2mat(seq({st("Y/2", 0)}));
  EXPECT_LT(max_diff(xy, qlisp_test::matmul(y, x)), 1e-15);
  EXPECT_GT(max_diff(xy, qlisp_test::matmul(x, y)), 0.5);
}

TEST(Seq2mat, QubitZeroIsTheLeadingFactor) {
  // X on qubit 0 of two: |00> -> |10>, the joint index 0 -> 2.
  const base::Array m = qlisp::seq2mat(seq({st("X", 0), st("I", 1)}));
  EXPECT_EQ(m.shape, (std::vector<std::size_t>{4, 4}));
  EXPECT_EQ(m.complexes()[2 * 4 + 0], std::complex<double>(1, 0));
  // A lone statement on qubit 1 makes a two-qubit matrix as well.
  EXPECT_EQ(qlisp::seq2mat(seq({st("X", 1)})).shape, (std::vector<std::size_t>{4, 4}));
}

TEST(Seq2mat, TwoQubitGates) {
  const base::Array cz = qlisp::seq2mat(seq({st("CZ", base::tuple({0, 1}))}));
  // All 16 entries are checked exactly: ones on the diagonal except -1 at |11>, zeros elsewhere.
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      EXPECT_EQ(cz.complexes()[4 * i + j], std::complex<double>(i == j ? (i == 3 ? -1 : 1) : 0, 0));
  // fSim(0, phi) is the controlled phase diag(1, 1, 1, e^-i phi); fSim(0, pi) is CZ.
  const base::Array f = qlisp::seq2mat(seq({st(base::tuple({"fSim", 0, kPi}), base::tuple({0, 1}))}));
  EXPECT_LT(max_diff(f, cz), 1e-15);
  // Swapping a two-qubit gate's targets swaps the factors.
  const base::Array g = qlisp::seq2mat(seq({st(base::tuple({"fSim", 0.4, 0.3}), base::tuple({1, 0}))}));
  const base::Array h = qlisp::seq2mat(seq({st(base::tuple({"fSim", 0.4, 0.3}), base::tuple({0, 1}))}));
  EXPECT_LT(max_diff(g, h), 1e-15);  // fSim is symmetric in its qubits
}

TEST(Seq2mat, DelayAndBarrierActAsTheIdentity) {
  // Barrier on (0, 2) names qubit 2, so the list spans three qubits and gives an 8 x 8 identity;
  // the Delay's duration changes nothing.
  const base::Array m = qlisp::seq2mat(
      seq({st(base::tuple({"Delay", 8e-08}), 0), st("Barrier", base::tuple({0, 2})), st("Barrier", 1)}));
  EXPECT_EQ(m.shape, (std::vector<std::size_t>{8, 8}));
  EXPECT_LT(max_diff(m, qlisp_test::identity(8)), 1e-15);
}

TEST(Seq2mat, AgreesWithNumpyOnRandomLists) {
  // The fixed seed keeps the six lists of twelve statements the same on every run; the two-qubit
  // targets (q, q+1 mod 3) and (q+2 mod 3, q) always name distinct qubits.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> angle(-kPi, kPi);
  const char* one[] = {"X/2", "Y/2", "-X/2", "H", "S", "Z"};
  base::List lists;
  for (int k = 0; k < 6; ++k) {
    base::List l;
    for (int i = 0; i < 12; ++i) {
      const int q = static_cast<int>(rng() % 3);
      switch (rng() % 5) {
        case 0: l.push_back(st(base::tuple({"U", angle(rng), angle(rng), angle(rng)}), q)); break;
        case 1: l.push_back(st(base::tuple({"Rz", angle(rng)}), q)); break;
        case 2: l.push_back(st(one[rng() % 6], q)); break;
        case 3: l.push_back(st("CZ", base::tuple({q, (q + 1) % 3}))); break;
        default: l.push_back(st(base::tuple({"fSim", angle(rng), angle(rng)}), base::tuple({(q + 2) % 3, q})));
      }
    }
    lists.push_back(Value(std::move(l)));
  }
  // The oracle runs seq2mat over the same lists on the numpy side, and each decoded result is
  // compared entry by entry within 1e-12.
  const auto ans = test_support::numpy::run("ans = [seq2mat(l) for l in req['lists']]",
                                            {{"lists", test_support::numpy::encode(Value(lists))}});
  for (std::size_t k = 0; k < lists.size(); ++k)
    EXPECT_LT(max_diff(qlisp::seq2mat(lists[k]), test_support::numpy::decode_array(ans[k])), 1e-12) << k;
}

TEST(Seq2mat, Errors) {
  using test_support::expect_error;
  // Each case pins the exact message; statements are numbered from 0, and qubit indices must lie
  // in 0 to 9.
  expect_error<base::ValueError>([] { qlisp::seq2mat(seq({st("Foo", 0)})); },
                                 "seq2mat: statement 0 names the unknown gate 'Foo'");
  // A bare name counts as a gate with no arguments, so Rz, which takes one angle, is rejected at
  // statement 1.
  expect_error<base::ValueError>([] { qlisp::seq2mat(seq({st("X", 0), st("Rz", 0)})); },
                                 "seq2mat: statement 1 gives gate 'Rz' 0 arguments; it takes 1");
  expect_error<base::ValueError>([] { qlisp::seq2mat(seq({st(base::tuple({"CZ", 1}), base::tuple({0, 1}))})); },
                                 "seq2mat: statement 0 gives gate 'CZ' 1 arguments; it takes 0");
  expect_error<base::ValueError>([] { qlisp::seq2mat(seq({st("CZ", 0)})); },
                                 "seq2mat: statement 0 gives gate 'CZ' 1 target; it acts on 2 qubits");
  expect_error<base::ValueError>([] { qlisp::seq2mat(seq({st("X", base::tuple({0, 1}))})); },
                                 "seq2mat: statement 0 gives gate 'X' 2 targets; it acts on 1 qubit");
  expect_error<base::ValueError>([] { qlisp::seq2mat(seq({st("CZ", base::tuple({1, 1}))})); },
                                 "seq2mat: statement 0 names a qubit twice in its target (1, 1)");
  expect_error<base::ValueError>([] { qlisp::seq2mat(seq({st("X", -1)})); },
                                 "seq2mat: statement 0 targets qubit -1; indices run from 0 to 9");
  expect_error<base::ValueError>([] { qlisp::seq2mat(seq({st("X", 10)})); },
                                 "seq2mat: statement 0 targets qubit 10; indices run from 0 to 9");
  // Faults of shape raise ValueError; a wrong kind of target, argument or list raises TypeError.
  expect_error<base::ValueError>([] { qlisp::seq2mat(seq({Value("X")})); },
                                 "seq2mat: statement 0 must be a pair (instruction, target), not 'X'");
  expect_error<base::ValueError>([] { qlisp::seq2mat(seq({st(base::tuple({}), 0)})); },
                                 "seq2mat: statement 0 has no gate name: ()");
  expect_error<base::TypeError>(
      [] { qlisp::seq2mat(seq({st("X", "Q0")})); },
      "seq2mat: statement 0 targets 'Q0'; a target must be a qubit index or a tuple of indices");
  expect_error<base::TypeError>([] { qlisp::seq2mat(seq({st(base::tuple({"Rz", "a"}), 0)})); },
                                "seq2mat: argument 1 of gate 'Rz' in statement 0 must be a number, not str 'a'");
  expect_error<base::TypeError>([] { qlisp::seq2mat(Value(3)); },
                                "seq2mat: a statement list must be a list, not int");
}

// The returned theta, phi, lambda and delta must rebuild the input as e^(i delta) u3(theta, phi,
// lambda); angles are not unique at theta 0 or pi, so the test compares rebuilt matrices, not
// angles.
TEST(Unitary2Angles, RebuildsTheMatrixUpToItsPhase) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> angle(-kPi, kPi);
  std::vector<std::array<double, 4>> cases = {
      {0, 0.3, 0.4, 0.1}, {kPi, 0.3, -0.7, 2.0}, {0, 0, 0, 0}, {kPi, 0, 0, 0}, {kPi / 2, -kPi / 2, kPi / 2, 0}};
  // Taking the absolute value keeps the drawn theta in [0, pi].
  for (int k = 0; k < 50; ++k) cases.push_back({std::abs(angle(rng)), angle(rng), angle(rng), angle(rng)});
  for (const auto& [t, p, l, d] : cases) {
    base::Array u = qlisp::u3_matrix(t, p, l);
    // Gives the matrix a global phase of d, which a[3] must recover.
    for (auto& e : std::get<1>(u.data)) e *= std::polar(1.0, d);
    const auto a = qlisp::Unitary2Angles(u);
    EXPECT_GE(a[0], 0.0);
    EXPECT_LE(a[0], kPi);
    base::Array rebuilt = qlisp::u3_matrix(a[0], a[1], a[2]);
    for (auto& e : std::get<1>(rebuilt.data)) e *= std::polar(1.0, a[3]);
    EXPECT_LT(max_diff(rebuilt, u), 1e-12) << t << " " << p << " " << l << " " << d;
  }
}

TEST(Unitary2Angles, DiagonalAndAntiDiagonalCases) {
  // theta 0: phi is 0 and lambda carries the relative phase.
  auto a = qlisp::Unitary2Angles(qlisp::seq2mat(seq({st("S", 0)})));
  EXPECT_EQ(a[0], 0.0);
  EXPECT_EQ(a[1], 0.0);
  EXPECT_NEAR(a[2], kPi / 2, 1e-15);
  // theta pi: lambda is 0.
  a = qlisp::Unitary2Angles(qlisp::seq2mat(seq({st("Y", 0)})));
  EXPECT_NEAR(a[0], kPi, 1e-15);
  EXPECT_EQ(a[2], 0.0);
  test_support::expect_error<base::ValueError>(
      [] { qlisp::Unitary2Angles(qlisp::seq2mat(seq({st("CZ", base::tuple({0, 1}))}))); },
      "Unitary2Angles: the unitary must be 2 x 2, not (4, 4)");
}

TEST(Seq2mat, ViewedStatementsGiveTheSameMatrixAndErrors) {
  const std::int64_t zero = 0, pair[2] = {1, 0}, twice[2] = {1, 1};
  std::vector<qlisp::GateRef> refs(3);
  // Each GateRef holds a name, three argument slots, a count of slots in use, and a span over
  // target indices that the locals here must outlive.
  refs[0] = {"U", {0.3, 0.2, 0.1}, 3, std::span<const std::int64_t>(&zero, 1)};
  refs[1] = {"fSim", {0.4, 0.5, 0}, 2, pair};
  refs[2] = {"Delay", {8e-08, 0, 0}, 1, std::span<const std::int64_t>(&zero, 1)};
  const Value same = seq({st(base::tuple({"U", 0.3, 0.2, 0.1}), 0), st(base::tuple({"fSim", 0.4, 0.5}), base::tuple({1, 0})),
                          st(base::tuple({"Delay", 8e-08}), 0)});
  // The view form must give an Array equal to the one built from the same statements as Values.
  EXPECT_EQ(qlisp::seq2mat(refs), qlisp::seq2mat(same));
  // Repeated targets in a view get the same error, with the same statement number, as in the Value
  // form.
  refs[1].targets = twice;
  test_support::expect_error<base::ValueError>([&] { qlisp::seq2mat(refs); },
                                               "seq2mat: statement 1 names a qubit twice in its target (1, 1)");
  // A count of 4 is reported even though only three slots exist.
  refs[1] = {"U", {0, 0, 0}, 4, std::span<const std::int64_t>(&zero, 1)};
  test_support::expect_error<base::ValueError>([&] { qlisp::seq2mat(refs); },
                                               "seq2mat: statement 1 gives gate 'U' 4 arguments; it takes 3");
}

// A list named by its distinct statements gives what the list written out
// gives, to the bit, on one qubit and on two; an error names the position
// where the list first names the faulty statement.
TEST(Seq2mat, ListsNamedByTheirDistinctStatementsGiveTheListsMatrixAndErrors) {
  // gates is a table of distinct statements, and an order lists positions in it; seq2mat(gates,
  // order) must match, bit for bit, the list written out by copying gates[k] for each k.
  const std::int64_t zero = 0, one = 1, pair[2] = {1, 0}, twice[2] = {1, 1};
  std::vector<qlisp::GateRef> gates(4);
  gates[0] = {"U", {0.3, 0.2, 0.1}, 3, std::span<const std::int64_t>(&zero, 1)};
  gates[1] = {"Delay", {8e-08, 0, 0}, 1, std::span<const std::int64_t>(&zero, 1)};
  gates[2] = {"U", {1.1, -0.7, 2.5}, 3, std::span<const std::int64_t>(&zero, 1)};
  gates[3] = {"fSim", {0.4, 0.5, 0}, 2, pair};
  const std::vector<std::uint32_t> one_qubit{0, 1, 2, 1, 2, 2, 0, 1};
  // two_qubits uses fSim on (1, 0) and so gives a 4 x 4 matrix; one_qubit stays on qubit 0; the
  // empty order is checked too.
  const std::vector<std::uint32_t> two_qubits{0, 3, 1, 2, 3, 0};
  for (const auto& order : {one_qubit, two_qubits, std::vector<std::uint32_t>{}}) {
    std::vector<qlisp::GateRef> written;
    for (const std::uint32_t k : order) written.push_back(gates[k]);
    const base::Array named = qlisp::seq2mat(gates, order);
    const base::Array listed = qlisp::seq2mat(written);
    ASSERT_EQ(named.shape, listed.shape);
    for (std::size_t k = 0; k < named.complexes().size(); ++k) {
      // Bit patterns are compared, so any change in the order of floating-point steps that alters
      // a last bit fails, and +0 differs from -0.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(named.complexes()[k].real()),
                std::bit_cast<std::uint64_t>(listed.complexes()[k].real()));
      EXPECT_EQ(std::bit_cast<std::uint64_t>(named.complexes()[k].imag()),
                std::bit_cast<std::uint64_t>(listed.complexes()[k].imag()));
    }
  }
  gates[3].targets = twice;
  // Gate 3 first appears at position 1 of two_qubits, so the error names position 1, not table
  // index 3.
  test_support::expect_error<base::ValueError>([&] { qlisp::seq2mat(gates, two_qubits); },
                                               "seq2mat: statement 1 names a qubit twice in its target (1, 1)");
  gates[2] = {"U", {0, 0, 0}, 4, std::span<const std::int64_t>(&one, 1)};
  // Gate 2 first appears at position 2 of one_qubit.
  test_support::expect_error<base::ValueError>([&] { qlisp::seq2mat(gates, one_qubit); },
                                               "seq2mat: statement 2 gives gate 'U' 4 arguments; it takes 3");
  // An order entry equal to the table size is past its end and raises IndexError.
  test_support::expect_error<base::IndexError>([&] { qlisp::seq2mat(gates, std::vector<std::uint32_t>{0, 4}); },
                                               "seq2mat: statement 1 is view 4 of 4");
}

// A one-qubit list's unitary is the running product g m of its gates'
// matrices, complex product by complex product, to the bit, for a short list
// and a long one (whose matrices are kept by gate and arguments), viewed in
// place or read from statements; an infinite angle gives no number and
// nothing else.
TEST(Seq2mat, OneQubitListsGiveTheComplexProductsToTheBit) {
  std::mt19937_64 draw(3);
  std::uniform_real_distribution<double> angle(-4, 4);
  const std::int64_t zero = 0;
  for (const std::size_t length : {7u, 500u}) {
    SCOPED_TRACE(length);
    std::vector<std::array<double, 3>> angles;
    // Long lists repeat a few gates, as benchmarking sequences do.
    std::vector<std::array<double, 3>> few(5);
    for (auto& a : few) a = {angle(draw), angle(draw), angle(draw)};
    for (std::size_t k = 0; k < length; ++k)
      angles.push_back(length > 32 ? few[draw() % few.size()] : std::array<double, 3>{angle(draw), angle(draw), angle(draw)});
    std::array<std::complex<double>, 4> want{1.0, 0.0, 0.0, 1.0};
    base::List statements;
    std::vector<qlisp::GateRef> refs;
    for (const auto& a : angles) {
      const base::Array gate = qlisp::u3_matrix(a[0], a[1], a[2]);
      const auto& g = gate.complexes();
      // m keeps the previous product, since want is overwritten while still being read.
      const auto m = want;
      for (int c = 0; c < 2; ++c) {
        // want becomes g . want, with the same complex products and sums in the same order, one
        // column at a time, so the library's result can be required equal to the bit.
        want[c] = g[0] * m[c] + g[1] * m[2 + c];
        want[2 + c] = g[2] * m[c] + g[3] * m[2 + c];
      }
      statements.push_back(st(base::tuple({"U", a[0], a[1], a[2]}), 0));
      // A Delay after each U must leave the product untouched, bits included.
      statements.push_back(st(base::tuple({"Delay", 8e-08}), 0));
      refs.push_back({"U", a, 3, std::span<const std::int64_t>(&zero, 1)});
      refs.push_back({"Delay", {8e-08, 0, 0}, 1, std::span<const std::int64_t>(&zero, 1)});
    }
    const base::Array viewed_matrix = qlisp::seq2mat(refs);
    const base::Array read_matrix = qlisp::seq2mat(Value(std::move(statements)));
    const auto& viewed = viewed_matrix.complexes();
    const auto& read = read_matrix.complexes();
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(viewed[k].real()), std::bit_cast<std::uint64_t>(want[k].real())) << k;
      EXPECT_EQ(std::bit_cast<std::uint64_t>(viewed[k].imag()), std::bit_cast<std::uint64_t>(want[k].imag())) << k;
      EXPECT_EQ(viewed[k], read[k]) << k;
    }
    // Even positions of refs hold the U gates, so this makes the first angle of U number length /
    // 2 (3 of 7, 250 of 500) infinite; every entry must then be NaN in both parts.
    refs[2 * (length / 2)].args[0] = std::numeric_limits<double>::infinity();
    const base::Array broken = qlisp::seq2mat(refs);
    for (const auto& z : broken.complexes())
      EXPECT_TRUE(std::isnan(z.real()) && std::isnan(z.imag()));
  }
}
