// Experiment tool calls: arguments checked before any task, one experiment
// at a time, and a call cancelled by its client stops its measurement.
#include "korvendal/task/mcp/experiment.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include <time.h>

#include "base/cancel.hpp"
#include "base/gcc12_restrict.hpp"
#include "korvendal/task/mcp/tools.hpp"
#include "korvendal/task/razud/lib/config.hpp"
#include "korvendal/task/razud/templates/harness.hpp"
#include "korvendal/task/razud/tools/tools.hpp"
#include "platform/razud/app.hpp"
#include "platform/razud/backend.hpp"
#include "support/config_probes.hpp"
#include "support/expect.hpp"
#include "support/stated_maximum.hpp"
#include "support/tool_test.hpp"

namespace {

using base::Value;
using ojson = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
namespace app = platform::razud::app;

// Processor time of this process so far, all threads.
double cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// How long a test waits for what should come at once: long enough for a
// machine busy with other work, and reached only when something is wrong.
constexpr std::chrono::seconds kPatience(60);

class Experiments : public test_support::ToolTest {};

TEST_F(Experiments, AnEmptyQubitListIsAnErrorBeforeAnyTask) {
  for (const char* tool : {"s21", "rabi", "ramsey", "t1", "spectrum", "spectrum_2d", "singleshot", "drag",
                           "opt_pipulse", "powershift", "delta"}) {
    EXPECT_EQ(call(tool, {{"qubits", ojson::array()}}),
              std::make_pair(std::string(tool) + ": qubits is empty: no qubits to measure", true));
  }
  EXPECT_EQ(call("s21vsflux", {{"qubits_scan", ojson::array()}, {"freq", {0.0}}, {"read_bias", {0.0}}}),
            std::make_pair(std::string("s21vsflux: qubits_scan is empty: no qubits to measure"), true));
  EXPECT_EQ(task_begins(), 0);
}

TEST_F(Experiments, QubitsThatAreNotTheChipsOwnAreRefusedByNameBeforeAnyTask) {
  const std::string chip = "the chip's qubits are ['Q0', 'Q1', 'Q2', 'Q3', 'Q4', 'Q5']";
  ojson ten_thousand = ojson::array();
  KV_GCC12_FALSE_RESTRICT_BEGIN  // a false -Wrestrict of GCC 12
  for (int i = 0; i < 10000; ++i) ten_thousand.push_back("Q" + std::to_string(i));
  KV_GCC12_FALSE_RESTRICT_END
  const struct {
    ojson qubits;
    std::string message;
  } cases[] = {
      {{"Q0", "Q99"}, "qubits: 'Q99' is not a qubit of the chip; " + chip},
      {{"C0"}, "qubits: 'C0' is a coupler, not a qubit; " + chip},
      {{"q0"}, "qubits: 'q0' is not a qubit of the chip; " + chip},
      {{"Q1", "Q0", "Q1"}, "qubits: 'Q1' is given twice"},
      {ten_thousand, "qubits: 10000 names, more than the chip's 6 qubits ['Q0', 'Q1', 'Q2', 'Q3', 'Q4', 'Q5']"},
  };
  for (const char* tool : {"s21", "rabi", "ramsey", "t1", "spectrum", "spectrum_2d", "singleshot", "drag",
                           "opt_pipulse", "powershift", "delta"}) {
    for (const auto& c : cases) {
      EXPECT_EQ(call(tool, {{"qubits", c.qubits}}), std::make_pair(std::string(tool) + ": " + c.message, true));
    }
  }
  EXPECT_EQ(call("s21vsflux", {{"qubits_scan", {"Q99"}}, {"freq", {0.0}}, {"read_bias", {0.0}}}),
            std::make_pair("s21vsflux: qubits_scan: 'Q99' is not a qubit of the chip; " + chip, true));
  EXPECT_EQ(call("s21vsflux", {{"qubits_scan", {"Q0"}}, {"qubits_read", {"Q0", "C1"}}, {"freq", {0.0}},
                               {"read_bias", {0.0}}}),
            std::make_pair("s21vsflux: qubits_read: 'C1' is a coupler, not a qubit; " + chip, true));
  EXPECT_EQ(task_begins(), 0);
  for (const auto& c : server().calls()) EXPECT_NE(c.items()[0], Value("update")) << c.repr();
}

TEST_F(Experiments, AOnePointCallAsksTheServerThreeTimes) {
  // The check's read of the chip's qubits goes with the list of snapshots
  // the experiment's registry export reads, the chip's waveform memory, the
  // gates that make the pulses and the id of the tree, which is still the
  // one the task of the call before started with: the "measure" settings of
  // the circuit's set-up and readout and the flux biases of the chip's
  // qubits and couplers are taken from that tree (one round trip over TCP);
  // then the task's start and its record.
  ASSERT_FALSE(call("rabi", {{"qubits", {"Q0"}}, {"drive_amp", {0.1}}}).second);
  server().reset_test();
  ASSERT_FALSE(call("rabi", {{"qubits", {"Q0"}}, {"drive_amp", {0.1}}}).second);
  std::vector<std::string> methods;
  for (const auto& c : server().calls()) methods.push_back(c.items()[0].as_text());
  // (The login is sent again on this in-process link; a TCP link that
  // stays open answers it without a request.)
  const std::vector<std::string> expected{"query", "lookup",  "waveform_memory", "query",     "query",
                                          "query", "tree_id", "login",           "task_begin", "task_end"};
  EXPECT_EQ(methods, expected);
}

TEST_F(Experiments, ACallLooksForTheConfigurationFileOnce) {
  // Its argument check (the option max_sweep_points) and its task's points
  // use one answer: a call probes as much as one lookup alone does.
  ASSERT_FALSE(call("rabi", {{"qubits", {"Q0"}}, {"drive_amp", {0.1}}}).second);
  test_support::ConfigProbes probes;
  korvendal::config::get_config_value("max_sweep_points");
  const int one_lookup = probes.take();
  ASSERT_GE(one_lookup, 1);
  for (const int points : {1, 5}) {
    ojson amps = ojson::array();
    for (int i = 0; i < points; ++i) amps.push_back(0.01 * (i + 1));
    ASSERT_FALSE(call("rabi", {{"qubits", {"Q0"}}, {"drive_amp", amps}}).second);
    EXPECT_EQ(probes.take(), one_lookup) << points;
    // The next call looks again (a file written meanwhile counts).
    ASSERT_FALSE(call("rabi", {{"qubits", {"Q0"}}, {"drive_amp", amps}}).second);
    EXPECT_EQ(probes.take(), one_lookup) << points;
  }
}

TEST_F(Experiments, TimesThatAreNegativeOrNotFiniteAreRefusedByNameBeforeAnyTask) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* tool;
    ojson arguments;
    const char* message;
  } cases[] = {
      // A negative plateau plays nothing: the record would show an undriven qubit.
      {"spectrum", {{"duration", -1e-07}}, "spectrum: duration must be a time of at least 0 seconds, got -1e-07"},
      {"spectrum", {{"duration", nan}}, "spectrum: duration must be a time of at least 0 seconds, got nan"},
      {"spectrum_2d", {{"duration", -1e-07}},
       "spectrum_2d: duration must be a time of at least 0 seconds, got -1e-07"},
      {"spectrum_2d", {{"duration", inf}}, "spectrum_2d: duration must be a time of at least 0 seconds, got inf"},
      {"rabi", {{"width", -3e-08}}, "rabi: width must be a time of at least 0 seconds, got -3e-08"},
      {"ramsey", {{"delay", -1e-05}}, "ramsey: delay must be a time of at least 0 seconds, got -1e-05"},
      {"ramsey", {{"delay", 9300.0}, {"delta", 1.0}, {"scale", 1}},
       "ramsey: delay must be a time from 0 to 8999.9999 seconds (ramsey plays 2 \"R\" pulses of Q0, each of its "
       "width, plateau and buffer (4e-08 s in all), waits its delay (9300.0 s) and reads Q0 for its duration, space and "
       "buffer (2e-06 s), 9300.00000204 s; the readout after the wait must start within the instruments' clock of "
       "femtoseconds, which ends near 9223 s, so that a point lasts at most 9000.0 s), got 9300.0"},
      {"t1", {{"delay", {0.0, 1e-06, -2e-06}}}, "t1: delay must be a time of at least 0 seconds, got -2e-06"},
      {"t1", {{"delay", {-inf}}}, "t1: delay must be a time of at least 0 seconds, got -inf"},
      // Far beyond the instruments' clock (the capture's window would not start).
      {"t1", {{"delay", {0.0, 1e9}}},
       "t1: delay must be a time from 0 to 8999.9999 seconds (t1 plays 2 \"R\" pulses of Q0, each of its width, "
       "plateau and buffer (4e-08 s in all), waits its delay (1000000000.0 s) and reads Q0 for its duration, space "
       "and buffer (2e-06 s), 1000000000.000002 s; the readout after the wait must start within the instruments' "
       "clock of femtoseconds, which ends near 9223 s, so that a point lasts at most 9000.0 s), got 1000000000.0"},
      // Just beyond the range named, where the point would still fit the
      // clock: the range's end is taken down to its digits, and says so.
      {"t1", {{"delay", {0.0, std::nextafter(8999.9999, 9000.0)}}},
       "t1: delay must be a time from 0 to 8999.9999 seconds (t1 plays 2 \"R\" pulses of Q0, each of its width, "
       "plateau and buffer (4e-08 s in all), waits its delay (8999.999900000003 s) and reads Q0 for its duration, "
       "space and buffer (2e-06 s), 8999.999902040003 s; the readout after the wait must start within the "
       "instruments' clock of femtoseconds, which ends near 9223 s, so that a point lasts at most 9000.0 s; the range "
       "ends at the longest time of eight significant digits that keeps it so), got 8999.999900000003"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.tool, c.arguments), std::make_pair(std::string(c.message), true)) << c.tool;
  }
  EXPECT_EQ(task_begins(), 0);
  // Zero is a time; the longest t1 delay named works.
  EXPECT_FALSE(call("spectrum", {{"qubits", {"Q0"}}, {"duration", 0.0}, {"freq", {0.0}}, {"absolute", false}}).second);
  EXPECT_FALSE(call("t1", {{"qubits", {"Q0"}}, {"delay", {0, 8999.9999}}}).second);
}

