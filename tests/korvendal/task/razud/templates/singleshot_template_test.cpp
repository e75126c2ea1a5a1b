/*
 * Checks the single-shot template against the demo context and the fake server held by
 * TemplateTest. It covers the circuit built for a bitstring, the preparation that each character
 * selects, how delay and read qubits shape the block before the barrier, and the errors from a
 * short bitstring or missing qubits. Circuits are compared as repr text, with the bias set-up and
 * readout made by the shared circuit helpers and spliced around the template's own statements. The
 * calibrate tests run the template through call_interface and read the stored record back from the
 * server by its rid.
 */
#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "harness.hpp"
#include "korvendal/task/razud/base/base.hpp"
#include "korvendal/task/razud/templates/factories.hpp"
#include "korvendal/task/utils/circuits/circuits.hpp"

namespace {

using base::Value;
using template_test::TemplateTest;

class SingleShotTemplate : public TemplateTest {};

// The barrier lists the read qubits Q0 and Q1 first, followed by the Q_JPA_T0 to Q_JPA_T10
// entries, so it is spelled out for this qubit set; DelayAndReadQubitsShapeTheBarrier shows that
// the read qubits lead it in their given order.
const std::string kBarrier =
    "('Barrier', ('Q0', 'Q1', 'Q_JPA_T0', 'Q_JPA_T1', 'Q_JPA_T2', 'Q_JPA_T3', 'Q_JPA_T4', 'Q_JPA_T5', "
    "'Q_JPA_T6', 'Q_JPA_T7', 'Q_JPA_T8', 'Q_JPA_T9', 'Q_JPA_T10'))";

TEST_F(SingleShotTemplate, CircuitOfStateOneOnTwoQubits) {
  auto& t = load("singleshot_template");
  auto ctx = template_test::demo_context();
  const base::Dict args{{"qubits", base::tuple({"Q0", "Q1"})},
                        {"qubits_read", base::tuple({"Q0", "Q1"})},
                        {"bitstring", "11"}};
  // Both reprs are list texts, so dropping the closing bracket of one and the opening bracket of
  // the other lets the template's statements be spliced in between; for example "[a, b]" and "[c]"
  // become "[a, b" and "c]".
  std::string head = korvendal::circuits::init_bias(ctx, {"Q0", "Q1"}).to_value().repr();
  std::string tail = korvendal::circuits::readout(ctx, {"Q0", "Q1"}).to_value().repr();
  head.pop_back();
  tail.erase(0, 1);
  // With bitstring "11", each qubit gets two ('R', 0) statements, Q0's pair before Q1's, and the
  // default delay of 0.0 is put on each read qubit ahead of the barrier.
  const std::string expected = head + ", (('Delay', 0.0), 'Q0'), (('Delay', 0.0), 'Q1'), " + kBarrier +
                               ", (('R', 0), 'Q0'), (('R', 0), 'Q0'), (('R', 0), 'Q1'), (('R', 0), 'Q1'), " + tail;
  EXPECT_EQ(t.build_circuit(args, ctx).repr(), expected);
}

// The preparation statements between the barrier and the readout.
TEST_F(SingleShotTemplate, PreparationFollowsTheBitstring) {
  auto& t = load("singleshot_template");
  // A '0' prepares its qubit with this near-zero-amplitude rotation rather than leaving it bare,
  // two per qubit like the pulses for '1'.
  const std::string faint = "('R', 0, ('with', ('param:amp', 1e-12)))";
  // In the cases, "2x" shows that '2' on Q0 adds two ('R12', 0) after its two ('R', 0) and that
  // 'x' leaves Q1 unprepared; "x1" shows the same 'x' on Q0.
  struct Case {
    Value bitstring;
    Value qubits_ex;
    std::string prep;
  } cases[] = {
      {"00", Value(), "(" + faint + ", 'Q0'), (" + faint + ", 'Q0'), (" + faint + ", 'Q1'), (" + faint + ", 'Q1')"},
      {"10", Value(), "(('R', 0), 'Q0'), (('R', 0), 'Q0'), (" + faint + ", 'Q1'), (" + faint + ", 'Q1')"},
      {"2x", Value(), "(('R', 0), 'Q0'), (('R', 0), 'Q0'), (('R12', 0), 'Q0'), (('R12', 0), 'Q0')"},
      {"x1", Value(), "(('R', 0), 'Q1'), (('R', 0), 'Q1')"},
      // Only the given qubits are prepared, indexed within them; extra
      // characters are ignored.
      {"100", base::tuple({"Q1"}), "(('R', 0), 'Q1'), (('R', 0), 'Q1')"},
      {"", Value(base::Tuple{}), ""},
      // A sequence of characters indexes like a text.
      {base::list({"0", "1"}), Value(),
       "(" + faint + ", 'Q0'), (" + faint + ", 'Q0'), (('R', 0), 'Q1'), (('R', 0), 'Q1')"},
  };
  for (const auto& c : cases) {
    auto ctx = template_test::demo_context();
    base::Dict args{{"qubits", base::tuple({"Q0", "Q1"})},
                    {"qubits_read", base::tuple({"Q0", "Q1"})},
                    {"bitstring", c.bitstring}};
    if (!c.qubits_ex.is_none()) args.set("qubits_ex", c.qubits_ex);
    const std::string text = t.build_circuit(args, ctx).repr();
    // Only the text from the barrier up to the readout's first delay is matched, so the bias
    // set-up and the rest of the readout stay out of the cases; on the demo context the readout
    // begins with a 5e-08 delay.
    const std::string readout_start = ", (('Delay', 5e-08)";
    // An empty preparation must leave the barrier directly followed by the readout, with no stray
    // ", " in between.
    const std::string expected = kBarrier + (c.prep.empty() ? "" : ", " + c.prep) + readout_start;
    EXPECT_NE(text.find(expected), std::string::npos) << c.bitstring.repr() << "\n" << text;
  }
}

TEST_F(SingleShotTemplate, DelayAndReadQubitsShapeTheBarrier) {
  auto& t = load("singleshot_template");
  auto ctx = template_test::demo_context();
  const base::Dict args{{"qubits", base::tuple({"Q0"})},
                        {"qubits_read", base::tuple({"Q2", "Q0"})},
                        {"bitstring", "1"},
                        {"delay", 1e-07}};
  const std::string text = t.build_circuit(args, ctx).repr();
  // A delay of 1e-07 goes on every read qubit, Q2 before Q0, and those two head the barrier, even
  // though only Q0 is driven.
  EXPECT_NE(text.find("(('Delay', 1e-07), 'Q2'), (('Delay', 1e-07), 'Q0'), ('Barrier', ('Q2', 'Q0', 'Q_JPA_T0', "),
            std::string::npos)
      << text;
  // The read qubits go to the readout in their order.
  EXPECT_NE(text.find("(('Measure', 0), 'Q2'), (('Measure', 1), 'Q0')"), std::string::npos) << text;
}

TEST_F(SingleShotTemplate, ShortBitstringFailsWithAnIndexError) {
  auto& t = load("singleshot_template");
  auto ctx = template_test::demo_context();
  const base::Dict args{{"qubits", base::tuple({"Q0", "Q1"})},
                        {"qubits_read", base::tuple({"Q0", "Q1"})},
                        {"bitstring", "1"}};
  try {
    // Two qubits need two characters, but "1" holds only index 0, so reading index 1 raises
    // IndexError with the text-indexing message.
    t.build_circuit(args, ctx);
    ADD_FAILURE() << "no error";
  } catch (const base::IndexError& e) {
    EXPECT_STREQ(e.what(), "string index out of range");
  }
}

TEST_F(SingleShotTemplate, CalibrateReadsStatesZeroAndOneShotByShot) {
  auto& t = load("singleshot_template");
  // Stage 3 is passed here to show further down that it is stored but does not change the run.
  const Value rid = korvendal::razud_base::call_interface(
      t, {}, {{"qubits", base::list({"Q0", "Q1"})}, {"stage", 3}});
  const Value record = server().call("get_data_by_rid", {rid});
  EXPECT_EQ(record["title"], Value("SingleShot"));
  // The repr below shows the inputs stored as tuples with the signal 'iq' added; the axis holds
  // '00' and '11' for two qubits, and the iq data has one entry per bitstring along its first
  // dimension.
  EXPECT_EQ(record["meta"]["shots"], Value(3072));
  EXPECT_EQ(record["meta"]["other"].repr(),
            "{'qubits': ('Q0', 'Q1'), 'qubits_read': ('Q0', 'Q1'), 'signal': 'iq'}");
  EXPECT_EQ(record["meta"]["axis"].repr(), "{'bitstring': {'def': ['00', '11']}}");
  EXPECT_EQ(record["data"]["iq"].as_array().shape.at(0), 2u);
  // The output is the load line, then a title line with the qubits, then the task id dict, in that
  // order.
  EXPECT_EQ(printed(), "singleshot 1\nSingleShot ['Q0', 'Q1']\n{'tid': " + record["tid"].repr() + "}\n");
  EXPECT_EQ(t.analyze(rid), Value());
  // `stage` keeps what the caller wrote, and changes nothing of the run.
  EXPECT_EQ(t.var("stage"), Value(3));
}

TEST_F(SingleShotTemplate, CalibrateWithoutQubitsFailsBeforePrintingOrSubmitting) {
  auto& t = load("singleshot_template");
  server().reset_test();
  EXPECT_THROW(korvendal::razud_base::call_interface(t, {}, {}), base::TypeError);
  // Only the load line is printed and no task_begin call reaches the server, so the failure comes
  // before the task starts.
  EXPECT_EQ(printed(), "singleshot 1\n");
  for (const auto& c : server().calls()) EXPECT_NE(c.items()[0].as_text(), "task_begin");
}

TEST_F(SingleShotTemplate, LoadPrintsStageOneWhateverTheInputHolds) {
  // The template is built through the factory rather than load, so on_load runs only when called
  // here, and it sees the input set just before.
  auto t = korvendal::templates::make_singleshot_template();
  t->input().set("stage", 4);
  t->input().set("qubits", base::list({"Q3"}));
  // on_load overwrites stage with 1 and prints it, but carries qubits through unchanged.
  t->on_load();
  EXPECT_EQ(printed(), "singleshot 1\n");
  EXPECT_EQ(t->var("stage"), Value(1));
  EXPECT_EQ(t->var("qubits"), base::list({"Q3"}));
  EXPECT_EQ(t->depends(), Value(base::List{}));
  EXPECT_EQ(t->name(), "SingleShot");
  EXPECT_EQ(t->timeout(), 0);
}

}  // namespace
