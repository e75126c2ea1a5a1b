// The workflow tool set's stated maxima (tests/support/stated_maximum.hpp
// and record_maximum.hpp; the default set's in tests/korvendal/task/mcp/),
// run through the real `vedez` program to a razud-standin whose chip holds
// few samples on Q0's drive channels and on the digitiser of its readout line.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "korvendal/task/vedez/mcp/tools.hpp"
#include "platform/razud/client.hpp"
#include "support/standin_process.hpp"
#include "support/record_maximum.hpp"
#include "support/setting_ranges.hpp"
#include "support/stated_maximum.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_call.hpp"

namespace {

using ojson = nlohmann::ordered_json;

const auto* const kStandin = ::testing::AddGlobalTestEnvironment(new test_support::StandinProcess(
    "utils.config_api",
    ojson{{"dev",
           {{"AWG1", {{"waveform_memory", stated_maximum::kDriveMemory}}},
            {"AD1", {{"acquisition_memory", record_maximum::kAd1Memory}}}}}}
        .dump()));

platform::razud::Connection server() {
  return platform::razud::connect("RazudServer", "127.0.0.1", test_support::StandinProcess::port());
}

TEST(WorkflowStatedMaximum, EachToolsStatedMaximumIsMeasuredAndOneStepBeyondIsRefused) {
  // The runs write their instances under the working directory.
  const test_support::TempDir cwd(true);
  stated_maximum::Set set;
  set.workflow = true;
  set.call = [](const std::string& tool, const ojson& arguments) {
    return test_support::call_tool(korvendal::task::vedez::mcp::tools::load(), tool, arguments);
  };
  set.query = [](const std::string& key) { return server().query(key); };
  set.update = [](const std::string& key, const base::Value& value) { server().update(key, value); };
  set.tasks = [] { return setting_ranges::tasks_begun(server().lookup(1)); };
  stated_maximum::expect_every_stated_maximum(set);
}

TEST(WorkflowStatedMaximum, EachSignalsPointOfARecordIsMeasuredAtItsMostAndOneStepBeyondIsRefused) {
  const test_support::TempDir cwd(true);
  record_maximum::Set set;
  set.call = [](const std::string& tool, const ojson& arguments) {
    return test_support::call_tool(korvendal::task::vedez::mcp::tools::load(), tool, arguments);
  };
  set.query = [](const std::string& key) { return server().query(key); };
  set.update = [](const std::string& key, const base::Value& value) { server().update(key, value); };
  set.tasks = [] { return setting_ranges::tasks_begun(server().lookup(1)); };
  record_maximum::expect_every_record_maximum(set);
}

}  // namespace
