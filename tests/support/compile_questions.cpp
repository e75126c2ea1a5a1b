/*
 * Builds the compile question set from a chip tree and puts it to a CompileConfig, either printing
 * every answer or only counting the questions. each_question fixes the order and gives each
 * question to a callback as who, what, and a lambda that asks it. Printing and counting therefore
 * go through the same questions in the same order.
 */
#include "support/compile_questions.hpp"

#include <functional>
#include <span>

namespace test_support {

namespace vz = platform::vuzave;

namespace {

constexpr const char* kChannels[] = {"RF", "Z", "readoutLine.RF", "readoutLine.AD.trigger"};
constexpr const char* kGates[] = {"R", "R12", "Measure"};

// These overloads turn each kind of record the adapter returns into text; a null gate
// configuration prints as None.
std::string text(const vz::AWGChannelInfo& a) { return vz::repr(a); }
std::string text(const vz::MultADChannel& a) { return a.repr(); }
std::string text(const std::shared_ptr<const vz::GateConfig>& g) { return g ? g->repr() : "None"; }

// Calls `note(who, question, ask)` for every question in the set's order;
// `ask()` asks it and gives the record.
template <class Note>
void each_question(vz::CompileConfig& cfg, const CompileQuestions& q, Note&& note) {
  for (const auto& qubit : q.qubits) {
    // A one-element span over the set's own string, so each question names one qubit without
    // copying it.
    const std::span<const std::string> one(&qubit, 1);
    for (const char* channel : kChannels) note(one, channel, [&] { return cfg._getAWGChannel(channel, one); });
    note(one, "_getADChannel", [&] { return cfg._getADChannel(qubit); });
  }
  for (const auto& qubit : q.qubits) {
    const std::span<const std::string> one(&qubit, 1);
    for (const char* gate : kGates) note(one, gate, [&] { return cfg._getGateConfig(gate, one); });
  }
  for (const auto& pair : q.pairs) {
    // CZ is asked in both orders; for example, Q0,Q6 and then Q6,Q0.
    const std::array<std::string, 2> reversed{pair[1], pair[0]};
    note(pair, "CZ", [&] { return cfg._getGateConfig("CZ", pair); });
    note(reversed, "CZ", [&] { return cfg._getGateConfig("CZ", reversed); });
  }
}

}  // namespace

CompileQuestions questions_of(const base::Dict& tree) {
  CompileQuestions q;
  for (const auto& [name, entry] : tree) {
    // Skips names that are not text or are empty before reading n[0].
    if (!name.is_text() || name.as_text().empty()) continue;
    const std::string& n = name.as_text();
    if (n[0] == 'Q') q.qubits.push_back(n);
    if (n[0] == 'C' && entry.is_dict()) {
      const base::Value* qubits = entry.get("qubits");
      // Only a two-item sequence makes a pair; both items are read as text.
      if (qubits && qubits->is_sequence() && qubits->items().size() == 2) {
        q.pairs.push_back({qubits->items()[0].as_text(), qubits->items()[1].as_text()});
      }
    }
  }
  return q;
}

std::string answer_questions(vz::CompileConfig& cfg, const CompileQuestions& q) {
  std::string out;
  // Each line joins the qubits with commas, then gives the question and the record; for example,
  // "Q0,Q6 CZ -> ...".
  each_question(cfg, q, [&](std::span<const std::string> who, const char* what, const auto& ask) {
    for (std::size_t i = 0; i < who.size(); ++i) {
      if (i) out += ',';
      out += who[i];
    }
    out += ' ';
    out += what;
    out += " -> ";
    out += text(ask());
    out += '\n';
  });
  return out;
}

std::size_t ask_questions(vz::CompileConfig& cfg, const CompileQuestions& q) {
  std::size_t n = 0;
  // Each question is asked and its record dropped, so only the adapter's work and the count
  // remain.
  each_question(cfg, q, [&](std::span<const std::string>, const char*, const auto& ask) {
    ask();
    ++n;
  });
  return n;
}

}  // namespace test_support
