// RB circuits: recovery to the identity, seeds, statement shapes, the joined
// circuit (golden), fewer seeds and wider barriers, the two-qubit mapping
// and connect, and the library calls they make.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <set>

#include "base/errors.hpp"
#include "korvendal/task/utils/one_qubit_rb/one_qubit_rb.hpp"
#include "platform/qlisp/qlisp.hpp"
#include "support/expect.hpp"
#include "support/golden.hpp"
#include "support/numpy_oracle.hpp"

namespace rb = korvendal::one_qubit_rb;
namespace qlisp = platform::qlisp;
using base::Value;
using korvendal::circuits::Statement;

namespace {

// True when the 2 x 2 row-major matrix is e^(i phi) times the identity: zero off-diagonals and
// equal diagonals of modulus 1, each within 1e-12.
bool proportional_to_identity(const base::Array& m) {
  const auto& z = m.complexes();
  return std::abs(z[1]) < 1e-12 && std::abs(z[2]) < 1e-12 && std::abs(z[0] - z[3]) < 1e-12 &&
         std::abs(std::abs(z[0]) - 1) < 1e-12;
}

}  // namespace

// Each cycle adds a Clifford and a delay, and one recovery ends the sequence, so 5 cycles give 11
// statements; their product must be a phase times the identity for every seed.
TEST(OneQubitRb, SequencesReturnToTheIdentity) {
  for (std::int64_t cycles : {0, 1, 5, 50})
    for (int seed = 0; seed < 25; ++seed) {
      const auto seq = rb::_one_qubit_rb_circuit(cycles, Value(seed));
      ASSERT_EQ(seq.size(), static_cast<std::size_t>(2 * cycles + 1));
      EXPECT_TRUE(proportional_to_identity(qlisp::seq2mat(seq.to_value()))) << cycles << " " << seed;
    }
  // An unseeded call must recover too.
  EXPECT_TRUE(proportional_to_identity(qlisp::seq2mat(rb::_one_qubit_rb_circuit(30).to_value())));
  // A negative cycle count acts like 0: only the recovery statement remains.
  EXPECT_EQ(rb::_one_qubit_rb_circuit(-3, Value(1)).size(), 1u);
}

TEST(OneQubitRb, SeedsRepeatAndRealsTruncate) {
  EXPECT_EQ(rb::_one_qubit_rb_circuit(20, Value(3)), rb::_one_qubit_rb_circuit(20, Value(3)));
  // A real seed is truncated toward zero: 3.7 acts as 3 and -2.5 as -2.
  EXPECT_EQ(rb::_one_qubit_rb_circuit(20, Value(3.7)), rb::_one_qubit_rb_circuit(20, Value(3)));
  EXPECT_EQ(rb::_one_qubit_rb_circuit(20, Value(-2.5)), rb::_one_qubit_rb_circuit(20, Value(-2)));
  EXPECT_NE(rb::_one_qubit_rb_circuit(20, Value(0)), rb::_one_qubit_rb_circuit(20, Value(1)));
  test_support::expect_error<base::TypeError>([] { rb::_one_qubit_rb_circuit(2, Value("7")); },
                                              "_one_qubit_rb_circuit: a seed must be an integer or None, not str '7'");
}

// The rows are compared as repr strings of ('U', theta, phi, lambda), so every angle must match
// exactly.
TEST(OneQubitRb, StatementsAreCliffordRowsAndDelays) {
  std::set<std::string> rows;
  for (const auto& r : rb::one_qubit_clifford_seq())
    rows.insert(base::tuple({"U", r.theta, r.phi, r.lambda}).repr());
  const auto seq = rb::_one_qubit_rb_circuit(40, Value(11));
  // The last statement is the recovery, which need not be a table row, so it is left out; even
  // positions hold Cliffords and odd ones the 8e-08 delays.
  for (std::size_t p = 0; p + 1 < seq.size(); ++p) {
    const Statement& s = std::get<Statement>(seq[p]);
    EXPECT_EQ(s.target.to_value(), Value(0));
    if (p % 2 == 1) EXPECT_EQ(s.instruction.to_value().repr(), "('Delay', 8e-08)");
    else EXPECT_TRUE(rows.contains(s.instruction.to_value().repr())) << p;
  }
}

