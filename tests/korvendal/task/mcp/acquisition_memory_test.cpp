// Readouts against the acquisition memory of the chip's digitisers, and one
// point of a record that keeps them against what a record may carry:
// refused before any task by the setting that makes them long, the longest
// value named fits (the workflow set's in
// tests/korvendal/task/vedez/mcp/stated_maximum/), and a call whose
// allocation fails all the same answers in words while the service goes on.
#include "korvendal/task/mcp/acquisition_memory.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "korvendal/task/mcp/tools.hpp"
#include "korvendal/task/razud/templates/harness.hpp"
#include "korvendal/task/razud/tools/tools.hpp"
#include "support/child_run.hpp"
#include "support/record_maximum.hpp"
#include "support/sanitizer.hpp"
#include "support/tool_call.hpp"
#include "support/tool_test.hpp"

namespace {

using base::Value;
using ojson = nlohmann::ordered_json;

using Readouts = test_support::ToolTest;

const ojson kOneDelay = {{"qubits", {"Q3"}}, {"delay", {1e-06}}};
const std::string kClock = " and up to 1.6e-08 s of the digitiser's clock on the readout line ";
const std::string kHolds = ", whose acquisition memory holds 1048576 samples";
// What a refusal of the rate adds: the digitiser's highest rate.
const std::string kMost = "; its digitiser records at most 2500000000.0 samples per second (dev.AD";
const std::string kTones =
    "; its readout tones lie up to 201000000.0 Hz from the line's LO, and it records them with their width in "
    "frequency (1 / the duration) within half its rate of it";

}  // namespace

