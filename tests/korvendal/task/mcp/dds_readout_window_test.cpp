// The readout window on veyra2's sub-triggered digitiser (the demo chip of a
// DDS readout, data/demo-chip-veyra2.json, under utils.arch:veyra2), on the
// default tool set and by hand past its checks: the window reaches the
// digitiser, which demodulates only its samples; the trigger delays the
// tools state for a window are the ones the instruments measure at; and a
// window outside the record is refused by the instruments, storing nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "korvendal/task/razud/base/base.hpp"
#include "platform/razud/server_core.hpp"
#include "support/chips.hpp"
#include "support/env.hpp"
#include "support/expect.hpp"
#include "support/setting_ranges.hpp"
#include "support/tool_test.hpp"

namespace {

using base::Value;
using ojson = nlohmann::ordered_json;

class DdsReadoutWindow : public test_support::ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    route_.reset();
    const Value chip = test_support::chip_file("data/demo-chip-veyra2.json");
    core_ = std::make_shared<platform::razud::ServerCore>(chip.as_dict(),
                                                          platform::razud::ServerOptions{true, 0, kNoiseSeed});
    route_ = std::make_unique<platform::razud::TransportOverride>(platform::razud::in_process_transport(core_));
    server().reset_test();
  }

  // The standard deviation of each of I and Q over the shots of Q0 in state
  // 0 that singleshot records.
  double spread_of_zero() {
    const auto [rid, failed] = call("singleshot", {{"qubits", {"Q0"}}});
    EXPECT_FALSE(failed) << rid;
    if (failed) return 0;
    const Value record = server().call("get_data_by_rid", {Value(std::stoll(rid))});
    const base::Array& iq = record["data"]["iq"].as_array();
    // Points (the prepared states) first, then shots.
    const std::size_t n = iq.size() / 2;
    std::complex<double> mean = 0;
    for (std::size_t i = 0; i < n; ++i) mean += iq.element(i).as_complex() / static_cast<double>(n);
    double squares = 0;
    for (std::size_t i = 0; i < n; ++i) squares += std::norm(iq.element(i).as_complex() - mean);
    return std::sqrt(squares / (2.0 * static_cast<double>(n - 1)));
  }

  test_support::ScopedEnv arch_{"VEDEZ_ARCH", "utils.arch:veyra2"};
};

// The digitiser's noise is white, read_noise (0.02 on the chip) x 32 in each
// sample: over a window of n samples that lie within the readout the state's
// shots spread by 0.02 x sqrt(1024 / n), as on the chips of a single trigger
// (where the default window, 1024 samples, would leave them at 0.02 whatever
// the window).
TEST_F(DdsReadoutWindow, TheShotsSpreadAsWhiteNoiseOverTheWindowsSamples) {
  // (Trigger delays at which the window lies within the readout: the
  // readout's own span weighs the samples beyond it 0.)
  for (const auto& [samples, delay] : {std::pair{1, 1e-06}, {10, 1e-06}, {2000, 5e-07}}) {
    SCOPED_TRACE(samples);
    set("M0.setting.TRIGD", Value(delay));
    set("gate.Measure.Q0.params.window", base::list({0, samples}));
    const double expected = 0.02 * std::sqrt(1024.0 / samples);
    EXPECT_NEAR(spread_of_zero(), expected, 0.08 * expected);
  }
}

