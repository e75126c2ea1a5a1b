// The workflow tool set's errors in the tool's own words, each run through
// the real `vedez` program to razud-standin: the shared case table (the
// default set answers the same in tests/korvendal/task/mcp/), and what only
// a workflow run meets.
#include "korvendal/task/vedez/mcp/tools.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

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

// A rabi that is refused, as its task starts or at the instruments, leaves
// the tree as it found it, as on the default set: the "R" gate settings its
// task starts with are never written. (The restore hooks come from the
// newest snapshot, which the server's registry exports.)
TEST_F(WorkflowToolErrors, ARefusedRabiLeavesTheTreeAsItFoundIt) {
  auto server = platform::razud::connect("RazudServer", "127.0.0.1", test_support::StandinProcess::port());
  const auto update = [&](const char* key, const base::Value& value) { server.update(key, value); };
  const ojson two_qubits = {{"qubits", {"Q0", "Q1"}}, {"drive_amp", {0.01, 0.1}}};
  const struct {
    const char* way;
    ojson arguments;
    std::function<void()> set_up;
    std::string error;  // a part of it
  } ways[] = {
      {"a point drives the instruments beyond full scale", {{"qubits", {"Q0", "Q1"}}, {"drive_amp", {0.1, 3.0}}},
       nullptr, "drive_amp = 3.0 drives the drive channel of Q0 beyond full scale"},
      {"a gate that has no entry plays a tone the instruments refuse", two_qubits,
       [&] { server.call("delete", {base::Value("gate.R.Q1")}); }, "Q1"},
      {"its start is refused: a restore hook cannot be written", two_qubits,
       [&] {
         update("Q1.waveform", base::dict({{"Z", "zero()"}}));
         server.call("checkpoint");
         update("Q1.waveform", base::Value(5));
       },
       "'Q1.waveform'"},
      {"its restore list cannot be built", two_qubits,
       [&] {
         update("Q1.waveform", base::Value(5));
         server.call("checkpoint");
       },
       "cannot build the restore list: member 'waveform' of registry entry 'Q1' holds an integer"},
  };
  const base::Value initial = server.query(".");
  update("gate.R.Q0.params.shape", base::Value("cosPulse"));
  const base::Value found = server.query(".");
  for (const auto& w : ways) {
    SCOPED_TRACE(w.way);
    if (w.set_up) w.set_up();
    const std::string before = server.query(".").repr();
    const auto [text, is_error] = call("rabi", w.arguments);
    EXPECT_TRUE(is_error);
    EXPECT_NE(text.find(w.error), std::string::npos) << text;
    EXPECT_EQ(server.query(".").repr(), before);

    server.call("clear");
    for (const auto& [key, value] : found.as_dict()) server.call("create", {key, value});
  }
  server.call("clear");
  for (const auto& [key, value] : initial.as_dict()) server.call("create", {key, value});
  server.call("checkpoint");
}

}  // namespace
