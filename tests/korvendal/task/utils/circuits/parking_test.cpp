/*
 * Checks the parking builders on the grid chip: move_neighbours_away, its isobias form and
 * move_neighbours_back. A plain parking block is a barrier over all nine qubits, setBias
 * statements for the chosen neighbours, a barrier, a delay and a closing barrier. parked() reduces
 * a circuit to a map from each setBias target to its bias, so tests compare the parked set without
 * regard to order. isolated() builds the expected map for qubits whose iso bias on this grid is
 * -1. followed by the qubit's digit.
 */
#include <gtest/gtest.h>

#include <map>

#include "base/errors.hpp"
#include "chips.hpp"
#include "korvendal/task/utils/circuits/circuits.hpp"

using namespace korvendal::circuits;
using base::Value;

namespace {

// This barrier spans all nine grid qubits and appears three times in a plain block.
const std::string kAll = "('Barrier', ('Q0', 'Q1', 'Q2', 'Q3', 'Q4', 'Q5', 'Q6', 'Q7', 'Q8'))";

// The bias statements of a block: element (qubit name, or coupler qubits) -> bias.
std::map<std::string, std::string> parked(const Circuit& c) {
  // Keys are the target's repr, so a coupler appears as its qubit pair, e.g. ('Q3', 'Q4'). The
  // map's sorted order lets two results be compared key by key.
  std::map<std::string, std::string> out;
  for (const auto& item : c)
    if (const auto* s = std::get_if<Statement>(&item); s && s->instruction.gate == "setBias") {
      EXPECT_EQ(s->instruction.args.size(), 2u);  // channel and bias, no edge
      const std::string key = s->target.to_value().repr();
      // A second setBias on the same element fails the test here but is still overwritten below,
      // so the map keeps the last bias.
      EXPECT_EQ(out.count(key), 0u) << key << " set twice";
      out[key] = s->instruction.args[1].repr();
    }
  return out;
}

std::map<std::string, std::string> isolated(std::initializer_list<const char*> qubits) {
  std::map<std::string, std::string> out;
  for (const char* q : qubits) {
    // q + 1 skips the leading 'Q', so "Q5" gives the key 'Q5' and the bias -1.5. This pattern fits
    // the grid's single-digit names Q0 to Q8.
    std::string key = "'", bias = "-1.";
    key.append(q).append("'");
    bias.append(q + 1);
    out[key] = bias;
  }
  return out;
}

}  // namespace

// Q4's neighbours at the default distance 1 are Q1, Q3, Q5 and Q7, each set to its own iso bias.
// The default 5e-06 delay goes on the target alone.
TEST(MoveNeighboursAway, ParksExactlyTheNeighboursAtIsolation) {
  auto ctx = circuits_test::grid_chip();
  EXPECT_EQ(move_neighbours_away(*ctx, {"Q4"}).repr(),
            "[" + kAll + ", (('setBias', 'Z', -1.1), 'Q1'), (('setBias', 'Z', -1.3), 'Q3'), "
                         "(('setBias', 'Z', -1.5), 'Q5'), (('setBias', 'Z', -1.7), 'Q7'), " +
                kAll + ", (('Delay', 5e-06), 'Q4'), " + kAll + "]");
}

// Q3 and Q4 neighbour each other, yet neither is parked, and Q1 and Q7, which border both, appear
// once. A repeated target changes nothing. Distance 2 from Q0 parks Q1 and Q3 as well as Q2, Q4
// and Q6, so every element up to that distance is taken. Distance 0 parks nothing.
TEST(MoveNeighboursAway, NeverParksAnotherTargetAndParksSharedNeighboursOnce) {
  auto ctx = circuits_test::grid_chip();
  EXPECT_EQ(parked(move_neighbours_away(*ctx, {"Q3", "Q4"})), isolated({"Q0", "Q1", "Q5", "Q6", "Q7"}));
  EXPECT_EQ(parked(move_neighbours_away(*ctx, {"Q0", "Q2"})), isolated({"Q1", "Q3", "Q5"}));
  EXPECT_EQ(parked(move_neighbours_away(*ctx, {"Q0", "Q0"})), parked(move_neighbours_away(*ctx, {"Q0"})));
  EXPECT_EQ(parked(move_neighbours_away(*ctx, {"Q0"}, {.distance = 2})), isolated({"Q1", "Q2", "Q3", "Q4", "Q6"}));
  EXPECT_TRUE(parked(move_neighbours_away(*ctx, {"Q0"}, {.distance = 0})).empty());
}

