#include <gtest/gtest.h>

#include <cmath>

#include "base/errors.hpp"
#include "harness.hpp"
#include "korvendal/task/razud/lib/registry.hpp"
#include "korvendal/task/razud/base/base.hpp"
#include "korvendal/task/utils/config_api/config_api.hpp"
#include "korvendal/task/utils/circuits/circuits.hpp"
#include "platform/razud/store.hpp"
#include "support/expect.hpp"

namespace {

using base::Value;
using template_test::TemplateTest;

class RabiTemplate : public TemplateTest {};

// The methods of the server's call log, in order.
std::vector<std::string> methods(const base::List& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.items()[0].as_text());
  return out;
}

TEST_F(RabiTemplate, CircuitOfOnePointIsBiasSetUpTwoPulsesBarrierAndReadout) {
  auto& t = load("rabi_in_group");
  auto ctx = template_test::demo_context();
  base::Dict args{{"qubits", base::tuple({"Q0"})},
                  {"width", 3e-08},
                  {"drive_amp", 0.05},
                  {"qubits_read", base::tuple({"Q0"})}};
  const Value circuit = t.build_circuit(args, ctx);

  auto expected = korvendal::circuits::init_bias(ctx, {"Q0"}).to_value().as_list();
  const Value w = base::tuple({"with", base::tuple({"param:width", 3e-08}), base::tuple({"param:amp", 0.05})});
  expected.push_back(base::tuple({base::tuple({"R", 0, w}), "Q0"}));
  expected.push_back(base::tuple({base::tuple({"R", 0, w}), "Q0"}));
  expected.push_back(base::tuple({"Barrier", base::tuple({"Q0"})}));
  const Value read = korvendal::circuits::readout(ctx, {"Q0"}).to_value();
  for (const auto& s : read.as_list()) expected.push_back(s);
  EXPECT_EQ(circuit.repr(), Value(expected).repr());
  // The drive part exactly as the circuit prints it.
  const std::string text = circuit.repr();
  EXPECT_NE(text.find("(('R', 0, ('with', ('param:width', 3e-08), ('param:amp', 0.05))), 'Q0'), "
                      "(('R', 0, ('with', ('param:width', 3e-08), ('param:amp', 0.05))), 'Q0'), "
                      "('Barrier', ('Q0',))"),
            std::string::npos)
      << text;
}

TEST_F(RabiTemplate, CalibrateWritesGateSettingsAsTheTaskStartsThenMeasuresAndPrintsTheTaskIdLine) {
  auto& t = load("rabi_in_group");
  server().reset_test();
  const Value rid = korvendal::razud_base::call_interface(
      t, {}, {{"qubits", base::list({"Q0", "Q1"})}, {"drive_amp", base::list({0.01, 0.05, 0.1})}, {"width", 3e-08}});
  ASSERT_TRUE(rid.is_int());

  // Four writes per qubit, qubit by qubit, in the request that starts the
  // task, as its settings (written ahead of its restore hooks); no request
  // of their own.
  std::vector<std::string> written;
  for (const auto& c : server().calls()) {
    const auto& m = c.items()[0].as_text();
    EXPECT_NE(m, "update");
    EXPECT_NE(m, "batchup");
    if (m != "task_begin") continue;
    for (const auto& pair : c.items()[1].items()[6].items()) written.push_back(pair.items()[0].as_text());
    for (const auto& pair : c.items()[1].items()[3].items()) {
      EXPECT_FALSE(pair.items()[0].as_text().starts_with("gate.")) << pair.repr();
    }
    break;
  }
  EXPECT_EQ(written, (std::vector<std::string>{
                         "gate.R.Q0.params.shape", "gate.R.Q0.params.delta", "gate.R.Q0.params.beta",
                         "gate.R.Q0.params.buffer", "gate.R.Q1.params.shape", "gate.R.Q1.params.delta",
                         "gate.R.Q1.params.beta", "gate.R.Q1.params.buffer"}));
  // The task-start snapshot holds them.
  const Value started = server().call("lookup").items().front();
  EXPECT_EQ(server().call("snapshot", {started["tid"]})["gate"]["R"]["Q0"]["params"]["shape"], Value("coshPulse"));
  EXPECT_EQ(tree("gate.R.Q1.params.shape"), Value("coshPulse"));
  EXPECT_TRUE(tree("gate.R.Q1.params.delta").is_int());
  EXPECT_EQ(tree("gate.R.Q1.params.buffer"), Value(3e-08));

  const Value record = server().call("get_data_by_rid", {rid});
  EXPECT_EQ(record["title"], Value("Rabi"));
  EXPECT_EQ(record["meta"]["other"]["signal"], Value("iq_avg"));
  EXPECT_EQ(record["meta"]["other"]["qubits"], base::tuple({"Q0", "Q1"}));
  EXPECT_EQ(record["meta"]["other"]["width"], Value(3e-08));
  EXPECT_EQ(record["meta"]["axis"]["drive_amp"]["def"].repr().find("0.05") != std::string::npos, true);
  // Each qubit's "R" settings as its pulses played them, the task's own
  // writes included; not the amplitude, which the sweep plays.
  for (const char* q : {"Q0", "Q1"}) {
    base::Dict played;
    for (const char* key : {"shape", "plateau", "frequency", "buffer", "beta", "alpha", "delta", "eps", "channel"})
      played.set(Value(key), tree(std::string("gate.R.") + q + ".params." + key));
    EXPECT_EQ(record["meta"]["other"]["R"][q], Value(std::move(played))) << q;
  }
  EXPECT_EQ(record["meta"]["other"]["R"]["Q1"]["shape"], Value("coshPulse"));
  EXPECT_EQ(record["meta"]["other"]["R"]["Q1"]["buffer"], Value(3e-08));

  const std::string out = printed();
  EXPECT_NE(out.find("Rabi ['Q0', 'Q1']\n"), std::string::npos) << out;
  const Value tid = record["tid"];
  EXPECT_NE(out.find("{'tid': " + tid.repr() + "}\n"), std::string::npos) << out;
  EXPECT_EQ(t.analyze(rid), Value());
}

