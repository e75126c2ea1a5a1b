// Settings refused by their own name, and settings that measure, as the
// experiment plays them, on both tool sets: a pulse counted as it plays
// (rabi's width with the gate's plateau), a pulse too short for any clock
// named by its width, the "R" gate's detuning by the band its tone plays
// in (measured at its ends), its cosh edge at any finite eps, a channel that
// plays nowhere at its qubit (the chip's Q0 is driven on 'RF' and 'Z'), and
// a buffer and a wait that each fit but not together, named as a pair. Each
// case writes its settings of Q0's "R" gate on the measurement server and
// puts the gate back after the call; a refusal comes before any task.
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
  };
}

// How a test reaches its tool set and measurement server.
using Set = setting_ranges::Set;

// The settings a case writes are Q0's "R" gate's (which rabi writes too).
inline constexpr const char* kGate = "gate.R.Q0.params";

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
  const base::Value before = set.query(kGate);
  for (const auto& [key, value] : c.settings) set.update(key, value);
  nlohmann::ordered_json arguments = c.arguments;
  arguments["qubits"] = {"Q0"};
  const std::size_t tasks = set.tasks();
  const auto [text, failed] = set.call(c.tool, arguments);
  set.update(kGate, before);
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