TEST_F(Experiments, AnOversizedSweepIsRefusedAtOnceNamingItsParametersAndCount) {
  ojson many_freqs = ojson::array();
  for (int i = 0; i < 2000; ++i) many_freqs.push_back(i * 1e5);
  ojson many_biases = ojson::array();
  for (int i = 0; i < 1000; ++i) many_biases.push_back(i * 1e-4);
  const struct {
    const char* tool;
    ojson arguments;
    const char* message;
  } cases[] = {
      {"s21", {{"frequency_sample_num", 100000000}},
       "s21: the sweep over frequency_sample_num has 100000000 points, more than the limit of 1000000 "
       "(option max_sweep_points)"},
      {"ramsey", {{"delay", 1.0}},
       "ramsey: the sweep over delay, delta and scale has 300000001 points, more than the limit of 1000000 "
       "(option max_sweep_points)"},
      // A count in digits while a 64-bit integer holds it, beyond as a real.
      {"ramsey", {{"delay", 1.0}, {"delta", 1e8}, {"scale", 1e8}},
       "ramsey: the sweep over delay, delta and scale has 10000000000000000 points, more than the limit of 1000000 "
       "(option max_sweep_points)"},
      {"ramsey", {{"delay", 1.0}, {"delta", 1e12}, {"scale", 1e10}},
       "ramsey: the sweep over delay, delta and scale has 1e+22 points, more than the limit of 1000000 "
       "(option max_sweep_points)"},
      {"spectrum_2d", {{"freq", many_freqs}, {"bias", many_biases}},
       "spectrum_2d: the sweep over bias and freq has 2000000 points, more than the limit of 1000000 "
       "(option max_sweep_points)"},
      {"powershift", {{"freq", many_freqs}, {"power", many_biases}},
       "powershift: the sweep over power and freq has 2000000 points, more than the limit of 1000000 "
       "(option max_sweep_points)"},
  };
  // Refused from the counts alone, in a few milliseconds of processor time:
  // building the larger of these sweeps would take seconds and gigabytes.
  for (const auto& c : cases) {
    const double before = cpu_seconds();
    EXPECT_EQ(call(c.tool, c.arguments), std::make_pair(std::string(c.message), true)) << c.tool;
    EXPECT_LT(cpu_seconds() - before, 0.5) << c.tool;
  }
  EXPECT_EQ(task_begins(), 0);
  EXPECT_TRUE(server().calls().empty());  // not even a configuration write
}

