// The workflow tool set's readout window on veyra2's sub-triggered digitiser
// (the default set's, and the road by hand, in
// tests/korvendal/task/mcp/dds_readout_window_test.cpp), run through the
// real `vedez` program to a razud-standin of the veyra2 demo chip: the
// trigger delays the tools state for a window of one sample are the ones
// the instruments measure at.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "korvendal/task/vedez/mcp/tools.hpp"
#include "platform/razud/client.hpp"
#include "support/env.hpp"
#include "support/setting_ranges.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_call.hpp"

namespace {

using base::Value;
using ojson = nlohmann::ordered_json;

const auto* const kStandin = ::testing::AddGlobalTestEnvironment(
    new test_support::StandinProcess("utils.config_api", "", "data/demo-chip-veyra2.json"));

platform::razud::Connection server() {
  return platform::razud::connect("RazudServer", "127.0.0.1", test_support::StandinProcess::port());
}

std::pair<std::string, bool> call(const std::string& tool, const ojson& arguments) {
  return test_support::call_tool(korvendal::task::vedez::mcp::tools::load(), tool, arguments);
}

std::size_t tasks() { return setting_ranges::tasks_begun(server().lookup(1)); }

// At both ends of the trigger delays stated for a window of one sample the
// point measures; one step of the double beyond either end is refused, in
// the same range, before any task.
TEST(WorkflowDdsReadoutWindow, EachEndOfTheTriggerDelayStatedForAWindowIsMeasuredAndAStepBeyondIsRefused) {
  // The runs write their instances under the working directory.
  const test_support::TempDir cwd(true);
  const test_support::ScopedEnv arch("VEDEZ_ARCH", "utils.arch:veyra2");
  const ojson t1 = {{"qubits", {"Q0"}}, {"delay", {0.0}}};
  // (The chip's Measure gates give no window: None is the default.)
  const Value delay = server().query("M0.setting.TRIGD");
  server().update("gate.Measure.Q0.params.window", base::list({0, 1}));
  server().update("M0.setting.TRIGD", Value(1.0));
  const auto [stated, refused] = call("t1", t1);
  ASSERT_TRUE(refused) << stated;
  const auto ends = setting_ranges::named_ends(stated);
  ASSERT_TRUE(ends) << stated;
  const auto [least, most] = *ends;
  // (The default window's range ends at 1.988e-06 s.)
  EXPECT_GT(most, 2.4e-06);
  const std::string range = "t1: M0.setting.TRIGD must be a time from " + base::repr_real(least) + " to " +
                            base::repr_real(most) + " seconds (";
  EXPECT_TRUE(stated.starts_with(range)) << stated;
  const std::size_t before = tasks();
  for (const double beyond : {setting_ranges::below(least), setting_ranges::above(most)}) {
    SCOPED_TRACE(beyond);
    server().update("M0.setting.TRIGD", Value(beyond));
    const auto [words, failed] = call("t1", t1);
    EXPECT_TRUE(failed);
    EXPECT_TRUE(words.starts_with(range)) << words;
  }
  EXPECT_EQ(tasks(), before);
  for (const double end : {least, most}) {
    SCOPED_TRACE(end);
    server().update("M0.setting.TRIGD", Value(end));
    const auto [rid, failed] = call("t1", t1);
    EXPECT_FALSE(failed) << rid;
  }
  EXPECT_EQ(tasks(), before + 2);
  server().update("gate.Measure.Q0.params.window", Value());
  server().update("M0.setting.TRIGD", delay);
}

}  // namespace