TEST(OneQubitRb, TheLibraryGetsTheCyclesAndGivesTheRecovery) {
  std::vector<std::size_t> lengths;
  qlisp::Operations ops = qlisp::library_operations();
  // The wrapper records the gate count of each seq2mat_gates call; 3 cycles give one call over all
  // 6 statements before the recovery.
  ops.seq2mat_gates = [&](std::span<const qlisp::GateRef> gates, std::span<const std::uint32_t> order) {
    lengths.push_back(order.size());
    return qlisp::seq2mat(gates, order);
  };
  {
    qlisp::testing::ScopedOperations scope(ops);
    rb::_one_qubit_rb_circuit(3, Value(1));
  }
  EXPECT_EQ(lengths, (std::vector<std::size_t>{6}));
  ops = qlisp::library_operations();
  // Two angles where the recovery unpacks at least three make the call fail with Python's
  // unpacking message.
  ops.Unitary2Angles = [](const base::Array&) { return std::vector<double>{0.1, 0.2}; };
  qlisp::testing::ScopedOperations scope(ops);
  test_support::expect_error<base::ValueError>([] { rb::_one_qubit_rb_circuit(3, Value(1)); },
                                               "not enough values to unpack (expected at least 3, got 2)");
}

// The numpy peer of bench_one_qubit_rb, given our sequences' Cliffords, gives
// our sequences: the same statements and a recovery gate with the same
// angles. One cycle over many seeds reaches every Clifford, and with them the
// diagonal and off-diagonal products whose angles take their own branches.
TEST(OneQubitRb, TheBenchmarksNumpyPeerGivesOurSequences) {
  const auto& table = rb::one_qubit_clifford_seq();
  nlohmann::json cases = nlohmann::json::array();
  std::vector<korvendal::circuits::Circuit> ours;
  std::set<std::size_t> single;
  // Each case rebuilds one of our circuits and recovers its drawn Clifford indices by exact angle
  // match at positions 2c; one-cycle cases also collect the indices reached.
  const auto add = [&](std::int64_t cycles, int seed) {
    ours.push_back(rb::_one_qubit_rb_circuit(cycles, Value(seed)));
    nlohmann::json draws = nlohmann::json::array();
    for (std::int64_t c = 0; c < cycles; ++c) {
      const auto& args = std::get<Statement>(ours.back()[2 * static_cast<std::size_t>(c)]).instruction.args;
      const auto row = std::find_if(table.begin(), table.end(), [&](const rb::U3Row& r) {
        return r.theta == args[0].to_real() && r.phi == args[1].to_real() && r.lambda == args[2].to_real();
      });
      ASSERT_NE(row, table.end());
      draws.push_back(row - table.begin());
      if (cycles == 1) single.insert(static_cast<std::size_t>(row - table.begin()));
    }
    cases.push_back(draws);
  };
  // These 150 one-cycle seeds are asserted below to reach all 24 Cliffords, so a change in the
  // draws that misses one fails here instead of leaving a branch untested.
  for (int seed = 0; seed < 150; ++seed) add(1, seed);
  // Then 0, 2, 7 and 1000 cycles with five seeds each, 170 cases in all.
  for (const std::int64_t cycles : {0, 2, 7, 1000})
    for (int seed = 0; seed < 5; ++seed) add(cycles, seed);
  ASSERT_EQ(single.size(), 24u);
  // The peer is run on the same draws, and each of its statements is flattened to [name] + angles
  // for comparison.
  const auto ans = test_support::numpy::run(
      "exec(open(req['peer']).read())\n"
      "ans = [[[s[0][0]] + list(s[0][1:]) for s in rb_circuit(len(d), draws=d)] for d in req['cases']]",
      {{"peer", std::string(KORVENDAL_SOURCE_DIR) + "/bench/one_qubit_rb/peer.py"}, {"cases", cases}});
  ASSERT_EQ(ans.size(), ours.size());
  for (std::size_t k = 0; k < ours.size(); ++k) {
    SCOPED_TRACE(cases[k].dump().substr(0, 40));
    ASSERT_EQ(ans[k].size(), ours[k].size());
    for (std::size_t p = 0; p < ours[k].size(); ++p) {
      const auto& instruction = std::get<Statement>(ours[k][p]).instruction;
      EXPECT_EQ(ans[k][p][0].get<std::string>(), instruction.to_value().items()[0].as_text()) << p;
      ASSERT_EQ(ans[k][p].size(), instruction.args.size() + 1) << p;
      for (std::size_t a = 0; a < instruction.args.size(); ++a) {
        const double peer = ans[k][p][a + 1].get<double>(), mine = instruction.args[a].to_real();
        // All statements but the recovery match exactly; the recovery's angles only agree modulo 2
        // pi, so a peer -pi against our pi gives a remainder of 0.
        if (p + 1 < ours[k].size()) {
          EXPECT_EQ(peer, mine) << p;
        } else {
          EXPECT_LT(std::abs(std::remainder(peer - mine, 2 * std::numbers::pi)), 1e-9) << a;
        }
      }
    }
  }
}