TEST_F(Experiments, TheLimitIsTheOptionMaxSweepPoints) {
  config_.env().set("VEDEZ_MAX_SWEEP_POINTS", "3");
  EXPECT_EQ(korvendal::task::mcp::max_sweep_points(), 3);
  EXPECT_EQ(call("rabi", {{"qubits", {"Q0"}}, {"drive_amp", {0.1, 0.2, 0.3, 0.4}}}),
            std::make_pair(std::string("rabi: the sweep over drive_amp has 4 points, more than the limit of 3 "
                                       "(option max_sweep_points)"),
                           true));
  EXPECT_FALSE(call("rabi", {{"qubits", {"Q0"}}, {"drive_amp", {0.1, 0.2, 0.3}}}).second);
  EXPECT_EQ(call("delta", {{"qubits", {"Q0"}}}).first,
            "delta: the sweep has 303 points, more than the limit of 3 (option max_sweep_points)");
  config_.env().set("VEDEZ_MAX_SWEEP_POINTS", "0");
  test_support::expect_error<base::ValueError>([] { korvendal::task::mcp::max_sweep_points(); },
                                               "option max_sweep_points must be a positive integer, not 0");
}

TEST_F(Experiments, TheRamseyCountIsTheTemplatesOwn) {
  const auto [rid, failed] = call("ramsey", {{"qubits", {"Q0"}}, {"delay", 2e-06}, {"delta", 3e7}, {"scale", 7}});
  ASSERT_FALSE(failed) << rid;
  const Value record = server().call("get_data_by_rid", {Value(std::stoll(rid))});
  const Value delays = record["meta"]["axis"]["delay"]["def"];
  base::Dict args;
  args.set(Value("delay"), Value(2e-06));
  args.set(Value("delta"), Value(3e7));
  args.set(Value("scale"), Value(7));
  EXPECT_EQ(korvendal::task::mcp::sweep_points("ramsey", args), static_cast<double>(delays.as_array().size()));
}

TEST_F(Experiments, SweepPointsFollowTheTemplates) {
  const auto args = [](std::initializer_list<std::pair<const char*, Value>> kv) {
    base::Dict d;
    for (const auto& [k, v] : kv) d.set(Value(k), v);
    return d;
  };
  using korvendal::task::mcp::sweep_points;
  // As the template computes it (numpy's arange length, rounding included).
  EXPECT_EQ(sweep_points("ramsey", args({{"delay", 1e-05}, {"delta", 2e7}, {"scale", 15}})), 3001.0);
  EXPECT_EQ(sweep_points("ramsey", args({{"delay", 1e-05}, {"delta", 0}, {"scale", 15}})), std::nullopt);
  EXPECT_EQ(sweep_points("s21", args({{"frequency_sample_num", 101}})), 101.0);
  EXPECT_EQ(sweep_points("drag", args({{"pulsePair", base::list({0, 1})}, {"lamb", base::list({-0.5, 0.5})}})),
            4.0);
  EXPECT_EQ(sweep_points("s21vsflux", args({{"freq", Value()}, {"read_bias", base::list({0.1})}})), std::nullopt);
  EXPECT_EQ(sweep_points("info", args({})), std::nullopt);
}