// Without couplers only the four qubits are parked. With them, the four couplers touching Q4 are
// added at their own iso biases, which needs more context queries.
TEST(MoveNeighboursAway, ParksCouplersOnlyOnRequest) {
  auto ctx = circuits_test::grid_chip();
  const auto before = ctx->query_count();
  EXPECT_EQ(parked(move_neighbours_away(*ctx, {"Q4"})).size(), 4u);
  const Circuit with = move_neighbours_away(*ctx, {"Q4"}, {.incluce_coupler = true});
  auto p = parked(with);
  EXPECT_EQ(p.size(), 8u);
  EXPECT_EQ(p["('Q3', 'Q4')"], "-0.03");   // C2
  EXPECT_EQ(p["('Q4', 'Q5')"], "-0.04");   // C3
  EXPECT_EQ(p["('Q1', 'Q4')"], "-0.08");   // C7
  EXPECT_EQ(p["('Q4', 'Q7')"], "-0.11");   // C10
  EXPECT_GT(ctx->query_count(), before);
}

TEST(MoveNeighboursAway, TakesTheDelayOnTheFirstTargetAndNeedsOne) {
  auto ctx = circuits_test::grid_chip();
  // The delay goes on Q2, the first target given, and Q1 gets none.
  const std::string text = move_neighbours_away(*ctx, {"Q2", "Q1"}, {}, 1e-05).repr();
  EXPECT_NE(text.find(kAll + ", (('Delay', 1e-05), 'Q2'), " + kAll + "]"), std::string::npos);
  EXPECT_EQ(text.find("'Delay', 1e-05), 'Q1'"), std::string::npos);
  try {
    move_neighbours_away(*ctx, {});
    FAIL();
  } catch (const base::IndexError& e) {
    EXPECT_STREQ(e.what(), "move_neighbours_away: no target qubit given");
  }
  // The distance must be an integer, so 1.0 raises TypeError. An unknown qubit raises KeyError.
  EXPECT_THROW(move_neighbours_away(*ctx, {"Q0"}, {.distance = 1.0}), base::TypeError);
  EXPECT_THROW(move_neighbours_away(*ctx, {"Q99"}), base::KeyError);
}

TEST(MoveNeighboursAwayIsobias, UsesTheGivenBiasForEveryParkedElement) {
  auto ctx = circuits_test::grid_chip();
  // A given bias of 0 is used for all eight parked elements, both qubits and couplers.
  auto zero = parked(move_neighbours_away_isobias(*ctx, {"Q4"}, {.incluce_coupler = true}, 0));
  EXPECT_EQ(zero.size(), 8u);
  for (const auto& [element, bias] : zero) EXPECT_EQ(bias, "0") << element;
  const Circuit own = move_neighbours_away_isobias(*ctx, {"Q4"});
  // Without a given bias each element gets the same bias as in move_neighbours_away.
  EXPECT_EQ(parked(own), parked(move_neighbours_away(*ctx, {"Q4"})));
  const std::string text = own.repr();
  EXPECT_NE(text.find("(('Delay', 5e-06), 'Q0'), (('Delay', 5e-06), 'Q1')"), std::string::npos);
  // 15 statements: two barriers, four setBias statements and a delay on each of the nine qubits,
  // unlike the single target delay of the plain builder.
  EXPECT_EQ(own.size(), 2u + 4 + 9);
  // No target: barrier, a delay on every qubit, barrier.
  EXPECT_EQ(move_neighbours_away_isobias(*ctx, {}).size(), 11u);
}

// With the same options, move_neighbours_back sets the same elements that were parked, in the same
// key order, to their idle biases, e.g. Q4 to 0.4. It opens with a barrier and then the delays,
// starting at Q0, and an empty target list still gives 11 statements.
TEST(MoveNeighboursBack, ReturnsTheSameElementsToTheirIdleBiases) {
  auto ctx = circuits_test::grid_chip();
  const ParkingOptions opt{.distance = 2, .incluce_coupler = true};
  const auto away = parked(move_neighbours_away(*ctx, {"Q1", "Q7"}, opt));
  const Circuit back = move_neighbours_back(*ctx, {"Q1", "Q7"}, opt);
  const auto idle = parked(back);
  ASSERT_EQ(idle.size(), away.size());
  for (auto a = away.begin(), b = idle.begin(); a != away.end(); ++a, ++b) EXPECT_EQ(a->first, b->first);
  EXPECT_EQ(idle.at("'Q4'"), "0.4");
  EXPECT_EQ(back.repr().rfind("[" + kAll + ", (('Delay', 5e-06), 'Q0')", 0), 0u);
  EXPECT_EQ(move_neighbours_back(*ctx, {}).size(), 11u);
}