TEST(CircuitOneQubitRb, JoinsLayersWithBarriers) {
  const auto c = rb::circuit_one_qubit_rb({"Q0", "Q1"}, 1, {Value(1), Value(2)});
  // Three layers (Clifford, delay, recovery) of one statement per qubit, each closed by a barrier,
  // make 9; index 0 is Q0's Clifford and 6 its recovery.
  ASSERT_EQ(c.size(), 9u);
  test_support::expect_golden("korvendal/task/utils/one_qubit_rb/golden/two_qubits_one_cycle.txt", c.repr() + "\n");
  // Each qubit's statements depend only on its own seed.
  const auto q0 = rb::_one_qubit_rb_circuit(1, Value(1));
  EXPECT_EQ(std::get<Statement>(c[0]).instruction, std::get<Statement>(q0[0]).instruction);
  EXPECT_EQ(std::get<Statement>(c[6]).instruction, std::get<Statement>(q0[2]).instruction);
}

TEST(CircuitOneQubitRb, SeedsQubitsAndBarriers) {
  // No qubits give an empty circuit whatever the cycle count.
  EXPECT_TRUE(rb::circuit_one_qubit_rb({}, 3, {}).empty());
  // Fewer seeds than qubits: only the first qubits get sequences; barriers span all.
  const auto fewer = rb::circuit_one_qubit_rb({"Q0", "Q1", "Q2"}, 2, {Value(5)});
  // Q0's 2 cycles give 5 statements, each followed by a barrier over all three qubits: 10.
  ASSERT_EQ(fewer.size(), 10u);
  EXPECT_EQ(std::get<Statement>(fewer[1]).to_value().repr(), "('Barrier', ('Q0', 'Q1', 'Q2'))");
  // A wider all_qubits only widens the barriers.
  const auto wide = rb::circuit_one_qubit_rb({"Q0"}, 1, {Value(5)}, std::vector<std::string>{"Q0", "Q7"});
  // 3 statements and 3 barriers.
  ASSERT_EQ(wide.size(), 6u);
  EXPECT_EQ(std::get<Statement>(wide[5]).to_value().repr(), "('Barrier', ('Q0', 'Q7'))");
  // None leaves a sequence unseeded: still a valid benchmarking sequence.
  const auto unseeded = rb::circuit_one_qubit_rb({"Q3"}, 4, {Value()});
  // 4 cycles give 9 statements and 9 barriers; targets are the qubit names, not index 0.
  EXPECT_EQ(unseeded.size(), 18u);
  EXPECT_EQ(std::get<Statement>(unseeded[0]).target.to_value(), Value("Q3"));
}

