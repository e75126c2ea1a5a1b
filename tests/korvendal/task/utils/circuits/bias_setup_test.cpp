/*
 * Tests init_bias, the set-up block that opens a circuit on the small two-qubit chip, and
 * set_iso_bias. Each InitBias test gets an isolated configuration and a fresh FixtureContext
 * loaded from the chip fixture, so set and remove edits stay within one test. Expected texts are
 * built with list_of from the shared strings below. The block is the head's directives, the
 * isolation delays and barrier, biases with a last argument of 0 and then of 2e-09, and closing
 * delays and barriers. Other tests cover active reset, the architecture option, edge chips,
 * refused stored values, query counts and threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "base/errors.hpp"
#include "chips.hpp"
#include "korvendal/task/utils/circuits/circuits.hpp"
#include "support/env.hpp"
#include "support/expect.hpp"

using namespace korvendal::circuits;
using circuits_test::list_of;
using base::Value;

namespace {

// The three directives every circuit opens with under the default architecture.
const std::string kHead =
    "('!path', '~/workflows'), ('!arch', 'utils.arch:veyra'), ('!import', 'utils.libs.u3', 'lib')";
const std::string kIso =
    "(('Delay', -3e-07), 'Q0'), (('Delay', -3e-07), 'Q1'), ('Barrier', ('Q0', 'Q1'))";
const std::string kB = "('Barrier', ('Q0', 'Q1'))";

class InitBias : public ::testing::Test {
 protected:
  test_support::IsolatedConfig config;
  std::unique_ptr<test_support::FixtureContext> ctx = circuits_test::small_chip();
};

}  // namespace

TEST_F(InitBias, GivesTheEighteenItemHeadOfATwoQubitChip) {
  // The 18 items are 3 + 3 head items, 3 biases at 0 and 3 at 2e-09, 2 delays, 2 barriers, 1 delay
  // and 1 barrier.
  EXPECT_EQ(init_bias(*ctx).repr(),
            list_of({kHead, kIso, "(('setBias', 'coupler.Z', 0.4, 0), ('Q0', 'Q1'))",
                     "(('setBias', 'Z', -0.2, 0), 'Q0')", "(('setBias', 'Z', -0.3, 0), 'Q1')",
                     "(('setBias', 'coupler.Z', 0.1, 2e-09), ('Q0', 'Q1'))", "(('setBias', 'Z', 0.05, 2e-09), 'Q0')",
                     "(('setBias', 'Z', 0, 2e-09), 'Q1')", "(('Delay', 2.3e-06), 'Q0')", "(('Delay', 2.3e-06), 'Q1')",
                     kB, kB, "(('Delay', 1e-06), 'Q1')", kB}));
  EXPECT_EQ(init_bias(*ctx).size(), 18u);
}

TEST_F(InitBias, ExcludesTheNamedElementsFromIsolationOnly) {
  // qubits = ["Q1"]: only Q0 is isolated among the qubits, only Q1 goes idle;
  // C0 gets both, the isolation one first. A kw bias replaces Q1's idle bias.
  EXPECT_EQ(init_bias(*ctx, {"Q1"}, {}, -3e-07, {{"Q1", Value(0.7)}, {"Q5", Value(9)}, {"nothing", Value()}}).repr(),
            list_of({kHead, kIso, "(('setBias', 'coupler.Z', 0.4, 0), ('Q0', 'Q1'))",
                     "(('setBias', 'Z', -0.2, 0), 'Q0')", "(('setBias', 'coupler.Z', 0.1, 2e-09), ('Q0', 'Q1'))",
                     "(('setBias', 'Z', 0.7, 2e-09), 'Q1')", "(('Delay', 2.3e-06), 'Q0')",
                     "(('Delay', 2.3e-06), 'Q1')", kB, kB, "(('Delay', 1e-06), 'Q1')", kB}));
  // couplers = ["C0"]: no isolation statement for C0, one idle one; every qubit both.
  const std::string with_c0 = init_bias(*ctx, {}, {"C0"}).repr();
  // C0's isolation bias of 0.4 is absent because C0 was excluded.
  EXPECT_EQ(with_c0.find("0.4"), std::string::npos);
  // Both qubits keep their isolation biases, followed by C0's idle one.
  EXPECT_NE(with_c0.find("(('setBias', 'Z', -0.2, 0), 'Q0'), (('setBias', 'Z', -0.3, 0), 'Q1'), "
                         "(('setBias', 'coupler.Z', 0.1, 2e-09), ('Q0', 'Q1'))"),
            std::string::npos);
}

TEST_F(InitBias, RunsTheActiveResetFourTimes) {
  // One qubit to reset and one group holding one pair.
  ctx->set("measure.reset_meas", base::list({"Q0"}));
  ctx->set("measure.reset_data", base::list({base::list({base::list({"Q0", "Q1"})})}));
  std::vector<std::string> reset = {"('Reset_qc', 'Q0')", kB};
  for (int i = 0; i < 4; ++i)
    for (const char* s : {"('iSWAP', ('Q0', 'Q1'))", "('Barrier', ('Q0', 'Q1'))", "('Reset_qc', 'Q0')",
                          "('Barrier', ('Q0', 'Q1'))"})
      reset.emplace_back(s);
  const Circuit c = init_bias(*ctx);
  // The reset's 18 statements add 17 items net (1 + 16) to the 18. Its last barrier and the one
  // before it account for the difference.
  ASSERT_EQ(c.size(), 18u + 1 + 16);
  const std::string text = c.repr();
  // The substr strips list_of's brackets so the reset can be spliced inside the surrounding items.
  EXPECT_NE(text.find("(('Delay', 2.3e-06), 'Q1'), " + kB + ", " + list_of(reset).substr(1, list_of(reset).size() - 2) +
                      ", (('Delay', 1e-06), 'Q1'), " + kB + "]"),
            std::string::npos);

  // Two pairs in one group and two reset qubits: 4 x (2 + 1 + 2 + 1) statements.
  ctx->set("measure.reset_meas", base::list({"Q0", "Q1"}));
  // A pair may be given as a list or a tuple in the same group.
  ctx->set("measure.reset_data",
           base::list({base::list({base::list({"Q0", "Q1"}), base::tuple({"Q1", "Q0"})})}));
  EXPECT_EQ(init_bias(*ctx).size(), 18u + 2 + 24);
}

TEST_F(InitBias, TakesTheArchitectureFromTheOptionAtEveryCall) {
  const std::string veyra = init_bias(*ctx).repr();
  config.env().set("VEDEZ_ARCH", "utils.arch:s13a");
  std::string expected = veyra;
  // 16 is the length of "utils.arch:veyra".
  expected.replace(expected.find("utils.arch:veyra"), 16, "utils.arch:s13a");
  EXPECT_EQ(init_bias(*ctx).repr(), expected);
}

TEST_F(InitBias, HandlesEdgeChipsAndDelaycali) {
  // A qubit missing from the chip gets its idle statement, no delay, no barrier place.
  ctx->set("measure.all_qubits", base::list({}));
  // Q5 has an idle bias but no place on the chip, so its barriers have an empty target.
  ctx->set("Q5.biaslst.idle_bias", 0.5);
  const std::string text = init_bias(*ctx, {"Q5"}).repr();
  EXPECT_NE(text.find("(('setBias', 'Z', 0.5, 2e-09), 'Q5'), ('Barrier', ()), ('Barrier', ()), "
                      "(('Delay', 1e-06), 'Q5'), ('Barrier', ())]"),
            std::string::npos);

  // A fresh chip, since ctx was emptied above.
  auto fresh = circuits_test::small_chip();
  const std::string zero = init_bias(*fresh, {}, {}, 0).repr();
  EXPECT_NE(zero.find("(('Delay', 0), 'Q0'), (('Delay', 0), 'Q1')"), std::string::npos);
  // With a delay of 0 the later wait is 2e-06; with -3e-07 it was 2.3e-06, so the two waits add up
  // to 2e-06 here.
  EXPECT_NE(zero.find("(('Delay', 2e-06), 'Q0'), (('Delay', 2e-06), 'Q1')"), std::string::npos);
}

TEST_F(InitBias, FailsClearlyOnAnEmptyChipOrABadStoredValue) {
  ctx->set("measure.all_qubits", base::list({}));
  try {
    init_bias(*ctx);
    FAIL();
  } catch (const base::IndexError& e) {
    EXPECT_STREQ(e.what(),
                 "init_bias: no qubit to close the set-up on (\"measure.all_qubits\" is empty and no qubits were "
                 "given)");
  }
  auto other = circuits_test::small_chip();
  // A time given as text is refused with TypeError, not parsed.
  other->set("measure.delaybeforerun", "2us");
  try {
    init_bias(*other);
    FAIL();
  } catch (const base::TypeError& e) {
    EXPECT_STREQ(e.what(),
                 "init_bias: measure.delaybeforerun must be a time from 0 to 50.0 seconds (the wait after the bias "
                 "set-up, before the experiment's pulses; a circuit's set-up waits share the 223 s that the "
                 "instruments' clock of femtoseconds keeps beyond the 9000 s of a point's pulses, waits and "
                 "readouts), got '2us'");
  }
  // Restores a valid delay so the next failure comes from reset_meas.
  other->set("measure.delaybeforerun", 2e-06);
  other->set("measure.reset_meas", Value());
  // A null reset list is a TypeError.
  EXPECT_THROW(init_bias(*other), base::TypeError);
  other->set("measure.reset_meas", base::list({}));
  other->remove("C0.qubits");
  // An empty reset list passes, and the missing coupler pair is then a KeyError.
  EXPECT_THROW(init_bias(*other), base::KeyError);
}

// The set-up reads the idle bias of the experiment's elements and the
// isolation bias of the others: one that is there but no number is refused
// by the query that reads it, naming its key, where it would have played as
// 0.0 (True as 1.0); every statement's bias is the number stored.
TEST_F(InitBias, RefusesABiasThatIsThereButNoNumber) {
  const struct {
    const char* key;
    std::function<Circuit(const base::Context&)> build;
    const char* query;
    const char* meaning;
  } cases[] = {
      {"Q0.biaslst.idle_bias", [](const base::Context& c) { return init_bias(c, {"Q0"}); }, "query_idle_bias",
       "the flux bias that Q0 holds through an experiment"},
      {"C0.biaslst.idle_bias", [](const base::Context& c) { return init_bias(c, {"Q0"}); }, "query_idle_bias",
       "the flux bias that C0 holds through an experiment"},
      {"Q1.biaslst.iso_bias", [](const base::Context& c) { return init_bias(c, {"Q0"}, {"C0"}); }, "query_iso_bias",
       "the flux bias that Q1 holds while an experiment leaves it out"},
      {"C0.biaslst.iso_bias", [](const base::Context& c) { return set_iso_bias(c); }, "query_iso_bias",
       "the flux bias that C0 holds while an experiment leaves it out"},
  };
  for (const auto& c : cases) {
    // Kept so the chip is restored after each key's cases.
    const Value before = ctx->query(c.key);
    // Text, None, an empty list and true are each refused, even where they could pass as numbers.
    for (const Value& v : {Value("0.1"), Value(), base::list({}), Value(true)}) {
      SCOPED_TRACE(std::string(c.key) + " " + v.repr());
      ctx->set(c.key, v);
      test_support::expect_error<base::TypeError>(
          [&] { c.build(*ctx); }, std::string(c.query) + ": " + c.key + " must be a finite number (" + c.meaning +
                                      "), got " + v.repr());
    }
    ctx->set(c.key, Value(0.125));
    // A valid number reaches the statement exactly as stored.
    EXPECT_NE(c.build(*ctx).repr().find(", 0.125, "), std::string::npos);
    ctx->set(c.key, before);
  }
}

TEST_F(InitBias, AsksTheContextForEveryKeyAtEveryCall) {
  init_bias(*ctx);
  const auto first = ctx->query_count();
  ctx->reset_counts();
  init_bias(*ctx);
  // Only set_iso_bias's qubit list comes from the memo on the second call.
  EXPECT_EQ(ctx->query_count(), first - 1);
  // measure.all_qubits is read twice on each call.
  EXPECT_EQ(ctx->query_count("measure.all_qubits"), 2u);
}

TEST(SetIsoBias, IsolatesEveryElementNotExcludedWithKwFirst) {
  auto ctx = circuits_test::small_chip();
  ctx->remove("C0.biaslst.iso_bias");
  // With C0's isolation bias removed, its statement carries 0. The kw value 1 replaces Q0's bias,
  // and the delays take the 1e-07 argument.
  EXPECT_EQ(set_iso_bias(*ctx, {"Q1"}, {}, 1e-07, {{"Q0", Value(1)}}).repr(),
            list_of({"(('Delay', 1e-07), 'Q0')", "(('Delay', 1e-07), 'Q1')", kB,
                     "(('setBias', 'coupler.Z', 0, 0), ('Q0', 'Q1'))", "(('setBias', 'Z', 1, 0), 'Q0')"}));
}

TEST_F(InitBias, SeveralThreadsBuildTheSameCircuitsAsOne) {
  auto other = circuits_test::small_chip();
  other->set("measure.all_qubits", base::list({"Q1", "Q0"}));
  const std::string expected[2] = {init_bias(*ctx).repr() + readout(*ctx, {"Q0"}).repr(),
                                   init_bias(*other).repr() + readout(*other, {"Q0"}).repr()};
  // If both contexts gave the same text, a mix-up between them could not be seen.
  ASSERT_NE(expected[0], expected[1]);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Each thread alternates the two contexts, so the one-entry memos change hands all the time.
      for (int i = 0; i < 100; ++i) {
        // The parity of i + t picks the context, so neighbouring threads start on different ones.
        const auto& c = (i + t) % 2 ? *other : *ctx;
        // The atomic counter lets threads count failures without a data race; the check waits
        // until after the join.
        if (init_bias(c).repr() + readout(c, {"Q0"}).repr() != expected[(i + t) % 2]) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}
