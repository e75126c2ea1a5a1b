// One point of a record, counted before any task: a point that a record
// cannot carry is refused by what makes it long, and the value the refusal
// names is measured (the workflow set's in
// tests/korvendal/task/vedez/mcp/stated_maximum/).
#include "korvendal/task/mcp/record_size.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "korvendal/task/mcp/tools.hpp"
#include "korvendal/task/razud/templates/harness.hpp"
#include "korvendal/task/razud/tools/tools.hpp"
#include "support/record_maximum.hpp"
#include "support/tool_call.hpp"

namespace {

using base::Value;
using ojson = nlohmann::ordered_json;

class RecordPoints : public template_test::TemplateTest {
 protected:
  // Loads the MCP tool set and the razud tool package, then resets the test server, so each test
  // starts from that server state with both loaded.
  void SetUp() override {
    TemplateTest::SetUp();
    korvendal::task::mcp::tools::load();
    korvendal::razud_tools::load_package();
    server().reset_test();
  }

  // Calls a tool through the loaded tool set; the pair is the answer's text and whether it is an
  // error, which the cases compare with make_pair(message, true).
  std::pair<std::string, bool> call(const std::string& tool, ojson arguments) {
    return test_support::call_tool(korvendal::task::mcp::tools::load(), tool, std::move(arguments));
  }

  // Counts the server's recorded calls whose first item is "task_begin"; an unchanged count across
  // a refused call shows that no task started for it.
  std::size_t task_begins() {
    std::size_t n = 0;
    for (const auto& c : server().calls()) n += c.items()[0] == Value("task_begin");
    return n;
  }
};

// Q0 and Q1, which the first two cases read on one readout line, M0, as their messages say.
const ojson kTwo = {"Q0", "Q1"};

}  // namespace

// The refusals in full: what one point keeps, what the rest of it takes and
// the bound, the lesser of the record's and the digitisers' memory's.
TEST_F(RecordPoints, APointBeyondARecordIsRefusedByWhatMakesItLong) {
  // A limit of 0 keeps the bound as shipped, which those messages name as 67108864 bytes; settings
  // are tree updates made before the call and put back after it.
  const struct {
    const char* what;
    std::vector<std::pair<const char*, Value>> settings;
    std::size_t limit;
    ojson arguments;
    std::string message;
  } cases[] = {
      {"two qubits of one line as shipped: the rate of the line", {}, 0, {{"qubits", kTwo}, {"signal", "trace"}},
       "spectrum: M0.adcsr must be a rate from 0 to 649801580.0 samples per second (spectrum's record keeps, for "
       "each point, the trace of each of its 512 shots of the record of the readout line M0 (AD1.CH1) for each of "
       "its read qubits (Q0, Q1), up to 50 bytes a sample; the record is as long as its longest readout, of Q0 "
       "(2e-06 s) and up to 1.6e-08 s of the digitiser's clock; with the rest of the point (25 bytes), a point may "
       "take at most 67108864 bytes (RAZUD_MAX_ANSWER_BYTES)), got 1000000000.0"},
      {"a shorter readout beside the longest of a line: the longest's duration",
       {{"gate.Measure.Q1.params.duration", Value(1e-06)}}, 0, {{"qubits", kTwo}, {"signal", "trace"}},
       "spectrum: gate.Measure.Q0.params.duration must be a time from 0 to 1.294e-06 seconds (spectrum's record "
       "keeps, for each point, the trace of each of its 512 shots of the record of the readout line M0 (AD1.CH1) "
       "for each of its read qubits (Q0, Q1), up to 50 bytes a sample; the record is as long as its longest "
       "readout, of Q0 and up to 1.6e-08 s of the digitiser's clock at 1000000000.0 samples per second; with the "
       "rest of the point (25 bytes), a point may take at most 67108864 bytes (RAZUD_MAX_ANSWER_BYTES)), got "
       "2e-06"},
      {"two lines: the qubits", {}, 0, {{"qubits", {"Q0", "Q3"}}, {"signal", "trace"}},
       "spectrum: qubits must name at most 1 read qubit (one point of the signal 'trace' takes up to 51609600 bytes "
       "for the longest readout, of Q0 (25600 bytes a sample of its record), and 25 a sweep value, and a record may "
       "take at most 67108864 bytes (RAZUD_MAX_ANSWER_BYTES)), got 2"},
      {"the qubits", {}, 40000, {{"qubits", kTwo}, {"signal", "iq"}},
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
    // Keeps each setting's earlier value before updating it, so that the end of the iteration can
    // restore the tree for the next case.
    std::vector<std::pair<const char*, Value>> before;
    for (const auto& [key, value] : c.settings) {
      before.emplace_back(key, tree(key));
      server().call("update", {Value(key), value});
    }
    // The record bound for this case, the one the messages name as RAZUD_MAX_ANSWER_BYTES (40000,
    // 300000 or 10000 where a case gives one).
    const record_maximum::MaxAnswerBytes limit(c.limit);
    ojson arguments = c.arguments;
    // One sweep value; the messages count it as 25 bytes on top of what the point keeps.
    arguments["freq"] = {0.0};
    // The count before the call, compared just after it.
    const std::size_t tasks = task_begins();
    EXPECT_EQ(call("spectrum", arguments), std::make_pair(c.message, true));
    // The refusal comes before any task: no task_begin was added.
    EXPECT_EQ(task_begins(), tasks);
    // Puts back the values saved above, so a later case sees the tree as shipped.
    for (const auto& [key, value] : before) server().call("update", {Value(key), value});
  }
}

TEST_F(RecordPoints, EachSignalsStatedMaximumIsMeasuredAndOneStepBeyondIsRefused) {
  // The chip is rebuilt from the inside out: AD1 gets the acquisition memory
  // record_maximum::kAd1Memory, is set back into dev, and dev into the chip, since each level is a
  // copy taken with as_dict.
  base::Dict chip = razud_test::demo_chip().as_dict();
  base::Dict dev = chip.at(Value("dev")).as_dict();
  base::Dict ad1 = dev.at(Value("AD1")).as_dict();
  ad1.set(Value("acquisition_memory"), Value(record_maximum::kAd1Memory));
  dev.set(Value("AD1"), Value(std::move(ad1)));
  chip.set(Value("dev"), Value(std::move(dev)));
  // The server measures with this chip from here on, so the digitiser memory bound that
  // record_maximum expects is the one in force.
  server().set_chip(std::move(chip));
  // Hands record_maximum the fixture's tool call, tree query, tree update and task count;
  // expect_every_record_maximum then uses them to check each signal's stated maximum and the step
  // beyond it.
  record_maximum::Set set;
  set.call = [this](const std::string& tool, const ojson& arguments) { return call(tool, arguments); };
  set.query = [this](const std::string& key) { return tree(key); };
  set.update = [this](const std::string& key, const Value& value) { server().call("update", {Value(key), value}); };
  set.tasks = [this] { return task_begins(); };
  record_maximum::expect_every_record_maximum(set);
}