// Instruments that hold the `at`-th point until released.
class HoldingBackend : public platform::razud::Backend {
 public:
  HoldingBackend(std::shared_ptr<platform::razud::Backend> inner, int at) : inner_(std::move(inner)), at_(at) {}
  void check(const platform::razud::TaskSpec& task) const override { inner_->check(task); }
  Value acquire(const platform::razud::PointRequest& point) override {
    if (++points == at_) {
      entered.set_value();
      released.wait();
    }
    return inner_->acquire(point);
  }
  std::atomic<int> points{0};
  std::promise<void> entered;
  std::shared_future<void> released;

 private:
  std::shared_ptr<platform::razud::Backend> inner_;
  int at_;
};

// Instruments whose allocation fails at the `at`-th point.
class ExhaustedBackend : public platform::razud::Backend {
 public:
  ExhaustedBackend(std::shared_ptr<platform::razud::Backend> inner, int at) : inner_(std::move(inner)), at_(at) {}
  void check(const platform::razud::TaskSpec& task) const override { inner_->check(task); }
  Value acquire(const platform::razud::PointRequest& point) override {
    if (++points_ == at_) throw std::bad_alloc();
    return inner_->acquire(point);
  }

 private:
  std::shared_ptr<platform::razud::Backend> inner_;
  int at_;
  int points_ = 0;
};

TEST_F(Experiments, AFailedAllocationFailsItsTaskInWordsAndTheNextCallIsServed) {
  const auto original = app::backend();
  app::set_backend(std::make_shared<ExhaustedBackend>(original, 2));
  const auto [text, is_error] = call("rabi", {{"qubits", {"Q0"}}, {"drive_amp", {0.01, 0.02, 0.03}}});
  app::set_backend(original);
  const std::int64_t tid = server().state().last_tid;
  EXPECT_TRUE(is_error);
  const std::string failure =
      "task " + std::to_string(tid) + " (Rabi): out of memory (an allocation failed); the task failed";
  EXPECT_EQ(text, "rabi: " + failure);
  const Value status = server().call("task_status", {Value(tid)});
  EXPECT_EQ(status["status"], Value("failed"));
  EXPECT_EQ(status["error"], Value(failure));
  const auto [rid, failed] = call("rabi", {{"qubits", {"Q0"}}, {"drive_amp", {0.01}}});
  EXPECT_FALSE(failed) << rid;
}

TEST_F(Experiments, ACancelledCallStopsItsTaskAndFreesTheLockForTheNext) {
  const auto original = app::backend();
  auto holding = std::make_shared<HoldingBackend>(original, 3);
  std::promise<void> release;
  holding->released = release.get_future().share();
  app::set_backend(holding);

  ojson amps = ojson::array();
  for (int i = 0; i < 50; ++i) amps.push_back(0.01 * i);
  auto rabi = std::async(std::launch::async, [&] { return call("rabi", {{"qubits", {"Q0"}}, {"drive_amp", amps}}, 7); });
  holding->entered.get_future().wait();
  // Meanwhile a second experiment waits for the lock, and is cancelled too.
  auto waiting = std::async(std::launch::async, [&] { return call("t1", {{"qubits", {"Q0"}}}, 8); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto& mcp = korvendal::task::mcp::tools::load();
  const ojson cancel8 = {{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 8}}}};
  // A cancellation reaches a call once it is made (before it has reached the
  // lock, it never runs); until then it reaches nothing, so it is repeated
  // until the call ends.
  const auto asked = Clock::now();
  do {
    EXPECT_FALSE(mcp.handle(cancel8));
  } while (waiting.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready &&
           Clock::now() - asked < kPatience);
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the waiting call went on";
  EXPECT_EQ(waiting.get().first, "");  // a cancelled call gets no answer
  const ojson cancel7 = {{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"},
                         {"params", {{"requestId", 7}, {"reason", "timed out"}}}};
  EXPECT_FALSE(mcp.handle(cancel7));
  release.set_value();
  EXPECT_EQ(rabi.get().first, "");
  app::set_backend(original);
  // The next experiment runs at once: a lock left held would keep it waiting
  // (it is cancelled after the test's patience, so that the test ends).
  auto next = std::async(std::launch::async, [&] { return call("t1", {{"qubits", {"Q0"}}}, 9); });
  if (next.wait_for(kPatience) != std::future_status::ready) {
    ADD_FAILURE() << "the next experiment still waits";
    mcp.handle({{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 9}}}});
  }
  const auto [rid, failed] = next.get();
  EXPECT_FALSE(failed) << rid;

  EXPECT_EQ(holding->points, 3);  // no point after the cancellation
  const Value status = server().call("task_status", {Value(1)});
  EXPECT_EQ(status["title"], Value("Rabi"));
  EXPECT_EQ(status["status"], Value("cancelled"));
  EXPECT_EQ(status["rid"], Value());
  EXPECT_EQ(task_begins(), 2);  // the rabi and the last t1; the cancelled t1 never began
  base::print("after");
  EXPECT_EQ(printed().substr(printed().size() - 6), "after\n");  // output restored
}

