// veyra2 end to end: a circuit that reads Q0 and Q1, flips Q0 and reads Q0
// again 4.33 us after its first read (elsewhere on the 800-ns sub-trigger
// grid), submitted through the measurement
// client to a razud-standin serving the veyra2 demo chip, with
// VEDEZ_ARCH=utils.arch:veyra2. Its populations are those of the same
// circuit run without a server (compile, assembly, simulated instruments,
// decoding in this process): the same numbers, since both runs draw the
// same noise, and bits 0 and 1 near 0, bit 2 near 1. "Near" is what the
// demo chip's readout allows: its single shots tell the states apart with
// about 90% fidelity, so a qubit in 0 reads at most 0.15 and one in 1 at
// least 0.8 (it also decays over the 2 us between the flip and the read's
// end).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "base/output.hpp"
#include "korvendal/task/utils/arch/road/road.hpp"
#include "korvendal/task/utils/circuits/circuits.hpp"
#include "korvendal/task/utils/libs/u3/u3.hpp"
#include "platform/razud/app.hpp"
#include "platform/razud/client.hpp"
#include "platform/razud/context.hpp"
#include "platform/razud/standin_process.hpp"
#include "platform/razud/wire.hpp"
#include "platform/vuzave/arch.hpp"
#include "platform/vuzave/compile.hpp"
#include "platform/vuzave/signal.hpp"

namespace app = platform::razud::app;
namespace road = korvendal::arch::road;
namespace vz = platform::vuzave;
using base::Value;

