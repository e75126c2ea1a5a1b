/*
 * Checks readout, amplify and readout_multi on the small chip. readout delays each read and other
 * qubit, places a barrier, or the amplifier pump when measure.jpa_on is "ON", and measures read
 * qubits by position and other qubits at -1. amplify gates each amplifier's clause by its OUTPUT
 * setting. readout_multi measures, steps back by the read window and hands the qubits' couplers to
 * the context's read_bias.
 */
#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "base/literal.hpp"
#include "chips.hpp"
#include "korvendal/task/utils/circuits/circuits.hpp"

using namespace korvendal::circuits;
using base::Value;
using circuits_test::list_of;

namespace {

// Each qubit, read or other, gets one 1e-07 delay. Read qubits are measured at their position and
// the other qubit Q3 at -1.
const std::string kDelays = "(('Delay', 1e-07), 'Q1'), (('Delay', 1e-07), 'Q2'), (('Delay', 1e-07), 'Q3')";
const std::string kMeasures = "(('Measure', 0), 'Q1'), (('Measure', 1), 'Q2'), (('Measure', -1), 'Q3')";

// Lists Q3 as an other qubit, so it is delayed and measured at -1 next to the read qubits.
std::unique_ptr<test_support::FixtureContext> chip_with_other_q3() {
  auto ctx = circuits_test::small_chip();
  ctx->set("measure.qubits_other", base::list({"Q3"}));
  return ctx;
}

// A context that also offers read_bias: one statement per coupler carrying
// the delay and the number of with clauses it was given.
class ReadBiasContext : public test_support::FixtureContext, public ReadBiasProvider {
 public:
  using test_support::FixtureContext::FixtureContext;
  // Puts the delay and the size of the with clauses it receives into its output, so
  // readout_multi's hand-off can be checked from the repr.
  std::vector<Statement> read_bias(const Names& couplers, const Value& delay, const Keywords& with_args) const override {
    std::vector<Statement> out;
    for (const auto& c : couplers)
      out.push_back(Statement{Instruction::call("ReadBias", {Value(c), delay, Value(with_args.size())}), c});
    return out;
  }
};

}  // namespace

TEST(Readout, MeasuresTheReadQubitsAndTheOthersWithMinusOne) {
  auto ctx = chip_with_other_q3();
  // The barrier spans the read qubits first and then the others.
  EXPECT_EQ(readout(*ctx, {"Q1", "Q2"}).repr(), list_of({kDelays, "('Barrier', ('Q1', 'Q2', 'Q3'))", kMeasures}));
}

TEST(Readout, PumpsTheAmplifiersInsteadOfTheBarrierWhenSwitchedOn) {
  auto ctx = chip_with_other_q3();
  ctx->set("measure.jpa_on", "ON");
  // When pumping, the barrier spans Q0, Q1 and JPA0, followed by a 5e-07 delay on JPA0 and an
  // Amplify.
  EXPECT_EQ(readout(*ctx, {"Q1", "Q2"}).repr(),
            list_of({kDelays, "('Barrier', ('Q0', 'Q1', 'JPA0'))", "(('Delay', 5e-07), 'JPA0')",
                     "('Amplify', 'JPA0')", kMeasures}));
  // Only the exact text "ON" switches the pump on.
  for (const Value& off : {Value("on"), Value("On"), Value(), Value(true)}) {
    ctx->set("measure.jpa_on", off);
    // Without the pump: three delays, one barrier and three measures.
    EXPECT_EQ(readout(*ctx, {"Q1", "Q2"}).size(), 7u) << off.repr();
  }
}

TEST(Readout, HandlesRepeatsOverlapsIndicesAndWithClauses) {
  auto ctx = chip_with_other_q3();
  // Read qubit also listed as other: one delay, no -1 measurement.
  EXPECT_EQ(readout(*ctx, {"Q3"}).repr(),
            "[(('Delay', 1e-07), 'Q3'), ('Barrier', ('Q3',)), (('Measure', 0), 'Q3')]");
  // The same qubit twice: measured twice, delayed once.
  EXPECT_EQ(readout(*ctx, {"Q3", "Q3"}).repr(),
            "[(('Delay', 1e-07), 'Q3'), ('Barrier', ('Q3',)), (('Measure', 0), 'Q3'), (('Measure', 1), 'Q3')]");
  // index and a with clause for one qubit only.
  const Value clause = base::literal_eval("('with', ('param:frequency', 6.5e9), ('param:amp', 0.1))");
  // The index list replaces the positions, giving 4 and 7, and the with clause goes only to Q2. Q9
  // is not read, so its entry is ignored, and 6.5e9 prints as 6500000000.0.
  EXPECT_EQ(readout(*ctx, {"Q1", "Q2"}, {.index = base::list({4, 7})}, {{"Q2", clause}, {"Q9", Value(1)}}).repr(),
            list_of({kDelays, "('Barrier', ('Q1', 'Q2', 'Q3'))", "(('Measure', 4), 'Q1')",
                     "(('Measure', 7, ('with', ('param:frequency', 6500000000.0), ('param:amp', 0.1))), 'Q2')",
                     "(('Measure', -1), 'Q3')"}));
  // No read qubit: only the others.
  EXPECT_EQ(readout(*ctx, {}).repr(), "[(('Delay', 1e-07), 'Q3'), ('Barrier', ('Q3',)), (('Measure', -1), 'Q3')]");
}