// The range a full-scale error states, as numbers.
std::pair<double, double> stated_range(const std::string& text) {
  const std::string from = "values from ";
  const std::size_t at = text.find(from);
  if (at == std::string::npos) return {1, -1};
  std::size_t used = 0;
  const double lo = std::stod(text.substr(at + from.size()), &used);
  const std::size_t to = text.find(" to ", at + from.size() + used);
  return {lo, std::stod(text.substr(to + 4))};
}

TEST_F(Experiments, AWaveformBeyondFullScaleIsExplainedByTheArgumentThatMadeItWithARangeThatWorks) {
  const std::string channel_q0 = " (instrument channel AWG1.CH1 (Q0.waveform.RF.I): sample ";
  const struct {
    const char* tool;
    ojson arguments;
    std::string message;
    const char* argument;  // swept over the stated range's two ends next
  } cases[] = {
      // The defaults of drag and powershift: lamb in seconds, power an amplitude.
      {"drag", ojson::object(),
       "lamb = -0.5 drives the drive channel of Q0 beyond full scale. lamb is an offset to the DRAG coefficient "
       "(beta) of the \"R\" gate, in seconds; with the chip's calibration, values from -1.9e-08 to 1.9e-08 s work." +
           channel_q0 + "-18824174.687836118 at 2.0455e-06 s is beyond the channel's full scale (1.0))",
       "lamb"},
      {"powershift", ojson::object(),
       "power = -20 drives the readout line of M0 beyond full scale. power is the readout amplitude of every read "
       "qubit, as a fraction of full scale; with the chip's calibration, values from -0.5 to 0.5 work. (instrument "
       "channel AWG11.CH3 (M0.waveform.RF.I): sample 40.0 at 2.5e-06 s is beyond the channel's full scale (1.0))",
       "power"},
      {"spectrum", {{"drive_amp", 3.0}, {"absolute", false}},
       "drive_amp = 3.0 drives the drive channel of Q0 beyond full scale. drive_amp is the amplitude of the drive "
       "pulse, as a fraction of full scale; with the chip's calibration, values from -1.0 to 1.0 work." +
           channel_q0 + "2.9142252190840283 at 2.2105e-06 s is beyond the channel's full scale (1.0))",
       nullptr},
      // The failing point of a sweep is named, not the sweep.
      {"rabi", {{"drive_amp", {0.1, 3.0}}},
       "drive_amp = 3.0 drives the drive channel of Q0 beyond full scale. drive_amp is the amplitude of the \"R\" "
       "pulses, as a fraction of full scale; with the chip's calibration, values from -1.0 to 1.0 work." +
           channel_q0 + "2.9573819433348123 at 2.091e-06 s is beyond the channel's full scale (1.0))",
       "drive_amp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    const auto [text, failed] = call(c.tool, c.arguments);
    EXPECT_TRUE(failed);
    EXPECT_EQ(text, std::string(c.tool) + ": " + c.message);
    if (!c.argument) continue;
    const auto [lo, hi] = stated_range(text);
    ojson arguments = c.arguments;
    arguments[c.argument] = {lo, hi};
    const auto [rid, fails] = call(c.tool, arguments);
    EXPECT_FALSE(fails) << rid;
  }
  // rabi leaves its "R" pulse shape (coshPulse) in the configuration: drag's
  // range follows the pulse it now plays, and that range works too.
  const auto [text, failed] = call("drag", {{"lamb", {1e-6}}});
  EXPECT_TRUE(failed);
  EXPECT_EQ(text.rfind("drag: lamb = 1e-06 drives the drive channel of Q0 beyond full scale.", 0), 0u) << text;
  const auto [lo, hi] = stated_range(text);
  EXPECT_LT(lo, 0);
  EXPECT_GT(hi, 0);
  EXPECT_NE(std::make_pair(lo, hi), std::make_pair(-1.9e-08, 1.9e-08)) << text;
  const auto [rid, fails] = call("drag", {{"lamb", {lo, hi}}});
  EXPECT_FALSE(fails) << rid;
}

}  // namespace

namespace {

// The memory of the demo chip's channels: 2^24 samples at 2 GS/s, of which
// the check keeps a sample at either end.
const std::string kDemoHolds =
    ", whose waveform memory holds 16777216 samples, 0.008388608 s at 2000000000.0 samples per second)";
// What a refusal of a width adds: what the length costs.
const std::string kShapedPulseTime = "; a shaped pulse takes about 0.7 to 1.6 s per ms of its length to simulate";
const std::string kDemoHoldsWidth =
    ", whose waveform memory holds 16777216 samples, 0.008388608 s at 2000000000.0 samples per second" +
    kShapedPulseTime + ")";

}  // namespace