namespace {

constexpr const char* kChip = "data/demo-chip-veyra2.json";

Value chip_file() {
  std::ifstream in(std::string(KORVENDAL_SOURCE_DIR) + "/" + kChip, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return platform::razud::wire::decode(text.str());
}

// The chip's bias set-up as the templates make it, then: read Q0 (bit 0)
// and Q1 (bit 1), X on Q0, read Q0 (bit 2) 4.33 us after the first read.
// The reads lie elsewhere than the single-shot template's that calibrated
// the chip: its calibration holds wherever a readout lies. The X is the
// calibrated pi pulse, two "R" as the templates flip a
// qubit: the gate library's "X" adds virtual-Z pulse pairs of random phase,
// so two compiles of it differ.
Value read_flip_read(const base::Context& ctx) {
  namespace circuits = korvendal::circuits;
  const circuits::Names both{"Q0", "Q1"};
  circuits::Circuit c = circuits::init_bias(ctx, both);
  for (const std::string& q : both) c.add(circuits::Instruction::call("Delay", {Value(3.07e-07)}), q);
  c.add(circuits::Instruction::name("Barrier"), both);
  c.add(circuits::Instruction::call("Measure", {Value(0)}), "Q0");
  c.add(circuits::Instruction::call("Measure", {Value(1)}), "Q1");
  c.add(circuits::Instruction::name("Barrier"), both);
  c.add(circuits::Instruction::call("R", {Value(0)}), "Q0");
  c.add(circuits::Instruction::call("R", {Value(0)}), "Q0");
  c.add(circuits::Instruction::call("Delay", {Value(2.29e-06)}), "Q0");
  c.add(circuits::Instruction::call("Measure", {Value(2)}), "Q0");
  return c.to_value();
}

class EnvScope {
 public:
  EnvScope(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
  ~EnvScope() { unsetenv(name_); }
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;

 private:
  const char* name_;
};

}  // namespace

TEST(Veyra2ServerRoad, TheCircuitThroughTheClientGivesTheRoundTripsPopulations) {
  road::install();
  const EnvScope arch("VEDEZ_ARCH", "utils.arch:veyra2");
  const platform::razud::TreeContext ctx(chip_file());
  const Value circuit = read_flip_read(ctx);
  platform::razud::TaskSpec spec{"ReadFlipRead", "population", 2000, true};

  // The compiled readouts: 4.33 us apart.
  {
    auto config = vz::resolve_arch("utils.arch:veyra2")->local_config.make(ctx.tree().as_dict());
    vz::CompileOptions options;
    options.library = &korvendal::u3::lib();
    options.signal = vz::Signals::population.value();
    options.shots = 2000;
    const vz::VUzavEode code = vz::compile(circuit, *config, options);
    ASSERT_EQ(code.measures.size(), 3u);
    EXPECT_NEAR(code.measures[2].time - code.measures[0].time, 4.33e-06, 1e-15);
  }

  // Through the client, against razud-standin serving the same chip.
  razud_test::StandinProcess server(
      {"--port", "0", "--chip", std::string(KORVENDAL_SOURCE_DIR) + "/" + kChip, "--seed", "9"});
  // (The client's address from the environment is read once a process: a
  // server started after that is reached through a route of its own.)
  const platform::razud::TransportOverride route(
      platform::razud::tcp_transport(platform::razud::Address{"127.0.0.1", server.port()}));
  app::Recipe recipe("ReadFlipRead", "population", 2000);
  recipe.circuit = app::Circuit(circuit);
  const app::Task task = app::submit(recipe.export_(), {.block = true});
  const Value record = app::get_data_by_rid(task.rid());
  const std::vector<double> remote = record["data"]["population"].as_array().reals();

  // Without a server, with the noise of that task.
  spec.noise = platform::razud::task_seed(9, record["tid"].as_int());
  std::vector<double> local;
  {
    base::SuppressStdout quiet;
    const Value program = road::compile_point(circuit, ctx, spec);
    const base::Dict values, instruments;
    const Value r = road::backend()->acquire(
        platform::razud::PointRequest{spec, values, instruments, circuit, program, ctx, std::span<const std::size_t>()});
    local = r["population"].as_array().reals();
  }
  ASSERT_EQ(local.size(), 3u);
  EXPECT_LE(local[0], 0.15);
  EXPECT_LE(local[1], 0.15);
  EXPECT_GE(local[2], 0.8);
  ASSERT_EQ(remote.size(), 3u);
  for (std::size_t b = 0; b < 3; ++b) EXPECT_DOUBLE_EQ(remote[b], local[b]) << "bit " << b;
  EXPECT_EQ(record["meta"]["other"]["signal"], Value("population"));
}


namespace {

// Q0 after the chip's bias set-up: a pulse of no amplitude, a readout of
// `duration` (bit 0), a wait, a π (two calibrated "R") where `flip` is
// "before", a readout (bit 1), and a π where `flip` is "after".
Value read_wait_read(const base::Context& ctx, double duration, double wait, std::string_view flip) {
  namespace circuits = korvendal::circuits;
  const circuits::Names q0{"Q0"};
  circuits::Circuit c = circuits::init_bias(ctx, q0);
  const circuits::WithClause none{{{"amp", Value(0.0)}}};
  const circuits::WithClause read{{{"duration", Value(duration)}}};
  const auto pi = [&] {
    c.add(circuits::Instruction::call("R", {Value(0)}), "Q0");
    c.add(circuits::Instruction::call("R", {Value(0)}), "Q0");
  };
  c.add(circuits::Instruction::call("R", {Value(0)}, none), "Q0");
  c.add(circuits::Instruction::call("Measure", {Value(0)}, read), "Q0");
  c.add(circuits::Instruction::call("Delay", {Value(wait)}), "Q0");
  if (flip == "before") pi();
  c.add(circuits::Instruction::call("Measure", {Value(1)}, read), "Q0");
  if (flip == "after") pi();
  return c.to_value();
}

}  // namespace

// Through the client to the stand-in, as every tool's task goes: a readout
// after a π, which the 800-ns sub-trigger grid cannot place exactly, finds
// the qubit flipped (taken down to the grid, the waits of 0.4 and 0.6 us
// measured it 20 and 220 ns before the π ended, and found 0); one that the
// grid would measure after a pulse that follows it is refused in the
// compiler's words.
TEST(Veyra2ServerRoad, ALaterReadoutIsMeasuredAfterThePulseBeforeItOrRefusedInWords) {
  road::install();
  const EnvScope arch("VEDEZ_ARCH", "utils.arch:veyra2");
  const platform::razud::TreeContext ctx(chip_file());
  razud_test::StandinProcess server(
      {"--port", "0", "--chip", std::string(KORVENDAL_SOURCE_DIR) + "/" + kChip, "--seed", "5"});
  const EnvScope host("RAZUD_HOST", "127.0.0.1");
  const EnvScope port("RAZUD_PORT", std::to_string(server.port()));
  for (const double wait : {4e-07, 6e-07}) {
    SCOPED_TRACE(wait);
    app::Recipe recipe("ReadWaitFlipRead", "population", 2000);
    recipe.circuit = app::Circuit(read_wait_read(ctx, 2e-06, wait, "before"));
    const app::Task task = app::submit(recipe.export_(), {.block = true});
    const std::vector<double> p = app::get_data_by_rid(task.rid())["data"]["population"].as_array().reals();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_LE(p[0], 0.15);
    EXPECT_GE(p[1], 0.8);
  }
  // (0.5-us readouts, the first at 2.02 us: the second, 0.85 us after it,
  // is measured at the grid's next step, 0.75 us late, after the π that
  // starts 0.5 us after it.)
  app::Recipe refused("ReadWaitReadFlip", "population", 2000);
  refused.circuit = app::Circuit(read_wait_read(ctx, 5e-07, 3.5e-07, "after"));
  try {
    app::submit(refused.export_(), {.block = true});
    ADD_FAILURE() << "measured";
  } catch (const base::ValueError& e) {
    EXPECT_EQ(e.message(),
              "capture of bit ('result', 1) (Q0) on AD channel 'NS_DDS2.CH1': veyra2's sub-triggers lie on an 800-ns "
              "grid, each replaying the first one's readout at the same time into it, so this readout, which the "
              "circuit places at 2.87e-06 s, 8.5e-07 s after the first sub-trigger's, is measured at 3.62e-06 s "
              "(7.5e-07 s late), after the pulse of ('RF', 'Q0') from 3.37e-06 s that the circuit places after it. "
              "Place its sub-trigger's readouts a multiple of 8e-07 s after the first sub-trigger's, or what follows "
              "it at 3.62e-06 s or later");
  }
}
