// The settings of the gates that every experiment's set-up plays beside the
// experiment's own, on both tool sets: with measure.reset_meas = ['Q0'] the
// set-up resets Q0 with "Reset_qc", with measure.reset_data holding the pair
// ('Q0', 'Q1') it swaps them with "iSWAP". Each setting of the two gates'
// rows in the gate library's table (so a setting added to a row is tried
// too) given a value outside its rule is refused before any task, naming
// it; with the chip's own settings the call measures, as it does with the
// values the gates give a meaning beside numbers (a reset without a bias,
// None or none, plays no pulse; net_zero 1 plays as True, 0 and None as
// False). A drive frequency the tree does not hold is refused before any
// task, naming it, by every experiment that drives (each reads it). The "R"
// gate's settings are read from the set that it plays.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "base/value.hpp"
#include "korvendal/task/utils/libs/u3/settings.hpp"
#include "support/setting_ranges.hpp"

namespace set_up_gates {

namespace u3 = korvendal::u3;
using Set = setting_ranges::Set;

// The words of each rule and whether a value breaks it.
inline std::string rule_words(u3::SettingKind kind) {
  switch (kind) {
    case u3::SettingKind::Number:
    case u3::SettingKind::Frequency:
      return "a finite number (the gate computes with it";
    case u3::SettingKind::Time:
      return "a time from 0 to 9000.0 seconds (what the gate plays or waits lasts it, on the instruments' clock of "
             "femtoseconds, which ends near 9223 s";
    case u3::SettingKind::Amplitude:
      return "a number from -1.0 to 1.0 (the height of a flux pulse, within the flux channel's full scale";
    case u3::SettingKind::AmplitudeOrNone:
      return "None or a number from -1.0 to 1.0 (the height of a flux pulse, within the flux channel's full scale; "
             "None plays no pulse";
    case u3::SettingKind::Flag:
      return "True, False, 1, 0 or None (it switches a part of the gate on (True, 1) or off (False, 0, None)";
    default:
      return "?";
  }
}

inline void expect_every_setting_refused(const Set& set) {
  const nlohmann::ordered_json t1 = {{"qubits", {"Q0"}}, {"delay", {0.0}}};
  const struct {
    const char* gate;
    const char* entry;
    std::string because;
  } gates[] = {
      {"Reset_qc", "gate.Reset_qc.Q0.params",
       "every experiment's set-up plays 'Reset_qc' on ('Q0',), a qubit of measure.reset_meas"},
      {"iSWAP", "gate.iSWAP.Q0_Q1.params",
       "every experiment's set-up plays 'iSWAP' on ('Q0', 'Q1'), a pair of measure.reset_data"},
  };
  const base::Value reset = set.query("measure.reset_meas"), data = set.query("measure.reset_data");
  set.update("measure.reset_meas", base::list({"Q0"}));
  set.update("measure.reset_data", base::list({base::list({base::list({"Q0", "Q1"})})}));
  const std::size_t tasks = set.tasks();
  const base::Value huge = setting_ranges::huge_int();
  for (const auto& g : gates) {
    const base::Value before = set.query(g.entry);
    for (const auto& s : u3::settings_of(g.gate)->settings) {
      const bool flag = s.kind == u3::SettingKind::Flag;
      const bool bounded = s.kind == u3::SettingKind::Time || s.kind == u3::SettingKind::Amplitude ||
                           s.kind == u3::SettingKind::AmplitudeOrNone;
      // (The server holds no number that is not finite. None is the reset
      // bias's "no pulse", and a flag's False.)
      std::vector<base::Value> odd = {base::Value("x"), base::list({1}), huge};
      if (!flag && s.kind != u3::SettingKind::AmplitudeOrNone) odd.push_back(base::Value());
      odd.push_back(flag ? base::Value(2) : base::Value(true));
      if (bounded || flag) odd.push_back(base::Value(1e300));
      const std::string key = std::string(g.entry) + "." + std::string(s.key);
      for (const base::Value& v : odd) {
        SCOPED_TRACE(key + " = " + v.repr());
        set.update(key, v);
        const auto [text, failed] = set.call("t1", t1);
        EXPECT_TRUE(failed) << text;
        EXPECT_EQ(text, "t1: " + key + " must be " + rule_words(s.kind) + "; " + g.because + "), got " + v.repr());
      }
      set.update(g.entry, before);
    }
  }
  EXPECT_EQ(set.tasks(), tasks);
  // (With the chip's own settings the set-up plays them.)
  const auto [rid, failed] = set.call("t1", t1);
  EXPECT_FALSE(failed) << rid;
  EXPECT_EQ(set.tasks(), tasks + 1);
  set.update("measure.reset_meas", reset);
  set.update("measure.reset_data", data);
}

// The values "Reset_qc" gives a meaning beside numbers, each played by the
// set-up of a call that then measures: no bias (None, or none at all) plays
// no pulse, net_zero 1 (1.0) plays as True, 0 (0.0) and None as False.
inline void expect_meaningful_reset_settings_played(const Set& set) {
  const nlohmann::ordered_json t1 = {{"qubits", {"Q0"}}, {"delay", {0.0}}};
  const char* entry = "gate.Reset_qc.Q0.params";
  const base::Value reset = set.query("measure.reset_meas"), before = set.query(entry);
  set.update("measure.reset_meas", base::list({"Q0"}));
  base::Value without_bias = before;
  without_bias.as_dict().erase(base::Value("bias"));
  const std::pair<const char*, base::Value> rows[] = {
      {"bias", base::Value()},         {"net_zero", base::Value(1)}, {"net_zero", base::Value(1.0)},
      {"net_zero", base::Value(0)},    {"net_zero", base::Value(0.0)}, {"net_zero", base::Value()},
  };
  const auto expect_measured = [&](const std::string& what) {
    SCOPED_TRACE(what);
    const std::size_t tasks = set.tasks();
    const auto [rid, failed] = set.call("t1", t1);
    EXPECT_FALSE(failed) << rid;
    EXPECT_EQ(set.tasks(), tasks + 1);
  };
  for (const auto& [key, v] : rows) {
    set.update(std::string(entry) + "." + key, v);
    expect_measured(std::string(key) + " = " + v.repr());
    set.update(entry, before);
  }
  set.update(entry, without_bias);
  expect_measured("no bias");
  set.update(entry, before);
  set.update("measure.reset_meas", reset);
}

// A drive frequency the tree does not hold would play the library's 0.5 Hz.
inline void expect_missing_drive_frequency_refused(const Set& set) {
  const base::Value before = set.query("gate.R.Q0.params.frequency");
  const base::Value params = set.query("gate.R.Q0.params");
  base::Value without = params;
  without.as_dict().erase(base::Value("frequency"));
  set.update("gate.R.Q0.params", without);
  const std::size_t tasks = set.tasks();
  const std::pair<const char*, nlohmann::ordered_json> calls[] = {
      {"t1", {{"qubits", {"Q0"}}, {"delay", {0.0}}}},
      {"rabi", {{"qubits", {"Q0"}}, {"drive_amp", {0.1}}}},
      {"spectrum", {{"qubits", {"Q0"}}, {"freq", {4.5e9}}, {"signal", "population"}}},
  };
  for (const auto& [tool, arguments] : calls) {
    SCOPED_TRACE(tool);
    const auto [text, failed] = set.call(tool, arguments);
    EXPECT_TRUE(failed);
    EXPECT_EQ(text, std::string(tool) +
                        ": gate 'R' on ('Q0',) has no frequency (gate.R.Q0.params.frequency): it would play the gate "
                        "library's default 0.5 Hz, where no qubit is driven; set the qubit's drive frequency there");
  }
  EXPECT_EQ(set.tasks(), tasks);
  set.update("gate.R.Q0.params", params);
  EXPECT_EQ(set.query("gate.R.Q0.params.frequency"), before);
}

// An "R" entry whose default_type names its settings set (the chip's
// calibration under "alt", an empty "params" beside it, as a new entry
// holds) plays that set, and the checks read it: singleshot, t1 and rabi
// measure; rabi writes its settings into that set, and t1 measures after it;
// a frequency the set lacks is refused naming the set.
inline void expect_the_played_set_read(const Set& set) {
  const base::Value before = set.query("gate.R.Q0");
  const base::Value alt = set.query("gate.R.Q0.params");
  set.update("gate.R.Q0",
             base::dict({{"type", "default"}, {"params", base::Dict{}}, {"default_type", "alt"}, {"alt", alt}}));
  const std::size_t tasks = set.tasks();
  const std::pair<const char*, nlohmann::ordered_json> calls[] = {
      {"singleshot", {{"qubits", {"Q0"}}}},
      {"t1", {{"qubits", {"Q0"}}, {"delay", {0.0}}}},
      {"rabi", {{"qubits", {"Q0"}}, {"drive_amp", {0.1}}}},
      {"t1", {{"qubits", {"Q0"}}, {"delay", {0.0}}}},
  };
  for (const auto& [tool, arguments] : calls) {
    SCOPED_TRACE(tool);
    const auto [text, failed] = set.call(tool, arguments);
    EXPECT_FALSE(failed) << text;
  }
  EXPECT_EQ(set.tasks(), tasks + 4);
  const base::Value entry = set.query("gate.R.Q0");
  EXPECT_EQ(entry["params"], base::Value(base::Dict{})) << entry.repr();
  EXPECT_EQ(entry["alt"]["shape"], base::Value("coshPulse"));
  EXPECT_EQ(entry["alt"]["buffer"], base::Value(3e-08));
  base::Value without = entry["alt"];
  without.as_dict().erase(base::Value("frequency"));
  set.update("gate.R.Q0.alt", without);
  const auto [text, failed] = set.call("t1", calls[1].second);
  EXPECT_TRUE(failed);
  EXPECT_EQ(text, "t1: gate 'R' on ('Q0',) has no frequency (gate.R.Q0.alt.frequency): it would play the gate "
                  "library's default 0.5 Hz, where no qubit is driven; set the qubit's drive frequency there");
  EXPECT_EQ(set.tasks(), tasks + 4);
  set.update("gate.R.Q0", before);
}

}  // namespace set_up_gates
