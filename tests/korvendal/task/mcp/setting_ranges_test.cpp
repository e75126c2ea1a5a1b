// The ranges of the settings an experiment's gates and instruments read, on
// the default tool set (tests/support/setting_ranges.hpp; the workflow set
// in tests/korvendal/task/vedez/mcp/stated_maximum/): every setting a t1
// reads is checked over its whole range and its kind before any task, and
// the ends named work.
#include "korvendal/task/mcp/setting_ranges.hpp"

#include <gtest/gtest.h>

#include <complex>
#include <vector>

#include "korvendal/task/mcp/tools.hpp"
#include "korvendal/task/razud/templates/harness.hpp"
#include "korvendal/task/razud/tools/tools.hpp"
#include "platform/razud/client.hpp"
#include "support/expect.hpp"
#include "support/played_settings.hpp"
#include "support/set_up_gates.hpp"
#include "support/setting_ranges.hpp"
#include "support/tool_call.hpp"
#include "support/tool_test.hpp"

namespace {

using base::Value;
using ojson = nlohmann::ordered_json;

class Settings : public test_support::ToolTest {
 protected:
  // The tables' set, on the demo chip whose Q0 drive holds few samples.
  setting_ranges::Set few_drive_samples() {
    server().set_chip(template_test::demo_chip_with("AWG1", "waveform_memory", setting_ranges::kDriveMemory));
    setting_ranges::Set set;
    set.call = [this](const std::string& tool, const ojson& arguments) { return call(tool, arguments); };
    set.query = [this](const std::string& key) { return tree(key); };
    set.update = [this](const std::string& key, const Value& value) { this->set(key, value); };
    set.tasks = [this] { return static_cast<std::size_t>(task_begins()); };
    return set;
  }

  // How far singleshot on Q0 parts the states 0 and 1: the distance of the
  // means of their shots' IQ in units of the shots' spread (the root mean
  // square of the two states' standard deviations along it).
  double separation() {
    const auto [rid, failed] = call("singleshot", {{"qubits", {"Q0"}}});
    EXPECT_FALSE(failed) << rid;
    if (failed) return 0;
    const Value record = server().call("get_data_by_rid", {Value(std::stoll(rid))});
    const base::Array& iq = record["data"]["iq"].as_array();
    // Points (the prepared states) first, then shots (and one read qubit).
    const std::size_t half = iq.size() / 2;
    std::vector<std::complex<double>> s0, s1;
    for (std::size_t i = 0; i < iq.size(); ++i) (i < half ? s0 : s1).push_back(iq.element(i).as_complex());
    const auto mean = [](const std::vector<std::complex<double>>& v) {
      std::complex<double> m = 0;
      for (const auto& x : v) m += x;
      return m / static_cast<double>(v.size());
    };
    const std::complex<double> m0 = mean(s0), m1 = mean(s1);
    const std::complex<double> axis = (m1 - m0) / std::abs(m1 - m0);
    const auto spread = [&](const std::vector<std::complex<double>>& v, std::complex<double> m) {
      double sum = 0;
      for (const auto& x : v) sum += std::norm(((x - m) * std::conj(axis)).real());
      return sum / static_cast<double>(v.size());
    };
    return std::abs(m1 - m0) / std::sqrt((spread(s0, m0) + spread(s1, m1)) / 2);
  }
};

}  // namespace

TEST_F(Settings, EverySettingATaskReadsIsCheckedOverItsWholeRangeAndItsKind) {
  setting_ranges::expect_every_setting_range(few_drive_samples());
}

TEST_F(Settings, ASettingIsCheckedAsTheExperimentPlaysItAndRefusedByItsOwnName) {
  played_settings::expect_every_case(few_drive_samples());
}

TEST_F(Settings, TheSettingsOfTheGatesTheSetUpPlaysAreRefusedOutsideTheirRulesByName) {
  set_up_gates::expect_every_setting_refused(few_drive_samples());
}

TEST_F(Settings, TheSetUpPlaysAResetWithoutBiasAndAFlagOfOneZeroOrNone) {
  set_up_gates::expect_meaningful_reset_settings_played(few_drive_samples());
}

TEST_F(Settings, ADriveFrequencyTheTreeDoesNotHoldIsRefusedByName) {
  set_up_gates::expect_missing_drive_frequency_refused(few_drive_samples());
}

TEST_F(Settings, AnRGateIsReadAndWrittenInTheSetItPlays) {
  set_up_gates::expect_the_played_set_read(few_drive_samples());
}

TEST_F(Settings, TheRateEndsNamedBesideUnlikeReadoutsAreTheOnesTheInstrumentsTake) {
  setting_ranges::expect_rate_ends_of_unlike_readouts(few_drive_samples());
}

