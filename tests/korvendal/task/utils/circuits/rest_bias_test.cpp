/*
 * Checks clear_bias, set_rest_bias and init_bias_iso. clear_bias waits on the first qubit between
 * barriers and then sets couplers and qubits to 0. set_rest_bias delays every qubit after the
 * readout and sets rest biases with the edge. init_bias_iso sets idle biases on the grid chip and,
 * on request, sends the targets' neighbours and their couplers to their iso biases, with given
 * biases taking precedence.
 */
#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "chips.hpp"
#include "korvendal/task/utils/circuits/circuits.hpp"

using namespace korvendal::circuits;
using base::Value;
using circuits_test::list_of;

namespace {
// A barrier over the small chip's two qubits.
const std::string kB = "('Barrier', ('Q0', 'Q1'))";
}

TEST(ClearBias, ZeroesEveryBiasAfterAShortWait) {
  auto ctx = circuits_test::small_chip();
  // The given 0.3 for Q0 is ignored, since every bias goes to 0, and the delay is on Q0 only.
  EXPECT_EQ(clear_bias(*ctx, 1e-07, true, true, {{"Q0", Value(0.3)}}).repr(),
            list_of({kB, "(('Delay', 1e-07), 'Q0')", kB, "(('setBias', 'coupler.Z', 0), ('Q0', 'Q1'))",
                     "(('setBias', 'Z', 0), 'Q0')", "(('setBias', 'Z', 0), 'Q1')", kB}));
  // With couplers left out, the coupler setBias disappears.
  EXPECT_EQ(clear_bias(*ctx, 1e-07, false).repr(),
            list_of({kB, "(('Delay', 1e-07), 'Q0')", kB, "(('setBias', 'Z', 0), 'Q0')", "(('setBias', 'Z', 0), 'Q1')",
                     kB}));
  // C0's qubits are read once across both calls.
  EXPECT_EQ(ctx->query_count("C0.qubits"), 1u);
  // A 0 in the fourth argument drops the two qubit setBias statements, leaving 5.
  EXPECT_EQ(clear_bias(*ctx, 1e-07, true, 0).size(), 5u);
}

TEST(ClearBias, FailsClearlyOnAChipWithoutQubits) {
  auto ctx = circuits_test::small_chip();
  ctx->set("measure.all_qubits", base::list({}));
  try {
    clear_bias(*ctx);
    FAIL();
  } catch (const base::IndexError& e) {
    EXPECT_STREQ(e.what(), "clear_bias: the chip has no qubit (\"measure.all_qubits\" is empty)");
  }
}

TEST(SetRestBias, WaitsAfterTheReadoutAndSetsRestBiases) {
  auto ctx = circuits_test::small_chip();
  const std::string expected =
      list_of({kB, "(('Delay', 5e-07), 'Q0')", "(('Delay', 5e-07), 'Q1')", kB,
               "(('setBias', 'coupler.Z', 0.15, 2e-09), ('Q0', 'Q1'))", "(('setBias', 'Z', 0.3, 2e-09), 'Q0')",
               "(('setBias', 'Z', 0.04, 2e-09), 'Q1')"});
  // The given 0.3 replaces Q0's rest bias. The output is the same whether the second argument is 0
  // or 5.
  EXPECT_EQ(set_rest_bias(*ctx, 0, {{"Q0", Value(0.3)}}).repr(), expected);
  EXPECT_EQ(set_rest_bias(*ctx, 5, {{"Q0", Value(0.3)}}).repr(), expected);
}

TEST(InitBiasIso, SendsTheTargetsNeighboursToIsolationOnRequest) {
  auto ctx = circuits_test::grid_chip();
  auto bias_of = [](const Circuit& c, const std::string& element) {
    // Returns the bias of the first Z setBias whose target is the named single qubit, or "none" if
    // there is none.
    for (const auto& item : c)
      if (const auto* s = std::get_if<Statement>(&item);
          s && s->instruction.gate == "setBias" && s->instruction.args[0] == Value("Z") && !s->target.is_tuple() &&
          s->target.name() == element)
        return s->instruction.args[1].repr();
    return std::string("none");
  };
  const Circuit plain = init_bias_iso(*ctx, {"Q4"});
  // 30 statements, and every qubit, target or not, is at its idle bias, because to_isobias is off.
  EXPECT_EQ(plain.size(), 12u + 2 * 9);
  for (const char* q : {"Q0", "Q1", "Q3", "Q4", "Q5", "Q8"})
    EXPECT_EQ(bias_of(plain, q), ctx->query(std::string(q) + ".biaslst.idle_bias").repr()) << q;
  EXPECT_EQ(ctx->query_count("measure.all_qubits"), 1u);  // the neighbour query was made
  // No targets gives the same circuit as the Q4 target without isolation.
  EXPECT_EQ(init_bias_iso(*ctx, {}).repr(), plain.repr());

  // With isolation, Q4's neighbours Q1 and Q3 go to iso bias and Q5 takes the given 7. Target Q4
  // stays idle at 0.4 and Q0, not a neighbour, stays idle at 0.0. Couplers follow the same split.
  const Circuit iso = init_bias_iso(*ctx, {"Q4"}, {.to_isobias = true, .incluce_coupler = true}, {{"Q5", Value(7)}});
  EXPECT_EQ(bias_of(iso, "Q1"), "-1.1");
  EXPECT_EQ(bias_of(iso, "Q3"), "-1.3");
  EXPECT_EQ(bias_of(iso, "Q5"), "7");
  EXPECT_EQ(bias_of(iso, "Q4"), "0.4");
  EXPECT_EQ(bias_of(iso, "Q0"), "0.0");
  const std::string text = iso.repr();
  EXPECT_NE(text.find("(('setBias', 'coupler.Z', -0.03), ('Q3', 'Q4'))"), std::string::npos);  // C2, a neighbour
  EXPECT_NE(text.find("(('setBias', 'coupler.Z', 0.01), ('Q0', 'Q1'))"), std::string::npos);   // C0, idle

  // Neighbouring targets never go to isolation.
  const Circuit pair = init_bias_iso(*ctx, {"Q3", "Q4"}, {.to_isobias = true});
  EXPECT_EQ(bias_of(pair, "Q3"), "0.3");
  EXPECT_EQ(bias_of(pair, "Q4"), "0.4");
}

TEST(InitBiasIso, WaitsBufferAsARealAndChecksTheDistance) {
  auto ctx = circuits_test::grid_chip();
  // The int buffer 1 is waited as the real 1.0.
  EXPECT_NE(init_bias_iso(*ctx, {}, {.buffer = 1}).repr().find("(('Delay', 1.0), 'Q8')"), std::string::npos);
  EXPECT_NE(init_bias_iso(*ctx, {}, {.buffer = 2e-07}).repr().find("(('Delay', 2e-07), 'Q0')"), std::string::npos);
  try {
    // A real distance is refused when there is a target.
    init_bias_iso(*ctx, {"Q0"}, {.distance = 1.5});
    FAIL();
  } catch (const base::TypeError& e) {
    EXPECT_STREQ(e.what(), "init_bias_iso: distance must be an integer, not float 1.5");
  }
  // With no target, the same distance passes.
  EXPECT_NO_THROW(init_bias_iso(*ctx, {}, {.distance = 1.5}));
}