TEST(Readout, RejectsAnIndexShorterThanTheQubitsAndBadStoredValues) {
  auto ctx = chip_with_other_q3();
  try {
    // The index must have an entry for every read qubit; the error names the position and the
    // qubit.
    readout(*ctx, {"Q1", "Q2"}, {.index = base::list({4})});
    FAIL();
  } catch (const base::IndexError& e) {
    EXPECT_STREQ(e.what(), "readout: index has no entry for position 1 (qubit 'Q2')");
  }
  // An index dict keyed by position works as well.
  EXPECT_EQ(readout(*ctx, {"Q1"}, {.index = base::dict({{0, 5}})}).repr().find("(('Measure', 5), 'Q1')") !=
                std::string::npos,
            true);
  // A bare int index and a with value that is plain text are refused.
  EXPECT_THROW(readout(*ctx, {"Q1"}, {.index = Value(3)}), base::TypeError);
  EXPECT_THROW(readout(*ctx, {"Q1"}, {}, {{"Q1", Value("fast")}}), base::TypeError);
  // An other-qubit setting that is not a sequence is refused, and the message names its type.
  ctx->set("measure.qubits_other", Value());
  try {
    readout(*ctx, {"Q1"});
    FAIL();
  } catch (const base::TypeError& e) {
    EXPECT_STREQ(e.what(), "readout: \"measure.qubits_other\" must be a sequence of element names, not NoneType None");
  }
}

TEST(Amplify, SwitchesEachAmplifierByItsOwnOutput) {
  auto ctx = circuits_test::small_chip();
  ctx->set("JPA1.setting.OUTPUT", "OFF");
  ctx->set("measure.space", 2);
  const Value clause = base::literal_eval("('with', ('param:amp', 0.5))");
  // JPA1's OUTPUT is OFF, so its clause amp becomes 0 while JPA0 keeps 0.5. A measure.space of 2
  // gives delays of 1.0.
  EXPECT_EQ(amplify(*ctx, {"JPA0", "JPA1"}, {{"JPA0", clause}, {"JPA1", clause}}).repr(),
            "[('Barrier', ('Q0', 'Q1', 'JPA0', 'JPA1')), (('Delay', 1.0), 'JPA0'), (('Delay', 1.0), 'JPA1'), "
            "(('Amplify', ('with', ('param:amp', 0.5))), 'JPA0'), "
            "(('Amplify', ('with', ('param:amp', 0))), 'JPA1')]");
  ctx->set("measure.jpa_use", base::list({}));
  // An empty jpa_use leaves only the barrier.
  EXPECT_EQ(amplify(*ctx).repr(), "[('Barrier', ('Q0', 'Q1'))]");
  ctx->set("measure.jpa_use", base::list({"Q0"}));
  ctx->set("Q0.setting.OUTPUT", "ON");
  // Any listed element is amplified when its OUTPUT is ON. Here Q0 also appears twice in the
  // barrier.
  EXPECT_EQ(amplify(*ctx).repr(),
            "[('Barrier', ('Q0', 'Q1', 'Q0')), (('Delay', 1.0), 'Q0'), ('Amplify', 'Q0')]");
}

TEST(ReadoutMulti, StepsBackByTheReadWindowAndAppendsTheContextsReadBias) {
  ReadBiasContext ctx(test_support::load_fixture("korvendal/task/utils/circuits/fixtures/chip_small.json"));
  ctx.set("Q0.couplers", base::list({"C1", "C2"}));
  ctx.set("Q1.couplers", base::list({"C1"}));
  const Value clause = base::literal_eval("('with', ('param:amp', 0.5))");
  // The JPAs are amplified first, then the qubits are measured, then each qubit is delayed by
  // -3.2e-06. The couplers of both qubits go to read_bias once each (C1 is not repeated), with
  // 3.2e-06 and the one with clause.
  EXPECT_EQ(readout_multi(ctx, {"Q0", "Q1"}, {.jpas = {"JPA0"}}, {{"Q1", clause}}).repr(),
            "[('Amplify', 'JPA0'), (('Measure', 0), 'Q0'), "
            "(('Measure', 1, ('with', ('param:amp', 0.5))), 'Q1'), "
            "(('Delay', -3.2e-06), 'Q0'), (('Delay', -3.2e-06), 'Q1'), "
            "(('ReadBias', 'C1', 3.2e-06, 1), 'C1'), (('ReadBias', 'C2', 3.2e-06, 1), 'C2')]");

  // The small chip's plain context has no read_bias, so readout_multi raises AttributeError.
  auto plain = circuits_test::small_chip();
  try {
    readout_multi(*plain, {"Q0"});
    FAIL();
  } catch (const base::AttributeError& e) {
    EXPECT_STREQ(e.what(), "readout_multi: the compile context offers no read_bias operation");
  }
  plain->set("measure.buffer", 1);
  plain->set("measure.duration", 0);
  plain->set("measure.space", 0);
  EXPECT_THROW(readout_multi(*plain, {"Q0"}), base::AttributeError);  // window 0.5 computes first
}