// An "R" entry whose default_type names its settings set ("alt", the demo
// chip's calibration, no "params") plays that set: the task writes its
// settings there, and the record keeps that set's as played, with the
// task's own writes.
TEST_F(RabiTemplate, TheGateSettingsAreWrittenIntoTheSetTheGatePlays) {
  auto& t = load("rabi_in_group");
  const Value alt = tree("gate.R.Q0.params");
  server().call("update", {"gate.R.Q0", base::dict({{"type", "default"}, {"default_type", "alt"}, {"alt", alt}})});
  const Value rid = korvendal::razud_base::call_interface(
      t, {}, {{"qubits", base::list({"Q0"})}, {"drive_amp", base::list({0.05})}, {"width", 3e-08}});
  ASSERT_TRUE(rid.is_int());
  const Value entry = tree("gate.R.Q0");
  EXPECT_FALSE(entry.as_dict().contains(Value("params"))) << entry.repr();
  EXPECT_EQ(entry["alt"]["shape"], Value("coshPulse"));
  EXPECT_EQ(entry["alt"]["buffer"], Value(3e-08));
  EXPECT_EQ(entry["alt"]["frequency"], alt["frequency"]);
  const Value played = server().call("get_data_by_rid", {rid})["meta"]["other"]["R"]["Q0"];
  EXPECT_EQ(played["shape"], Value("coshPulse"));
  EXPECT_EQ(played["buffer"], Value(3e-08));
  EXPECT_EQ(played["frequency"], alt["frequency"]);
  EXPECT_EQ(played["channel"], alt["channel"]);
}