TEST_F(Readouts, ARecordBeyondTheAcquisitionMemoryIsRefusedByWhatMakesItLongAndTheLongestValueNamedWorks) {
  using Settings = std::vector<std::pair<const char*, Value>>;
  const struct {
    const char* what;
    Settings settings;  // written first
    const char* tool;
    ojson arguments;
    std::string message;
    std::pair<const char*, Value> longest;  // written after the refusal: the call then works
  } cases[] = {
      // A long readout at the digitiser's usual rate: the duration.
      {"duration", {{"gate.Measure.Q3.params.duration", Value(0.008)}}, "t1", kOneDelay,
       "t1: gate.Measure.Q3.params.duration must be a time from 3.3444817e-09 to 0.00104856 seconds (the readout of "
       "Q3 is recorded for its duration" + kClock + "M1 (AD2.CH1)" + kHolds +
           ", 0.001048576 s at 1000000000.0 samples per second" + kTones + "), got 0.008",
       {"gate.Measure.Q3.params.duration", Value(0.00104856)}},
      // The usual duration at a rate far beyond: the rate.
      {"rate", {{"M0.adcsr", Value(1e13)}}, "s21",
       {{"qubits", {"Q0"}}, {"frequency_start", 0.0}, {"frequency_end", 0.0}, {"frequency_sample_num", 1}},
       "s21: M0.adcsr must be a rate from 403000010.0 to 2500000000.0 samples per second (the readout of Q0 is "
       "recorded for its duration (2e-06 s)" + kClock + "M0 (AD1.CH1)" + kHolds + kMost + "1.max_rate)" + kTones +
           "), got 10000000000000.0",
       {"M0.adcsr", Value(2500000000.0)}},
      {"no rate", {{"M1.adcsr", Value(-1.0)}}, "t1", kOneDelay,
       "t1: M1.adcsr must be a rate from 403000010.0 to 2500000000.0 samples per second (the readout of Q3 is "
       "recorded for its duration (2e-06 s)" + kClock + "M1 (AD2.CH1)" + kHolds + kMost + "2.max_rate)" + kTones +
           "), got -1.0",
       {"M1.adcsr", Value(1e9)}},
      // The record of a line is as long as its longest readout; the least rate is its shortest's (Q0's 2 us),
      // whose tone is the wider.
      {"longest of a line", {{"M0.adcsr", Value(1e13)}, {"gate.Measure.Q1.params.duration", Value(4e-06)}}, "t1",
       {{"qubits", {"Q0", "Q1", "Q3"}}, {"delay", {1e-06}}},
       "t1: M0.adcsr must be a rate from 403000010.0 to 2500000000.0 samples per second (the readout of Q1 is "
       "recorded for its duration (4e-06 s)" + kClock + "M0 (AD1.CH1)" + kHolds + kMost + "1.max_rate)" + kTones +
           "), got 10000000000000.0",
       {"M0.adcsr", Value(2500000000.0)}},
      // A raw trace keeps every one of spectrum's shots.
      {"traced", {{"gate.Measure.Q0.params.duration", Value(3e-06)}}, "spectrum",
       {{"qubits", {"Q0"}}, {"freq", {0.0}}, {"signal", "trace"}, {"absolute", false}},
       "spectrum: gate.Measure.Q0.params.duration must be a time from 3.3444817e-09 to 2.032e-06 seconds (spectrum "
       "keeps the record of each of its 512 shots of the readout of Q0, recorded for its duration" + kClock +
           "M0 (AD1.CH1)" + kHolds + ", 2048 samples a shot, 2.048e-06 s at 1000000000.0 samples per second" +
           kTones + "), got 3e-06",
       {"gate.Measure.Q0.params.duration", Value(2.032e-06)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Settings before;
    for (const auto& [key, value] : c.settings) {
      before.emplace_back(key, tree(key));
      set(key, value);
    }
    server().reset_test();
    EXPECT_EQ(call(c.tool, c.arguments), std::make_pair(c.message, true));
    EXPECT_EQ(task_begins(), 0);
    set(c.longest.first, c.longest.second);
    const auto [rid, failed] = call(c.tool, c.arguments);
    EXPECT_FALSE(failed) << rid;
    for (const auto& [key, value] : before) set(key, value);
  }
}

// A readout of no length reads nothing, alone on its line or beside a
// longer one (the line's record is as long as the longer: the instruments
// would demodulate the other qubit's tone for it): refused by its duration,
// with the range the instruments name, before any task.
// (A readout too short for a sample of any clock is named by its duration
// too, not by a clock of its line.)
TEST_F(Readouts, AReadoutOfNoLengthIsRefusedEvenBesideALongerOne) {
  const std::string range = " must be a time from 3.3444817e-09 to 0.00104856 seconds (the readout of ";
  const std::string at_usual_rate = ", 0.001048576 s at 1000000000.0 samples per second" + kTones + "), got ";
  const struct {
    const char* what;
    ojson qubits;
    const char* read;  // the qubit whose readout is too short
    double duration;
    std::string message;
  } cases[] = {
      {"alone", {"Q3"}, "Q3", 0.0,
       "t1: gate.Measure.Q3.params.duration" + range + "Q3 is recorded for its duration" + kClock + "M1 (AD2.CH1)" +
           kHolds + at_usual_rate + "0.0"},
      {"beside a longer one", {"Q0", "Q1"}, "Q1", 0.0,
       "t1: gate.Measure.Q1.params.duration" + range + "Q1 is recorded for its duration and up to 1.6e-08 s of the "
           "digitiser's clock on the readout line M0 (AD1.CH1)" + kHolds + at_usual_rate + "0.0"},
      {"shorter than a sample of any clock", {"Q3"}, "Q3", 1e-12,
       "t1: gate.Measure.Q3.params.duration" + range + "Q3 is recorded for its duration" + kClock + "M1 (AD2.CH1)" +
           kHolds + at_usual_rate + "1e-12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string key = std::string("gate.Measure.") + c.read + ".params.duration";
    const Value before = tree(key);
    set(key, Value(c.duration));
    server().reset_test();
    EXPECT_EQ(call("t1", {{"qubits", c.qubits}, {"delay", {1e-06}}}), std::make_pair(c.message, true));
    EXPECT_EQ(task_begins(), 0);
    set(key, before);
  }
}

TEST_F(Readouts, TheAcquisitionMemoryIsTheChipsNotTheTrees) {
  // M1's digitiser AD2 keeps 4,096 samples: 4.1 us at 1 GS/s.
  server().set_chip(template_test::demo_chip_with("AD2", "acquisition_memory", 4096));
  set("dev.AD2.acquisition_memory", Value(100000000));  // changes nothing
  set("gate.Measure.Q3.params.duration", Value(5e-06));
  EXPECT_EQ(call("t1", kOneDelay),
            std::make_pair("t1: gate.Measure.Q3.params.duration must be a time from 3.3444817e-09 to 4.08e-06 seconds "
                           "(the readout of Q3 is recorded for its duration" + kClock +
                               "M1 (AD2.CH1), whose acquisition memory holds 4096 samples, 4.096e-06 s at "
                               "1000000000.0 samples per second" + kTones + "), got 5e-06",
                           true));
  EXPECT_EQ(task_begins(), 0);
  // The longest value named fits the simulated digitiser too.
  set("gate.Measure.Q3.params.duration", Value(4.08e-06));
  const auto [rid, failed] = call("t1", kOneDelay);
  EXPECT_FALSE(failed) << rid;
}

TEST_F(Readouts, ACallWhoseAllocationFailsAnswersInWordsAndTheNextIsServed) {
  if (!kvtest::alone_in_a_program_of_its_own()) return;
  // Six qubits at the longest readout that the digitisers keep take a few
  // hundred MB; with 120 MB more to be had, the call fails in words and a
  // readout of the usual length is then measured in the same process.
  const ojson six = {"Q0", "Q1", "Q2", "Q3", "Q4", "Q5"};
  const test_support::ChildRun run = test_support::run_in_child(
      [&] {
        for (const char* q : {"Q0", "Q1", "Q2", "Q3", "Q4", "Q5"})
          set(std::string("gate.Measure.") + q + ".params.duration", Value(0.00104856));
        const auto [text, failed] = call("t1", {{"qubits", six}, {"delay", {1e-06}}});
        const std::string words = ": out of memory (an allocation failed); the task failed";
        if (!failed || text.rfind("t1: task ", 0) != 0 || !text.ends_with(words)) {
          std::fprintf(stderr, "child: %s\n", text.c_str());
          return 1;
        }
        for (const char* q : {"Q0", "Q1", "Q2", "Q3", "Q4", "Q5"})
          set(std::string("gate.Measure.") + q + ".params.duration", Value(2e-06));
        const auto [rid, next_failed] = call("t1", {{"qubits", six}, {"delay", {1e-06}}});
        if (next_failed) std::fprintf(stderr, "child: %s\n", rid.c_str());
        return next_failed ? 2 : 0;
      },
      {.address_space_mb = 120});
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exit_code, 0);
}

// The refusals in full: what one point keeps, what the rest of it takes and
// the bound, the lesser of the record's and the digitisers' memory's.
TEST_F(Readouts, APointBeyondARecordIsRefusedByWhatMakesItLong) {
  const struct {
    const char* what;
    std::vector<std::pair<const char*, Value>> settings;
    std::size_t limit;
    ojson arguments;
    std::string message;
  } cases[] = {
      {"two qubits of one line as shipped: the rate of the line", {}, 0,
       {{"qubits", {"Q0", "Q1"}}, {"signal", "trace"}},
       "spectrum: M0.adcsr must be a rate from 403000010.0 to 649801580.0 samples per second (spectrum's record "
       "keeps, for each point, the trace of each of its 512 shots of the record of the readout line M0 (AD1.CH1) "
       "for each of its read qubits (Q0, Q1), up to 50 bytes a sample; the record is as long as its longest "
       "readout, of Q0 (2e-06 s) and up to 1.6e-08 s of the digitiser's clock; with the rest of the point (25 "
       "bytes), a point may take at most 67108864 bytes (RAZUD_MAX_ANSWER_BYTES)" + kTones + "), got 1000000000.0"},
      {"a shorter readout beside the longest of a line: the longest's duration",
       {{"gate.Measure.Q1.params.duration", Value(1e-06)}}, 0, {{"qubits", {"Q0", "Q1"}}, {"signal", "trace"}},
       "spectrum: gate.Measure.Q0.params.duration must be a time from 3.3444817e-09 to 1.294e-06 seconds "
       "(spectrum's record keeps, for each point, the trace of each of its 512 shots of the record of the readout "
       "line M0 (AD1.CH1) for each of its read qubits (Q0, Q1), up to 50 bytes a sample; the record is as long as "
       "its longest readout, of Q0 and up to 1.6e-08 s of the digitiser's clock at 1000000000.0 samples per "
       "second; with the rest of the point (25 bytes), a point may take at most 67108864 bytes "
       "(RAZUD_MAX_ANSWER_BYTES)" + kTones + "), got 2e-06"},
      {"two lines: the qubits", {}, 0, {{"qubits", {"Q0", "Q3"}}, {"signal", "trace"}},
       "spectrum: qubits must name at most 1 read qubit (one point of the signal 'trace' takes up to 51609600 bytes "
       "for the longest readout, of Q0 (25600 bytes a sample of its record), and 25 a sweep value, and a record may "
       "take at most 67108864 bytes (RAZUD_MAX_ANSWER_BYTES)), got 2"},
      {"the qubits", {}, 40000, {{"qubits", {"Q0", "Q1"}}, {"signal", "iq"}},
       "spectrum: qubits must name at most 1 read qubit (one point of the signal 'iq' takes up to 25600 bytes a "
       "read qubit, and 25 a sweep value, and a record may take at most 40000 bytes (RAZUD_MAX_ANSWER_BYTES)), got "
       "2"},
      {"the qubits, by their readouts' length", {}, 300000,
       {{"qubits", {"Q0", "Q1", "Q2", "Q3", "Q4", "Q5"}}, {"signal", "trace_avg"}},
       "spectrum: qubits must name at most 2 read qubits (one point of the signal 'trace_avg' takes up to 100800 "
       "bytes for the longest readout, of Q0 (50 bytes a sample of its record), and 25 a sweep value, and a record "
       "may take at most 300000 bytes (RAZUD_MAX_ANSWER_BYTES)), got 6"},
      {"the signal", {}, 10000, {{"qubits", {"Q0"}}, {"signal", "iq"}},
       "spectrum: signal 'iq' keeps too much of a point for a record (it takes up to 25600 bytes a read qubit, and "
       "a record may take at most 10000 bytes (RAZUD_MAX_ANSWER_BYTES)); of the signals, 'state' keeps the most "
       "that fits (1049 bytes a point)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::pair<const char*, Value>> before;
    for (const auto& [key, value] : c.settings) {
      before.emplace_back(key, tree(key));
      set(key, value);
    }
    const record_maximum::MaxAnswerBytes limit(c.limit);
    ojson arguments = c.arguments;
    arguments["freq"] = {0.0};
    arguments["absolute"] = false;
    const int tasks = task_begins();
    EXPECT_EQ(call("spectrum", arguments), std::make_pair(c.message, true));
    EXPECT_EQ(task_begins(), tasks);
    for (const auto& [key, value] : before) set(key, value);
  }
}

TEST_F(Readouts, EachSignalsStatedMaximumIsMeasuredAndOneStepBeyondIsRefused) {
  server().set_chip(template_test::demo_chip_with("AD1", "acquisition_memory", record_maximum::kAd1Memory));
  record_maximum::Set tools;
  tools.call = [this](const std::string& tool, const ojson& arguments) { return call(tool, arguments); };
  tools.query = [this](const std::string& key) { return tree(key); };
  tools.update = [this](const std::string& key, const Value& value) { set(key, value); };
  tools.tasks = [this] { return static_cast<std::size_t>(task_begins()); };
  record_maximum::expect_every_record_maximum(tools);
}
