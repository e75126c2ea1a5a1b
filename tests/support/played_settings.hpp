// Settings refused by their own name, and settings that measure, as the
// experiment plays them, on both tool sets: a pulse counted as it plays
// (rabi's width with the gate's plateau), a pulse too short for any clock
// named by its width, the "R" gate's detuning by the band its tone plays
// in (measured at its ends), its cosh edge at any finite eps, a channel that
// plays nowhere at its qubit (the chip's Q0 is driven on 'RF' and 'Z'), and
// a buffer and a wait that each fit but not together, named as a pair, an
// amp that the experiment plays an argument of its own in place of (rabi's
// and the spectroscopies' drive_amp, powershift's power), and the "R" gate's
// amp as the drive plays it, times its alpha. Each case writes its settings
// of Q0's gates on the measurement server and puts the gates back after the
// call; a refusal comes before any task.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "base/value.hpp"
#include "support/setting_ranges.hpp"

namespace played_settings {

struct Case {
  std::vector<std::pair<const char*, base::Value>> settings;
  const char* tool;
  nlohmann::ordered_json arguments;  // besides the tool's qubits ["Q0"]
  // The refusal's start and end (its reasons between), or measured when
  // empty.
  std::string lead = "", end = "";
};

inline std::vector<Case> cases() {
  using base::Value;
  const nlohmann::ordered_json t1 = {{"delay", {0.0}}};
  const nlohmann::ordered_json rabi = {{"drive_amp", {0.1}}, {"width", 2e-08}};
  const std::string width = "t1: gate.R.Q0.params.width must be 0 or a time from 5e-10 to 1e-06 seconds (t1 plays ";
  const std::string delta =
      "t1: gate.R.Q0.params.delta must be a detuning from -850299900.0 to 1149699900.0 Hz "
      "(the drive channel of Q0 (AWG1.CH1) samples within 1000000000.0 Hz of its LO "
      "(4670000000.0 Hz): half its rate; the \"R\" gate plays its frequency (4520300000.0 Hz) "
      "detuned by it), got ";
  const Value cosh("coshPulse");
  const nlohmann::ordered_json spectrum = {{"freq", {0.0}}, {"absolute", false}};
  const nlohmann::ordered_json spectrum_2d = {{"freq", {0.0}}, {"absolute", false}, {"bias", {0.0}}};
  const nlohmann::ordered_json powershift = {{"power", {0.1}}, {"freq", {0.0}}};
  const nlohmann::ordered_json s21 = {{"frequency_start", 0.0}, {"frequency_end", 0.0}, {"frequency_sample_num", 1}};
  const std::string amp = "t1: gate.R.Q0.params.amp must be ";
  const std::string alpha =
      "t1: gate.R.Q0.params.alpha must be a finite number other than 0 (the gate divides by it), got ";
  const std::string channel =
      "t1: gate.R.Q0.params.channel must be one of 'RF', 'Z' (the channels of Q0 that reach an instrument "
      "of the chip; the \"R\" gate plays its pulse on it), got ";
  return {
      // The pulse rabi plays is its width plus the gate's plateau.
      {{{"gate.R.Q0.params.plateau", Value(1e-10)}}, "rabi", rabi},
      {{{"gate.R.Q0.params.width", Value(1e-13)}}, "t1", t1, width, ", got 1e-13"},
      {{{"gate.R.Q0.params.width", Value(5e-324)}}, "t1", t1, width, ", got 5e-324"},
      {{},
       "rabi",
       {{"drive_amp", {0.1}}, {"width", 1e-13}},
       "rabi: width must be 0 or a time from 5e-10 to 1e-06 seconds (rabi plays ",
       ", got 1e-13"},
      {{{"gate.R.Q0.params.delta", Value(1e308)}}, "t1", t1, delta + "1e+308", ""},
      {{{"gate.R.Q0.params.delta", Value(2e9)}}, "t1", t1, delta + "2000000000.0", ""},
      {{{"gate.R.Q0.params.delta", Value(-850299900.0)}}, "t1", t1},
      {{{"gate.R.Q0.params.delta", Value(1149699900.0)}}, "t1", t1},
      // A cosh pulse plays its detuning on a carrier of its own, which the
      // instruments bound by |frequency - LO| + |detuning|.
      {{{"gate.R.Q0.params.shape", cosh}, {"gate.R.Q0.params.delta", Value(1149699900.0)}},
       "t1",
       t1,
       "t1: gate.R.Q0.params.delta must be a detuning from -850299900.0 to 850299900.0 Hz (",
       ", got 1149699900.0"},
      {{{"gate.R.Q0.params.shape", cosh}, {"gate.R.Q0.params.delta", Value(850299900.0)}}, "t1", t1},
      {{{"gate.R.Q0.params.shape", cosh}, {"gate.R.Q0.params.delta", Value(-850299900.0)}}, "t1", t1},
      // (rabi plays no detuning of its own gate.)
      {{{"gate.R.Q0.params.delta", Value(2e9)}}, "rabi", rabi},
      {{{"gate.R.Q0.params.shape", cosh}, {"gate.R.Q0.params.eps", Value(5e-324)}}, "t1", t1},
      {{{"gate.R.Q0.params.shape", cosh}, {"gate.R.Q0.params.eps", Value(1e308)}}, "t1", t1},
      {{{"gate.R.Q0.params.shape", cosh}, {"gate.R.Q0.params.eps", Value(-1e308)}}, "t1", t1},
      {{{"gate.R.Q0.params.eps", Value(5e-324)}}, "rabi", rabi},
      {{{"gate.R.Q0.params.eps", Value(1.7976931348623157e308)}}, "rabi", rabi},
      // A channel that reaches no instrument of the chip (a name Q0's
      // channels do not give, an entry that holds none, its LO source) would
      // play the pulse nowhere; one quadrature of the pair that 'RF' drives
      // would play it at the LO plus the qubit's frequency.
      {{{"gate.R.Q0.params.channel", Value()}}, "t1", t1, channel + "None"},
      {{{"gate.R.Q0.params.channel", Value("I")}}, "t1", t1, channel + "'I'"},
      {{{"gate.R.Q0.params.channel", Value("Q")}}, "t1", t1, channel + "'Q'"},
      {{{"gate.R.Q0.params.channel", Value("rf")}}, "t1", t1, channel + "'rf'"},
      {{{"gate.R.Q0.params.channel", Value("XY")}}, "t1", t1, channel + "'XY'"},
      {{{"gate.R.Q0.params.channel", Value("")}}, "t1", t1, channel + "''"},
      {{{"gate.R.Q0.params.channel", Value("DDS")}}, "t1", t1, channel + "'DDS'"},
      {{{"gate.R.Q0.params.channel", Value("SW")}}, "t1", t1, channel + "'SW'"},
      {{{"gate.R.Q0.params.channel", Value("TRIG")}}, "t1", t1, channel + "'TRIG'"},
      {{{"gate.R.Q0.params.channel", Value("LO")}}, "t1", t1, channel + "'LO'"},
      {{{"gate.R.Q0.params.channel", Value("DDS")}}, "rabi", rabi, "rabi" + channel.substr(2) + "'DDS'"},
      {{{"gate.R.Q0.params.buffer", Value(4500.0)}},
       "t1",
       {{"delay", {9000.0}}},
       "t1: gate.R.Q0.params.buffer and delay must together be at most 8999.9999 seconds, twice "
       "gate.R.Q0.params.buffer plus delay (t1 plays 2 \"R\" pulses of Q0, each of its width, plateau and buffer "
       "(9000.00000004 s in all), waits its delay (9000.0 s) and reads Q0 for its duration, space and buffer (2e-06 "
       "s), 18000.00000204 s; the readout after the wait must start within the instruments' clock of femtoseconds, "
       "which ends near 9223 s, so that a point lasts at most 9000.0 s), got 4500.0 and 9000.0"},
      // Each alone, as far as the other leaves.
      {{{"gate.R.Q0.params.buffer", Value(4500.0)}},
       "t1",
       {{"delay", {1.0}}},
       "t1: gate.R.Q0.params.buffer must be a time from 0 to 4499.4999 seconds (t1 plays 2 \"R\" pulses of Q0, ",
       ", got 4500.0"},
      {{{"gate.R.Q0.params.buffer", Value(4499.4999)}}, "t1", {{"delay", {1.0}}}},
      // An amp that the experiment never plays, its argument played in its
      // place, is not read; where it plays, it is refused.
      {{{"gate.R.Q0.params.amp", Value(5)}}, "rabi", rabi},
      {{{"gate.R.Q0.params.amp", Value("0.1")}}, "rabi", rabi},
      {{{"gate.R.Q0.params.amp", Value()}}, "rabi", rabi},
      {{{"gate.R.Q0.params.amp", Value(true)}}, "spectrum", spectrum},
      {{{"gate.R.Q0.params.amp", Value(-1.5)}}, "spectrum_2d", spectrum_2d},
      {{{"gate.Measure.Q0.params.amp", Value(5)}}, "powershift", powershift},
      {{{"gate.Measure.Q0.params.amp", Value("0.1")}}, "powershift", powershift},
      {{{"gate.R.Q0.params.amp", Value(5)}}, "t1", t1, amp + "an amplitude from -1.0 to 1.0 of the channel's full "
       "scale (the drive channel of Q0 (AWG1.CH1) plays samples within its full scale), got 5"},
      {{{"gate.Measure.Q0.params.amp", Value(5)}},
       "s21",
       s21,
       "s21: gate.Measure.Q0.params.amp must be an amplitude from -1.0 to 1.0 of the channel's full scale (the "
       "readout line M0 (AWG11.CH3) plays samples within its full scale), got 5"},
      // The drive plays amp times alpha within full scale.
      {{{"gate.R.Q0.params.alpha", Value(0.5)}, {"gate.R.Q0.params.amp", Value(2.0)}}, "t1", t1},
      {{{"gate.R.Q0.params.alpha", Value(0.5)}, {"gate.R.Q0.params.amp", Value(-2)}}, "t1", t1},
      {{{"gate.R.Q0.params.alpha", Value(0.5)}, {"gate.R.Q0.params.amp", Value(2.0000000000000004)}},
       "t1",
       t1,
       amp + "a number from -2.0 to 2.0 (the drive channel of Q0 (AWG1.CH1) plays samples within its full scale, "
       "and the gate plays amp times gate.R.Q0.params.alpha (0.5)), got 2.0000000000000004"},
      {{{"gate.R.Q0.params.alpha", Value(-3)}, {"gate.R.Q0.params.amp", Value(0.33333333)}}, "t1", t1},
      {{{"gate.R.Q0.params.alpha", Value(-3)}, {"gate.R.Q0.params.amp", Value(-0.33333333000000004)}},
       "t1",
       t1,
       amp + "a number from -0.33333333 to 0.33333333 (",
       "gate.R.Q0.params.alpha (-3)), got -0.33333333000000004"},
      {{{"gate.R.Q0.params.alpha", Value(1e-300)}, {"gate.R.Q0.params.amp", Value(1e299)}}, "t1", t1},
      {{{"gate.R.Q0.params.alpha", Value(1.0)}, {"gate.R.Q0.params.amp", Value(1.0000000000000002)}},
       "t1",
       t1,
       amp + "an amplitude from -1.0 to 1.0 of the channel's full scale (",
       ", got 1.0000000000000002"},
      // An alpha of 0 plays amp times 0 where the gate does not divide by
      // it: a pulse of the cosine family whose beta is 0.
      {{{"gate.R.Q0.params.alpha", Value(0)}, {"gate.R.Q0.params.amp", Value(5)}}, "t1", t1},
      {{{"gate.R.Q0.params.alpha", Value(-0.0)}, {"gate.R.Q0.params.shape", Value("hanning")}}, "t1", t1},
      {{{"gate.R.Q0.params.alpha", Value(0)}, {"gate.R.Q0.params.shape", cosh}}, "t1", t1, alpha + "0"},
      {{{"gate.R.Q0.params.alpha", Value(0.0)}, {"gate.R.Q0.params.shape", Value("gaussian")}},
       "t1",
       t1,
       alpha + "0.0"},
      {{{"gate.R.Q0.params.alpha", Value(0)}, {"gate.R.Q0.params.beta", Value(1e-10)}}, "t1", t1, alpha + "0"},
      {{{"gate.R.Q0.params.alpha", Value(0)}}, "drag", {{"lamb", {0.0}}}, "drag" + alpha.substr(2) + "0"},
      {{{"gate.R.Q0.params.alpha", Value(0)}}, "rabi", rabi, "rabi" + alpha.substr(2) + "0"},
  };
}

// How a test reaches its tool set and measurement server.
using Set = setting_ranges::Set;

// The gates whose settings a case writes: Q0's "R" gate (which rabi writes
// too) and its Measure gate.
inline constexpr const char* kGates[] = {"gate.R.Q0.params", "gate.Measure.Q0.params"};

inline void expect_case(const Case& c, const Set& set) {
  std::string trace = c.tool;
  trace += ' ';
  trace += c.arguments.dump();
  for (const auto& [key, value] : c.settings) {
    trace += ' ';
    trace += key;
    trace += '=';
    trace += value.repr();
  }
  SCOPED_TRACE(trace);
  std::vector<base::Value> before;
  for (const char* gate : kGates) before.push_back(set.query(gate));
  for (const auto& [key, value] : c.settings) set.update(key, value);
  nlohmann::ordered_json arguments = c.arguments;
  arguments["qubits"] = {"Q0"};
  const std::size_t tasks = set.tasks();
  const auto [text, failed] = set.call(c.tool, arguments);
  for (std::size_t i = 0; i < before.size(); ++i) set.update(kGates[i], before[i]);
  if (c.lead.empty()) {
    EXPECT_FALSE(failed) << text;
    return;
  }
  EXPECT_TRUE(failed) << text;
  EXPECT_TRUE(text.starts_with(c.lead)) << text;
  EXPECT_TRUE(text.ends_with(c.end)) << text;
  EXPECT_EQ(set.tasks(), tasks);
}

inline void expect_every_case(const Set& set) {
  for (const Case& c : cases()) expect_case(c, set);
}

}  // namespace played_settings
