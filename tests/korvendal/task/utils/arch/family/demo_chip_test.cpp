// The compile question set on the demo chip, through the local adapters of a
// full-flavour and a reduced-flavour architecture: one set of answers (the
// set asks nothing that the flavours answer differently).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "family_test.hpp"
#include "korvendal/task/utils/arch/s13a/config.hpp"
#include "korvendal/task/utils/arch/veyra/config.hpp"
#include "support/compile_questions.hpp"
#include "support/golden.hpp"
#include "support/run_program.hpp"

using family_test::Qubits;

TEST(DemoChip, VeyraLocalAdapterAnswersTheCompileQuestions) {
  const base::Dict chip = family_test::demo_chip();
  korvendal::arch::veyra::RazudLocalConfig cfg(chip);
  cfg.reset(cfg.store());
  const std::string answers = test_support::answer_questions(cfg, test_support::questions_of(chip));
  test_support::expect_golden("korvendal/task/utils/arch/family/golden/demo_chip.txt", answers);
  EXPECT_NE(answers.find("Q1,Q0 CZ -> GateConfig(name='CZ', qubits=('Q0', 'Q1'), type='default'"), std::string::npos);
}

TEST(DemoChip, S13aLocalAdapterAnswersTheCompileQuestions) {
  const base::Dict chip = family_test::demo_chip();
  korvendal::arch::s13a::RazudLocalConfig cfg(chip);
  cfg.reset(cfg.store());
  const std::string answers = test_support::answer_questions(cfg, test_support::questions_of(chip));
  test_support::expect_golden("korvendal/task/utils/arch/family/golden/demo_chip.txt", answers);
  EXPECT_NE(answers.find("Q1,Q0 CZ -> GateConfig(name='CZ', qubits=('Q0', 'Q1'), type='default'"), std::string::npos);
}

// The Python peer of bench/arch answers the same questions with the same
// records, so that the benchmark compares like with like.
TEST(DemoChip, TheBenchmarksPythonPeerAnswersAlike) {
  const std::string source = KORVENDAL_SOURCE_DIR;
  const auto r = test_support::run_program(
      {"/usr/bin/python3", source + "/bench/arch/compile_questions.py", source + "/data/demo-chip.json", "0", "answers"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::ifstream in(test_support::golden_path("korvendal/task/utils/arch/family/golden/demo_chip.txt"));
  std::ostringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(r.out, golden.str());
}
