/*
 * Checks the read-bias builders on the small chip; two_couplers adds C1 between Q1 and Q2.
 * read_bias_q emits a setBias with the edge for each qubit, and read_bias_c a scaled, shifted
 * square pulse for each coupler, with amplitude read bias minus idle bias. read_bias_setbias sets
 * read biases and, when given a delay, waits on the couplers' qubits and then restores the idle
 * biases.
 */
#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "chips.hpp"
#include "korvendal/task/utils/circuits/circuits.hpp"

using namespace korvendal::circuits;
using base::Value;

namespace {

std::unique_ptr<test_support::FixtureContext> two_couplers() {
  auto ctx = circuits_test::small_chip();
  ctx->set("measure.all_couplers", base::list({"C0", "C1"}));
  ctx->set("C1.qubits", base::list({"Q1", "Q2"}));
  ctx->set("C1.biaslst", base::dict({{"idle_bias", 0.2}, {"read_bias", 0.2}}));
  return ctx;
}

}  // namespace

TEST(ReadBiasQ, UsesTheMeasureGatesBiasUnlessGivenOne) {
  auto ctx = circuits_test::small_chip();
  // Q0's given 0.2 replaces its Measure bias, which is therefore never queried. The repeated Q1
  // gives two statements.
  EXPECT_EQ(read_bias_q(*ctx, {"Q0", "Q1", "Q1"}, {{"Q0", Value(0.2)}}).repr(),
            "[(('setBias', 'Z', 0.2, 2e-09), 'Q0'), (('setBias', 'Z', 0.35, 2e-09), 'Q1'), "
            "(('setBias', 'Z', 0.35, 2e-09), 'Q1')]");
  EXPECT_EQ(ctx->query_count("gate.Measure.Q0.params.bias"), 0u);
  // No qubits gives an empty list, but the edge is still read, so it is read twice over both
  // calls.
  EXPECT_EQ(read_bias_q(*ctx).repr(), "[]");
  EXPECT_EQ(ctx->query_count("measure.edge"), 2u);
}

TEST(ReadBiasC, PlaysAScaledShiftedSquareOnEachCoupler) {
  auto ctx = two_couplers();
  // C0's amplitude 0.15 is its read bias 0.25 minus its idle 0.1, and C1's is 0.2 - 0.2 = 0.0.
  EXPECT_EQ(read_bias_c(*ctx, {}, 2e-06, 1e-06, 4e-07, 1e-07).repr(),
            "[(('Pulse', 'coupler.Z', 0.15*square(3e-06, 2e-09) >> 1.7e-06), ('Q0', 'Q1')), "
            "(('Pulse', 'coupler.Z', 0.0*square(3e-06, 2e-09) >> 1.7e-06), ('Q1', 'Q2'))]");
  // Repeats count once; names the chip does not list are dropped; a given bias wins.
  EXPECT_EQ(read_bias_c(*ctx, {"C1", "C1", "C7"}, 2e-06, 0, 0, 0, {{"C1", Value(1)}}).repr(),
            "[(('Pulse', 'coupler.Z', 0.8*square(2e-06, 2e-09) >> 1e-06), ('Q1', 'Q2'))]");
  try {
    read_bias_c(*ctx, {"C0"}, 0, 0, 0, 0, {{"C0", Value("high")}});
    FAIL();
  } catch (const base::TypeError& e) {
    EXPECT_STREQ(e.what(), "read_bias_c: the read bias of 'C0' must be a number, not str 'high'");
  }
}

TEST(ReadBiasSetbias, SetsReadBiasesWaitsAndReturnsToIdle) {
  auto ctx = two_couplers();
  // Without a delay only the read biases are set, one per coupler.
  EXPECT_EQ(read_bias_setbias(*ctx).repr(),
            "[(('setBias', 'coupler.Z', 0.25, 2e-09), ('Q0', 'Q1')), (('setBias', 'coupler.Z', 0.2, 2e-09), ('Q1', "
            "'Q2'))]");
  // A given 0 replaces C0's read bias 0.25. After the delay on Q0, Q1 and Q2, the couplers return
  // to their idle biases 0.1 and 0.2.
  EXPECT_EQ(read_bias_setbias(*ctx, {}, 1e-06, {{"C0", Value(0)}}).repr(),
            "[(('setBias', 'coupler.Z', 0, 2e-09), ('Q0', 'Q1')), (('setBias', 'coupler.Z', 0.2, 2e-09), ('Q1', "
            "'Q2')), (('Delay', 1e-06), 'Q0'), (('Delay', 1e-06), 'Q1'), (('Delay', 1e-06), 'Q2'), "
            "(('setBias', 'coupler.Z', 0.1, 2e-09), ('Q0', 'Q1')), (('setBias', 'coupler.Z', 0.2, 2e-09), ('Q1', "
            "'Q2'))]");
  // For C0 alone: the read setBias, delays on Q0 and Q1, and the idle setBias.
  EXPECT_EQ(read_bias_setbias(*ctx, {"C0"}, 0).size(), 4u);  // a zero delay still counts
}