TEST_F(Experiments, PulsesBeyondTheWaveformMemoryAreRefusedByWhatMakesThemLongBeforeAnyTask) {
  // A unit mistaken (0.1 meaning 0.1 us) would take the service gigabytes
  // and minutes; the refusal names the longest value that fits.
  server().call("update", {Value("gate.R.Q2.params.plateau"), Value(0.01)});
  server().call("update", {Value("gate.R.Q4.params.width"), Value(0.01)});
  server().call("update", {Value("gate.Measure.Q3.params.duration"), Value(0.1)});
  // (M1's digitiser, keeping 2^27 samples here, keeps such a readout.)
  server().set_chip(template_test::demo_chip_with("AD2", "acquisition_memory", std::int64_t{1} << 27));
  const struct {
    const char* tool;
    ojson arguments;
    std::string message;
  } cases[] = {
      {"rabi", {{"qubits", {"Q0"}}, {"width", 0.1}},
       "rabi: width must be a time from 0 to 0.0041943035 seconds (rabi plays two pulses of width plus the \"R\" "
       "gate's plateau (0.0 s) on the drive channel of Q0 (AWG1.CH1)" + kDemoHoldsWidth + ", got 0.1"},
      {"spectrum", {{"qubits", {"Q0", "Q1"}}, {"duration", 0.05}, {"freq", {0.0}}, {"absolute", false}},
       "spectrum: duration must be a time from 0 to 0.008388587 seconds (spectrum plays one pulse of duration "
       "plus the \"R\" gate's width (2e-08 s) on the drive channel of Q0 (AWG1.CH1)" + kDemoHolds + ", got 0.05"},
      {"spectrum_2d", {{"qubits", {"Q1"}}, {"duration", 1.0}, {"freq", {0.0}}, {"bias", {0.0}}, {"absolute", false}},
       "spectrum_2d: duration must be a time from 0 to 0.008388587 seconds (spectrum_2d plays one pulse of "
       "duration plus the \"R\" gate's width (2e-08 s) on the drive channel of Q1 (AWG2.CH1)" + kDemoHolds +
           ", got 1.0"},
      {"drag", {{"qubits", {"Q0"}}, {"N_repeat", 100000000}, {"lamb", {0.0}}},
       "drag: N_repeat must be a whole number from 0 to 139810 (drag plays three pulses of 2e-08 s per repetition "
       "on the drive channel of Q0 (AWG1.CH1)" + kDemoHolds + ", got 100000000"},
      // The gate's own setting makes the pulse long: it is named instead.
      {"drag", {{"qubits", {"Q0", "Q2"}}, {"N_repeat", 1}, {"lamb", {0.0}}},
       "drag: gate.R.Q2.params.plateau must be a time from 0 to 0.002796182 seconds (drag plays three pulses of "
       "the \"R\" gate's width plus plateau on the drive channel of Q2 (AWG3.CH1)" + kDemoHolds + ", got 0.01"},
      {"t1", {{"qubits", {"Q4"}}, {"delay", {0.0}}},
       "t1: gate.R.Q4.params.width must be a time from 0 to 0.0041943035 seconds (t1 plays two pulses of the \"R\" "
       "gate's width plus plateau on the drive channel of Q4 (AWG5.CH1)" + kDemoHoldsWidth + ", got 0.01"},
      {"t1", {{"qubits", {"Q3"}}, {"delay", {0.0}}},
       "t1: gate.Measure.Q3.params.duration must be a time from 0 to 0.008388602 seconds (the readout of Q3 plays "
       "for its duration plus its rising edge (5e-09 s) on the readout line M1 (AWG12.CH3)" + kDemoHolds +
           ", got 0.1"},
  };
  for (const auto& c : cases) {
    const double before = cpu_seconds();
    EXPECT_EQ(call(c.tool, c.arguments), std::make_pair(c.message, true)) << c.tool;
    EXPECT_LT(cpu_seconds() - before, 0.5) << c.tool;
  }
  EXPECT_EQ(task_begins(), 0);
}

TEST_F(Experiments, TheGatesAreReadForOnlyAsManyQubitsAsTheQubitCheckLetsPass) {
  // A list that the qubit check refuses costs the server a few requests,
  // however long it is.
  ojson many = ojson::array();
  for (int i = 0; i < 10000; ++i) many.push_back("Q0");
  for (const ojson& qubits : {many, ojson{"Q0", "Q1", "Q0"}}) {
    server().reset_test();
    EXPECT_TRUE(call("rabi", {{"qubits", qubits}}).second);
    EXPECT_LE(server().calls().size(), 4u) << Value(server().calls()).repr();
  }
}

TEST_F(Experiments, TheWaveformMemoryIsTheChipsNotTheTreesAndTheLongestValueNamedFits) {
  // The chip's AWG1 holds 1,000 samples per channel: 0.5 us at 2 GS/s.
  base::Dict chip = razud_test::demo_chip().as_dict();
  base::Dict dev = chip.at(Value("dev")).as_dict();
  base::Dict awg1 = dev.at(Value("AWG1")).as_dict();
  awg1.set(Value("waveform_memory"), Value(1000));
  dev.set(Value("AWG1"), Value(std::move(awg1)));
  chip.set(Value("dev"), Value(std::move(dev)));
  server().set_chip(std::move(chip));
  // What clients write into the tree changes nothing.
  server().call("update", {Value("dev.AWG1.waveform_memory"), Value(100000000)});
  const std::string refused =
      "rabi: width must be a time from 0 to 2.495e-07 seconds (rabi plays two pulses of width plus the \"R\" gate's "
      "plateau (0.0 s) on the drive channel of Q0 (AWG1.CH1), whose waveform memory holds 1000 samples, 5e-07 s at "
      "2000000000.0 samples per second" + kShapedPulseTime + "), got 3e-07";
  EXPECT_EQ(call("rabi", {{"qubits", {"Q0"}}, {"width", 3e-07}, {"drive_amp", {0.01}}}), std::make_pair(refused, true));
  EXPECT_EQ(task_begins(), 0);
  const auto [text, is_error] = call("rabi", {{"qubits", {"Q0"}}, {"width", 2.495e-07}, {"drive_amp", {0.01}}});
  EXPECT_FALSE(is_error) << text;
}

