// The stated maximum of what makes one point of spectrum's record long, on
// both tool sets: for each signal and setting, a call one point of whose
// record is more than a record may take is refused before any task by the
// setting that makes it long, the value that refusal names is measured end
// to end, and the next number beyond it is refused before any task.
//
// A case starts from the demo chip as shipped (2 us readouts at 1 GS/s; Q0,
// Q1 and Q2 are read on the line M0, Q3, Q4 and Q5 on M1; their tones ask
// for 0.45 GS/s at the least) but for the memory of AD1 (kAd1Memory), with
// its settings written (readouts of tens of ns), and with the bound of a
// record (RAZUD_MAX_ANSWER_BYTES) at its own value, small enough that the
// value named is quick to measure. What the refusal names: a setting of
// the tree (a Measure duration, a line's rate), the qubits, or the signal.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/value.hpp"
#include "platform/razud/client.hpp"

namespace record_maximum {

enum class Names { setting, qubits, signal };

struct Case {
  const char* what;
  nlohmann::ordered_json arguments;  // spectrum's, besides freq [0.0]
  std::vector<std::pair<std::string, base::Value>> settings;
  std::size_t limit;  // RAZUD_MAX_ANSWER_BYTES, or 0: as it is
  Names names;
  const char* lead;  // what the refusal begins with, after "spectrum: "
};

// The samples a digitiser channel of AD1 (the line M0's, of Q0, Q1 and Q2)
// keeps: 64 a shot of a raw trace.
inline constexpr int kAd1Memory = 32768;
// The bound of a record in the cases of a trace: 40 samples of each of two
// qubits' 512 shots, so that the value named is quick to measure.
inline constexpr std::size_t kTraceLimit = std::size_t{2} << 20;

inline std::vector<Case> cases() {
  using base::Value;
  const nlohmann::ordered_json two = {"Q0", "Q1"};
  // A Measure gate's duration.
  const auto measure = [](const char* qubit, double duration) {
    return std::pair<std::string, Value>(std::string("gate.Measure.") + qubit + ".params.duration", Value(duration));
  };
  const auto q0 = measure("Q0", 4e-08);
  const auto q1 = measure("Q1", 4e-08);
  const auto short_q1 = measure("Q1", 1e-08);
  std::vector<std::pair<std::string, Value>> six;
  for (const char* q : {"Q0", "Q1", "Q2", "Q3", "Q4", "Q5"}) six.push_back(measure(q, 4e-08));
  return {
      {"trace of two qubits of one line, alike long, at a high rate: the rate of their line",
       {{"qubits", two}, {"signal", "trace"}}, {q0, q1, {"M0.adcsr", Value(1e10)}}, kTraceLimit, Names::setting,
       "M0.adcsr must be a rate from "},
      {"trace of short readouts at a high rate, which fit at the usual rate: the rate",
       {{"qubits", two}, {"signal", "trace"}},
       {measure("Q0", 2e-08), measure("Q1", 2e-08),
        {"M0.adcsr", Value(1e10)}},
       kTraceLimit, Names::setting, "M0.adcsr must be a rate from "},
      {"trace of two qubits of one line, one readout the longest: its duration",
       {{"qubits", two}, {"signal", "trace"}}, {q0, short_q1}, kTraceLimit, Names::setting,
       "gate.Measure.Q0.params.duration must be a time from "},
      {"each shot's averaged trace, off the instruments, of two qubits, one readout the longest: its duration",
       {{"qubits", two}, {"signal", "remote_trace_avg"}}, {q0, short_q1}, kTraceLimit, Names::setting,
       "gate.Measure.Q0.params.duration must be a time from "},
      {"trace of one qubit: the digitiser's memory is the lesser bound", {{"qubits", {"Q0"}}, {"signal", "trace"}},
       {measure("Q0", 3e-06)}, kTraceLimit, Names::setting,
       "gate.Measure.Q0.params.duration must be a time from "},
      {"trace of two qubits of two lines: the qubits", {{"qubits", {"Q0", "Q3"}}, {"signal", "trace"}},
       {q0, measure("Q3", 4e-08)}, kTraceLimit, Names::qubits,
       "qubits must name at most "},
      {"averaged trace of six qubits: the qubits",
       {{"qubits", {"Q0", "Q1", "Q2", "Q3", "Q4", "Q5"}}, {"signal", "trace_avg"}}, six, 7000, Names::qubits,
       "qubits must name at most "},
      {"IQ of each shot of two qubits: the qubits", {{"qubits", two}, {"signal", "iq"}}, {}, 40000, Names::qubits,
       "qubits must name at most "},
      {"IQ of each shot: the signal", {{"qubits", {"Q0"}}, {"signal", "iq"}}, {}, 10000, Names::signal,
       "signal 'iq' keeps too much of a point for a record "},
  };
}

// How a test reaches its tool set and measurement server.
struct Set {
  // (answer text, isError) of a tool call.
  std::function<std::pair<std::string, bool>(const std::string& tool, const nlohmann::ordered_json& arguments)> call;
  std::function<base::Value(const std::string& key)> query;
  std::function<void(const std::string& key, const base::Value& value)> update;
  std::function<std::size_t()> tasks;  // tasks the server has begun
};

struct MaxAnswerBytes {
  explicit MaxAnswerBytes(std::size_t n) : saved(platform::razud::max_answer_bytes()) {
    if (n) platform::razud::set_max_answer_bytes(n);
  }
  ~MaxAnswerBytes() { platform::razud::set_max_answer_bytes(saved); }
  std::size_t saved;
};

// The value a refusal names: "... at most K read qubit(s) ...", "... 'S'
// keeps the most that fits ...", else "... from 0 to X ...".
inline std::string named(const std::string& text, Names names) {
  if (names == Names::qubits) {
    const std::string at = "at most ";
    const std::size_t start = text.find(at) + at.size();
    return text.substr(start, text.find(' ', start) - start);
  }
  if (names == Names::signal) {
    const std::string at = "of the signals, '";
    const std::size_t start = text.find(at);
    if (start == std::string::npos) return "";
    return text.substr(start + at.size(), text.find('\'', start + at.size()) - start - at.size());
  }
  // "... from LEAST to MOST ...": the most.
  const std::size_t to = text.find(" to ", text.find(" from "));
  if (to == std::string::npos) return "";
  return text.substr(to + 4, text.find(' ', to + 4) - to - 4);
}

inline void expect_record_maximum(const Case& c, const Set& set) {
  SCOPED_TRACE(c.what);
  std::vector<std::pair<std::string, base::Value>> before;
  for (const auto& [key, value] : c.settings) {
    before.emplace_back(key, set.query(key));
    set.update(key, value);
  }
  const MaxAnswerBytes limit(c.limit);
  nlohmann::ordered_json arguments = c.arguments;
  arguments["freq"] = {0.0};
  arguments["absolute"] = false;
  const std::string lead = std::string("spectrum: ") + c.lead;
  const std::size_t tasks = set.tasks();
  const auto [refusal, refused] = set.call("spectrum", arguments);
  ASSERT_TRUE(refused) << refusal;
  EXPECT_EQ(refusal.substr(0, lead.size()), lead) << refusal;
  const std::string most = named(refusal, c.names);
  ASSERT_FALSE(most.empty()) << refusal;
  EXPECT_EQ(set.tasks(), tasks);

  nlohmann::ordered_json at_most = arguments, beyond = arguments;
  std::string key;
  if (c.names == Names::setting) {
    key = refusal.substr(10, refusal.find(' ', 10) - 10);
    if (std::find_if(before.begin(), before.end(), [&](const auto& b) { return b.first == key; }) == before.end()) {
      before.emplace_back(key, set.query(key));
    }
    const double x = std::stod(most);
    set.update(key, base::Value(std::nextafter(x, INFINITY)));  // the next number beyond it
    const auto [again, refused_again] = set.call("spectrum", beyond);
    EXPECT_TRUE(refused_again) << again;
    EXPECT_EQ(again.substr(0, lead.size()), lead) << again;
    EXPECT_EQ(named(again, c.names), most) << again;
    set.update(key, base::Value(x));
  } else if (c.names == Names::qubits) {
    const std::size_t k = std::stoul(most);
    ASSERT_GE(k, 1u);
    at_most["qubits"] = nlohmann::ordered_json::array();
    beyond["qubits"] = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < k + 1; ++i) {
      if (i < k) at_most["qubits"].push_back(arguments["qubits"][i]);
      beyond["qubits"].push_back(arguments["qubits"][i]);
    }
    // (One more qubit may be refused by its readouts' length instead.)
    const auto [again, refused_again] = set.call("spectrum", beyond);
    EXPECT_TRUE(refused_again) << again;
  } else {
    at_most["signal"] = most;
  }
  EXPECT_EQ(set.tasks(), tasks);

  // The most itself: measured.
  const auto [rid, failed] = set.call("spectrum", at_most);
  EXPECT_FALSE(failed) << rid;
  EXPECT_GT(set.tasks(), tasks);
  for (const auto& [k, value] : before) set.update(k, value);
}

inline void expect_every_record_maximum(const Set& set) {
  for (const Case& c : cases()) expect_record_maximum(c, set);
}

}  // namespace record_maximum
