/*
 * Checks the opt_pipulse template from one-point circuits to analysis. Circuits are built against
 * demo-chip contexts and compared by repr or by slices against the bias and readout helpers. Full
 * runs go through call_interface to the harness's in-process server, or to a twin reached through
 * a TransportOverride, and the stored records and printed lines are checked. Other tests cover how
 * the swept factor scales and clips the calibrated amplitude, the builder's errors, which gate
 * settings the record keeps, the failure without qubits and the Ramsey dependency. store_record
 * lets the analysis tests feed hand-made records.
 */
#include <gtest/gtest.h>

#include "base/dotted.hpp"
#include "base/errors.hpp"
#include "harness.hpp"
#include "korvendal/task/razud/base/base.hpp"
#include "korvendal/task/utils/circuits/circuits.hpp"

namespace {

using base::Value;
using template_test::TemplateTest;
namespace circuits = korvendal::circuits;

class OptPipulseTemplate : public TemplateTest {};

// The statements of a circuit (a list) from position `from` to `to`.
base::List slice(const Value& circuit, std::size_t from, std::size_t to) {
  const auto& l = circuit.as_list();
  // Copies the half-open range [from, to); the caller keeps from <= to <= the circuit's size.
  return base::List(l.begin() + static_cast<std::ptrdiff_t>(from), l.begin() + static_cast<std::ptrdiff_t>(to));
}

// The keys of a mapping, in order.
std::vector<std::string> keys(const Value& d) {
  std::vector<std::string> out;
  // Key texts in iteration order, which is the order the template set them in.
  for (const auto& [k, v] : d.as_dict()) out.push_back(k.as_text());
  return out;
}

// A record stored on the server as it stands (for the analysis).
Value store_record(platform::razud::ServerCore& server, const Value& record) {
  // Begins a task of signal population with no qubits and ends it finished with the record as its
  // data; analyze is then handed what task_end returns.
  const Value begun = server.call("task_begin", {"t", "population", 1, base::list({})});
  return server.call("task_end", {begun["tid"], base::list({}), "finished", "", record});
}

// The bias set-up of all qubits comes first, then per qubit one repetition of R(0) twice and a
// delay, then the readout. The bias repr loses its closing bracket and the readout its opening
// one, so the three join into one list.
TEST_F(OptPipulseTemplate, CircuitOfOnePointIsBiasSetUpDriveBlocksAndReadout) {
  auto& t = load("opt_pipulse");
  auto ctx = template_test::demo_context();
  const base::Dict args{{"qubits", base::tuple({"Q0", "Q1"})}, {"qubits_read", base::tuple({"Q0", "Q1"})},
                        {"delay", 0.0}, {"N_list", 1}, {"amp", 0.75}};
  const std::string bias = circuits::init_bias(ctx, {"Q0", "Q1"}).repr();
  const std::string read = circuits::readout(ctx, {"Q0", "Q1"}).repr();
  // Calibrated amplitude 0.25 of the demo chip times 0.75.
  const std::string drive =
      "(('R', 0, ('with', ('param:amp', 0.1875))), 'Q0'), (('R', 0, ('with', ('param:amp', 0.1875))), 'Q0'), "
      "(('Delay', 0.0), 'Q0'), "
      "(('R', 0, ('with', ('param:amp', 0.1875))), 'Q1'), (('R', 0, ('with', ('param:amp', 0.1875))), 'Q1'), "
      "(('Delay', 0.0), 'Q1')";
  const std::string expected = bias.substr(0, bias.size() - 1) + ", " + drive + ", " + read.substr(1);
  EXPECT_EQ(t.build_circuit(args, ctx).repr(), expected);
}

// The override is the calibrated amplitude times the factor, clipped to [0, 1]. So 0.9 x 1.25 =
// 1.125 and 2 x 0.75 = 1.5 become 1.0, and -0.2 becomes 0.0. 0.8 x 1.25 lands on 1.0 and 0.25 x
// 1.25 stays 0.3125.
TEST_F(OptPipulseTemplate, ScaledAmplitudeIsClippedToZeroToOne) {
  auto& t = load("opt_pipulse");
  struct Case {
    Value calibrated;
    double factor;
    std::string override_pair;
  } cases[] = {
      {0.9, 1.25, "('param:amp', 1.0)"},   // 1.125 above the range
      {2, 0.75, "('param:amp', 1.0)"},     // an integer calibration, product 1.5
      {-0.2, 1.0, "('param:amp', 0.0)"},   // below the range
      {0.5, 1.0, "('param:amp', 0.5)"},    // inside: unchanged
      {0.8, 1.25, "('param:amp', 1.0)"},   // exactly the upper end
      {0.25, 1.25, "('param:amp', 0.3125)"},
  };
  for (const auto& c : cases) {
    auto ctx = template_test::demo_context();
    ctx.set("gate.R.Q0.params.amp", c.calibrated);
    const base::Dict args{{"qubits", base::tuple({"Q0"})}, {"delay", 0.0}, {"N_list", 1}, {"amp", c.factor}};
    const std::string text = t.build_circuit(args, ctx).repr();
    EXPECT_NE(text.find("(('R', 0, ('with', " + c.override_pair + ")), 'Q0')"), std::string::npos)
        << c.calibrated.repr() << " x " << c.factor << ": " << text;
  }
}

// Each repetition adds three statements per driven qubit, qubit by qubit, so N 5 on two qubits
// gives 15 for Q0 and then 15 for Q1. A non-empty qubits_ex replaces the driven qubits and an
// empty one falls back to qubits. The bias set-up is always taken over qubits.
TEST_F(OptPipulseTemplate, DriveListRepetitionsAndReadoutFollowTheArguments) {
  auto& t = load("opt_pipulse");
  struct Case {
    const char* label;
    circuits::Names qubits;
    Value qubits_ex;  // none: not given
    Value qubits_read;
    std::int64_t n;
    std::vector<std::string> targets;  // of the drive statements, in order
  } cases[] = {
      {"two qubits, N 5", {"Q0", "Q1"}, Value(), base::tuple({"Q0", "Q1"}), 5,
       [] {
         std::vector<std::string> v(15, "Q0");
         v.insert(v.end(), 15, "Q1");
         return v;
       }()},
      {"qubits_ex drives only Q2", {"Q0", "Q1"}, base::tuple({"Q2"}), base::tuple({"Q0"}), 1, {"Q2", "Q2", "Q2"}},
      {"empty qubits_ex drives qubits", {"Q1"}, base::tuple({}), base::tuple({"Q1"}), 1, {"Q1", "Q1", "Q1"}},
      {"N 0 drives nothing", {"Q0", "Q1"}, Value(), base::tuple({"Q0", "Q1"}), 0, {}},
      {"nothing read", {"Q0"}, Value(), Value(), 1, {"Q0", "Q0", "Q0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto ctx = template_test::demo_context();
    base::Tuple q;
    for (const auto& n : c.qubits) q.emplace_back(n);
    base::Dict args{{"qubits", Value(q)}, {"delay", 0.0}, {"N_list", c.n}, {"amp", 1.0}};
    if (!c.qubits_ex.is_none()) args.set("qubits_ex", c.qubits_ex);
    circuits::Names read;
    // Without qubits_read, the expected readout is built over no qubits.
    if (!c.qubits_read.is_none()) {
      args.set("qubits_read", c.qubits_read);
      for (const auto& n : c.qubits_read.items()) read.push_back(n.as_text());
    }
    const Value circuit = t.build_circuit(args, ctx);
    const Value bias = circuits::init_bias(ctx, c.qubits).to_value();
    const Value readout = circuits::readout(ctx, read).to_value();
    const std::size_t total = circuit.size();
    // Bias set-up, drive statements and readout together account for every statement of the
    // circuit.
    ASSERT_EQ(total, bias.size() + c.targets.size() + readout.size());
    EXPECT_EQ(Value(slice(circuit, 0, bias.size())), bias);
    EXPECT_EQ(Value(slice(circuit, total - readout.size(), total)), readout);
    const base::List drive = slice(circuit, bias.size(), total - readout.size());
    for (std::size_t i = 0; i < drive.size(); ++i) {
      EXPECT_EQ(drive[i].at(1), Value(c.targets[i])) << i;
      // R, R, Delay in every block.
      EXPECT_EQ(drive[i].at(0).at(0), Value(i % 3 == 2 ? "Delay" : "R")) << i;
    }
  }
}

// With amp_which width, the override is named param:width but carries the scaled amplitude, 0.25 x
// 1.0. The width calibration, set to text here, is never read, so it raises no error.
TEST_F(OptPipulseTemplate, OverriddenParameterIsNamedButTheAmplitudeIsQueried) {
  auto& t = load("opt_pipulse");
  auto ctx = template_test::demo_context();
  ctx.set("gate.R.Q0.params.width", "not a number");
  const base::Dict args{{"qubits", base::tuple({"Q0"})}, {"delay", 1e-08}, {"N_list", 1}, {"amp", 1.0},
                        {"amp_which", "width"}};
  const std::string text = t.build_circuit(args, ctx).repr();
  EXPECT_NE(text.find("(('R', 0, ('with', ('param:width', 0.25))), 'Q0'), (('R', 0, ('with', ('param:width', "
                      "0.25))), 'Q0'), (('Delay', 1e-08), 'Q0')"),
            std::string::npos)
      << text;
  EXPECT_EQ(ctx.query_count("gate.R.Q0.params.amp"), 1u);
  EXPECT_EQ(ctx.query_count("gate.R.Q0.params.width"), 0u);
}

// A text amplitude raises TypeError, a missing one KeyError, and a real repetition count the
// interpreter's own TypeError, so N_list must be an integer.
TEST_F(OptPipulseTemplate, BuilderErrorsNameWhatWasWrong) {
  auto& t = load("opt_pipulse");
  auto ctx = template_test::demo_context();
  const base::Dict good{{"qubits", base::tuple({"Q0"})}, {"delay", 0.0}, {"N_list", 1}, {"amp", 1.0}};

  auto text_amp = ctx;
  text_amp.set("gate.R.Q0.params.amp", "0.3");
  try {
    t.build_circuit(good, text_amp);
    ADD_FAILURE() << "a text amplitude was used";
  } catch (const base::TypeError& e) {
    EXPECT_STREQ(e.what(), "circuit_opt_pi: gate.R.Q0.params.amp must be a number, not str '0.3'");
  }

  auto no_amp = ctx;
  no_amp.remove("gate.R.Q0.params.amp");
  EXPECT_THROW(t.build_circuit(good, no_amp), base::KeyError);

  base::Dict real_n = good;
  real_n.set("N_list", 5.0);
  try {
    t.build_circuit(real_n, ctx);
    ADD_FAILURE() << "a real repetition count was used";
  } catch (const base::TypeError& e) {
    EXPECT_STREQ(e.what(), "'float' object cannot be interpreted as an integer");
  }
}

// Loading alone prints the first line. The updates to Q0's width and to Q1's amplitude and plateau
// come before the run, so the record can be checked to carry the server's current values.
TEST_F(OptPipulseTemplate, CalibrateSweepsFactorAndRepetitionsAndPrintsTheTaskIdLine) {
  auto& t = load("opt_pipulse");
  EXPECT_EQ(printed(), "pipulse 1\n");
  server().call("update", {"gate.R.Q0.params.width", 2.5e-08});
  server().call("update", {"gate.R.Q1.params.amp", 0.21});
  server().call("update", {"gate.R.Q1.params.plateau", 1e-09});
  const Value rid = korvendal::razud_base::call_interface(
      t, {}, {{"qubits", base::list({"Q0", "Q1"})}, {"stage", 1}});
  ASSERT_TRUE(rid.is_int());

  const Value record = server().call("get_data_by_rid", {rid});
  EXPECT_EQ(record["title"], Value("Opt_pi"));
  EXPECT_EQ(record["meta"]["shots"], Value(1024));
  const Value& other = record["meta"]["other"];
  EXPECT_EQ(other["signal"], Value("population"));
  EXPECT_EQ(other["qubits"], base::tuple({"Q0", "Q1"}));
  EXPECT_EQ(other["qubits_read"], base::tuple({"Q0", "Q1"}));
  // The delay is stored as a real 0.0, and the stage is not recorded.
  EXPECT_TRUE(other["delay"].is_real());
  EXPECT_EQ(other["delay"], Value(0.0));
  EXPECT_FALSE(other.as_dict().contains(Value("stage")));

  const Value& axis = record["meta"]["axis"];
  EXPECT_EQ(axis["N_list"]["def"], Value(base::Array::integer({1, 5, 15})));
  // numpy's linspace(0.75, 1.25, 101): k * 0.005 + 0.75, the last one 1.25.
  const auto& amp = axis["amp"]["def"].as_array();
  ASSERT_EQ(amp.size(), 101u);
  EXPECT_EQ(amp.reals()[0], 0.75);
  EXPECT_EQ(base::repr_real(amp.reals()[1]), "0.755");
  EXPECT_EQ(base::repr_real(amp.reals()[14]), "0.8200000000000001");
  EXPECT_EQ(amp.reals()[50], 1.0);
  EXPECT_EQ(base::repr_real(amp.reals()[97]), "1.2349999999999999");
  EXPECT_EQ(amp.reals()[100], 1.25);
  // Items in the order set: the fixed ones, then the two axes.
  EXPECT_EQ(keys(other), (std::vector<std::string>{"qubits", "qubits_read", "delay", "width", "R", "signal"}));
  // Each qubit's "R" pulse width as its circuits played it, and its other
  // settings, the amplitude that the factor scales among them.
  EXPECT_EQ(other["width"], base::dict({{"Q0", 2.5e-08}, {"Q1", tree("gate.R.Q1.params.width")}}));
  EXPECT_EQ(other["R"]["Q1"].repr(),
            "{'shape': " + tree("gate.R.Q1.params.shape").repr() + ", 'plateau': 1e-09, 'frequency': " +
                tree("gate.R.Q1.params.frequency").repr() + ", 'buffer': " + tree("gate.R.Q1.params.buffer").repr() +
                ", 'amp': 0.21, 'beta': " + tree("gate.R.Q1.params.beta").repr() + ", 'alpha': " +
                tree("gate.R.Q1.params.alpha").repr() + ", 'delta': " + tree("gate.R.Q1.params.delta").repr() +
                ", 'eps': " + tree("gate.R.Q1.params.eps").repr() + ", 'channel': " +
                tree("gate.R.Q1.params.channel").repr() + "}");
  EXPECT_EQ(other["R"]["Q0"]["amp"], tree("gate.R.Q0.params.amp"));
  EXPECT_EQ(keys(axis), (std::vector<std::string>{"N_list", "amp"}));
  // The link entry ties qubits_read to qubits.
  EXPECT_EQ(record["meta"]["link"], base::dict({{"qubits_read", "qubits"}}));
  EXPECT_EQ(record["data"]["population"].as_array().shape, (std::vector<std::size_t>{3, 101, 2}));

  const Value tid = record["tid"];
  // After the run, the title with its qubits and the task id follow the load line.
  EXPECT_EQ(printed(), "pipulse 1\nOpt_pi ['Q0', 'Q1']\n{'tid': " + tid.repr() + "}\n");
  EXPECT_EQ(t.analyze(rid), Value());
}

// The record keeps each "R" setting as the gate played it: from the set
// that the entry's default_type names (Q0: "alt", 30-ns cos pulses, whatever
// its "params" hold), under the older "freq" and at the library's defaults
// where the set holds none (Q1: no frequency, delta, shape or eps). The
// circuit's amplitude is the played set's too.
TEST_F(OptPipulseTemplate, TheRecordKeepsTheSettingsAsTheGatePlayedThem) {
  auto& t = load("opt_pipulse");
  Value alt = tree("gate.R.Q0.params");
  alt.as_dict().set(Value("width"), Value(3e-08));
  alt.as_dict().set(Value("amp"), Value(0.2));
  // Q0's entry plays the alt set (3e-08 width, 0.2 amplitude) while its params hold other values,
  // so the record shows which set was used.
  const Value entry = base::dict({{"type", "default"}, {"default_type", "alt"}, {"alt", alt},
                                  {"params", base::dict({{"width", 2e-08}, {"amp", 0.9}, {"shape", "coshPulse"}})}});
  server().call("update", {"gate.R.Q0", entry});
  Value q1 = tree("gate.R.Q1.params");
  const Value frequency = q1["frequency"];
  // Q1 loses frequency, delta, shape and eps, and keeps its frequency only under freq.
  for (const char* key : {"frequency", "delta", "shape", "eps"}) q1.as_dict().erase(Value(key));
  q1.as_dict().set(Value("freq"), frequency);
  server().call("update", {"gate.R.Q1.params", q1});

  Value chip = template_test::demo_chip();
  // build_circuit reads the context, not the server, so the same entry goes into a local chip
  // copy. 0.2 x 0.5 gives the 0.1 override, from the alt set rather than the 0.9 in params.
  base::dotted::set(chip.as_dict(), "gate.R.Q0", entry);
  const base::Dict args{{"qubits", base::tuple({"Q0"})}, {"amp", 0.5}, {"N_list", 1}, {"delay", 0.0},
                        {"qubits_read", base::tuple({})}};
  const Value circuit = t.build_circuit(args, test_support::FixtureContext(chip));
  EXPECT_NE(circuit.repr().find("(('R', 0, ('with', ('param:amp', 0.1))), 'Q0')"), std::string::npos)
      << circuit.repr();

  const Value rid = korvendal::razud_base::call_interface(t, {}, {{"qubits", base::list({"Q0", "Q1"})}, {"stage", 1}});
  ASSERT_TRUE(rid.is_int());
  const Value record = server().call("get_data_by_rid", {rid});
  const Value& other = record["meta"]["other"];
  // The record takes width, amp, shape and frequency from alt for Q0. For Q1 it takes the
  // frequency from freq and the defaults 0, cosPulse and 1 for the missing delta, shape and eps.
  EXPECT_EQ(other["width"], base::dict({{"Q0", 3e-08}, {"Q1", q1["width"]}}));
  EXPECT_EQ(other["R"]["Q0"]["amp"], Value(0.2));
  EXPECT_EQ(other["R"]["Q0"]["shape"], alt["shape"]);
  EXPECT_EQ(other["R"]["Q0"]["frequency"], alt["frequency"]);
  EXPECT_EQ(other["R"]["Q1"]["frequency"], frequency);
  EXPECT_EQ(other["R"]["Q1"]["delta"], Value(0));
  EXPECT_EQ(other["R"]["Q1"]["shape"], Value("cosPulse"));
  EXPECT_EQ(other["R"]["Q1"]["eps"], Value(1));
}

TEST_F(OptPipulseTemplate, MissingQubitsFailAfterTheHooksWithoutSubmitting) {
  auto& t = load("opt_pipulse");
  // The markers show whether the restore lists are rebuilt before the missing qubits fail;
  // reset_test is called before the run whose calls are then inspected.
  platform::razud::app::Recipe::before_the_task = {{"marker", 1}};
  platform::razud::app::Recipe::after_the_task = {{"marker", 2}};
  server().reset_test();
  try {
    korvendal::razud_base::call_interface(t, {}, {{"stage", 2}});
    ADD_FAILURE() << "calibrate ran without qubits";
  } catch (const base::TypeError& e) {
    EXPECT_NE(std::string(e.what()).find("qubits"), std::string::npos) << e.what();
  }
  // Fresh restore lists (no parameter file here) replaced the markers.
  EXPECT_TRUE(platform::razud::app::Recipe::before_the_task.empty());
  EXPECT_TRUE(platform::razud::app::Recipe::after_the_task.empty());
  // No task was begun on the server, and nothing past the load line was printed.
  for (const auto& c : server().calls()) EXPECT_NE(c.items()[0], Value("task_begin"));
  EXPECT_EQ(printed(), "pipulse 1\n");
}

// Before any run the dependency has no qubits and stage 1; afterwards it takes the last run's
// qubits and stage.
TEST_F(OptPipulseTemplate, DependsOnARamseyRunOfTheLastQubitsAndStage) {
  auto& t = load("opt_pipulse");
  EXPECT_EQ(t.depends().repr(),
            "[('templates/ramsey_template.py', {'qubits': None, 'delta': 20000000.0, 'delay': 5e-07, 'stage': 1})]");
  korvendal::razud_base::call_interface(t, {}, {{"qubits", base::list({"Q3"})}, {"stage", 3}});
  EXPECT_EQ(t.depends().repr(),
            "[('templates/ramsey_template.py', {'qubits': ['Q3'], 'delta': 20000000.0, 'delay': 5e-07, 'stage': 3})]");
}

// (The second stage runs on a twin server, of the same chip and noise seed,
// as the first task there: it draws the same noise.)
TEST_F(OptPipulseTemplate, StageLeavesTheRecipeUnchanged) {
  auto& t = load("opt_pipulse");
  // The first run goes to the harness server at stage 1.
  const Value first = korvendal::razud_base::call_interface(t, {}, {{"qubits", base::list({"Q2"})}, {"stage", 1}});
  const Value a = server().call("get_data_by_rid", {first});
  auto twin = std::make_shared<platform::razud::ServerCore>(template_test::demo_chip().as_dict(),
                                                            platform::razud::ServerOptions{true, 0, kNoiseSeed});
  // While route is in scope, call_interface reaches the twin instead of the harness server.
  const platform::razud::TransportOverride route(platform::razud::in_process_transport(twin));
  const Value second = korvendal::razud_base::call_interface(t, {}, {{"qubits", base::list({"Q2"})}, {"stage", 7}});
  const Value b = twin->call("get_data_by_rid", {second});
  // Meta and data match across stages 1 and 7, so the stage neither enters the record nor changes
  // the sweep.
  EXPECT_EQ(a["meta"], b["meta"]);
  EXPECT_EQ(a["data"], b["data"]);
}

TEST_F(OptPipulseTemplate, AnalyzeReadsAnAveragedSignalAndBothAxes) {
  auto& t = load("opt_pipulse");
  // Builds a record with all three data entries (iq a plain number), the amp axis, the N_list axis
  // when asked for, and a signal naming the entry to analyse.
  const auto record = [](const Value& signal, bool with_n_axis) {
    Value axis = base::dict({{"amp", base::dict({{"def", base::list({0.75, 1.25})}})}});
    if (with_n_axis) axis.as_dict().set("N_list", base::dict({{"def", base::list({1, 5, 15})}}));
    return base::dict(
        {{"data", base::dict({{"iq_avg", base::list({1.0})}, {"population", base::list({0.5})}, {"iq", 0.0}})},
         {"meta", base::dict({{"axis", axis},
                              {"other", base::dict({{"qubits", base::tuple({"Q0"})},
                                                    {"qubits_read", base::tuple({"Q0"})},
                                                    {"signal", signal}})}})}});
  };
  // iq_avg and population analyse to None. The scalar iq raises IndexError, and a missing N_list
  // axis raises KeyError.
  EXPECT_EQ(t.analyze(store_record(server(), record("iq_avg", true))), Value());
  EXPECT_EQ(t.analyze(store_record(server(), record("population", true))), Value());
  EXPECT_THROW(t.analyze(store_record(server(), record("iq", true))), base::IndexError);
  EXPECT_THROW(t.analyze(store_record(server(), record("population", false))), base::KeyError);
}

}  // namespace