// A lab script that runs t1 without the tools' checks meets the same ends
// at the instruments: the least rate the tools name is taken, and the next
// number below it is refused naming it.
TEST_F(Settings, ALabScriptMeetsTheRateEndsTheToolsName) {
  set("gate.Measure.Q1.params.duration", Value(1e-06));
  const auto t1 = [] { return korvendal::razud_tools::t1(base::list({"Q0", "Q1"}), base::list({0.0}), Value(false)); };
  set("M0.adcsr", Value(404000010.0));
  EXPECT_NO_THROW(t1());
  set("M0.adcsr", Value(setting_ranges::below(404000010.0)));
  test_support::expect_error_containing<base::RuntimeError>(
      t1, "instrument channel AD1.CH1 (M0): M0.adcsr must be a rate from 404000010.0 to 2500000000.0 samples per "
          "second (");
}

// Digitiser rates outside the range that records the readout (zero, tiny,
// a bool, negative, below the least, beyond the most): each is refused,
// naming the rate and a range that starts at the least rate that records
// the readout; at the least rate named, the readout measures the qubit
// (excited at delay 0, decayed after 100 us), as at the usual rate.
TEST_F(Settings, ADigitiserRateThatWouldRecordNoiseIsRefusedAndTheLeastNamedMeasures) {
  const ojson t1 = {{"qubits", {"Q0"}}, {"delay", {0.0, 1e-04}}};
  const std::string lead =
      "t1: M0.adcsr must be a rate from 403000010.0 to 2500000000.0 samples per second (the readout of Q0 is "
      "recorded for its duration (2e-06 s) and up to 1.6e-08 s of the digitiser's clock on the readout line M0 "
      "(AD1.CH1), whose acquisition memory holds 1048576 samples; its digitiser records at most 2500000000.0 "
      "samples per second (dev.AD1.max_rate); its readout tones lie up to 201000000.0 Hz from the line's LO, and it "
      "records them with their width in frequency (1 / the duration) within half its rate of it), got ";
  for (const Value& rate : {Value(0), Value(1.0), Value(1e-300), Value(true), Value(-1e9), Value(4.03e8),
                            Value(2.5000001e9), Value(5.2e11)}) {
    SCOPED_TRACE(rate.repr());
    set("M0.adcsr", rate);
    EXPECT_EQ(call("t1", t1), std::make_pair(lead + rate.repr(), true));
  }
  EXPECT_EQ(task_begins(), 0);
  for (const Value& rate : {Value(403000010.0), Value(1e9)}) {
    SCOPED_TRACE(rate.repr());
    set("M0.adcsr", rate);
    const auto [rid, failed] = call("t1", t1);
    ASSERT_FALSE(failed) << rid;
    const std::vector<double> p = populations(rid);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_GT(p[0], 0.8);
    EXPECT_LT(p[1], 0.2);
  }
}

// The digitiser's highest rate (the demo chip's AD1 records at most 2.5e9
// samples a second): its 1024-sample window still spans 410 ns of the
// readout, so the states part by at least half of what the shipped rate
// (1e9) gives; one step above it is refused (the table above).
TEST_F(Settings, AtTheDigitisersHighestRateTheStatesPartByAtLeastHalfOfTheShippedRate) {
  const double shipped = separation();
  EXPECT_GT(shipped, 1.5);
  set("M0.adcsr", Value(2.5e9));
  const double top = separation();
  EXPECT_GE(top, shipped / 2) << "shipped " << shipped;
}

// The trigger delay and its clock at the ends named: the window still
// overlaps the readout for half its length, so the states part (a record
// of noise parts them by about 0).
TEST_F(Settings, AtTheEndsOfTheTriggerDelayAndItsClockTheStatesPart) {
  const double shipped = separation();
  for (const auto& [key, value] : {std::pair{"M0.setting.TRIGD", 0.0}, {"M0.setting.TRIGD", 1.988e-06},
                                   {"M0.setting.triggerClockCycle", 1.6e-08}}) {
    SCOPED_TRACE(std::string(key) + " " + std::to_string(value));
    const Value before = tree(key);
    set(key, Value(value));
    EXPECT_GE(separation(), shipped / 4) << "shipped " << shipped;
    set(key, before);
  }
}