TEST(MappingQubits, Examples) {
  // One layer gives one u3 per qubit and no CZ.
  EXPECT_EQ(rb::mapping_qubits({{{4}, {11}}}, {"Q0", "Q1"}).repr(),
            "[(('u3', 1.5707963267948966, -1.5707963267948966, 0.0), 'Q0'), "
            "(('u3', 1.5707963267948966, 3.141592653589793, -1.5707963267948966), 'Q1')]");
  // Two layers put a CZ between them: Q0, Q1, CZ, Q0, Q1, so index 0 holds Clifford 1 and index 4
  // Clifford 4.
  const auto five = rb::mapping_qubits({{{1, 2}, {3, 4}}}, {"Q0", "Q1"});
  ASSERT_EQ(five.size(), 5u);
  EXPECT_EQ(std::get<Statement>(five[2]).to_value().repr(), "('CZ', ('Q0', 'Q1'))");
  EXPECT_EQ(std::get<Statement>(five[0]).instruction.to_value(), rb::one_qubit_clifford_seq()[1].instruction_value());
  EXPECT_EQ(std::get<Statement>(five[4]).instruction.to_value(), rb::one_qubit_clifford_seq()[4].instruction_value());
  test_support::expect_error<base::IndexError>([] { rb::mapping_qubits({{{}, {1}}}, {"Q0", "Q1"}); },
                                               "mapping_qubits: list 0 of seq is empty");
  test_support::expect_error<base::IndexError>([] { rb::mapping_qubits({{{24}, {1}}}, {"Q0", "Q1"}); },
                                               "mapping_qubits: Clifford index 24 is outside 0..23");
  test_support::expect_error<base::IndexError>([] { rb::mapping_qubits({{{2}, {1}}}, {"Q0"}); },
                                               "mapping_qubits: two qubits are needed, not 1");
  // Each layer pairs a Clifford of each qubit: lists of unequal length drop none of them silently.
  for (const rb::CliffordPair& uneven : {rb::CliffordPair{{{1, 2, 3}, {4}}}, rb::CliffordPair{{{4}, {1, 2}}}}) {
    test_support::expect_error<base::ValueError>(
        [&] { rb::mapping_qubits(uneven, {"Q0", "Q1"}); },
        "mapping_qubits: the lists of seq must be of one length (a Clifford of each qubit per layer), not " +
            std::to_string(uneven[0].size()) + " and " + std::to_string(uneven[1].size()));
  }
}

TEST(Connect, MergesTheMeetingLayersInPlace) {
  // Q0's last 4 and part's first 11 are inverses and merge to 0; Q1's 5 and the neutral 0 merge to
  // 5, so two plus two layers become three.
  rb::CliffordPair circ{{{1, 4}, {2, 5}}};
  const rb::CliffordPair part{{{11, 3}, {0, 7}}};
  // connect changes circ and returns it by reference; part is only read.
  rb::CliffordPair& out = rb::connect(circ, part);
  EXPECT_EQ(&out, &circ);
  EXPECT_EQ(circ, (rb::CliffordPair{{{1, 0, 3}, {2, 5, 7}}}));
  EXPECT_EQ(part, (rb::CliffordPair{{{11, 3}, {0, 7}}}));
  // Joined and mapped does what the two mapped one after the other do.
  rb::CliffordPair a{{{3, 17}, {6, 9}}};
  const rb::CliffordPair b{{{12, 20}, {1, 22}}};
  const Value to_indices = base::dict({{"Q0", 0}, {"Q1", 1}});
  auto unitary = [&](const korvendal::circuits::Circuit& c) {
    return qlisp::seq2mat(qlisp::mapping_qubits(c.to_value(), to_indices));
  };
  auto both = rb::mapping_qubits(a, {"Q0", "Q1"});
  // Mapped separately, a's last layer and b's first meet with no CZ between them, which is the
  // product connect folds into one layer.
  both.extend(rb::mapping_qubits(b, {"Q0", "Q1"}));
  rb::connect(a, b);
  const base::Array x = unitary(both), y = unitary(rb::mapping_qubits(a, {"Q0", "Q1"}));
  std::complex<double> t = 0;
  // The sum is tr(x^dagger y); for 4 x 4 unitaries its modulus is 4 only when y is a phase times
  // x.
  for (std::size_t i = 0; i < 16; ++i) t += std::conj(x.complexes()[i]) * y.complexes()[i];
  EXPECT_NEAR(std::abs(t), 4.0, 1e-12);
}

TEST(Connect, ABadArgumentLeavesCircUnchanged) {
  rb::CliffordPair circ{{{1, 4}, {2, 5}}};
  // Part is checked before circ is touched, so a failed call leaves it as it was.
  test_support::expect_error<base::IndexError>([&] { rb::connect(circ, {{{11, 3}, {}}}); },
                                               "connect: list 1 of part is empty");
  test_support::expect_error<base::IndexError>([&] { rb::connect(circ, {{{11, 3}, {30}}}); },
                                               "connect: Clifford index 30 is outside 0..23");
  EXPECT_EQ(circ, (rb::CliffordPair{{{1, 4}, {2, 5}}}));
  // An empty list in circ is refused too, naming circ.
  rb::CliffordPair empty{{{}, {2}}};
  test_support::expect_error<base::IndexError>([&] { rb::connect(empty, {{{1}, {1}}}); },
                                               "connect: list 0 of circ is empty");
}
