// A call whose inputs passed the checks before passes again without them
// (passed_checks.hpp); any input that changed, a setting's value or its kind
// in the tree, or an option, is checked anew, and a refused call is refused
// every time.
#include "korvendal/task/mcp/passed_checks.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/tool_test.hpp"

namespace {

using base::Value;
using ojson = nlohmann::ordered_json;

class PassedChecks : public test_support::ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    korvendal::task::mcp::testing::forget_passes();
  }
  void TearDown() override {
    korvendal::task::mcp::testing::forget_passes();
    ToolTest::TearDown();
  }
};

const ojson kRabi = {{"qubits", {"Q0"}}, {"drive_amp", {0.1, 0.2}}};

// Each case: a call that passes, then what changes, and the same call then
// refused with `refusal`; put back, the call passes again.
TEST_F(PassedChecks, AnInputThatChangedIsCheckedAgain) {
  const struct {
    const char* what;
    const char* key;      // a tree setting changed, or nullptr
    Value value;          // its value then
    const char* option;   // an option (environment variable) set, or nullptr
    const char* setting;  // its text
    std::string refusal;
  } cases[] = {
      {"a setting's value", "gate.R.Q0.params.alpha", Value(0.0), nullptr, nullptr,
       "rabi: gate.R.Q0.params.alpha must be a finite number other than 0 (the gate divides by it), got 0.0"},
      // (1 and True are equal as Python compares them; the checks tell them
      // apart, and so does what they keep.)
      {"a setting's kind", "gate.R.Q0.params.amp", Value(true), nullptr, nullptr,
       "rabi: gate.R.Q0.params.amp must be an amplitude from -1.0 to 1.0 of the channel's full scale (the drive "
       "channel of Q0 (AWG1.CH1) plays samples within its full scale), got True"},
      {"an option", nullptr, Value(), "VEDEZ_MAX_PULSES", "1",
       "rabi: rabi plays two pulses on one qubit, 2 in all, but one point plays at most 1 pulses (option max_pulses)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Value> before;
    if (c.key) {
      before = tree(c.key);
      // (The same number of another kind, where the case changes the kind.)
      if (c.value.is_bool()) set(c.key, Value(std::int64_t{1}));
    }
    ASSERT_FALSE(call("rabi", kRabi).second);
    ASSERT_FALSE(call("rabi", kRabi).second);
    {
      test_support::ScopedEnv env;
      if (c.key) set(c.key, c.value);
      if (c.option) env.set(c.option, c.setting);
      EXPECT_EQ(call("rabi", kRabi), std::make_pair(c.refusal, true));
      EXPECT_EQ(call("rabi", kRabi), std::make_pair(c.refusal, true));
    }
    if (c.key) set(c.key, *before);
    EXPECT_FALSE(call("rabi", kRabi).second);
  }
}

}  // namespace
