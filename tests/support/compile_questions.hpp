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
#include <string>
#include <vector>

#include "base/value.hpp"
#include "platform/vuzave/config.hpp"

namespace test_support {

struct CompileQuestions {
  std::vector<std::string> qubits;
  std::vector<std::array<std::string, 2>> pairs;
};

// The qubits of a chip tree (its top-level names beginning with "Q", in
// order) and its pairs (the "qubits" of each top-level "C" entry).
CompileQuestions questions_of(const base::Dict& tree);

// Every answer printed, one line per question: "<qubits> <question> -> <record>".
std::string answer_questions(platform::vuzave::CompileConfig& cfg, const CompileQuestions& q);

// Asks every question without printing; returns how many were asked.
std::size_t ask_questions(platform::vuzave::CompileConfig& cfg, const CompileQuestions& q);

}  // namespace test_support
