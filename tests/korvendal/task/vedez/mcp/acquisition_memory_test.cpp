// The workflow tool set refuses a readout that its digitiser cannot keep
// before any run, in the default set's words (tools_test.cpp starts the
// stand-in for this program).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "korvendal/task/vedez/mcp/tools.hpp"
#include "platform/razud/client.hpp"
#include "support/standin_process.hpp"
#include "support/tool_call.hpp"

namespace {

using base::Value;
using ojson = nlohmann::ordered_json;

// Loads the workflow tool set anew for each call and returns the tool's text together with a flag
// that is true when that text is an error.
std::pair<std::string, bool> call(const std::string& tool, const ojson& arguments) {
  return test_support::call_tool(korvendal::task::vedez::mcp::tools::load(), tool, arguments);
}

// The id of a task begun and ended at once: the one after the last.
std::int64_t next_tid(platform::razud::Connection& server) {
  // Begins a throwaway task, and the server's reply carries its id under "tid".
  const Value tid = server.call("task_begin", {Value("probe"), Value("iq"), Value(1)})["tid"];
  // Ends the probe task at once as failed, so probing leaves no task running.
  server.call("task_end", {tid, Value(base::List{}), Value("failed"), Value("probe")});
  // Because each probe itself takes an id, a later probe gets exactly this id plus one only if no
  // other task began in between.
  return tid.as_int();
}

TEST(WorkflowReadouts, ARecordBeyondTheAcquisitionMemoryIsRefusedBeforeAnyRun) {
  auto server = platform::razud::connect("RazudServer", "127.0.0.1", test_support::StandinProcess::port());
  // Taken before the cases, so the check at the end can show that every refusal came before any
  // task began.
  const std::int64_t tid = next_tid(server);
  const struct {
    const char* key;
    Value value;
    const char* tool;
    ojson arguments;
    // The expected message is compared whole, with the value echoed in Python's repr, so true
    // appears as True and 1e13 as 10000000000000.0. The first case's upper end is the acquisition
    // memory's span less the clock margin: 1048576 / 1e9 = 0.001048576 s, minus 1.6e-08 s, gives
    // 0.00104856 s.
    std::string message;
  } cases[] = {
      {"gate.Measure.Q3.params.duration", Value(0.008), "t1", {{"qubits", {"Q3"}}, {"delay", {1e-06}}},
       "t1: gate.Measure.Q3.params.duration must be a time from 3.3444817e-09 to 0.00104856 seconds (the readout of "
       "Q3 is recorded for its duration and up to 1.6e-08 s of the digitiser's clock on the readout line M1 "
       "(AD2.CH1), whose acquisition memory holds 1048576 samples, 0.001048576 s at 1000000000.0 samples per second; "
       "its readout tones lie up to 201000000.0 Hz from the line's LO, and it records them with their width in "
       "frequency (1 / the duration) within half its rate of it), got 0.008"},
      {"M0.adcsr", Value(1e13), "s21",
       {{"qubits", {"Q0"}}, {"frequency_start", 0.0}, {"frequency_end", 0.0}, {"frequency_sample_num", 1}},
       "s21: M0.adcsr must be a rate from 403000010.0 to 2500000000.0 samples per second (the readout of Q0 is "
       "recorded for its duration (2e-06 s) and up to 1.6e-08 s of the digitiser's clock on the readout line M0 "
       "(AD1.CH1), whose acquisition memory holds 1048576 samples; its digitiser records at most 2500000000.0 "
       "samples per second (dev.AD1.max_rate); its readout tones lie up to 201000000.0 Hz from the line's LO, and it "
       "records them with their width in frequency (1 / the duration) within half its rate of it), got 10000000000000.0"},
      // A rate that would record noise: refused, with a range that does not start at 0.
      {"M0.adcsr", Value(true), "s21",
       {{"qubits", {"Q0"}}, {"frequency_start", 0.0}, {"frequency_end", 0.0}, {"frequency_sample_num", 1}},
       "s21: M0.adcsr must be a rate from 403000010.0 to 2500000000.0 samples per second (the readout of Q0 is "
       "recorded for its duration (2e-06 s) and up to 1.6e-08 s of the digitiser's clock on the readout line M0 "
       "(AD1.CH1), whose acquisition memory holds 1048576 samples; its digitiser records at most 2500000000.0 "
       "samples per second (dev.AD1.max_rate); its readout tones lie up to 201000000.0 Hz from the line's LO, and it "
       "records them with their width in frequency (1 / the duration) within half its rate of it), got True"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    // The old value is saved so that each case starts from the tree as it was found.
    const Value before = server.query(c.key);
    server.update(c.key, c.value);
    const auto answer = call(c.tool, c.arguments);
    // The old value is restored before the check, so a mismatch still leaves the next case an
    // unchanged tree.
    server.update(c.key, before);
    // The true in the pair means the answer must come back as an error.
    EXPECT_EQ(answer, std::make_pair(c.message, true));
  }
  // No task began between the probes.
  EXPECT_EQ(next_tid(server), tid + 1);
}

}  // namespace
