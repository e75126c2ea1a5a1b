// The builders over the demo chip that the stand-in measurement server ships.
#include <gtest/gtest.h>

#include "korvendal/task/utils/circuits/base.hpp"
#include "korvendal/task/utils/circuits/circuits.hpp"
#include "support/env.hpp"
#include "support/fixture_context.hpp"

using namespace korvendal::circuits;
using base::Value;

namespace {

// Builds a new context from the chip file on each call, so settings one test changes are not seen
// by another test.
test_support::FixtureContext demo_chip() {
  return test_support::FixtureContext(
      test_support::load_json(std::string(KORVENDAL_SOURCE_DIR) + "/data/demo-chip.json"));
}

}  // namespace

// Puts the bias set-up, an R gate on Q0 with an amp clause, and the readout into one circuit. It
// checks that from_value rebuilds the same value form, that the form opens with the '!path' item,
// and that it ends with the Measure of Q0 at index 0.
TEST(DemoChip, AnExperimentCircuitBuildsAndReadsBack) {
  test_support::IsolatedConfig config;
  auto ctx = demo_chip();
  Circuit c = init_bias(ctx, {"Q0"});
  c.add(Instruction::call("R", {Value(0.0)}, WithClause{{{"amp", Value(0.2)}}}), "Q0");
  c.extend(readout(ctx, {"Q0"}));
  const Value form = c.to_value();
  EXPECT_EQ(Circuit::from_value(form).repr(), form.repr());
  EXPECT_EQ(form.items().front().repr(), "('!path', '~/workflows')");
  EXPECT_EQ(form.items().back().repr(), "(('Measure', 0), 'Q0')");  // the chip reads no other qubit
}

// With couplers included, parking around Q2 zeroes the couplers Q1–Q2 and Q2–Q3 on either side of
// it and moves Q1 to -0.3. Q0, two steps away, gets no Z bias.
TEST(DemoChip, NeighbourBlocksFollowTheChainOfCouplers) {
  auto ctx = demo_chip();
  const std::string away = move_neighbours_away(ctx, {"Q2"}, {.incluce_coupler = true}).repr();
  EXPECT_NE(away.find("(('setBias', 'coupler.Z', 0.0), ('Q1', 'Q2')), (('setBias', 'coupler.Z', 0.0), ('Q2', 'Q3'))"),
            std::string::npos);
  EXPECT_NE(away.find("(('setBias', 'Z', -0.3), 'Q1')"), std::string::npos);
  EXPECT_EQ(away.find("'Z', -0.3), 'Q0'"), std::string::npos);
}
