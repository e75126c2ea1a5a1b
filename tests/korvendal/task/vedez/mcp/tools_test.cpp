// The workflow tool set's errors in the tool's own words, each run through
// the real `vedez` program to razud-standin: the shared case table (the
// default set answers the same in tests/korvendal/task/mcp/), and what only
// a workflow run meets.
#include "korvendal/task/vedez/mcp/tools.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/razud/client.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_call.hpp"
#include "support/tool_error_cases.hpp"

namespace {

using ojson = nlohmann::ordered_json;

// Workflow runs read and store parameters in the server's tree.
const auto* const kStandin =
    ::testing::AddGlobalTestEnvironment(new test_support::StandinProcess("utils.config_api"));

class WorkflowToolErrors : public ::testing::Test {
 protected:
  std::pair<std::string, bool> call(const std::string& tool, const ojson& arguments) {
    return test_support::call_tool(korvendal::task::vedez::mcp::tools::load(), tool, arguments);
  }

  // The runs write their instances under the working directory.
  test_support::TempDir cwd_{true};
};

TEST_F(WorkflowToolErrors, EveryErrorOfTheTableLeadsWithTheToolAndItsArgument) {
  for (const auto& c : tool_errors::cases()) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments.dump());
    const auto [text, is_error] = call(c.tool, c.arguments);
    EXPECT_TRUE(is_error);
    const std::string expected = tool_errors::workflow_text(c);
    if (c.whole) {
      EXPECT_EQ(text, expected);
    } else {
      EXPECT_EQ(text.substr(0, c.text.size()), c.text) << text;
      const std::string end = expected.substr(c.text.size());
      EXPECT_TRUE(text.ends_with(end)) << text;
    }
  }
}

// s21vsflux's qubits_read, the one argument a workflow tool may leave unset
// and still measure, reads the scanned qubits, as on the default set.
TEST_F(WorkflowToolErrors, S21vsfluxWithoutQubitsReadReadsTheScannedQubits) {
  const auto [tid, is_error] =
      call("s21vsflux", {{"qubits_scan", {"Q1"}}, {"freq", {0.0, 1e6}}, {"read_bias", {0.0}}, {"qubits_read", nullptr}});
  ASSERT_FALSE(is_error) << tid;
  auto server = platform::razud::connect("RazudServer", "127.0.0.1", test_support::StandinProcess::port());
  const base::Value status = server.call("task_status", {base::Value(std::stoll(tid))});
  const base::Value record = server.call("get_data_by_rid", {status["rid"]});
  EXPECT_EQ(record["meta"]["other"]["qubits_read"].repr(), "('Q1',)");
}

TEST_F(WorkflowToolErrors, WhatOnlyAWorkflowRunMeetsNamesTheArgumentToo) {
  ojson amps = ojson::array();
  for (int i = 0; i < 20000; ++i) amps.push_back(i * 1e-5);
  const struct {
    const char* tool;
    ojson arguments;
    std::string text;
  } cases[] = {
      // The run's dependencies are the lab's own workflow files.
      {"spectrum", {{"build_dependencies", true}, {"absolute", false}},
       "spectrum: build_dependencies: File not found: templates/S21_template.py (FileNotFoundError; vedez run "
       "spectrum.py exited with status 1 without a task-id line)"},
      // A value that a key=value argument cannot carry.
      {"spectrum", {{"signal", "a\nb"}, {"absolute", false}},
       "spectrum: signal: Invalid argument format: signal=a\nb. Expected format is key=value. (ValueError; vedez run "
       "spectrum.py exited with status 1 without a task-id line)"},
      {"rabi", {{"qubits", {"Q0"}}, {"drive_amp", amps}},
       "rabi: drive_amp is 207009 bytes as a key=value argument, more than one command-line argument can hold "
       "(131071)"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.tool, c.arguments), std::make_pair(c.text, true)) << c.tool;
}

}  // namespace
