// korvendal-compile answers the compiler from the local configuration adapter
// of the circuit's "!arch" architecture.
#include <gtest/gtest.h>

#include <string>

#include "support/run_program.hpp"

namespace {

std::string demo_chip() { return std::string(KORVENDAL_SOURCE_DIR) + "/data/demo-chip.json"; }

test_support::ProgramResult compile(const std::string& circuit) {
  return test_support::run_program(
      {test_support::built_program("korvendal-compile"), "--chip", demo_chip(), "--circuit", circuit});
}

}  // namespace

TEST(CompileTool, TheCircuitsArchitectureAnswers) {
  // The CZ entry is stored for Q0_Q1 only, under an order flag that allows
  // the other order: the adapter finds it for (Q1, Q0), with its calibrated
  // coupler pulse.
  const auto r = compile("[('!arch', 'utils.arch:s13a'), ('CZ', ('Q1', 'Q0'))]");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("arch: utils.arch:s13a\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("('coupler.Z', 'Q1', 'Q0') -> C0.waveform.Z:\n    0.2*coshPulse(4e-08, 2e-08, 1.0)"),
            std::string::npos)
      << r.out;
}

TEST(CompileTool, AnUnknownArchitectureIsNamed) {
  const auto r = compile("[('!arch', 'utils.arch:nope'), ('X', 'Q0')]");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: AttributeError: module 'utils.arch' has no attribute 'nope'\n");
  const auto other = compile("[('!arch', 'other.mod:veyra'), ('X', 'Q0')]");
  EXPECT_EQ(other.err, "Error: ModuleNotFoundError: No module named 'other.mod'\n");
}

TEST(CompileTool, TheSeedIsADecimalWholeNumberInItsRange) {
  const auto run = [](const std::string& seed) {
    return test_support::run_program({test_support::built_program("korvendal-compile"), "--chip", demo_chip(),
                                      "--circuit", "[('X', 'Q0')]", "--seed", seed});
  };
  // A leading zero is no base; the ends of the range are taken.
  for (const std::string seed : {"0", "010", "08", "9223372036854775807"}) {
    const auto r = run(seed);
    EXPECT_EQ(r.exit_code, 0) << seed << ": " << r.err;
  }
  // The same seed draws alike whatever zeros lead it.
  EXPECT_EQ(run("010").out, run("10").out);
  for (const std::string seed : {"9223372036854775808", "18446744073709551616", "100000000000000000000000000", "-1",
                                 "0x10", "1e3", "", "seven"}) {
    const auto r = run(seed);
    EXPECT_NE(r.exit_code, 0) << seed;
    EXPECT_NE(r.err.find("--seed must be a whole number from 0 to 9223372036854775807, not '" + seed + "'"),
              std::string::npos)
        << seed << ": " << r.err;
  }
}

// A gate without a calibration on its qubits compiles with the gate
// library's defaults, and the compile names it on standard error, once per
// gate and qubits, in the order met; calibrated gates say nothing.
TEST(CompileTool, AGateWithoutACalibrationIsNamedOnStandardError) {
  const std::string r_q0 =
      "UserWarning: gate 'R' on ('Q0',) has no calibration: it played the gate library's defaults\n";
  const struct {
    std::string circuit, set, err;
  } cases[] = {
      {"[('X', 'Q0'), ('X', 'Q0'), ('CZ', ('Q0', 'Q2'))]", "gate.R.Q0=None",
       r_q0 + "UserWarning: gate 'CZ' on ('Q0', 'Q2') has no calibration: it played the gate library's defaults\n"},
      {"[(('R', 0), 'Q0')]", "gate.R.Q0.params={}", r_q0},
      {"[(('R', 0), 'Q0')]", "gate.R.Q1=None", ""},
      {"[('X', 'Q0'), ('CZ', ('Q0', 'Q1'))]", "gate.R.Q1=None", ""},
      {"[('Reset_lm', 'Q3')]", "gate.R.Q1=None",
       "UserWarning: gate 'Reset_lm' on ('Q3',) has no calibration: it played the gate library's defaults\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.circuit + " " + c.set);
    const auto r = test_support::run_program({test_support::built_program("korvendal-compile"), "--chip", demo_chip(),
                                              "--circuit", c.circuit, "--set", c.set});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, c.err);
    EXPECT_NE(r.out.find("end times:\n"), std::string::npos) << r.out;
  }
}

// A gate calibrated without a setting it has a default for is named with
// that setting and the default it played; a setting outside its gate's rule
// stops the compile naming its key.
TEST(CompileTool, AGatePlayedWithSettingsMissingOrOutsideItsRuleSaysWhich) {
  const auto run = [](const std::string& circuit, const std::string& set) {
    return test_support::run_program({test_support::built_program("korvendal-compile"), "--chip", demo_chip(),
                                      "--circuit", circuit, "--set", set});
  };
  const auto missing = run("[('X', 'Q1')]",
                           "gate.R.Q1.params={'frequency': 4380300000.0, 'amp': 0.25, 'plateau': 0.0, 'buffer': 0.0, "
                           "'shape': 'cosPulse', 'alpha': 1, 'beta': 0, 'delta': 0, 'eps': 1, 'channel': 'RF'}");
  EXPECT_EQ(missing.exit_code, 0);
  EXPECT_EQ(missing.err,
            "UserWarning: gate 'R' on ('Q1',) has no width: it played the gate library's default 5e-09 s\n");
  const auto refused = run("[('X/2', 'Q1'), ('CZ', ('Q0', 'Q1')), ('X/2', 'Q1')]", "gate.CZ.Q0_Q1.params.amp2=True");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "Error: TypeError: circuit[1] ('CZ', ('Q0', 'Q1')): gate 'CZ' on ('Q0', 'Q1'): gate.CZ.Q0_Q1.params.amp2 "
            "must be a number from -1.0 to 1.0 (the height of a flux pulse, within the flux channel's full scale), got "
            "True\n");
}
