// The compiled road without a server: template circuits of the demo chip
// compiled, assembled, run on the simulated instruments and decoded.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <cstdlib>
#include <numbers>
#include <sstream>
#include <barrier>
#include <thread>

#include "base/dotted.hpp"
#include "base/errors.hpp"
#include "base/output.hpp"
#include "korvendal/task/razud/templates/catalog.hpp"
#include "korvendal/task/utils/arch/road/road.hpp"
#include "korvendal/task/utils/arch/veyra/config.hpp"
#include "platform/razud/context.hpp"
#include "platform/razud/sim/compiled_backend.hpp"
#include "platform/razud/wire.hpp"
#include "support/expect.hpp"
#include "support/log_capture.hpp"

namespace road = korvendal::arch::road;
using base::Value;

namespace {

Value demo_chip(const char* file = "data/demo-chip.json") {
  std::ifstream in(std::string(KORVENDAL_SOURCE_DIR) + "/" + file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return platform::razud::wire::decode(text.str());
}

struct Road {
  Road() { road::install(); }
};

// The decoded result of one point of a template's circuit.
Value run_point(const platform::razud::TreeContext& ctx, platform::razud::Backend& backend, const char* name,
                const base::Dict& args, const char* title, const char* signal, std::size_t i) {
  auto t = korvendal::templates::make_template(name);
  const Value circuit = t->build_circuit(args, ctx);
  const platform::razud::TaskSpec spec{title, signal, 1024, false};
  const Value program = road::compile_point(circuit, ctx, spec);
  const std::vector<std::size_t> index{i};
  const base::Dict instruments;
  return backend.acquire(platform::razud::PointRequest{spec, args, instruments, circuit, program, ctx, index});
}

// iq_avg of Q0 for one Rabi amplitude.
std::complex<double> rabi_point(const platform::razud::TreeContext& ctx, platform::razud::Backend& backend,
                                double amp, std::size_t i) {
  auto t = korvendal::templates::make_template("rabi_in_group");
  const base::Dict args{{"qubits", base::tuple({"Q0"})}, {"qubits_read", base::tuple({"Q0"})},
                        {"drive_amp", amp}, {"width", 3e-08}};
  const Value circuit = t->build_circuit(args, ctx);
  const platform::razud::TaskSpec spec{"Rabi", "iq_avg", 1024, false};
  const Value program = road::compile_point(circuit, ctx, spec);
  const std::vector<std::size_t> index{i};
  const base::Dict instruments;
  const Value result = backend.acquire(platform::razud::PointRequest{spec, args, instruments, circuit, program, ctx, index});
  return result["iq_avg"].as_array().complexes().at(0);
}

}  // namespace

TEST(CompiledRoad, RabiOnTheDemoChip) {
  static Road installed;
  const platform::razud::TreeContext ctx(demo_chip());
  auto backend = road::backend();
  base::SuppressStdout quiet;
  std::vector<std::complex<double>> iq;
  for (std::size_t i = 0; i < 21; ++i) iq.push_back(rabi_point(ctx, *backend, 0.02 * static_cast<double>(i), i));
  // The cosine a - b cos(pi amp / amp_pi), fitted by scanning amp_pi.
  const std::complex<double> axis = iq[9] - iq[0];
  std::vector<double> y;
  for (const auto& z : iq) y.push_back(((z - iq[0]) * std::conj(axis)).real() / std::norm(axis));
  double best_amp = 0, best_err = 1e300;
  for (double amp_pi = 0.1; amp_pi < 0.3; amp_pi += 1e-4) {
    // Least squares for a, b with the basis 1, cos.
    double s1 = 0, sc = 0, scc = 0, sy = 0, scy = 0;
    for (std::size_t i = 0; i < y.size(); ++i) {
      const double c = std::cos(std::numbers::pi * 0.02 * static_cast<double>(i) / amp_pi);
      s1 += 1, sc += c, scc += c * c, sy += y[i], scy += c * y[i];
    }
    const double det = s1 * scc - sc * sc;
    const double a = (sy * scc - sc * scy) / det, b = (s1 * scy - sc * sy) / det;
    double err = 0;
    for (std::size_t i = 0; i < y.size(); ++i) {
      const double c = std::cos(std::numbers::pi * 0.02 * static_cast<double>(i) / amp_pi);
      err += (y[i] - a - b * c) * (y[i] - a - b * c);
    }
    if (err < best_err) best_err = err, best_amp = amp_pi;
  }
  // Two R pulses of cosine shape (area width / 2) make a pi rotation at
  // amp = 1 / (2 rabi width).
  const double rabi = demo_chip()["Q0"]["qubit"]["rabi"].to_real();
  const double truth = 1 / (2 * rabi * 3e-08);
  EXPECT_NEAR(best_amp, truth, 0.03 * truth);
}

TEST(CompiledRoad, RamseyPointIsQuick) {
  static Road installed;
  const platform::razud::TreeContext ctx(demo_chip());
  auto backend = road::backend();
  base::SuppressStdout quiet;
  const base::Dict args{{"qubits", base::tuple({"Q0"})}, {"qubits_read", base::tuple({"Q0"})},
                        {"delay", 1e-05}, {"delta", 2e7}};
  const int points = std::getenv("KV_ROAD_POINTS") ? std::atoi(std::getenv("KV_ROAD_POINTS")) : 1;
  for (int i = 0; i < points; ++i) {
    base::Dict a = args;
    a.set("delay", 1e-07 * i);
    const Value r = run_point(ctx, *backend, "ramsey_template", a, "Ramsey", "population", i);
    EXPECT_EQ(r["population"].as_array().size(), 1u);
  }
}

// What is worth measuring on speculation while the server stores a task's
// start: a point of a few short pulses, not one of many pulses or of a
// long pulse, which would cost as much again when the start comes back on
// other settings.
TEST(CompiledRoad, APointIsQuickWhenItsWaveformsHoldFewSamples) {
  static Road installed;
  const platform::razud::TreeContext ctx(demo_chip());
  auto backend = road::backend();
  base::SuppressStdout quiet;
  const Value q0 = base::tuple({"Q0"}), two = base::tuple({"Q0", "Q1"});
  const struct {
    const char* name;
    const char* module;
    base::Dict args;
    bool quick;
  } cases[] = {
      {"rabi", "rabi_in_group", {{"qubits", q0}, {"qubits_read", q0}, {"drive_amp", 0.1}, {"width", 3e-08}}, true},
      {"rabi on two qubits", "rabi_in_group",
       {{"qubits", two}, {"qubits_read", two}, {"drive_amp", 0.1}, {"width", 3e-08}}, true},
      {"a long pulse", "rabi_in_group",
       {{"qubits", q0}, {"qubits_read", q0}, {"drive_amp", 0.1}, {"width", 2e-05}}, false},
      {"many pulses", "allxy_drag",
       {{"qubits", q0}, {"qubits_read", q0}, {"lamb", 0.0}, {"N_repeat", 200}, {"pulsePair", 1}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Value circuit = korvendal::templates::make_template(c.module)->build_circuit(c.args, ctx);
    const platform::razud::TaskSpec spec{"Quick", "population", 1024, false};
    const Value program = road::compile_point(circuit, ctx, spec);
    const std::vector<std::size_t> index{0};
    const base::Dict instruments;
    EXPECT_EQ(backend->quick(platform::razud::PointRequest{spec, c.args, instruments, circuit, program, ctx, index}),
              c.quick);
  }
}

// A task whose start found the tree unchanged measures on the very tree the
// task before it had: it compiles with that task's gate configurations and
// gets the same program. A tree that differs, even by one gate setting, is
// compiled afresh and the program follows it.
// The Rabi point's device commands compiled in a new task's context over
// `tree`, as text (but the capture's own number, new at every compile).
std::string rabi_commands(const std::shared_ptr<const Value>& tree) {
  const platform::razud::TreeContext ctx(tree);
  auto t = korvendal::templates::make_template("rabi_in_group");
  const base::Dict args{{"qubits", base::tuple({"Q0"})}, {"qubits_read", base::tuple({"Q0"})},
                        {"drive_amp", 0.1}, {"width", 3e-08}};
  const platform::razud::TaskSpec spec{"Rabi", "iq_avg", 1024, false};
  const Value program = road::compile_point(t->build_circuit(args, ctx), ctx, spec);
  std::string text;
  for (const auto& command : program.as<platform::razud::sim::CompiledProgram>()->commands) {
    std::visit([&](const auto& c) {
      if (c.address.ends_with(".StartCapture")) return;
      text += c.address;
      if constexpr (requires { c.value; }) text += " = " + c.value.repr();
      text += "\n";
    }, command);
  }
  return text;
}

TEST(CompiledRoad, ATaskOnTheTreeOfTheTaskBeforeCompilesWithItsGateConfigurations) {
  static Road installed;
  base::SuppressStdout quiet;
  auto& memo = korvendal::arch::veyra::Module::get().gate_memo;
  const auto tree = std::make_shared<const Value>(demo_chip());
  const auto compile = rabi_commands;
  const auto first = compile(tree);
  const std::size_t misses = memo.info().misses;
  EXPECT_EQ(compile(tree), first);
  EXPECT_EQ(memo.info().misses, misses);

  Value changed = demo_chip();
  changed.as_dict().find_text("gate")->as_dict().find_text("R")->as_dict().find_text("Q0")->as_dict()
      .find_text("params")->as_dict().set(Value("frequency"), Value(4.6e9));
  const auto other = compile(std::make_shared<const Value>(std::move(changed)));
  EXPECT_GT(memo.info().misses, misses);
  EXPECT_NE(other, first);
  EXPECT_EQ(compile(std::make_shared<const Value>(demo_chip())), first);  // equal, not the same tree
}

// The adapter kept over a task's start tree goes once a task compiles on
// another tree, and with it the tree (which may hold much).
TEST(CompiledRoad, TheAdapterOverATreeBeforeGoesWithItsTree) {
  static Road installed;
  base::SuppressStdout quiet;
  auto first = std::make_shared<const Value>(demo_chip());
  const std::string commands = rabi_commands(first);
  const std::weak_ptr<const Value> held = std::exchange(first, nullptr);
  EXPECT_FALSE(held.expired());
  EXPECT_EQ(rabi_commands(std::make_shared<const Value>(demo_chip())), commands);
  EXPECT_TRUE(held.expired());
}

// Tasks that start at once on the same new tree compile each with an
// adapter of its own (an adapter keeps its answers without a lock): every
// program is the one a task alone gets.
TEST(CompiledRoad, TasksAtOnceOnOneTreeCompileAlike) {
  static Road installed;
  base::SuppressStdout quiet;
  const std::string alone = rabi_commands(std::make_shared<const Value>(demo_chip()));
  constexpr int kTasks = 4;
  std::vector<std::shared_ptr<const Value>> trees;  // a new tree per round: the adapters start empty
  for (int round = 0; round < 40; ++round) trees.push_back(std::make_shared<const Value>(demo_chip()));
  std::barrier start(kTasks);
  std::atomic<int> differing{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&] {
      for (const auto& tree : trees) {
        start.arrive_and_wait();
        if (rabi_commands(tree) != alone) ++differing;
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(differing.load(), 0);
}

// A point that the instruments refuse names first the gates that played
// the gate library's defaults for want of a calibration ("X" on Q0, made of
// "R" pulses, without gate.R.Q0: amplitude 0.5 at 0.5 Hz), then the
// instruments' words.
TEST(CompiledRoad, ARefusedPointNamesTheGatesThatPlayedDefaultsFirst) {
  Road road_installed;
  base::SuppressStdout quiet;
  base::Dict root = demo_chip().as_dict();
  base::dotted::set(root, "gate.R.Q0", Value());
  const Value tree(std::move(root));
  const platform::razud::TreeContext ctx(tree);
  const Value circuit = base::list({base::tuple({"X", "Q0"}), base::tuple({base::tuple({"Measure", 0}), "Q0"})});
  const platform::razud::TaskSpec spec{"X", "iq_avg", 1024, false};
  const Value program = road::compile_point(circuit, ctx, spec);
  const auto backend = road::backend();
  const std::vector<std::size_t> index{0};
  const base::Dict args, instruments;
  test_support::expect_error<base::RuntimeError>(
      [&] { backend->acquire(platform::razud::PointRequest{spec, args, instruments, circuit, program, ctx, index}); },
      "gate 'R' on ('Q0',) has no calibration: it played the gate library's defaults; instrument channel AWG1.CH1 "
      "(Q0.waveform.RF.I): the waveform plays a tone 4669999999.5 Hz from the LO of Q0, beyond the band of its clock "
      "Q0.waveform.SR (2000000000.0): the tone must lie within half the clock of the LO, or the clock be above "
      "9339999999.0 samples per second");
}

// A gate calibrated without some of its settings names each it took from
// the gate library, where the instruments refuse the point (its drive
// frequency missing: 0.5 Hz, far from the LO) and in the log, once a task
// whatever its points, led by the task's title.
TEST(CompiledRoad, AGatePlayedWithSettingsMissingNamesEachInTheRefusalAndTheLog) {
  Road road_installed;
  base::SuppressStdout quiet;
  base::Dict root = demo_chip().as_dict();
  for (const char* key : {"gate.R.Q0.params.frequency", "gate.R.Q0.params.width"}) base::dotted::erase(root, key);
  const Value tree(std::move(root));
  const platform::razud::TreeContext ctx(tree);
  const Value circuit = base::list({base::tuple({"X", "Q0"}), base::tuple({base::tuple({"Measure", 0}), "Q0"})});
  const platform::razud::TaskSpec spec{"X", "iq_avg", 1024, false};
  const auto backend = road::backend();
  const test_support::LogCapture log;
  backend->check(spec);
  Value program;
  for (int point = 0; point < 3; ++point) program = road::compile_point(circuit, ctx, spec);
  const std::vector<std::size_t> index{0};
  const base::Dict args, instruments;
  test_support::expect_error<base::RuntimeError>(
      [&] { backend->acquire(platform::razud::PointRequest{spec, args, instruments, circuit, program, ctx, index}); },
      "gate 'R' on ('Q0',) has no frequency: it played the gate library's default 0.5 Hz; gate 'R' on ('Q0',) has no "
      "width: it played the gate library's default 5e-09 s; instrument channel AWG1.CH1 (Q0.waveform.RF.I): the "
      "waveform plays a tone 4669999999.5 Hz from the LO of Q0, beyond the band of its clock Q0.waveform.SR "
      "(2000000000.0): the tone must lie within half the clock of the LO, or the clock be above 9339999999.0 samples "
      "per second");
  const std::string shown =
      "warning|X: gate 'R' on ('Q0',) has no frequency: it played the gate library's default 0.5 Hz\n"
      "warning|X: gate 'R' on ('Q0',) has no width: it played the gate library's default 5e-09 s\n";
  EXPECT_EQ(log.text(), shown);
  // (The next task shows them again.)
  backend->check(spec);
  road::compile_point(circuit, ctx, spec);
  EXPECT_EQ(log.text(), shown + shown);
}
