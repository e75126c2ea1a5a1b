// The workflow tool set's setting ranges (tests/support/setting_ranges.hpp;
// the default set's in tests/korvendal/task/mcp/), run through the real
// `vedez` program to the razud-standin of this program
// (stated_maximum_test.cpp), whose chip holds few samples on Q0's drive.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "korvendal/task/vedez/mcp/tools.hpp"
#include "platform/razud/client.hpp"
#include "support/standin_process.hpp"
#include "support/played_settings.hpp"
#include "support/set_up_gates.hpp"
#include "support/setting_ranges.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_call.hpp"

namespace {

using ojson = nlohmann::ordered_json;

platform::razud::Connection server() {
  return platform::razud::connect("RazudServer", "127.0.0.1", test_support::StandinProcess::port());
}

// The tables' set on the workflow tool set.
setting_ranges::Set workflow_set() {
  setting_ranges::Set set;
  set.call = [](const std::string& tool, const ojson& arguments) {
    return test_support::call_tool(korvendal::task::vedez::mcp::tools::load(), tool, arguments);
  };
  set.query = [](const std::string& key) { return server().query(key); };
  set.update = [](const std::string& key, const base::Value& value) { server().update(key, value); };
  set.tasks = [] { return setting_ranges::tasks_begun(server().lookup(1)); };
  return set;
}

TEST(WorkflowSettingRanges, EverySettingATaskReadsIsCheckedOverItsWholeRangeAndItsKind) {
  // The runs write their instances under the working directory.
  const test_support::TempDir cwd(true);
  setting_ranges::expect_every_setting_range(workflow_set());
}

TEST(WorkflowSettingRanges, ASettingIsCheckedAsTheExperimentPlaysItAndRefusedByItsOwnName) {
  const test_support::TempDir cwd(true);
  played_settings::expect_every_case(workflow_set());
}

TEST(WorkflowSettingRanges, TheSettingsOfTheGatesTheSetUpPlaysAreRefusedOutsideTheirRulesByName) {
  const test_support::TempDir cwd(true);
  set_up_gates::expect_every_setting_refused(workflow_set());
}

TEST(WorkflowSettingRanges, TheSetUpPlaysAResetWithoutBiasAndAFlagOfOneZeroOrNone) {
  const test_support::TempDir cwd(true);
  set_up_gates::expect_meaningful_reset_settings_played(workflow_set());
}

TEST(WorkflowSettingRanges, ADriveFrequencyTheTreeDoesNotHoldIsRefusedByName) {
  const test_support::TempDir cwd(true);
  set_up_gates::expect_missing_drive_frequency_refused(workflow_set());
}

TEST(WorkflowSettingRanges, AnRGateIsReadAndWrittenInTheSetItPlays) {
  const test_support::TempDir cwd(true);
  set_up_gates::expect_the_played_set_read(workflow_set());
}

TEST(WorkflowSettingRanges, TheRateEndsNamedBesideUnlikeReadoutsAreTheOnesTheInstrumentsTake) {
  const test_support::TempDir cwd(true);
  setting_ranges::expect_rate_ends_of_unlike_readouts(workflow_set());
}

}  // namespace