// Each tool's count of pulses is what its circuit plays: the longest value
// that a refusal names is measured, one step beyond it is refused before
// any task (tests/support/stated_maximum.hpp; the workflow set in
// tests/korvendal/task/vedez/mcp/stated_maximum/).
TEST_F(Experiments, EachToolsStatedMaximumIsMeasuredAndOneStepBeyondIsRefused) {
  server().set_chip(template_test::demo_chip_with("AWG1", "waveform_memory", stated_maximum::kDriveMemory));
  stated_maximum::Set set;
  set.call = [this](const std::string& tool, const ojson& arguments) { return call(tool, arguments); };
  set.query = [this](const std::string& key) { return server().call("query", {Value(key)}); };
  set.update = [this](const std::string& key, const Value& value) { server().call("update", {Value(key), value}); };
  set.tasks = [this] { return static_cast<std::size_t>(task_begins()); };
  stated_maximum::expect_every_stated_maximum(set);
}

TEST_F(Experiments, TheMostRepetitionsAreTheLesserOfTheMemorysAndThePointsPulses) {
  const std::string two_qubits =
      "drag: N_repeat must be a whole number from 0 to 69905 (drag plays three pulses per repetition on each of 2 "
      "qubits, and one point plays at most 419430 pulses (option max_pulses)), got 100000";
  EXPECT_EQ(call("drag", {{"qubits", {"Q0", "Q1"}}, {"N_repeat", 100000}, {"lamb", {0.0}}}),
            std::make_pair(two_qubits, true));
  // The option, from the environment (or vedez.ini).
  config_.env().set("VEDEZ_MAX_PULSES", "3000");
  EXPECT_EQ(call("drag", {{"qubits", {"Q0"}}, {"N_repeat", 1001}, {"lamb", {0.0}}}),
            std::make_pair(std::string("drag: N_repeat must be a whole number from 0 to 1000 (drag plays three pulses "
                                       "per repetition on one qubit, and one point plays at most 3000 pulses (option "
                                       "max_pulses)), got 1001"),
                           true));
  config_.env().set("VEDEZ_MAX_PULSES", "100");
  EXPECT_EQ(call("delta", {{"qubits", {"Q0", "Q1"}}}),
            std::make_pair(std::string("delta: delta plays 60 pulses on each of 2 qubits, 120 in all, but one point "
                                       "plays at most 100 pulses (option max_pulses)"),
                           true));
  config_.env().set("VEDEZ_MAX_PULSES", "0");
  EXPECT_EQ(call("drag", {{"qubits", {"Q0"}}, {"N_repeat", 1}, {"lamb", {0.0}}}),
            std::make_pair(std::string("drag: option max_pulses must be a positive integer, not 0"), true));
  EXPECT_EQ(task_begins(), 0);
}

TEST_F(Experiments, ASweepWhoseRecordCannotBeKeptIsRefusedBeforeAnyTask) {
  const auto list_of = [](int n, double step) {
    ojson out = ojson::array();
    for (int i = 0; i < n; ++i) out.push_back(i * step);
    return out;
  };
  const ojson six = {"Q0", "Q1", "Q2", "Q3", "Q4", "Q5"};
  const struct {
    const char* tool;
    ojson arguments;
    const char* message;
  } cases[] = {
      {"t1", {{"qubits", {"Q0"}}, {"delay", list_of(400000, 1e-9)}},
       "t1: the sweep over delay has 400000 points of 1 read qubit, whose record would take up to 76000000 bytes, "
       "more than a record may take (RAZUD_MAX_ANSWER_BYTES, 67108864 bytes); up to 353204 points of 1 read qubit "
       "fit"},
      {"rabi", {{"qubits", six}, {"drive_amp", list_of(300000, 1e-6)}},
       "rabi: the sweep over drive_amp has 300000 points of 6 read qubits, whose record would take up to 97500000 "
       "bytes, more than a record may take (RAZUD_MAX_ANSWER_BYTES, 67108864 bytes); up to 206488 points of 6 read "
       "qubits fit"},
      {"spectrum_2d", {{"qubits", {"Q0", "Q1"}}, {"bias", list_of(1000, 1e-4)}, {"freq", list_of(500, 1e5)}, {"absolute", false}},
       "spectrum_2d: the sweep over bias and freq has 500000 points of 2 read qubits, whose record would take up to "
       "75000000 bytes, more than a record may take (RAZUD_MAX_ANSWER_BYTES, 67108864 bytes); up to 447392 points "
       "of 2 read qubits fit"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.tool, c.arguments), std::make_pair(std::string(c.message), true)) << c.tool;
  }
  EXPECT_EQ(task_begins(), 0);
}

