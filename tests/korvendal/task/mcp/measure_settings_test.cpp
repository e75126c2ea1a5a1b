// The "measure" settings that every experiment's circuit builders read are
// checked before any task, on every experiment tool, in the builders' words
// (the ranges of each, on both tool sets: tests/support/setting_ranges.hpp).
#include "korvendal/task/mcp/measure_settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/chips.hpp"
#include "support/tool_test.hpp"

namespace {

using base::Value;
using ojson = nlohmann::ordered_json;

class MeasureSettings : public test_support::ToolTest {};

const std::vector<std::pair<const char*, ojson>>& calls() {
  static const ojson q0 = {"Q0"};
  static const std::vector<std::pair<const char*, ojson>> c = {
      {"t1", {{"qubits", q0}, {"delay", {0.0}}}},
      {"singleshot", {{"qubits", q0}}},
      {"rabi", {{"qubits", q0}, {"drive_amp", {0.1}}, {"width", 2e-08}}},
      {"spectrum", {{"qubits", q0}, {"freq", {0.0}}, {"absolute", false}, {"signal", "population"}}},
      {"s21", {{"qubits", q0}, {"frequency_start", 0.0}, {"frequency_end", 0.0}, {"frequency_sample_num", 1}}},
  };
  return c;
}

}  // namespace

// A pre-read delay that is no time of its range is refused before any task
// begins, naming the setting: True (which would wait a second), a negative
// one (which would take the readout before the pulse), a text or None
// (which the compiler would fail on in words that name no setting).
TEST_F(MeasureSettings, EveryExperimentRefusesAPreReadDelayThatIsNoTimeOfItsRange) {
  const Value before = tree("measure.delaybeforeread");
  const int tasks = task_begins();
  for (const Value& v : {Value(true), Value(-5e-08), Value(-1e-06), Value("5e-8"), Value()}) {
    set("measure.delaybeforeread", v);
    for (const auto& [tool, arguments] : calls()) {
      SCOPED_TRACE(std::string(tool) + " " + v.repr());
      const auto [text, failed] = call(tool, arguments);
      EXPECT_TRUE(failed);
      EXPECT_EQ(text, std::string(tool) +
                          ": measure.delaybeforeread must be a time from 0 to 50.0 seconds (the wait after the "
                          "experiment's pulses, before the readout; a circuit's set-up waits share the 223 s that "
                          "the instruments' clock of femtoseconds keeps beyond the 9000 s of a point's pulses, waits "
                          "and readouts), got " +
                          v.repr());
    }
  }
  EXPECT_EQ(task_begins(), tasks);
  set("measure.delaybeforeread", before);
}

// The lists of names, and the amplifiers' settings, which are read only
// while they pump.
TEST_F(MeasureSettings, TheListsAndTheAmplifiersSettingsAreRefusedByName) {
  const struct {
    std::vector<std::pair<const char*, Value>> settings;
    std::string text;  // "" where the call measures
  } cases[] = {
      {{{"measure.all_qubits", Value(true)}},
       "t1: measure.all_qubits must be a list of names (texts) (the chip's qubits, which every experiment's set-up "
       "and readout read), got True"},
      {{{"measure.qubits_other", base::list({"Q9"})}},
       "t1: measure.qubits_other must be a list of names of the chip's qubits (the other qubits that every readout "
       "measures; the chip's qubits are ['Q0', 'Q1', 'Q2', 'Q3', 'Q4', 'Q5']), got ['Q9']"},
      {{{"measure.reset_data", base::list({base::list({"Q0", "Q1"})})}},
       "t1: measure.reset_data must be a list of groups, each a list of pairs of two different qubits of the chip "
       "(the swaps of the active reset, which every experiment's set-up repeats four times; the chip's qubits are "
       "['Q0', 'Q1', 'Q2', 'Q3', 'Q4', 'Q5']), got [['Q0', 'Q1']]"},
      {{{"measure.space", Value(true)}, {"measure.jpa_use", Value("JPA0")}}, ""},
      {{{"measure.space", Value(true)}, {"measure.jpa_on", Value("ON")}},
       "t1: measure.space must be a time from 0 to 50.0 seconds (the readout's spacing, a part of the read window "
       "(each amplifier waits half of it); a circuit's set-up waits share the 223 s that the instruments' clock of "
       "femtoseconds keeps beyond the 9000 s of a point's pulses, waits and readouts), got True"},
      {{{"measure.jpa_on", Value("ON")}, {"measure.jpa_use", Value("JPA0")}},
       "t1: measure.jpa_use must be a list of names (texts) (the amplifiers that pump before every readout while "
       "measure.jpa_on is 'ON'), got 'JPA0'"},
      {{{"measure.jpa_on", Value("ON")}, {"measure.space", Value(0)}}, ""},
  };
  const ojson t1 = {{"qubits", {"Q0"}}, {"delay", {0.0}}};
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, Value>> before;
    std::string trace;
    for (const auto& [key, value] : c.settings) {
      before.emplace_back(key, tree(key));
      set(key, value);
      trace += std::string(key) + " " + value.repr() + "; ";
    }
    SCOPED_TRACE(trace);
    const int tasks = task_begins();
    const auto [text, failed] = call("t1", t1);
    EXPECT_EQ(failed, !c.text.empty()) << text;
    if (!c.text.empty()) {
      EXPECT_EQ(text, c.text);
      EXPECT_EQ(task_begins(), tasks);
    }
    for (auto it = before.rbegin(); it != before.rend(); ++it) set(it->first, it->second);
  }
}

// A readout's amplitude beyond full scale names the channel that plays the
// readout: the line's DDS where the chip wires one (veyra2's M0, whose I/Q
// pair plays none of it), else its I channel.
TEST_F(MeasureSettings, AReadoutAmplitudeBeyondFullScaleNamesTheChannelThatPlaysIt) {
  const ojson s21 = {{"qubits", {"Q0"}}, {"frequency_start", 0.0}, {"frequency_end", 0.0},
                     {"frequency_sample_num", 1}};
  for (const auto& [file, channel] : {std::pair{"data/demo-chip.json", "AWG11.CH3"},
                                      std::pair{"data/demo-chip-s18.json", "AWG11.CH3"},
                                      std::pair{"data/demo-chip-veyra2.json", "DDS11.CH1"}}) {
    SCOPED_TRACE(file);
    server().set_chip(test_support::chip_file(file).as_dict());
    const int tasks = task_begins();
    set("gate.Measure.Q0.params.amp", Value(1.5));
    const auto [text, failed] = call("s21", s21);
    EXPECT_TRUE(failed);
    EXPECT_EQ(text, std::string("s21: gate.Measure.Q0.params.amp must be an amplitude from -1.0 to 1.0 of the "
                                "channel's full scale (the readout line M0 (") +
                        channel + ") plays samples within its full scale), got 1.5");
    EXPECT_EQ(task_begins(), tasks);
  }
}
