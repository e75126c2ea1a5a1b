// The worked examples of the gate library as golden statements and commands
// seen by a recording context.
#include <gtest/gtest.h>

#include <numbers>

#include "base/random.hpp"
#include "platform/vuzave/compile.hpp"
#include "harness.hpp"
#include "support/golden.hpp"

using u3_test::Recorder;
using u3_test::Value;
namespace vz = platform::vuzave;

namespace {

constexpr double kPi = std::numbers::pi;

// Builds one golden-file block: a "== title" line, then the body, then a newline; since each body
// already ends in a newline, blocks come out separated by one blank line, e.g. section("A", "x\n")
// gives "== A\nx\n\n".
std::string section(const std::string& title, const std::string& body) {
  std::string out = "== ";
  out += title;
  out += "\n";
  out += body;
  out += "\n";
  return out;
}

}  // namespace

// Each statement is expanded through decompositions alone, recursing until an opaque or unknown
// gate is reached. The expansions are then checked as a whole against one golden file. The list
// includes both tuple and list targets, and instructions with and without arguments.
TEST(Examples, DecompositionsYieldTheirTables) {
  std::string out;
  for (const char* st : {"('X', 'Q0')", "('H', 'Q0')", "('I', 'Q0')", "('Y', 'Q0')", "('X/2', 'Q0')", "('-X/2', 'Q0')",
                         "('Y/2', 'Q0')", "('-Y/2', 'Q0')", "('W/2', 'Q0')", "('-V/2', 'Q0')", "(('Rx', 0.5), 'Q0')",
                         "(('Rz', 1), 'Q0')", "('Cnot', ['Q0', 'Q1'])", "(('crz', 1), ('Q0', 'Q1'))"}) {
    std::vector<std::string> lines;
    u3_test::expand_decompositions(base::literal_eval(st), lines);
    std::string body;
    // One statement per line, so each golden block lists the leaves in the order the
    // decompositions produce them.
    for (const auto& l : lines) body += l + "\n";
    out += section(st, body);
  }
  // The text must match the stored golden file for this test to pass.
  test_support::expect_golden("korvendal/task/utils/libs/u3/golden/decompositions.txt", out);
}

TEST(Examples, VirtualZRules) {
  using korvendal::u3::_VZ_R;
  // One pending frame phase of 0.2; with an argument of 0.5 the rule returns 0.5 - 0.2 = 0.3.
  const base::List pending{Value(0.2)};
  const vz::RuleResult r = _VZ_R(base::literal_eval("(('R', 0.5), 'Q0')"), pending);
  EXPECT_EQ(base::repr(Value(r.statements)), "[(('R', 0.3), 'Q0')]");
  // The rule rewrites only the statement and hands the pending phases back as they came.
  EXPECT_EQ(r.phases, pending);
  // 7.0 - 0 is reduced into [0, 2pi): 7.0 - 6.283185307179586 = 0.7168146928204138.
  EXPECT_EQ(base::repr(_VZ_R(base::literal_eval("(('R', 7.0), 'Q0')"), {Value(0)}).statements[0]),
            "(('R', 0.7168146928204138), 'Q0')");
  // 0 - 1.0 = -1.0 is below zero, so 2pi is added: 5.283185307179586.
  EXPECT_EQ(base::repr(_VZ_R(base::literal_eval("(('R', 0), 'Q0')"), {Value(1.0)}).statements[0]),
            "(('R', 5.283185307179586), 'Q0')");
  // An 'R12' statement comes back named 'R', and its with clause passes through after the turned
  // argument (1.0 - 0.0).
  EXPECT_EQ(base::repr(_VZ_R(base::literal_eval("(('R12', 1.0, ('with', ('param:amp', 0.1))), 'Q0')"), {Value(0.0)})
                           .statements[0]),
            "(('R', 1.0, ('with', ('param:amp', 0.1))), 'Q0')");
  // Statements and instructions given as lists come back as tuples.
  for (const char* st : {"(('R12', 1.0, ('with', ('param:amp', 0.1))), 'Q0')",
                         "[('R12', 1.0, ('with', ('param:amp', 0.1))), 'Q0']",
                         "(['R12', 1.0, ('with', ('param:amp', 0.1))], 'Q0')",
                         "[['R12', 1.0, ('with', ('param:amp', 0.1))], 'Q0']"})
    EXPECT_EQ(base::repr(_VZ_R(base::literal_eval(st), {Value(0.5)}).statements), "[(('R', 0.5, ('with', ('param:amp', 0.1))), 'Q0')]")
        << st;
  const Value barrier = base::literal_eval("('Barrier', ('Q0', 'Q1'))");
  // A commutable gate passes through unchanged.
  EXPECT_EQ(korvendal::u3::_VZ_commutable(barrier, pending).statements[0], barrier);
  // Clearing gives one zero per incoming phase, so three phases give three zeros.
  EXPECT_EQ(base::repr(Value(korvendal::u3::_VZ_clear(barrier, {Value(1.0), Value(2.0), Value(3.0)}).phases)),
            "[0, 0, 0]");
  // Swapping two phases reverses them.
  EXPECT_EQ(base::repr(Value(korvendal::u3::_VZ_swap(barrier, {Value("a"), Value("b")}).phases)), "['b', 'a']");
}

