// The ranges of the settings an experiment's gates and instruments read, on
// the default tool set (tests/support/setting_ranges.hpp; the workflow set
// in tests/korvendal/task/vedez/mcp/stated_maximum/): every setting a t1
// reads is checked over its whole range and its kind before any task, and
// the ends named work.
#include "korvendal/task/mcp/setting_ranges.hpp"

#include <gtest/gtest.h>

#include "korvendal/task/mcp/tools.hpp"
#include "korvendal/task/razud/templates/harness.hpp"
#include "korvendal/task/razud/tools/tools.hpp"
#include "platform/razud/client.hpp"
#include "support/setting_ranges.hpp"
#include "support/tool_call.hpp"
#include "support/tool_test.hpp"

namespace {

using base::Value;
using ojson = nlohmann::ordered_json;

class Settings : public test_support::ToolTest {};

}  // namespace

TEST_F(Settings, EverySettingATaskReadsIsCheckedOverItsWholeRangeAndItsKind) {
  server().set_chip(template_test::demo_chip_with("AWG1", "waveform_memory", setting_ranges::kDriveMemory));
  setting_ranges::Set set;
  set.call = [this](const std::string& tool, const ojson& arguments) { return call(tool, arguments); };
  set.query = [this](const std::string& key) { return tree(key); };
  set.update = [this](const std::string& key, const Value& value) { this->set(key, value); };
  set.tasks = [this] { return static_cast<std::size_t>(task_begins()); };
  setting_ranges::expect_every_setting_range(set);
}

// The digitiser rates of the first report: each is refused, naming the rate
// and a range that no longer starts at 0; at the least rate named, the
// readout measures the qubit (excited at delay 0, decayed after 100 us), as
// at the usual rate.
TEST_F(Settings, ADigitiserRateThatWouldRecordNoiseIsRefusedAndTheLeastNamedMeasures) {
  const ojson t1 = {{"qubits", {"Q0"}}, {"delay", {0.0, 1e-04}}};
  const std::string lead =
      "t1: M0.adcsr must be a rate from 403000010.0 to 520126980000.0 samples per second (the readout of Q0 is "
      "recorded for its duration (2e-06 s) and up to 1.6e-08 s of the digitiser's clock on the readout line M0 "
      "(AD1.CH1), whose acquisition memory holds 1048576 samples; its readout tones lie up to 201000000.0 Hz from "
      "the line's LO, and it records them with their width in frequency (1 / the duration) within half its rate of "
      "it), got ";
  for (const Value& rate : {Value(0), Value(1.0), Value(1e-300), Value(true), Value(-1e9), Value(4.03e8)}) {
    SCOPED_TRACE(rate.repr());
    set("M0.adcsr", rate);
    EXPECT_EQ(call("t1", t1), std::make_pair(lead + rate.repr(), true));
  }
  EXPECT_EQ(task_begins(), 0);
  for (const Value& rate : {Value(403000010.0), Value(1e9)}) {
    SCOPED_TRACE(rate.repr());
    set("M0.adcsr", rate);
    const auto [rid, failed] = call("t1", t1);
    ASSERT_FALSE(failed) << rid;
    const std::vector<double> p = populations(rid);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_GT(p[0], 0.8);
    EXPECT_LT(p[1], 0.2);
  }
}
