// The ranges of the experiment tools' arguments that become tones
// and counts, on the default tool set
// (tests/support/argument_ranges.hpp; the workflow set in
// tests/korvendal/task/vedez/mcp/stated_maximum/): each is checked over its
// whole range and its kind before any task, and the ends named work.
#include "korvendal/task/mcp/argument_ranges.hpp"

#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "korvendal/task/mcp/experiment.hpp"
#include "korvendal/task/razud/tools/tools.hpp"
#include "support/argument_ranges.hpp"
#include "support/expect.hpp"
#include "support/tool_test.hpp"

namespace {

using base::Value;
using ojson = nlohmann::ordered_json;

class Arguments : public test_support::ToolTest {};

}  // namespace

TEST_F(Arguments, EachArgumentThatTheInstrumentsReadIsCheckedOverItsWholeRangeAndItsKind) {
  config_.env().set("VEDEZ_MAX_SWEEP_POINTS", argument_ranges::kMostPointsText);
  setting_ranges::Set set;
  set.call = [this](const std::string& tool, const ojson& arguments) { return call(tool, arguments); };
  set.tasks = [this] { return static_cast<std::size_t>(task_begins()); };
  argument_ranges::expect_every_argument_range(set);
}

// A bool handed in process (past the framework's check of the kinds) is no
// number of any argument the instruments read.
TEST_F(Arguments, ABoolIsRefusedByTheArgumentsName) {
  struct Case {
    const char* tool;
    const char* argument;
    base::Dict arguments;
    bool list;
  };
  const Value q0 = base::list({"Q0"});
  const Case cases[] = {
      {"s21", "frequency_start", {{"qubits", q0}, {"frequency_end", 0.0}, {"frequency_sample_num", 2}}, false},
      {"s21", "frequency_end", {{"qubits", q0}, {"frequency_start", 0.0}, {"frequency_sample_num", 2}}, false},
      {"s21", "frequency_sample_num", {{"qubits", q0}, {"frequency_start", 0.0}, {"frequency_end", 0.0}}, false},
      {"rabi", "drive_amp", {{"qubits", q0}, {"width", 3e-08}}, true},
      {"rabi", "width", {{"qubits", q0}, {"drive_amp", base::list({0.1})}}, false},
      {"ramsey", "delay", {{"qubits", q0}, {"delta", 2e7}, {"scale", 15}}, false},
      {"t1", "delay", {{"qubits", q0}}, true},
      {"spectrum", "freq", {{"qubits", q0}, {"drive_amp", 0.5}, {"duration", 1e-07}}, true},
      {"spectrum", "drive_amp", {{"qubits", q0}, {"freq", base::list({0.0})}, {"absolute", false}}, false},
      {"spectrum", "duration", {{"qubits", q0}, {"freq", base::list({0.0})}, {"absolute", false}}, false},
      {"spectrum_2d", "bias", {{"qubits", q0}, {"freq", base::list({0.0})}, {"absolute", false}}, true},
      {"s21vsflux", "freq", {{"qubits_scan", q0}, {"read_bias", base::list({0.0})}}, true},
      {"s21vsflux", "read_bias", {{"qubits_scan", q0}, {"freq", base::list({0.0})}}, true},
      {"drag", "lamb", {{"qubits", q0}, {"pulsePair", base::list({1})}, {"N_repeat", 1}}, true},
      {"drag", "N_repeat", {{"qubits", q0}, {"pulsePair", base::list({1})}, {"lamb", base::list({0.0})}}, false},
      {"powershift", "power", {{"qubits", q0}, {"freq", base::list({0.0})}}, true},
      {"powershift", "freq", {{"qubits", q0}, {"power", base::list({0.1})}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.argument);
    base::Dict args = c.arguments;
    args.set(Value(c.argument), c.list ? base::list({true}) : Value(true));
    try {
      korvendal::task::mcp::check_experiment_arguments(c.tool, args);
      ADD_FAILURE() << "no error";
    } catch (const base::ValueError& e) {
      const std::string text = e.what();
      EXPECT_TRUE(text.starts_with(std::string(c.tool) + ": " + c.argument + " must be ")) << text;
      EXPECT_TRUE(text.ends_with(", got True")) << text;
    }
  }
  EXPECT_EQ(task_begins(), 0);
}

// The refusals say the range and what makes it, in the tool's words: the
// default spectrum (absolute frequencies of +-100 MHz) lies far beyond the
// drive's band; offsets are counted from each qubit's calibrated tone, and
// where qubits bound the two ends differently both are named.
TEST_F(Arguments, ARefusalNamesTheRangeAndWhatMakesIt) {
  struct Case {
    const char* tool;
    ojson arguments;
    std::string text;
  };
  const std::string q0_drive = "the drive channel of Q0 (AWG1.CH1) samples within 1000000000.0 Hz of its LO "
                               "(4670000000.0 Hz): half its rate";
  const std::string m0 = "the readout line M0 (AWG11.CH3) and its digitiser (AD1.CH1) samples within 499500000.0 "
                         "Hz of its LO (5450000000.0 Hz): half its rate, and half its digitiser's rate less the width "
                         "of its readout's tone in frequency (1 / its duration)";
  const Case cases[] = {
      {"spectrum", {{"qubits", {"Q0"}}},
       "spectrum: freq must be a frequency from 3670000100.0 to 5669999900.0 Hz (" + q0_drive +
           "), got -100000000.0"},
      {"spectrum", {{"qubits", {"Q0", "Q1"}}, {"freq", {4.52e9, 6e9}}},
       "spectrum: freq must be a frequency from 3670000100.0 to 5529999900.0 Hz (" + q0_drive +
           "; the drive channel of Q1 (AWG2.CH1) samples within 1000000000.0 Hz of its LO (4530000000.0 Hz): half "
           "its rate), got 6000000000.0"},
      {"spectrum_2d", {{"qubits", {"Q0"}}, {"absolute", false}, {"freq", {-2e9}}, {"bias", {0.0}}},
       "spectrum_2d: freq must be an offset from -850299900.0 to 1149699900.0 Hz (the tone of Q0 is its "
       "gate.R.Q0.params.frequency (4520300000.0 Hz) plus the offset, and " + q0_drive + "), got -2000000000.0"},
      {"s21", {{"qubits", {"Q0", "Q2"}}, {"frequency_start", -4e8}},
       "s21: frequency_start must be an offset from -298499900.0 to 200499900.0 Hz (the readout tone of Q0 is its "
       "gate.Measure.Q0.params.frequency (5249000000.0 Hz) plus the offset, and " + m0 +
           "; the readout tone of Q2 is its gate.Measure.Q2.params.frequency (5749000000.0 Hz) plus the offset, and " +
           m0 + "), got -400000000.0"},
      {"s21", {{"qubits", {"Q0", "Q1"}}, {"frequency_sample_num", 0}},
       "s21: frequency_sample_num must be a whole number from 1 to 383479 (the sweep measures frequency_sample_num "
       "points, at least one, and a sweep has at most 1000000 points (option max_sweep_points), and a record holds "
       "up to 383479 points of 2 read qubits (RAZUD_MAX_ANSWER_BYTES, 67108864 bytes)), got 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    EXPECT_EQ(call(c.tool, c.arguments), std::make_pair(c.text, true));
  }
  EXPECT_EQ(task_begins(), 0);
}

// A sweep that runs past a resonance within the band measures it: s21
// across Q0's resonator, and a spectrum across Q0's transition, whose peak
// lies at the qubit.
TEST_F(Arguments, ASweepAcrossAResonanceWithinTheBandMeasuresIt) {
  const auto [s21, s21_failed] =
      call("s21", {{"qubits", {"Q0"}}, {"frequency_start", -4e7}, {"frequency_end", 4e7}, {"frequency_sample_num", 5}});
  EXPECT_FALSE(s21_failed) << s21;
  ojson freq = ojson::array();
  for (int i = 0; i < 9; ++i) freq.push_back(-2e6 + 5e5 * i);
  const auto [rid, failed] = call("spectrum", {{"qubits", {"Q0"}}, {"freq", freq}, {"absolute", false},
                                               {"drive_amp", 0.002}, {"duration", 2.7e-06}});
  ASSERT_FALSE(failed) << rid;
  const std::vector<double> p = populations(rid);
  ASSERT_EQ(p.size(), 9u);
  // (The calibrated tone lies 300 kHz above the qubit's 4.52e9 Hz.)
  const double peak = 4.5203e9 + freq[std::max_element(p.begin(), p.end()) - p.begin()].get<double>();
  EXPECT_LE(std::abs(peak - 4.52e9), 5e5) << peak;
}

// A lab script that skips the tools' checks meets the instruments' refusal:
// Q0's transition driven 4 GHz above its band would sound in the band and
// show a resonance where there is none.
TEST_F(Arguments, ALabScriptThatSkipsTheChecksMeetsTheInstrumentsRefusal) {
  const double alias = 4.5203e9 + 4e9;
  test_support::expect_error_containing<base::RuntimeError>(
      [&] {
        korvendal::razud_tools::spectrum(base::list({"Q0"}), base::list({alias}), Value(0.002), Value(2.7e-06),
                                         Value(true), Value(true), Value("population"), Value(false), true);
      },
      "instrument channel AWG1.CH1 (Q0.waveform.RF.I): the waveform plays a tone 3850300000.0");
}