// The drive's rule is one the compiler applies itself (it turns the first
// argument): every circuit compiles to exactly what calling the rule gives,
// the expanded statements included, and fails alike.
TEST(Examples, TheDriveRuleAppliedByTheCompilerIsTheRuleCalled) {
  korvendal::u3::register_with_compiler();
  // register_with_compiler leaves "R" registered as a Turns rule, which the compiler applies by
  // itself; the rest of the test relies on that.
  ASSERT_EQ(vz::VZ_rule_kind("R"), vz::VZRuleKind::Turns);
  // Only Q0 carries an R calibration.
  const Value tree = u3_test::chip("{'R': {'Q0': {'params': {'amp': 0.2, 'width': 2e-08}}}}");
  struct Compiled {
    std::string code, expanded, error;
  };
  // Compiles and expands one circuit and keeps the code, the expanded statements and any error as
  // text, so the two registrations can be compared field by field.
  const auto compile = [&](const std::string& circuit) {
    Compiled out;
    vz::CompileOptions options;
    options.library = &korvendal::u3::lib();
    try {
      // Reseeding before each pass gives compile and expand, and both registrations, the same
      // random draws.
      base::random::seed(11);  // the phase gate draws its turns
      vz::TreeConfig cfg(tree);
      out.code = vz::compile(base::literal_eval(circuit), cfg, options).print();
      base::random::seed(11);
      // The expand pass gets its own config built from the same tree.
      vz::TreeConfig again(tree);
      for (const auto& e : vz::expand(base::literal_eval(circuit), again, options))
        out.expanded += base::repr(e.statement) + "\n";
    } catch (const base::Error& e) {
      // Recorded as "kind: message". A throw inside compile leaves both code and expanded empty.
      out.error = std::string(e.kind()) + ": " + e.message();
    }
    return out;
  };
  // Circuits 0 to 6 must compile. Circuit 7 has a text argument, 8 an empty target and 9 two
  // targets; each of these must fail.
  const char* circuits[] = {
      "[(('R', 0), 'Q0')]",
      "[('R', 'Q0'), (('R', 0.0), 'Q1')]",
      "[(('R', -1.5), 'Q0'), (('R', 7.0), 'Q0'), (('R', 3), 'Q0'), (('R', True), 'Q0')]",
      "[(('R', 0.5, ('with', ('param:amp', 0.1), ('param:width', 1e-08))), 'Q0')]",
      "[(('R', 1.25), ('Q0',)), (('R', 2), ['Q1'])]",
      "[(('X', ('with', ('param:amp', 0.3))), 'Q0'), (('u2', 0.25, 1.5), 'Q1'), ('H', 'Q1'), (('R', -0.0), 'Q0')]",
      "[(('R', -0.0, ('with', ('param:amp', 0.1))), 'Q0'), (('R', 6.5), 'Q1')]",
      "[(('R', 'a'), 'Q0')]",
      "[(('R', 0.5), ())]",
      "[(('R', 0.5), ('Q0', 'Q1'))]",
  };
  std::vector<Compiled> turned;
  // First pass: the compiler applies the Turns rule itself.
  for (const char* c : circuits) turned.push_back(compile(c));
  // Re-registering without a kind makes the compiler call _VZ_R on each R statement; the second
  // pass must match the first exactly, errors included.
  vz::add_VZ_rule("R", korvendal::u3::_VZ_R);  // called for every statement
  for (std::size_t k = 0; k < std::size(circuits); ++k) {
    const Compiled called = compile(circuits[k]);
    EXPECT_EQ(turned[k].code, called.code) << circuits[k];
    EXPECT_EQ(turned[k].expanded, called.expanded) << circuits[k];
    EXPECT_EQ(turned[k].error, called.error) << circuits[k];
  }
  // Restores the Turns registration and reseeds before the checks below, so a failed expectation
  // leaves no altered state for later tests.
  vz::add_VZ_rule("R", korvendal::u3::_VZ_R, vz::VZRuleKind::Turns);
  base::random::reseed();
  // The table reaches every path: plain and with clauses, -0.0 that the
  // rule hands back as given (without a with clause) or turned (with one),
  // errors of the argument and of the target.
  for (std::size_t k = 0; k < 7; ++k) EXPECT_EQ(turned[k].error, "") << circuits[k];
  // The with clause's amp of 0.1 reaches the compiled code.
  EXPECT_NE(turned[3].code.find("0.1"), std::string::npos);
  EXPECT_NE(turned[7].error, "");
  EXPECT_NE(turned[8].error, "");
  EXPECT_NE(turned[9].error, "");
  // With no pending phase, -1.5 wraps to -1.5 + 6.283185307179586 = 4.783185307179586.
  EXPECT_NE(turned[2].expanded.find("(('R', 4.783185307179586), 'Q0')"), std::string::npos) << turned[2].expanded;
}