TEST_F(Experiments, TheRecordsBoundIsRazudMaxAnswerBytesAndTheLongestSweepNamedFits) {
  const std::size_t before = platform::razud::max_answer_bytes();
  platform::razud::set_max_answer_bytes(10000);
  const auto delays = [](int n) {
    ojson out = ojson::array();
    for (int i = 0; i < n; ++i) out.push_back(i * 1e-7);
    return out;
  };
  EXPECT_EQ(call("t1", {{"qubits", {"Q0"}}, {"delay", delays(60)}}),
            std::make_pair(std::string("t1: the sweep over delay has 60 points of 1 read qubit, whose record would "
                                       "take up to 11400 bytes, more than a record may take "
                                       "(RAZUD_MAX_ANSWER_BYTES, 10000 bytes); up to 52 points of 1 read qubit fit"),
                           true));
  EXPECT_EQ(task_begins(), 0);
  const auto [rid, failed] = call("t1", {{"qubits", {"Q0"}}, {"delay", delays(52)}});
  EXPECT_FALSE(failed) << rid;
  // s21's count of points names the same bound, and its most is measured.
  const ojson s21 = {{"qubits", {"Q0"}}, {"frequency_start", -1e6}, {"frequency_end", 1e6}};
  const auto with_points = [&](long long n) {
    ojson a = s21;
    a["frequency_sample_num"] = n;
    return a;
  };
  const auto [refusal, refused] = call("s21", with_points(0));
  ASSERT_TRUE(refused);
  const std::string lead = "s21: frequency_sample_num must be a whole number from 1 to ";
  ASSERT_EQ(refusal.rfind(lead, 0), 0u) << refusal;
  const long long most = std::stoll(refusal.substr(lead.size()));
  EXPECT_NE(refusal.find("a record holds up to " + std::to_string(most) + " points of 1 read qubit "
                         "(RAZUD_MAX_ANSWER_BYTES, 10000 bytes)"),
            std::string::npos)
      << refusal;
  EXPECT_EQ(call("s21", with_points(most + 1)).first.rfind(lead, 0), 0u);
  EXPECT_EQ(task_begins(), 1);
  const auto [s21_rid, s21_failed] = call("s21", with_points(most));
  EXPECT_FALSE(s21_failed) << s21_rid;
  // A raw trace is counted too: not one point of it fits, so the signal is
  // refused, naming the one that keeps the most of those that fit.
  const int tasks = task_begins();
  EXPECT_EQ(call("spectrum",
                 {{"qubits", {"Q0"}}, {"freq", {0.0, 1e6, 2e6, 3e6}}, {"signal", "trace"}, {"absolute", false}}),
            std::make_pair(std::string("spectrum: signal 'trace' keeps too much of a point for a record (it takes up "
                                       "to 51609600 bytes for the longest readout, of Q0 (25600 bytes a sample of "
                                       "its record), and a record may take at most 10000 bytes "
                                       "(RAZUD_MAX_ANSWER_BYTES)); of the signals, 'state' keeps the most that fits "
                                       "(1049 bytes a point)"),
                           true));
  EXPECT_EQ(task_begins(), tasks);
  platform::razud::set_max_answer_bytes(before);
}

TEST_F(Experiments, ACancelEndsALongPulseOnAChipThatHoldsItAndTheNextCallIsServed) {
  // AWG1 holds 2^31 samples per channel (1.07 s at 2 GS/s), so a rabi
  // pulse of 0.1 s passes the check; its cosine edges change at every
  // sample, so a point takes minutes. A cancel ends the point in progress.
  base::Dict chip = razud_test::demo_chip().as_dict();
  base::Dict dev = chip.at(Value("dev")).as_dict();
  base::Dict awg1 = dev.at(Value("AWG1")).as_dict();
  awg1.set(Value("waveform_memory"), Value(std::int64_t{1} << 31));
  dev.set(Value("AWG1"), Value(std::move(awg1)));
  chip.set(Value("dev"), Value(std::move(dev)));
  server().set_chip(std::move(chip));
  auto rabi = std::async(std::launch::async, [&] {
    return call("rabi", {{"qubits", {"Q0"}}, {"width", 0.1}, {"drive_amp", {0.01, 0.02}}}, 7);
  });
  const auto asked = Clock::now();
  while (task_begins() == 0 && Clock::now() - asked < kPatience) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(task_begins(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // well inside the first point
  const auto cancelled = Clock::now();
  EXPECT_FALSE(korvendal::task::mcp::tools::load().handle(
      {{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 7}}}}));
  // A tenth of a second after the cancel; a minute is ten times what a
  // thread-sanitizer build at load 40 needs, and a point that went on
  // would take minutes.
  ASSERT_EQ(rabi.wait_for(std::chrono::minutes(3)), std::future_status::ready) << "the point went on";
  const double took = std::chrono::duration<double>(Clock::now() - cancelled).count();
  EXPECT_EQ(rabi.get().first, "");  // a cancelled call gets no answer
  EXPECT_LT(took, 60.0);
  EXPECT_EQ(server().call("task_status", {Value(server().state().last_tid)})["status"], Value("cancelled"));
  const auto [rid, failed] = call("t1", {{"qubits", {"Q0"}}});
  EXPECT_FALSE(failed) << rid;
}
