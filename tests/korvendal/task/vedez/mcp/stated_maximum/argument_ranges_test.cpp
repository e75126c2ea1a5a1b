// The workflow tool set's argument ranges (tests/support/argument_ranges.hpp;
// the default set's in tests/korvendal/task/mcp/), run through the real
// `vedez` program to the razud-standin of this program
// (stated_maximum_test.cpp).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "korvendal/task/vedez/mcp/tools.hpp"
#include "platform/razud/client.hpp"
#include "support/argument_ranges.hpp"
#include "support/env.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_call.hpp"

namespace {

using ojson = nlohmann::ordered_json;

TEST(WorkflowArgumentRanges, EachArgumentThatTheInstrumentsReadIsCheckedOverItsWholeRangeAndItsKind) {
  // The runs write their instances under the working directory.
  const test_support::TempDir cwd(true);
  const test_support::ScopedEnv points("VEDEZ_MAX_SWEEP_POINTS", argument_ranges::kMostPointsText);
  setting_ranges::Set set;
  set.call = [](const std::string& tool, const ojson& arguments) {
    return test_support::call_tool(korvendal::task::vedez::mcp::tools::load(), tool, arguments);
  };
  set.tasks = [] {
    return setting_ranges::tasks_begun(
        platform::razud::connect("RazudServer", "127.0.0.1", test_support::StandinProcess::port()).lookup(1));
  };
  argument_ranges::expect_every_argument_range(set);
}

}  // namespace
