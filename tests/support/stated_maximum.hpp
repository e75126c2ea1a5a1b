// The stated maximum of what makes each experiment tool's pulses long or
// many, on both tool sets: on a chip whose Q0 drive channels hold few
// samples (kDriveMemory), the longest value that a refusal names works
// (the simulated instruments take what the tool's check lets pass: its
// count of pulses is what the circuit plays), and the next number beyond
// it (one step of the double, or one more repetition) is refused before
// any task starts.
//
// A case names the tool's argument (rabi's `width`, the spectroscopies'
// `duration`, drag's `N_repeat`) or, for a tool whose pulses no argument
// lengthens, the "R" gate's plateau, which the check names instead.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/value.hpp"

namespace stated_maximum {

// The samples each channel of Q0's drive instrument (AWG1) holds.
inline constexpr int kDriveMemory = 4002;
inline constexpr const char* kPlateau = "gate.R.Q0.params.plateau";

enum class Sets { Both, Default, Workflow };

struct Case {
  const char* tool;
  nlohmann::ordered_json arguments;  // besides the tool's defaults and qubits ["Q0"]
  const char* what;                  // the argument, or kPlateau
  Sets sets = Sets::Both;
};

inline std::vector<Case> cases() {
  return {
      {"rabi", {{"drive_amp", {0.1}}}, "width"},
      {"spectrum", {{"freq", {0.0}}, {"absolute", false}}, "duration"},
      {"spectrum_2d", {{"freq", {0.0}}, {"bias", {0.0}}, {"absolute", false}}, "duration"},
      {"drag", {{"lamb", {0.0}}, {"pulsePair", {1}}}, "N_repeat", Sets::Default},
      // The workflow template plays its own N_repeat (1), whatever is given.
      {"drag", {{"lamb", {0.0}}, {"N_repeat", 1000000}}, kPlateau, Sets::Workflow},
      {"ramsey", {{"delay", 1e-08}}, kPlateau},
      {"t1", {{"delay", {0.0}}}, kPlateau},
      {"singleshot", nlohmann::ordered_json::object(), kPlateau},
      {"opt_pipulse", nlohmann::ordered_json::object(), kPlateau},
      {"delta", nlohmann::ordered_json::object(), kPlateau, Sets::Default},
  };
}

// How a test reaches its tool set and measurement server.
struct Set {
  bool workflow = false;
  // (answer text, isError) of a tool call.
  std::function<std::pair<std::string, bool>(const std::string& tool, const nlohmann::ordered_json& arguments)> call;
  std::function<base::Value(const std::string& key)> query;
  std::function<void(const std::string& key, const base::Value& value)> update;
  std::function<std::size_t()> tasks;  // tasks the server has begun
};

// The longest value a refusal names ("... from 0 to X seconds (...").
inline std::string named_most(const std::string& text) {
  const std::string from = " from 0 to ";
  const std::size_t at = text.find(from);
  if (at == std::string::npos) return "";
  const std::size_t start = at + from.size();
  return text.substr(start, text.find(' ', start) - start);
}

inline void expect_stated_maximum(const Case& c, const Set& set) {
  SCOPED_TRACE(std::string(c.tool) + " " + c.what);
  const bool gate = std::string(c.what) == kPlateau;
  const bool whole = std::string(c.what) == "N_repeat";
  const auto arguments = [&](const nlohmann::ordered_json* value) {
    nlohmann::ordered_json a = c.arguments;
    a["qubits"] = {"Q0"};
    if (value && !gate) a[c.what] = *value;
    return a;
  };
  const auto attempt = [&](const nlohmann::ordered_json& value) {
    if (gate) set.update(c.what, value.is_number_integer() ? base::Value(value.get<std::int64_t>())
                                                             : base::Value(value.get<double>()));
    return set.call(c.tool, arguments(&value));
  };
  // Far too much: the refusal names the most.
  const nlohmann::ordered_json too_much = whole ? nlohmann::ordered_json(1000000000) : nlohmann::ordered_json(1.0);
  const auto [refusal, refused] = attempt(too_much);
  ASSERT_TRUE(refused) << refusal;
  const std::string lead = std::string(c.tool) + ": " + c.what + " must be ";
  EXPECT_EQ(refusal.substr(0, lead.size()), lead) << refusal;
  const std::string most = named_most(refusal);
  ASSERT_FALSE(most.empty()) << refusal;

  // The next number beyond it: refused the same way, before any task.
  nlohmann::ordered_json beyond, at_most;
  if (whole) {
    at_most = std::stoll(most);
    beyond = std::stoll(most) + 1;
  } else {
    const double x = std::stod(most);
    at_most = x;
    beyond = std::nextafter(x, INFINITY);  // the next number beyond a time named
  }
  const std::size_t tasks = set.tasks();
  const auto [again, refused_again] = attempt(beyond);
  EXPECT_TRUE(refused_again) << again;
  if (gate) {
    // (Of the gate's width and plateau, which together no longer fit, the
    // larger is named.)
    const std::string settings = std::string(c.tool) + ": gate.R.Q0.params.";
    EXPECT_EQ(again.substr(0, settings.size()), settings) << again;
  } else {
    EXPECT_EQ(again.substr(0, lead.size()), lead) << again;
    EXPECT_EQ(named_most(again), most) << again;
  }
  EXPECT_EQ(set.tasks(), tasks);

  // The most itself: measured.
  const auto [rid, failed] = attempt(at_most);
  EXPECT_FALSE(failed) << rid;
  EXPECT_GT(set.tasks(), tasks);
  if (gate) set.update(c.what, base::Value(0.0));
}

// Q0's "R" gate is put back as it was: the tools calibrate it as they go
// (the workflow set's leave it a cosh pulse with a buffer), and a test run
// after this one on the same server finds the gate it started with.
inline void expect_every_stated_maximum(const Set& set) {
  const base::Value gate = set.query("gate.R.Q0.params");
  for (const Case& c : cases()) {
    if (c.sets == (set.workflow ? Sets::Default : Sets::Workflow)) continue;
    expect_stated_maximum(c, set);
  }
  set.update("gate.R.Q0.params", gate);
}

}  // namespace stated_maximum
