// The ranges of the experiment tools' arguments that become what the
// instruments play or record (tones, counts and waits), on both tool sets,
// for Q0 of the demo chip: a value far out is refused by the argument's
// name with the range it may take, the next number beyond either end of
// that range (one step of the double, or of a count) is refused before any
// task, both ends are measured, and a bool is refused. The option
// max_sweep_points is small (kMostPoints) so that the longest sweeps named
// are short.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "support/setting_ranges.hpp"

namespace argument_ranges {

inline constexpr int kMostPoints = 3;
inline constexpr const char* kMostPointsText = "3";

struct Case {
  const char* tool;
  const char* argument;
  nlohmann::ordered_json arguments;  // besides the tool's defaults and its qubits ["Q0"]
  bool list;                         // the argument is a sweep: a value is given as [value]
  double far;                        // a value whose refusal names the range
  bool whole = false;                // a count of points
};

inline std::vector<Case> cases() {
  using ojson = nlohmann::ordered_json;
  return {
      {"s21", "frequency_sample_num", {{"frequency_start", 0.0}, {"frequency_end", 0.0}}, false, 0, true},
      {"s21", "frequency_start", {{"frequency_end", 0.0}, {"frequency_sample_num", 2}}, false, 1e12},
      {"s21", "frequency_end", {{"frequency_start", 0.0}, {"frequency_sample_num", 2}}, false, -1e12},
      {"spectrum", "freq", ojson::object(), true, 1e12},  // absolute frequencies
      {"spectrum", "freq", {{"absolute", false}}, true, -1e12},
      {"spectrum_2d", "freq", {{"bias", {0.0}}, {"absolute", false}}, true, 1e12},
      {"s21vsflux", "freq", {{"read_bias", {0.0}}}, true, 1e12},
      {"powershift", "freq", {{"power", {0.1}}}, true, -1e12},
      // (A wait as long as the clock allows beside the rest of the point.)
      {"t1", "delay", ojson::object(), true, 1e300},
  };
}

inline void expect_argument_range(const Case& c, const setting_ranges::Set& set) {
  using ojson = nlohmann::ordered_json;
  SCOPED_TRACE(std::string(c.tool) + " " + c.argument + " " + c.arguments.dump());
  const auto call = [&](const ojson& value) {
    ojson a = c.arguments;
    a[std::string(c.tool) == "s21vsflux" ? "qubits_scan" : "qubits"] = {"Q0"};
    a[c.argument] = c.list ? ojson::array({value}) : value;
    return set.call(c.tool, a);
  };
  const auto number = [&](double x) { return c.whole ? ojson(static_cast<long long>(x)) : ojson(x); };
  const std::string lead = std::string(c.tool) + ": " + c.argument + " must be ";
  // Refused by the argument's name: its range, or (beyond the most points)
  // the sweep's size.
  const auto refused_by_name = [&](const std::pair<std::string, bool>& answer, const char* what) {
    SCOPED_TRACE(what);
    EXPECT_TRUE(answer.second) << answer.first;
    const bool sweep = answer.first.starts_with(std::string(c.tool) + ": the sweep over ") &&
                       answer.first.find(c.argument) != std::string::npos &&
                       answer.first.ends_with("more than the limit of " + std::string(kMostPointsText) +
                                              " (option max_sweep_points)");
    EXPECT_TRUE(answer.first.starts_with(lead) || sweep) << answer.first;
  };
  const std::size_t tasks = set.tasks();

  const auto [refusal, refused] = call(number(c.far));
  ASSERT_TRUE(refused) << refusal;
  ASSERT_TRUE(refusal.starts_with(lead)) << refusal;
  EXPECT_TRUE(refusal.ends_with(", got " + (c.whole ? std::to_string(static_cast<long long>(c.far))
                                                     : base::repr_real(c.far)))) << refusal;
  const auto ends = setting_ranges::named_ends(refusal);
  ASSERT_TRUE(ends.has_value()) << refusal;
  const auto [least, most] = *ends;
  ASSERT_LT(least, most) << refusal;
  refused_by_name(call(number(c.whole ? least - 1 : setting_ranges::below(least))), "below the range");
  refused_by_name(call(number(c.whole ? most + 1 : setting_ranges::above(most))), "above the range");
  // A bool, which the tool set's framework refuses as no number.
  refused_by_name(call(true), "a bool");
  EXPECT_EQ(set.tasks(), tasks);

  for (const double end : {least, most}) {
    SCOPED_TRACE(end);
    const auto [rid, failed] = call(number(end));
    EXPECT_FALSE(failed) << rid;
  }
  EXPECT_EQ(set.tasks(), tasks + 2);
}

inline void expect_every_argument_range(const setting_ranges::Set& set) {
  for (const Case& c : cases()) expect_argument_range(c, set);
}

}  // namespace argument_ranges
