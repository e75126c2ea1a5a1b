// The compile question set: what the compiler asks an architecture's
// configuration adapter to compile a point on a chip, asked in one fixed
// order so that two adapters (local and server-backed, or two
// architectures) can be compared answer by answer, and timed.
//
// Per qubit, in order: the waveform channels "RF", "Z", "readoutLine.RF" and
// "readoutLine.AD.trigger", then `_getADChannel`; then per qubit the gate
// configurations of "R", "R12" and "Measure"; then "CZ" on every pair in the
// order given and in the reverse order.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.hpp"
#include "platform/vuzave/config.hpp"

namespace test_support {

struct CompileQuestions {
  std::vector<std::string> qubits;
  std::vector<std::array<std::string, 2>> pairs;
  // Each pair in the reverse order, made once with the set (a caller asks of
  // the qubits it holds, it does not copy them per question).
  std::vector<std::array<std::string, 2>> reversed;
};

namespace detail {

namespace vz = platform::vuzave;

constexpr std::string_view kChannels[] = {"RF", "Z", "readoutLine.RF", "readoutLine.AD.trigger"};
constexpr std::string_view kGates[] = {"R", "R12", "Measure"};

inline std::string text(const std::shared_ptr<const vz::AWGChannelInfo>& a) { return vz::repr(*a); }
inline std::string text(const std::shared_ptr<const vz::MultADChannel>& a) { return a->repr(); }
inline std::string text(const std::shared_ptr<const vz::GateConfig>& g) { return g ? g->repr() : "None"; }

// Calls `note(who, question, ask)` for every question in the set's order;
// `ask()` asks it and gives the adapter's reference to the record (valid
// until the next question).
template <class Note>
void each_question(vz::CompileConfig& cfg, const CompileQuestions& q, Note&& note) {
  for (const auto& qubit : q.qubits) {
    const std::span<const std::string> one(&qubit, 1);
    for (std::string_view channel : kChannels) {
      note(one, channel, [&]() -> decltype(auto) { return cfg._getAWGChannel(channel, one); });
    }
    note(one, "_getADChannel", [&]() -> decltype(auto) { return cfg._getADChannel(qubit); });
  }
  for (const auto& qubit : q.qubits) {
    const std::span<const std::string> one(&qubit, 1);
    for (std::string_view gate : kGates) {
      note(one, gate, [&]() -> decltype(auto) { return cfg._getGateConfig(gate, one); });
    }
  }
  for (std::size_t i = 0; i < q.pairs.size(); ++i) {
    const auto& pair = q.pairs[i];
    const auto& reversed = q.reversed[i];
    note(pair, "CZ", [&]() -> decltype(auto) { return cfg._getGateConfig("CZ", pair); });
    note(reversed, "CZ", [&]() -> decltype(auto) { return cfg._getGateConfig("CZ", reversed); });
  }
}

}  // namespace detail

// The qubits of a chip tree (its top-level names beginning with "Q", in
// order) and its pairs (the "qubits" of each top-level "C" entry).
inline CompileQuestions questions_of(const base::Dict& tree) {
  CompileQuestions q;
  for (const auto& [name, entry] : tree) {
    if (!name.is_text() || name.as_text().empty()) continue;
    const std::string& n = name.as_text();
    if (n[0] == 'Q') q.qubits.push_back(n);
    if (n[0] == 'C' && entry.is_dict()) {
      const base::Value* qubits = entry.get("qubits");
      if (qubits && qubits->is_sequence() && qubits->items().size() == 2) {
        q.pairs.push_back({qubits->items()[0].as_text(), qubits->items()[1].as_text()});
        q.reversed.push_back({q.pairs.back()[1], q.pairs.back()[0]});
      }
    }
  }
  return q;
}

// Every answer printed, one line per question: "<qubits> <question> -> <record>".
inline std::string answer_questions(platform::vuzave::CompileConfig& cfg, const CompileQuestions& q) {
  std::string out;
  detail::each_question(cfg, q, [&](std::span<const std::string> who, std::string_view what, const auto& ask) {
    for (std::size_t i = 0; i < who.size(); ++i) {
      if (i) out += ',';
      out += who[i];
    }
    out += ' ';
    out += what;
    out += " -> ";
    out += detail::text(ask());
    out += '\n';
  });
  return out;
}

// Asks every question without printing; returns how many were asked.
inline std::size_t ask_questions(platform::vuzave::CompileConfig& cfg, const CompileQuestions& q) {
  std::size_t n = 0;
  detail::each_question(cfg, q, [&](std::span<const std::string>, std::string_view, const auto& ask) {
    ask();
    ++n;
  });
  return n;
}

}  // namespace test_support

