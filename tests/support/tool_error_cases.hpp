// The errors that an experiment tool call can meet before or while its
// template runs, with the text each answers in the tool's own words: one
// table for both tool sets. The default set answers `text`; the workflow set
// answers the same, followed by its account of the failed run when the
// error came from the run's child (`run`).
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tool_errors {

struct Case {
  const char* tool;
  nlohmann::ordered_json arguments;  // besides the tool's defaults
  std::string text;                  // the whole answer, or its lead (`whole` false)
  // Nothing: refused before any run, the same text on both sets. Else where
  // the workflow run met it: "<kind> in calibrate; vedez run <file>".
  const char* run = nullptr;
  bool whole = true;
};

// The workflow set's answer to a case met in the run's child.
inline std::string workflow_text(const Case& c) {
  if (!c.run) return c.text;
  return c.text + " (" + c.run + " exited with status 1 without a task-id line)";
}

inline std::vector<Case> cases() {
  using nlohmann::ordered_json;
  const ordered_json none = ordered_json::array();
  const std::string chip = "the chip's qubits are ['Q0', 'Q1', 'Q2', 'Q3', 'Q4', 'Q5']";
  const char* const ramsey = "ValueError in calibrate; vedez run ramsey_template.py";
  const std::string no_point = " is empty: the sweep has no point to measure";
  const std::string sample_num =
      "s21: frequency_sample_num must be a whole number from 1 to 383479 (the sweep measures frequency_sample_num "
      "points, at least one, and a sweep has at most 1000000 points (option max_sweep_points), and a record holds "
      "up to 383479 points of 2 read qubits (RAZUD_MAX_ANSWER_BYTES, 67108864 bytes)), got ";
  return {
      // Arguments a tool may leave unset that its experiment needs.
      {"s21vsflux", ordered_json::object(),
       "s21vsflux: freq is not given; give the readout-frequency offsets (Hz) to sweep as a list of numbers"},
      {"s21vsflux", {{"freq", {1e6}}},
       "s21vsflux: read_bias is not given; give the bias values to sweep as a list of numbers"},
      {"s21vsflux", {{"read_bias", {0.1}}, {"freq", nullptr}},
       "s21vsflux: freq is not given; give the readout-frequency offsets (Hz) to sweep as a list of numbers"},
      // Arguments of the wrong kind, unknown or missing, refused before the
      // tool runs.
      {"s21", {{"qubits", "Q0"}}, "s21: qubits must be an array of strings, not string"},
      {"rabi", {{"qubits", {0, 1}}}, "rabi: qubits must be an array of strings (item 0 is integer)"},
      {"rabi", {{"drive_amp", {0.1, "0.2"}}}, "rabi: drive_amp must be an array of numbers (item 1 is string)"},
      {"rabi", {{"width", "20 ns"}}, "rabi: width must be a number, not string"},
      {"spectrum", {{"from_idle", 1}}, "spectrum: from_idle must be a boolean, not integer"},
      {"spectrum", {{"signal", nullptr}}, "spectrum: signal must be a string, not null"},
      {"drag", {{"pulsePair", {0, 1.5}}}, "drag: pulsePair must be an array of integers (item 1 is number)"},
      {"ramsey", {{"stage", 1e20}}, "ramsey: stage must be an integer within the 64-bit range"},
      {"ramsey", {{"stage", 2.5}}, "ramsey: stage must be an integer, not number"},
      {"s21vsflux", {{"qubits_read", "Q0"}, {"freq", {0.0}}, {"read_bias", {0.0}}},
       "s21vsflux: qubits_read must be an array of strings, not string"},
      {"t1", {{"qubit", {"Q0"}}, {"delay", 1e-6}},
       "t1: 'qubit' is not an argument of t1 (its arguments: qubits, delay); delay must be an array of numbers, "
       "not number"},
      {"info", ordered_json::object(), "info: name is not given; give a string"},
      // Empty lists and texts (a workflow run could not even be handed them).
      {"s21", {{"qubits", none}}, "s21: qubits is empty: no qubits to measure"},
      {"s21vsflux", {{"qubits_scan", none}, {"freq", {0.0}}, {"read_bias", {0.0}}},
       "s21vsflux: qubits_scan is empty: no qubits to measure"},
      {"s21vsflux", {{"qubits_read", none}, {"freq", {0.0}}, {"read_bias", {0.0}}},
       "s21vsflux: qubits_read is empty: no qubits to read"},
      {"spectrum", {{"signal", ""}}, "spectrum: signal is empty: name the signal to record, such as 'population'"},
      {"rabi", {{"drive_amp", none}}, "rabi: drive_amp" + no_point},
      {"t1", {{"delay", none}}, "t1: delay" + no_point},
      {"spectrum", {{"freq", none}}, "spectrum: freq" + no_point},
      {"spectrum_2d", {{"bias", none}}, "spectrum_2d: bias" + no_point},
      {"spectrum_2d", {{"freq", none}}, "spectrum_2d: freq" + no_point},
      {"s21vsflux", {{"freq", none}, {"read_bias", {0.0}}}, "s21vsflux: freq" + no_point},
      {"s21vsflux", {{"freq", {0.0}}, {"read_bias", none}}, "s21vsflux: read_bias" + no_point},
      {"drag", {{"lamb", none}}, "drag: lamb" + no_point},
      {"drag", {{"lamb", {0.0}}, {"pulsePair", none}}, "drag: pulsePair" + no_point},
      {"powershift", {{"power", none}}, "powershift: power" + no_point},
      {"powershift", {{"power", {0.1}}, {"freq", none}}, "powershift: freq" + no_point},
      // The checks of every experiment before its task.
      {"rabi", {{"qubits", {"Q99"}}}, "rabi: qubits: 'Q99' is not a qubit of the chip; " + chip},
      {"s21vsflux", {{"qubits_read", {"C1"}}, {"freq", {0.0}}, {"read_bias", {0.0}}},
       "s21vsflux: qubits_read: 'C1' is a coupler, not a qubit; " + chip},
      {"t1", {{"delay", {0.0, -1.0}}}, "t1: delay must be a time of at least 0 seconds, got -1.0"},
      // A negative count plays nothing (range(-5) is empty): refused like any value out of range.
      {"drag", {{"lamb", {0.0}}, {"N_repeat", -5}}, "drag: N_repeat must not be negative, got -5"},
      // A count of points is refused by its range before any run.
      {"s21", {{"frequency_sample_num", -3}}, sample_num + "-3"},
      {"s21", {{"frequency_sample_num", 0}}, sample_num + "0"},
      // The templates' own checks, said of the tool's arguments.
      {"ramsey", {{"delta", 0}}, "ramsey: delta must not be 0 (the delay step is 1 / delta / scale)", ramsey},
      {"ramsey", {{"scale", 0}}, "ramsey: scale must not be 0 (the delay step is 1 / delta / scale)", ramsey},
      {"ramsey", {{"delta", -2e7}},
       "ramsey: delta must be positive, not -20000000.0 (the delays run from 0 up to delay in steps of 1 / delta / "
       "scale)",
       ramsey},
      {"ramsey", {{"scale", -15}},
       "ramsey: scale must be positive, not -15 (the delays run from 0 up to delay in steps of 1 / delta / scale)",
       ramsey},
      {"ramsey", {{"delay", 0.0}},
       "ramsey: delay must be above 0, not 0.0 (the delays run from 0 up to delay, which is left out)", ramsey},
      // What the measurement system refuses, said of the argument behind it.
      {"spectrum", {{"signal", "bogus"}, {"absolute", false}},
       "spectrum: signal: unknown signal 'bogus': the signals that record are 'trace', 'iq', 'state', 'trace_avg', "
       "'iq_avg', 'count', 'diag', 'population', 'remote_trace_avg', 'remote_iq_avg', 'remote_count', "
       "'remote_population' and network-analyser traces ('NAS21')",
       "ValueError in calibrate; vedez run spectrum.py"},
      {"rabi", {{"qubits", {"Q0"}}, {"drive_amp", {0.1, 3.0}}},
       "rabi: drive_amp = 3.0 drives the drive channel of Q0 beyond full scale. ",
       "ValueError in calibrate; vedez run rabi_in_group.py", false},
      {"spectrum", {{"qubits", {"Q0"}}, {"drive_amp", 3.0}, {"freq", {0.0}}, {"absolute", false}},
       "spectrum: drive_amp = 3.0 drives the drive channel of Q0 beyond full scale. ",
       "ValueError in calibrate; vedez run spectrum.py", false},
      {"spectrum_2d", {{"qubits", {"Q0"}}, {"drive_amp", 3.0}, {"freq", {0.0}}, {"bias", {0.0}}, {"absolute", false}},
       "spectrum_2d: drive_amp = 3.0 drives the drive channel of Q0 beyond full scale. ",
       "ValueError in calibrate; vedez run spectrum_2d.py", false},
      {"drag", {{"qubits", {"Q0"}}, {"lamb", {0.5}}},
       "drag: lamb = 0.5 drives the drive channel of Q0 beyond full scale. ",
       "ValueError in calibrate; vedez run allxy_drag.py", false},
      {"powershift", {{"qubits", {"Q0"}}, {"power", {5.0}}, {"freq", {0.0}}},
       "powershift: power = 5.0 drives the readout line of M0 beyond full scale. ",
       "ValueError in calibrate; vedez run powershift.py", false},
  };
}

}  // namespace tool_errors
