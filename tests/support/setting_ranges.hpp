// The ranges of the numeric settings that an experiment's gates and the
// simulated instruments read, on both tool sets: for each setting a `t1` on
// Q0 reads (Q0's drive, its readout line M0, their gates, the "measure"
// settings of its circuit's set-up and readout, the flux biases its set-up
// plays), a bool and an int beyond the double range (either sign) are
// refused by the setting's name before any task; where the refusal names a range, both its ends are
// measured and the next number beyond either end (one step of the double)
// is refused before any task, so that the range named is the true one. None
// is refused by name where the gate library would compute with it, and
// measured where it takes it for none (the Measure gate's bias). A setting
// that is no number (the demodulation window, the "R" gate's channel) has
// its values refused and measured listed. The chip's Q0 drive channels hold
// few samples (kDriveMemory), so that the longest pulses are short.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bigint.hpp"
#include "base/errors.hpp"
#include "base/value.hpp"

namespace setting_ranges {

// The samples each channel of Q0's drive instrument (AWG1) holds.
inline constexpr int kDriveMemory = 4002;

struct Case {
  const char* key;
  // Whether the refusal names a range of numbers (else a kind: "a finite
  // number"), and the settings that a tone beyond its element's band may
  // name instead: its LO and its gate's frequency are named alike, and a
  // readout tone that the digitiser samples, but not with its width in
  // frequency, names the digitiser's rate or the readout's duration.
  bool ends = true;
  std::vector<const char*> or_named = {};
  bool none_measures = false;  // None is the gate's "none", and measures
  // Values refused by the setting's name before any task, and values
  // measured (besides its ends).
  std::vector<base::Value> refused = {}, measured = {};
};

inline std::vector<Case> cases() {
  const char* drive_tone[] = {"Q0.setting.LO", "gate.R.Q0.params.frequency"};
  const char* readout_tone[] = {"M0.setting.LO", "gate.Measure.Q0.params.frequency", "M0.adcsr",
                                "gate.Measure.Q0.params.duration"};
  return {
      {"Q0.setting.LO", true, {drive_tone[1]}},
      {"Q0.waveform.SR"},
      {"Q0.waveform.LEN", true, {}, false, {base::Value(0), base::Value(-1e-4), base::Value(1e308), base::Value("1e-4")}},
      {"gate.R.Q0.params.frequency", true, {drive_tone[0]}},
      {"gate.R.Q0.params.amp"},
      {"gate.R.Q0.params.width"},
      {"gate.R.Q0.params.plateau"},
      {"gate.R.Q0.params.buffer"},
      {"gate.R.Q0.params.alpha", false},
      {"gate.R.Q0.params.beta", false},
      {"gate.R.Q0.params.delta"},
      {"gate.R.Q0.params.eps", false},
      {"gate.R.Q0.params.channel", false, {}, false, {base::Value(0), base::Value(1.5), base::list({"RF"})},
       {base::Value("RF")}},
      {"M0.setting.LO", true, {readout_tone[1], readout_tone[2], readout_tone[3]}},
      {"M0.waveform.SR"},
      {"M0.waveform.LEN", true, {}, false, {base::Value(0), base::Value(-1e-4), base::Value(1e308), base::Value("1e-4")}},
      {"M0.adcsr"},
      {"gate.Measure.Q0.params.frequency", true, {readout_tone[0], readout_tone[2], readout_tone[3]}},
      {"gate.Measure.Q0.params.amp"},
      {"gate.Measure.Q0.params.ring_up_amp"},
      {"gate.Measure.Q0.params.duration"},
      {"gate.Measure.Q0.params.ring_up_time"},
      {"gate.Measure.Q0.params.rsing_edge_time"},
      {"gate.Measure.Q0.params.buffer"},
      {"gate.Measure.Q0.params.space"},
      {"gate.Measure.Q0.params.edge_z"},
      {"gate.Measure.Q0.params.phi", false},
      {"gate.Measure.Q0.params.threshold", false},
      {"gate.Measure.Q0.params.bias", false, {}, true},
      {"M0.setting.TRIGD", true, {}, false, {base::Value(-1), base::Value(500), base::Value(1e-3), base::Value(1e308)}},
      {"M0.setting.triggerClockCycle", true, {}, false, {base::Value(1.0), base::Value(0), base::Value(-8e-9)}},
      {"gate.Measure.Q0.params.window",
       false,
       {},
       true,
       {base::tuple({0, 0}), base::tuple({1024, 0}), base::tuple({3000, 4000}), base::tuple({0, 2001}),
        base::tuple({-1, 10}), base::tuple({0.5, 10}), base::List{base::Value(1000), base::Value(2000.0)},
        base::tuple({0, 1024, 2048}), base::Value("0:1024")},
       {base::tuple({0, 2000}), base::list({1000, 2000}), base::tuple({1999, 2000})}},
      // The settings of every experiment's set-up and readout.
      {"measure.delaybeforerun"},
      {"measure.delaybeforeread"},
      {"measure.edge"},
      {"measure.all_couplers", false, {}, false, {base::Value("C0"), base::list({1})}, {base::list({"C0", "C1"})}},
      {"measure.qubits_other",
       false,
       {},
       false,
       {base::list({"Q99"}), base::list({"C0"}), base::Value("Q1"), base::list({1})},
       {base::list({}), base::list({"Q1"}), base::tuple({"Q0", "Q1"})}},
      {"measure.reset_meas", false, {}, false, {base::list({"Q99"}), base::Value("Q0")}, {base::list({"Q1"})}},
      {"measure.reset_data",
       false,
       {},
       false,
       {base::list({base::list({"Q0", "Q1"})}), base::list({base::list({base::list({"Q0"})})}),
        base::list({base::list({base::list({"Q0", "Q0"})})}), base::list({base::list({base::list({"Q0", "Q99"})})})},
       {base::list({})}},
      // The flux biases of its set-up: Q0's idle bias, and those of the
      // elements it leaves out.
      {"Q0.biaslst.idle_bias", false, {}, false, {base::Value("0.1"), base::list({})}, {base::Value(0.05)}},
      {"Q1.biaslst.iso_bias", false, {}, false, {base::Value("0.1"), base::list({})}, {base::Value(-1)}},
      {"C0.biaslst.idle_bias", false, {}, false, {base::Value("0.1"), base::list({})}},
  };
}

// How a test reaches its tool set and measurement server.
struct Set {
  // (answer text, isError) of a tool call.
  std::function<std::pair<std::string, bool>(const std::string& tool, const nlohmann::ordered_json& arguments)> call;
  std::function<base::Value(const std::string& key)> query;
  std::function<void(const std::string& key, const base::Value& value)> update;
  std::function<std::size_t()> tasks;  // tasks the server has begun
};

// The tasks a measurement server has begun, from its newest snapshot
// (`lookup(1)`): its task id, which counts every task, where its list of
// snapshots keeps only the newest 100.
inline std::size_t tasks_begun(const base::Value& newest) {
  return newest.items().empty() ? 0 : static_cast<std::size_t>(newest.items()[0]["tid"].as_int());
}

// The ends a refusal names ("... from A to B <unit> (..."), if any.
inline std::optional<std::pair<double, double>> named_ends(const std::string& text) {
  const std::size_t from = text.find(" from ");
  const std::size_t to = text.find(" to ", from == std::string::npos ? 0 : from);
  if (from == std::string::npos || to == std::string::npos || text.find(" (") < from) return std::nullopt;
  const std::size_t end = text.find(' ', to + 4);
  return std::make_pair(std::stod(text.substr(from + 6, to - from - 6)), std::stod(text.substr(to + 4, end - to - 4)));
}

// The next number beyond an end of a range: one step of the double below
// its least end, or above its most.
inline double below(double x) { return std::nextafter(x, -INFINITY); }
inline double above(double x) { return std::nextafter(x, INFINITY); }

// An int beyond the double range, 10^400 (negated).
inline base::Value huge_int(bool negative = false) {
  return base::BigInt::from_digits("1" + std::string(400, '0'), 10, negative);
}

inline void expect_setting_range(const Case& c, const Set& set) {
  SCOPED_TRACE(c.key);
  const nlohmann::ordered_json arguments = {{"qubits", {"Q0"}}, {"delay", {0.0}}};
  // (A setting the tree does not hold is put back as None, the gate's
  // default.)
  base::Value before;
  try {
    before = set.query(c.key);
  } catch (const base::Error&) {
  }
  const auto attempt = [&](const base::Value& v) {
    set.update(c.key, v);
    return set.call("t1", arguments);
  };
  const auto refused_by_name = [&](const std::pair<std::string, bool>& answer, const char* what) {
    SCOPED_TRACE(what);
    EXPECT_TRUE(answer.second) << answer.first;
    bool named = answer.first.starts_with(std::string("t1: ") + c.key + " must be ");
    for (const char* other : c.or_named) named = named || answer.first.starts_with(std::string("t1: ") + other + " must be ");
    EXPECT_TRUE(named) << answer.first;
  };
  const std::size_t tasks = set.tasks();
  const auto refusal = attempt(base::Value(true));
  refused_by_name(refusal, "a bool");
  EXPECT_TRUE(refusal.first.starts_with(std::string("t1: ") + c.key + " must be ")) << refusal.first;
  EXPECT_TRUE(refusal.first.ends_with(", got True")) << refusal.first;
  const auto ends = named_ends(refusal.first);
  EXPECT_EQ(ends.has_value(), c.ends) << refusal.first;
  if (ends) {
    const auto [least, most] = *ends;
    refused_by_name(attempt(base::Value(below(least))), "below the range");
    refused_by_name(attempt(base::Value(above(most))), "above the range");
    EXPECT_EQ(set.tasks(), tasks);
    for (const double end : {least, most}) {
      SCOPED_TRACE(end);
      const auto [rid, failed] = attempt(base::Value(end));
      EXPECT_FALSE(failed) << rid;
    }
    EXPECT_EQ(set.tasks(), tasks + 2);
  } else {
    EXPECT_EQ(set.tasks(), tasks);
  }
  for (const base::Value& v : c.refused) refused_by_name(attempt(v), v.repr().c_str());
  for (const bool negative : {false, true}) refused_by_name(attempt(huge_int(negative)), "an int beyond the doubles");
  const std::size_t measured = set.tasks();
  if (c.none_measures) {
    const auto [rid, failed] = attempt(base::Value());
    EXPECT_FALSE(failed) << "None: " << rid;
  } else {
    refused_by_name(attempt(base::Value()), "None");
  }
  for (const base::Value& v : c.measured) {
    SCOPED_TRACE(v.repr());
    const auto [rid, failed] = attempt(v);
    EXPECT_FALSE(failed) << rid;
  }
  EXPECT_EQ(set.tasks(), measured + c.measured.size() + (c.none_measures ? 1 : 0));
  set.update(c.key, before);
}

inline void expect_every_setting_range(const Set& set) {
  for (const Case& c : cases()) expect_setting_range(c, set);
}

// The digitiser rate's range where two readouts of a line differ: Q1's of
// 1 us beside Q0's of 2 us on M0. Its least end is made by the shorter
// readout, whose tone is the wider in frequency (as the instruments take
// it: platform/razud/record_window.hpp), and the refusal of a rate below
// it names that readout; both ends named measure, and the next number
// beyond either is refused naming the same range.
inline void expect_unlike_readouts_rate(const std::pair<std::string, bool>& answer, const char* qubit,
                                        const char* duration, double given) {
  EXPECT_TRUE(answer.second);
  const std::string& text = answer.first;
  EXPECT_TRUE(text.starts_with("t1: M0.adcsr must be a rate from 404000010.0 to 2500000000.0 samples per second (the "
                               "readout of " + std::string(qubit) + " is recorded for its duration (" + duration +
                               " s) and up to 1.6e-08 s of the digitiser's clock on the readout line M0 (AD1.CH1), "
                               "whose acquisition memory holds "))
      << text;
  EXPECT_TRUE(text.ends_with(" samples; its digitiser records at most 2500000000.0 samples per second "
                             "(dev.AD1.max_rate); its readout tones lie up to 201000000.0 Hz from the line's LO, and it "
                             "records them with their width in frequency (1 / the duration) within half its rate of "
                             "it), got " + base::Value(given).repr()))
      << text;
}

inline void expect_rate_ends_of_unlike_readouts(const Set& set) {
  const nlohmann::ordered_json arguments = {{"qubits", {"Q0", "Q1"}}, {"delay", {0.0}}};
  const base::Value duration = set.query("gate.Measure.Q1.params.duration"), rate = set.query("M0.adcsr");
  set.update("gate.Measure.Q1.params.duration", base::Value(1e-06));
  const std::size_t tasks = set.tasks();
  const auto attempt = [&](double r) {
    set.update("M0.adcsr", base::Value(r));
    return set.call("t1", arguments);
  };
  const auto refusal = attempt(1.0);
  expect_unlike_readouts_rate(refusal, "Q1", "1e-06", 1.0);
  const auto ends = named_ends(refusal.first);
  ASSERT_TRUE(ends) << refusal.first;
  expect_unlike_readouts_rate(attempt(below(ends->first)), "Q1", "1e-06", below(ends->first));
  expect_unlike_readouts_rate(attempt(above(ends->second)), "Q0", "2e-06", above(ends->second));
  EXPECT_EQ(set.tasks(), tasks);
  for (const double r : {ends->first, std::nextafter(ends->first, INFINITY), ends->second}) {
    SCOPED_TRACE(r);
    const auto [rid, failed] = attempt(r);
    EXPECT_FALSE(failed) << rid;
  }
  EXPECT_EQ(set.tasks(), tasks + 3);
  set.update("M0.adcsr", rate);
  set.update("gate.Measure.Q1.params.duration", duration);
}

}  // namespace setting_ranges
