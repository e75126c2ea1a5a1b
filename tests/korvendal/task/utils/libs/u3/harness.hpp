// Shared set-up of the gate-library tests: a small chip, a recording
// compile context and the commands it saw, one per line.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/literal.hpp"
#include "base/text.hpp"
#include "korvendal/task/utils/libs/u3/u3.hpp"
#include "platform/vuzave/context.hpp"
#include "platform/vuzave/tree_config.hpp"

namespace u3_test {

namespace vz = platform::vuzave;
using base::Value;

// A chip of two qubits sharing coupler C0 and readout line M0, with the
// given gate entries ("gate" mapping as a Python literal).
inline Value chip(const std::string& gates = "{}") {
  return base::literal_eval(R"({
    'Q0': {'probe': 'M0', 'couplers': ['C0'], 'setting': {'LO': 4.67e9}, 'channel': {'I': 'A.1', 'Q': 'A.2', 'Z': 'Z.0'}},
    'Q1': {'probe': 'M0', 'couplers': ['C0'], 'setting': {'LO': 4.67e9}, 'channel': {'I': 'A.3', 'Q': 'A.4', 'Z': 'Z.1'}},
    'Q2': {'probe': 'M0', 'couplers': [], 'channel': {'Z': 'Z.2'}},
    'Q10': {'probe': 'M0', 'couplers': [], 'channel': {'Z': 'Z.10'}},
    'C0': {'channel': {'Z': 'Z.9'}},
    'M0': {'adcsr': 1e9, 'setting': {'LO': 6e9, 'TRIGD': 5e-07}, 'channel': {'I': 'M.1', 'Q': 'M.2', 'ADC': 'AD1.CH1', 'TRIG': 'm'}},
    'gate': )" + gates + "}");
}

// A compile context that records every command.
class Recorder {
 public:
  explicit Recorder(Value tree)
      : cfg_(std::make_unique<vz::TreeConfig>(std::move(tree))), ctx_(std::make_unique<vz::Ctx>(*cfg_)) {
    ctx_->record_commands(true);
  }
  vz::Ctx& ctx() const { return *ctx_; }
  vz::TreeConfig& cfg() const { return *cfg_; }
  // Runs one statement (a Python literal) through call_opaque and returns
  // the commands it emitted, one per line.
  std::string run(const std::string& statement) {
    ctx_->clear_emitted();
    vz::call_opaque(base::literal_eval(statement), *ctx_, korvendal::u3::lib());
    return commands();
  }
  std::string commands() const {
    std::string out;
    for (const auto& [c, t] : ctx_->emitted()) out += vz::repr(c, t) + "\n";
    return out;
  }

 private:
  std::unique_ptr<vz::TreeConfig> cfg_;
  std::unique_ptr<vz::Ctx> ctx_;
};

// The statements a gate expands to through the decompositions alone
// (opaques are not run, rules not applied), one per line.
inline void expand_decompositions(const Value& statement, std::vector<std::string>& out) {
  const auto [instruction, target] = std::pair(statement.items()[0], statement.items()[1]);
  const std::string gate = instruction.is_text() ? instruction.as_text() : instruction.items()[0].as_text();
  const vz::Entry* e = korvendal::u3::lib().find(gate);
  if (!e || e->kind == vz::Entry::Kind::Opaque) {
    out.push_back(base::repr(statement));
    return;
  }
  std::vector<Value> args;
  if (instruction.is_sequence()) args.assign(instruction.items().begin() + 1, instruction.items().end());
  for (const auto& s : e->decomposition(target, e->complete(args))) expand_decompositions(s, out);
}

}  // namespace u3_test