TEST(Examples, DrivePulses) {
  std::string out;
  {
    Recorder r(u3_test::chip("{'R': {'Q0': {'params': {}}}}"));
    // The qubit is touched so that its time can be placed at 1e-06 before the pulse.
    r.ctx().touch({"Q0"});
    r.ctx().time.set("Q0", 1e-06);
    out += section("R, empty calibration, T = 1e-06", r.run("(('R', 0), 'Q0')"));
  }
  {
    Recorder r(u3_test::chip("{'R': {'Q0': {'params': {'amp': 0.0, 'width': 2e-08, 'buffer': 1e-08}}}}"));
    out += section("R, amp 0.0: only the time advances", r.run("(('R', 0), 'Q0')"));
  }
  {
    Recorder r(u3_test::chip(
        "{'R': {'Q0': {'params': {'frequency': 4.5e9, 'freq': 1.0, 'amp': 0.2, 'width': 2e-08, 'plateau': 1e-08, "
        "'buffer': 1e-08, 'beta': 0.5, 'alpha': 2, 'channel': 'XY'}}}}"));
    r.ctx().touch({"Q0"});
    // Q0 is touched first so the context holds its entry before the level-1 frame phase is
    // overwritten with 3pi/2.
    r.ctx().phases_ext.at("Q0")[1] = 3 * kPi / 2;
    out += section("R, DRAG with plateau and buffer, frame phase 3pi/2 on level 1, channel XY",
                   r.run("(('R', 0), 'Q0')"));
  }
  {
    Recorder r(u3_test::chip(
        "{'R12': {'Q0': {'params': {'frequency': 4.3e9, 'amp': 0.3, 'shape': 'CoshPulse', 'eps': 2.0, 'beta': 0.1, "
        "'delta': 1e6}}}}"));
    // repr_real writes pi into the literal as text, so the statement carries the same double as
    // kPi.
    out += section("R12, CoshPulse envelope through mixing, phi pi", r.run("(('R12', " + base::repr_real(kPi) + "), 'Q0')"));
  }
  {
    Recorder r(u3_test::chip("{'R': {'Q0': {'params': {'amp': 0.3, 'shape': 'Gaussian'}}}}"));
    out += section("R, Gaussian envelope", r.run("(('R', 1.0), 'Q0')"));
  }
  test_support::expect_golden("korvendal/task/utils/libs/u3/golden/drive.txt", out);
}