// For a window of one sample the tools state the trigger delays at which it
// meets the readout; at both ends the point measures (the instruments take
// what the tools took), and one step of the double beyond either end is
// refused by the tools before any task and, by hand past them, by the
// instruments naming the same range, the task failing without a record.
TEST_F(DdsReadoutWindow, EachEndOfTheTriggerDelayStatedForAWindowIsMeasuredAndAStepBeyondIsRefused) {
  set("gate.Measure.Q0.params.window", base::list({0, 1}));
  const ojson t1 = {{"qubits", {"Q0"}}, {"delay", {0.0}}};
  set("M0.setting.TRIGD", Value(1.0));
  const auto [stated, refused] = call("t1", t1);
  ASSERT_TRUE(refused) << stated;
  ASSERT_TRUE(stated.starts_with("t1: M0.setting.TRIGD must be a time from ")) << stated;
  EXPECT_NE(stated.find("demodulates samples 0 to 1 of it"), std::string::npos) << stated;
  const auto ends = setting_ranges::named_ends(stated);
  ASSERT_TRUE(ends);
  const auto [least, most] = *ends;
  // The range is the one-sample window's, not the default window's (to
  // 1.988e-06 s).
  EXPECT_GT(most, 2.4e-06);
  const std::string range = "M0.setting.TRIGD must be a time from " + base::repr_real(least) + " to " +
                            base::repr_real(most) + " seconds (";
  auto& t = load("t1_1d");
  const korvendal::templates::Kwargs by_hand{{"qubits", base::list({"Q0"})}, {"delay", base::list({0})}};
  std::int64_t tasks = 0;
  for (const double end : {least, most}) {
    SCOPED_TRACE(end);
    set("M0.setting.TRIGD", Value(end));
    const auto [rid, failed] = call("t1", t1);
    EXPECT_FALSE(failed) << rid;
    ++tasks;
  }
  for (const double beyond : {setting_ranges::below(least), setting_ranges::above(most)}) {
    SCOPED_TRACE(beyond);
    set("M0.setting.TRIGD", Value(beyond));
    const auto [words, failed] = call("t1", t1);
    EXPECT_TRUE(failed);
    EXPECT_TRUE(words.starts_with("t1: " + range)) << words;
    EXPECT_EQ(task_begins(), tasks);
    test_support::expect_error_containing<base::RuntimeError>(
        [&] { korvendal::razud_base::call_interface(t, {}, by_hand); },
        "instrument channel NS_DDS2.CH1 (M0): " + range);
    const Value status = server().call("task_status", {Value(++tasks)});
    EXPECT_EQ(status["status"], Value("failed"));
    EXPECT_EQ(status["rid"], Value());
  }
}

// A window outside the record (beyond it, empty, or before it) is refused
// by the tools before any task, and by hand, past them, by the instruments
// naming it (their column's window, the qubit's Measure gate's "window"),
// with the same range, the task failing without a record; the windows at
// the record's ends are measured both ways.
TEST_F(DdsReadoutWindow, AWindowOutsideTheRecordIsRefusedByTheInstrumentsAndNothingIsStored) {
  auto& t = load("t1_1d");
  const ojson t1 = {{"qubits", {"Q0"}}, {"delay", {0.0}}};
  const korvendal::templates::Kwargs by_hand{{"qubits", base::list({"Q0"})}, {"delay", base::list({0})}};
  const std::string range = "window must be None or two ints, the samples [start, stop) of the record with 0 <= "
                            "start < stop <= 2000 (";
  const std::string refusal =
      "instrument channel NS_DDS2.CH1 (M0): NS_DDS2.CH1.Coefficient wList[0] " + range +
      "the digitiser of the readout line M0 (NS_DDS2.CH1) records the readout of NS_DDS2.CH1.Coefficient wList[0] for "
      "its duration (2e-06 s) at 1000000000.0 samples per second, 2000 samples, and demodulates the window's samples "
      "of it), got ";
  std::int64_t tasks = 0;
  for (const Value& window :
       {base::list({3000, 4000}), base::list({5, 5}), base::list({-1000, -1}), base::list({0, 2001})}) {
    SCOPED_TRACE(window.repr());
    set("gate.Measure.Q0.params.window", window);
    const auto [words, failed] = call("t1", t1);
    EXPECT_TRUE(failed);
    EXPECT_TRUE(words.starts_with("t1: gate.Measure.Q0.params." + range)) << words;
    EXPECT_EQ(task_begins(), tasks);
    test_support::expect_error<base::RuntimeError>([&] { korvendal::razud_base::call_interface(t, {}, by_hand); },
                                                   refusal + window.repr());
    const Value status = server().call("task_status", {Value(++tasks)});
    EXPECT_EQ(status["status"], Value("failed"));
    EXPECT_EQ(status["rid"], Value());
  }
  for (const Value& window : {base::list({0, 2000}), base::list({1999, 2000})}) {
    SCOPED_TRACE(window.repr());
    set("gate.Measure.Q0.params.window", window);
    const auto [rid, failed] = call("t1", t1);
    EXPECT_FALSE(failed) << rid;
    ++tasks;
    const Value stored = korvendal::razud_base::call_interface(t, {}, by_hand);
    EXPECT_EQ(server().call("task_status", {Value(++tasks)})["rid"], stored);
  }
}

}  // namespace