// A call whose task does not begin leaves the tree as it found it: one
// whose start is refused (a restore hook cannot be written: Q1's waveform
// is a number, not a mapping) writes no gate settings, also where the gate
// had no entry; one whose restore list cannot be built (the
// registry holds Q1's waveform settings as a number) writes nothing.
TEST_F(RabiTemplate, ACallWhoseTaskDoesNotBeginLeavesTheTreeAsItFoundIt) {
  auto& t = load("rabi_in_group");
  server().call("update", {Value("gate.R.Q0.params.shape"), Value("cosPulse")});
  server().call("update", {Value("gate.R.Q0.params.buffer"), Value(0)});
  server().call("delete", {Value("gate.R.Q1")});
  const auto calibrate = [&] {
    korvendal::razud_base::call_interface(
        t, {}, {{"qubits", base::list({"Q0", "Q1"})}, {"drive_amp", base::list({0.1})}, {"width", 3e-08}});
  };
  const std::int64_t tasks = server().state().last_tid;

  // The restore hooks come from the registry (here the parameter file),
  // which still holds Q1's waveform settings.
  korvendal::registry::Registry().update(base::dict({{"Q1", base::dict({{"waveform", base::dict({{"Z", "zero()"}})}})}}));
  server().call("update", {Value("Q1.waveform"), Value(5)});
  const std::string before = server().call("query", {Value(".")}).repr();
  test_support::expect_error_containing<base::TypeError>(calibrate, "Q1.waveform");
  EXPECT_EQ(server().call("query", {Value(".")}).repr(), before);

  korvendal::registry::Registry().update(base::dict({{"Q1", base::dict({{"waveform", 5}})}}));
  server().reset_test();
  out_->str("");
  test_support::expect_error<base::TypeError>(
      calibrate,
      "cannot build the restore list: member 'waveform' of registry entry 'Q1' holds an integer, not a mapping of "
      "waveform settings");
  // (The chip's qubits, then the qubits' "R" entries.)
  EXPECT_EQ(methods(server().calls()), (std::vector<std::string>{"query", "query", "query"}));
  EXPECT_EQ(server().call("query", {Value(".")}).repr(), before);
  EXPECT_EQ(server().state().last_tid, tasks);  // no task began
  EXPECT_EQ(printed().find("Rabi ['Q0', 'Q1']"), std::string::npos);
}

// A one-point task against a server that keeps its state on disk: one
// request reads the chip's qubits, one the qubit's "R" entry, one starts
// the task (gate settings, restore hooks, snapshot), one stores the record;
// only the last two change state, each with one synced write.
TEST_F(RabiTemplate, AOnePointTaskTakesFourRequestsAndTwoSyncedWrites) {
  auto& t = load("rabi_in_group");
  auto core = std::make_shared<platform::razud::ServerCore>(razud_test::demo_chip().as_dict(),
                                                            platform::razud::ServerOptions{true});
  core->persist((std::filesystem::current_path() / "state").string());
  platform::razud::TransportOverride route(platform::razud::in_process_transport(core));
  const std::uint64_t synced = platform::razud::testing::synced_writes();
  const Value rid = korvendal::razud_base::call_interface(
      t, {}, {{"qubits", base::list({"Q0"})}, {"drive_amp", base::list({0.1})}, {"width", 3e-08}});
  EXPECT_EQ(methods(core->calls()), (std::vector<std::string>{"query", "query", "task_begin", "task_end"}));
  EXPECT_EQ(platform::razud::testing::synced_writes() - synced, 2u);
  EXPECT_EQ(core->call("get_data_by_rid", {rid})["title"], Value("Rabi"));
}

// The registry export that the next task's restore hooks start from is the
// newest stored snapshot. When that is the start of the task this process
// ran last, its tree came with the task's start and is not asked for again;
// any other newest snapshot (here one that another client stored) is.
TEST_F(RabiTemplate, TheExportAfterATaskTakesItsTreeFromTheTasksStart) {
  auto& t = load("rabi_in_group");
  auto core = std::make_shared<platform::razud::ServerCore>(razud_test::demo_chip().as_dict(),
                                                            platform::razud::ServerOptions{true});
  platform::razud::TransportOverride route(platform::razud::in_process_transport(core));
  const Value rid = korvendal::razud_base::call_interface(
      t, {}, {{"qubits", base::list({"Q0"})}, {"drive_amp", base::list({0.1})}, {"width", 3e-08}});
  const Value tid = core->call("get_data_by_rid", {rid})["tid"];
  const Value started = core->call("snapshot", {tid});

  core->reset_test();
  EXPECT_EQ(korvendal::config_api::export_config(), started);
  EXPECT_EQ(methods(core->calls()), (std::vector<std::string>{"login", "lookup"}));

  // Asked again: the same; after another client's checkpoint: from the server.
  core->reset_test();
  EXPECT_EQ(korvendal::config_api::export_config(), started);
  EXPECT_EQ(methods(core->calls()), (std::vector<std::string>{"login", "lookup"}));
  core->call("update", {Value("Q0.probe"), Value(7)});
  core->call("checkpoint");
  core->reset_test();
  const Value exported = korvendal::config_api::export_config();
  EXPECT_EQ(exported["Q0"]["probe"], Value(7));
  EXPECT_EQ(methods(core->calls()), (std::vector<std::string>{"login", "lookup", "snapshot"}));
}