TEST(Examples, PhaseGateFoldsTheFrameAndPlacesFourPulses) {
  // Draws in advance the two values the phase gate will draw: x in [0, 2pi), and y, which is x or
  // x + pi. Reseeding to 7 makes the gate repeat exactly those draws.
  base::random::seed(7);
  const double x = 2 * kPi * base::random::real();
  const double y = kPi * static_cast<double>(base::random::integer(0, 1)) + x;
  base::random::seed(7);
  Recorder r(u3_test::chip("{'R': {'Q0': {'params': {'amp': 0.25, 'width': 2e-08}}}}"));
  r.ctx().touch({"Q0"});
  // The frame phase of 0.4 is folded into the gate. The second pair of pulses depends on 1.4,
  // which matches the argument 1.0 plus this phase, halved, plus y.
  r.ctx().phases.set("Q0", 0.4);
  r.ctx().record_expansion(true);
  r.run("(('P', 1.0), 'Q0')");
  const auto& emitted = r.ctx().emitted();
  // Nine commands in all; the first resets the frame phase to 0.
  ASSERT_EQ(emitted.size(), 9u);
  EXPECT_EQ(vz::repr(emitted[0].first, emitted[0].second), "(('!set_phase', 0), 'Q0')");
  std::vector<std::string> expanded;
  for (const auto& e : r.ctx().expanded()) expanded.push_back(std::to_string(e.depth) + " " + base::repr(e.statement));
  const std::string first = base::repr(base::tuple({base::tuple({Value("R"), Value(x)}), base::tuple({Value("Q0")})}));
  const std::string second =
      base::repr(base::tuple({base::tuple({Value("R"), Value(1.4 / 2 + y)}), base::tuple({Value("Q0")})}));
  // The P statement is at depth 0; its four R pulses are at depth 1, as two identical pairs.
  EXPECT_EQ(expanded, (std::vector<std::string>{"0 (('P', 1.0), 'Q0')", "1 " + first, "1 " + first, "1 " + second, "1 " + second}));
  // The frame phase ends at 0 because the gate has consumed it.
  EXPECT_EQ(r.ctx().phases.at("Q0"), 0.0);
  // Four pulses of width 2e-08 placed back to back give 8e-08.
  EXPECT_DOUBLE_EQ(r.ctx().time.at("Q0"), 8e-08);  // four pulses, one after another
}

TEST(Examples, TimingAndWaveformOpaques) {
  std::string out;
  Recorder r(u3_test::chip());
  // Three different start times, so the Barrier's golden output shows how the times are aligned.
  r.ctx().touch({"Q0", "Q1", "Q2"});
  r.ctx().time.set("Q0", 1e-06);
  r.ctx().time.set("Q1", 3e-06);
  r.ctx().time.set("Q2", 2e-06);
  out += section("Delay on Q0", r.run("(('Delay', 2e-07), 'Q0')"));
  // The target is given as a tuple, and the delay is negative.
  out += section("Delay of -0.1 on ('Q0',)", r.run("(('Delay', -0.1), ('Q0',))"));
  // Q0 is put back at 1e-06, since the delays above moved it.
  r.ctx().time.set("Q0", 1e-06);
  out += section("Barrier over 1e-06, 3e-06, 2e-06", r.run("('Barrier', ('Q0', 'Q1', 'Q2'))"));
  // Q0 at 1e-06 and Q1 at 2e-06; the two-qubit Pulse is placed at the later time.
  r.ctx().time.set("Q0", 1e-06);
  r.ctx().time.set("Q1", 2e-06);
  out += section("Pulse on two qubits: one target, the later time", r.run("(('Pulse', 'Z', 'square(1e-07)'), ('Q0', 'Q1'))"));
  out += section("rfPulse with a text", r.run("(('rfPulse', 'cosPulse(2e-08) >> 1e-08'), 'Q0')"));
  // Both runs are concatenated into one block, so the golden file shows the two pulses at the same
  // time.
  out += section("fluxPulse twice: both at the same time", r.run("(('fluxPulse', 'step(0)'), 'Q0')") +
                                                               r.run("(('fluxPulse', 'step(0)'), 'Q0')"));
  test_support::expect_golden("korvendal/task/utils/libs/u3/golden/timing.txt", out);
}

