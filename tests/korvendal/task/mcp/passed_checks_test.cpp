// A call whose inputs passed the checks before passes again without them
// (passed_checks.hpp); any input that changed, a setting's value or its kind
// in the tree, or an option, is checked anew, and a refused call is refused
// every time, also among calls that check their arguments side by side.
#include "korvendal/task/mcp/passed_checks.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.hpp"
#include "korvendal/task/mcp/experiment.hpp"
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
      {"a setting's kind", "gate.R.Q0.params.eps", Value(true), nullptr, nullptr,
       "rabi: gate.R.Q0.params.eps must be a finite number (the gate computes with it), got True"},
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

// Calls check their arguments side by side, before the experiment lock:
// two threads, whose passing inputs fill the memo between them, ask for each
// of theirs over and over. Each passing input is checked once and then
// passes from the memo; a refused one is checked, and refused, every time.
TEST_F(PassedChecks, CallsSideBySideEachCheckTheirInputsOnce) {
  namespace mcp = korvendal::task::mcp;
  constexpr int kRounds = 200;
  constexpr int kPassing = static_cast<int>(mcp::kKeptPasses) / 2;  // of each thread
  constexpr int kInputs = kPassing + 2;                            // with two refused
  const mcp::WaveformMemoryReads reads{true, {}, {}, {}};
  struct Thread {
    std::vector<int> checked = std::vector<int>(kInputs, 0);
    int refused = 0;
  };
  Thread threads[2];
  const auto calls = [&](int t) {
    Thread& mine = threads[t];
    for (int round = 0; round < kRounds; ++round) {
      for (int k = 0; k < kInputs; ++k) {
        const base::Dict args = base::dict({{"thread", t}, {"input", k}}).as_dict();
        try {
          mcp::check_unless_passed("rabi", args, args, reads, [&] {
            ++mine.checked[k];
            if (k >= kPassing) throw base::ValueError("input " + std::to_string(k) + " is refused");
          });
        } catch (const base::ValueError&) {
          ++mine.refused;
        }
      }
    }
  };
  std::thread other(calls, 1);
  calls(0);
  other.join();
  for (int t = 0; t < 2; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    std::vector<int> expected(kInputs, 1);
    expected[kInputs - 2] = expected[kInputs - 1] = kRounds;
    EXPECT_EQ(threads[t].checked, expected);
    EXPECT_EQ(threads[t].refused, 2 * kRounds);
  }
}

// Tool calls check their arguments side by side as each alone: two threads
// go through more inputs than the memo keeps (some refused), one forwards
// and one backwards, each input three times, and every input meets the same
// verdict as when it was checked alone.
TEST_F(PassedChecks, ArgumentsCheckedSideBySideMeetTheVerdictsTheyMeetAlone) {
  namespace mcp = korvendal::task::mcp;
  std::vector<base::Dict> inputs;
  for (int k = 0; k < 24; ++k) {
    // (From the 19th on, pulses longer than the waveform memory holds.)
    const double width = k < 18 ? 2e-8 + 1e-9 * k : 1e-2 + 1e-3 * (k - 18);
    inputs.push_back(
        base::dict({{"qubits", base::list({"Q0"})}, {"drive_amp", base::list({0.1, 0.2})}, {"width", width}}).as_dict());
  }
  const auto verdict = [](const base::Dict& args) -> std::string {
    try {
      mcp::check_experiment_arguments("rabi", args);
      return "passed";
    } catch (const base::Error& e) {
      return e.formatted();
    }
  };
  std::vector<std::string> alone;
  for (const auto& args : inputs) {
    alone.push_back(verdict(args));
    mcp::testing::forget_passes();
  }
  EXPECT_EQ(alone[17], "passed");
  EXPECT_NE(alone[18], "passed");
  std::vector<std::string> verdicts[2];
  const auto calls = [&](int t) {
    for (int round = 0; round < 3; ++round) {
      for (std::size_t i = 0; i < inputs.size(); ++i) {
        verdicts[t].push_back(verdict(inputs[t == 0 ? i : inputs.size() - 1 - i]));
      }
    }
  };
  std::thread other(calls, 1);
  calls(0);
  other.join();
  for (int t = 0; t < 2; ++t) {
    for (std::size_t n = 0; n < verdicts[t].size(); ++n) {
      const std::size_t i = n % inputs.size();
      EXPECT_EQ(verdicts[t][n], alone[t == 0 ? i : inputs.size() - 1 - i]) << "thread " << t << ", call " << n;
    }
  }
}

}  // namespace