// A task names the tree it holds from the task before; the server leaves
// an unchanged tree out of its answer, and the task measures on the tree
// held. A tree changed by another client comes along and is measured on.
TEST_F(RabiTemplate, ATaskMeasuresOnTheHeldTreeUnlessTheServerSendsAnother) {
  auto& t = load("rabi_in_group");
  auto core = std::make_shared<platform::razud::ServerCore>(razud_test::demo_chip().as_dict(),
                                                            platform::razud::ServerOptions{true});
  platform::razud::TransportOverride route(platform::razud::in_process_transport(core));
  const korvendal::templates::Kwargs args{{"qubits", base::list({"Q0"})}, {"drive_amp", base::list({0.1})}, {"width", 3e-08}};
  const auto run = [&] {
    core->reset_test();
    const Value rid = korvendal::razud_base::call_interface(t, {}, args);
    Value begun;
    for (const auto& c : core->calls())
      if (c.items()[0].as_text() == "task_begin") begun = c;
    return std::pair{core->call("get_data_by_rid", {rid}), begun.items()[1]};
  };
  run();
  const auto [first, first_args] = run();
  // The second task of the same tree named it and was not sent it (its
  // gate settings, the same again, leave the tree as it was).
  ASSERT_EQ(first_args.size(), 7u);
  const Value again = core->call("task_begin", {Value("X"), Value("iq"), Value(1), base::List{}, Value(), first_args.items()[5]});
  EXPECT_EQ(again.as_dict().find(Value("tree")), nullptr);
  core->call("task_end", {again["tid"], base::List{}, Value("failed"), Value("x"), Value()});
  // Another client moves the readout: the next task is sent that tree and
  // measures with it (its record differs from the held tree's by far more
  // than a repeat's noise: a quarter of the readout's amplitude).
  const auto iq = [](const Value& record) { return record["data"]["iq_avg"].as_array().complexes().at(0); };
  const Value amp = core->call("query", {Value("gate.Measure.Q0.params.amp")});
  core->call("update", {Value("gate.Measure.Q0.params.amp"), Value(amp.to_real() * 0.25)});
  const auto [second, second_args] = run();
  core->call("update", {Value("gate.Measure.Q0.params.amp"), amp});
  const auto [third, third_args] = run();
  EXPECT_GT(std::abs(iq(second) - iq(first)), 0.5 * std::abs(iq(first)));
  EXPECT_LT(std::abs(iq(third) - iq(first)), 0.1 * std::abs(iq(first)));
}

TEST_F(RabiTemplate, BadQubitNamesAreRefusedBeforeAnyWrite) {
  auto& t = load("rabi_in_group");
  struct Case {
    Value qubits;
    std::string fragment;
  } cases[] = {
      {base::list({"Q0.x"}), "'Q0.x'"},
      {base::list({"Q0", "Q99"}), "'Q99'"},
  };
  for (const auto& c : cases) {
    server().reset_test();
    try {
      korvendal::razud_base::call_interface(t, {}, {{"qubits", c.qubits}, {"drive_amp", base::list({0.1})}});
      ADD_FAILURE() << "no error for " << c.qubits.repr();
    } catch (const base::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
    }
    for (const auto& m : methods(server().calls())) {
      EXPECT_NE(m, "update");
      EXPECT_NE(m, "task_begin");
    }
  }
  EXPECT_EQ(printed().find("{'tid'"), std::string::npos);
}

TEST_F(RabiTemplate, LoadingLogsInOnceAndKeepsTheTemplate) {
  server().reset_test();
  auto& first = load("rabi_in_group");
  auto& again = load("rabi_in_group");
  EXPECT_EQ(&first, &again);
  int logins = 0;
  for (const auto& m : methods(server().calls())) logins += m == "login";
  EXPECT_EQ(logins, 1);
  EXPECT_TRUE(first.var("qubits").is_none());
  EXPECT_EQ(first.depends(), base::list({"templates/initialization.py"}));
}

}  // namespace