// A value far inside its range gives the physics: a drive of 1e-80 full
// scale, or an "R" gate whose alpha (which scales its amplitude) is 1e-300,
// leaves the qubit in 0, as no drive does: rabi's averaged IQ lies where no
// drive puts it, within a tenth of the way to where a pi pulse (two pulses
// of the calibrated amplitude) puts it; t1's shots read 1 only as the
// readout errs, a few in a hundred.
TEST_F(Settings, AFaintDriveLeavesTheQubitInZero) {
  {
    const auto [rid, failed] =
        call("rabi", {{"qubits", {"Q0"}}, {"drive_amp", {0.0, 1e-80, 1e-78, 1e-300, 0.25}}, {"width", 2e-08}});
    ASSERT_FALSE(failed) << rid;
    const Value record = server().call("get_data_by_rid", {Value(std::stoll(rid))});
    const base::Array& iq = record["data"]["iq_avg"].as_array();
    ASSERT_EQ(iq.size(), 5u);
    const std::complex<double> none = iq.element(0).as_complex(), pi = iq.element(4).as_complex();
    for (std::size_t i = 1; i < 4; ++i)
      EXPECT_LT(std::abs(iq.element(i).as_complex() - none), std::abs(pi - none) / 10) << i;
  }
  set("gate.R.Q0.params.alpha", Value(1e-300));
  const auto [rid, failed] = call("t1", {{"qubits", {"Q0"}}, {"delay", {0.0, 1e-04}}});
  ASSERT_FALSE(failed) << rid;
  for (const double p : populations(rid)) EXPECT_LT(p, 0.15);
}

// A bias whose flux gives no frequency (1e308, within the kind of a bias)
// makes a point's data not finite: every experiment fails that point naming
// the bias and where it comes from, and none records a population or an IQ.
TEST_F(Settings, ABiasThatMakesAPointNotFiniteFailsItNamingTheBias) {
  const ojson q0 = {"Q0"};
  const std::vector<std::pair<const char*, ojson>> calls = {
      {"t1", {{"qubits", q0}, {"delay", {0.0}}}},
      {"spectrum", {{"qubits", q0}, {"freq", {0.0}}, {"absolute", false}, {"signal", "population"}}},
      {"rabi", {{"qubits", q0}, {"drive_amp", {0.1}}, {"width", 2e-08}}},
      {"s21", {{"qubits", q0}, {"frequency_start", 0.0}, {"frequency_end", 0.0}, {"frequency_sample_num", 1}}},
      {"singleshot", {{"qubits", q0}}},
  };
  const std::string named = "the flux bias Q0 holds (inf: its idle bias, Q0.biaslst.idle_bias, plus what its Z "
                            "channel AWG7.CH1 plays, where the Measure gate's bias is) makes no frequency of the "
                            "qubit or its resonator";
  for (const char* key : {"gate.Measure.Q0.params.bias", "Q0.biaslst.idle_bias"}) {
    const Value before = tree(key);
    set(key, Value(1e308));
    for (const auto& [tool, arguments] : calls) {
      SCOPED_TRACE(std::string(key) + " " + tool);
      const auto [text, failed] = call(tool, arguments);
      EXPECT_TRUE(failed) << text;
      EXPECT_NE(text.find(named), std::string::npos) << text;
    }
    set(key, before);
  }
}

// An LO so large that no tone of eight digits lies within its band (1e308,
// 2^64 + 1) makes no range of the gate's frequency possible: the LO itself
// is refused, with the range of LOs that holds the element's tones, whose
// ends measure.
TEST_F(Settings, AnLoBeyondEveryTonesRangeIsNamedWithARangeWhoseEndsWork) {
  const ojson t1 = {{"qubits", {"Q0"}}, {"delay", {0.0}}};
  const struct {
    const char* key;
    std::string range;
    double least, most;
  } cases[] = {
      {"Q0.setting.LO", "t1: Q0.setting.LO must be a frequency from 3520300100.0 to 5520299900.0 Hz (", 3520300100.0,
       5520299900.0},
      {"M0.setting.LO", "t1: M0.setting.LO must be a frequency from 4749500100.0 to 5748499900.0 Hz (", 4749500100.0,
       5748499900.0},
  };
  for (const auto& c : cases) {
    const Value before = tree(c.key);
    const int tasks = task_begins();
    for (const Value& lo : {Value(1e308), Value(18446744073709551617.0), Value(1.7976931348623157e308)}) {
      SCOPED_TRACE(std::string(c.key) + " " + lo.repr());
      set(c.key, lo);
      const auto [text, failed] = call("t1", t1);
      EXPECT_TRUE(failed);
      EXPECT_TRUE(text.starts_with(c.range)) << text;
    }
    EXPECT_EQ(task_begins(), tasks);
    for (const double lo : {c.least, c.most}) {
      set(c.key, Value(lo));
      const auto [rid, failed] = call("t1", t1);
      EXPECT_FALSE(failed) << rid;
    }
    set(c.key, before);
  }
}