TEST(Examples, Readout) {
  std::string out;
  {
    Recorder r(u3_test::chip("{'Measure': {'Q0': {'params': {'amp': 0.1, 'frequency': 5.249e9, 'duration': 2e-06}}}}"));
    r.ctx().touch({"Q0"});
    r.ctx().time.set("Q0", 1e-06);
    out += section("Measure, only amp, frequency and duration 2e-06, at 1e-06", r.run("('Measure', 'Q0')"));
  }
  {
    Recorder r(u3_test::chip(
        "{'Measure': {'Q0': {'params': {'amp': 0.1, 'frequency': 5.249e9, 'duration': 1.5e-06, 'bias': 0.5, "
        "'buffer': 1e-07, 'space': 2e-07, 'edge_z': 1e-08, 'ring_up_amp': 0.2, 'phi': 0.3, 'threshold': 1.5}}}}"));
    r.ctx().touch({"Q0"});
    // A tuple bias is set for the read bias to be laid over.
    r.ctx().biases.set(base::literal_eval("('Z', 'Q0')"), base::literal_eval("(0.2, 0, 0)"));
    out += section("Measure into 3 with a read bias over a tuple bias, buffer and space", r.run("(('Measure', 3), 'Q0')"));
    // A Measure with no bit, coming after one that captured into 3.
    out += section("Measure without a bit after ('result', 3)", r.run("('Measure', 'Q0')"));
    // A bit of -1 produces no capture.
    out += section("Measure into -1: no capture", r.run("(('Measure', -1), 'Q0')"));
    out += section("Measure into 'c[2]'", r.run("(('Measure', 'c[2]'), 'Q0')"));
  }
  {
    Recorder r(u3_test::chip(
        "{'Measure': {'Q0': {'params': {'amp': 0.1, 'frequency': 5e9, 'duration': 2, 'w': [1, 2], 'weight': 'x'}}}}"));
    // An integer duration, with both 'w' and 'weight' given.
    out += section("Measure with w (and weight): weight none; integer duration", r.run("(('Measure', 0), 'Q0')"));
  }
  {
    Recorder r(u3_test::chip("{'Amplify': {'JPA0': {'params': {'amp': 0.3, 'duration': 2e-06, 'phase': 0.5, "
                             "'frequency': 7e9, 'buffer': 1e-07}}}}"));
    r.ctx().touch({"JPA0"});
    r.ctx().time.set("JPA0", 1e-06);
    // The pump starts buffer/2 before the pump time; for 1e-06 and 1e-07 that is 9.5e-07. The time
    // itself stays unchanged.
    out += section("Amplify: pump from t - buffer/2, time unchanged", r.run("('Amplify', 'JPA0')"));
  }
  test_support::expect_golden("korvendal/task/utils/libs/u3/golden/readout.txt", out);
}

TEST(Examples, OmittedBitsCountOnFromTheLargestCapture) {
  Recorder r(u3_test::chip("{'Measure': {'Q0': {'params': {'amp': 0.1, 'frequency': 5e9, 'duration': 1e-06}}, "
                           "'Q1': {'params': {'amp': 0.1, 'frequency': 5e9, 'duration': 1e-06}}}}"));
  r.run("(('Measure', 0), 'Q0')");
  r.run("(('Measure', 1), 'Q1')");
  // Captures into 0 and 1 came first, so the omitted bit becomes the largest captured bit plus
  // one: 2.
  const std::string third = r.run("('Measure', 'Q1')");
  EXPECT_NE(third.find("), ('result', 2))"), std::string::npos) << third;
}

TEST(Examples, SetBias) {
  std::string out;
  Recorder r(u3_test::chip());
  r.ctx().touch({"Q0", "Q1", "Q2", "Q10"});
  r.ctx().time.set("Q0", 1e-06);
  out += section("setBias Z 0.3 on Q0 at 1e-06", r.run("(('setBias', 'Z', 0.3), 'Q0')"));
  r.ctx().time.set("Q1", 2e-06);
  // The coupler bias is given with an edge and a buffer, with the targets listed in the order
  // ('Q1', 'Q0').
  out += section("coupler.Z with edge and buffer on ('Q1', 'Q0')", r.run("(('setBias', 'coupler.Z', 0.1, 2e-08, 1e-07), ('Q1', 'Q0'))"));
  r.ctx().time.set("Q10", 5e-06);
  // As text, 'Q10' sorts before 'Q2', so the qubits are taken as ('Q10', 'Q2').
  out += section("coupler.Z on ('Q2', 'Q10'): sorted as text, time read after the bias",
                 r.run("(('setBias', 'coupler.Z', -0.2), ('Q2', 'Q10'))"));
  // A plain Z bias keeps the targets in the order given.
  out += section("Z on two qubits keeps the order", r.run("(('setBias', 'Z', 0.0), ('Q2', 'Q1'))"));
  test_support::expect_golden("korvendal/task/utils/libs/u3/golden/bias.txt", out);
}
