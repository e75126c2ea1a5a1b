// Reading statements of a circuit in their Python form:
//   statement    (instruction, target)
//   instruction  "Barrier" | ("Delay", 1e-06) | ("Measure", 0, ("with", ("param:amp", 0.1)))
// Errors: a statement that is not a pair, an instruction without a gate
// name, a malformed with clause: TypeError or ValueError saying so.
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/value.hpp"

namespace platform::vuzave {

struct Instruction {
  std::string gate;
  std::vector<base::Value> args;                                // without the with clause
  std::vector<std::pair<std::string, base::Value>> overrides;  // names without "param:"
  bool has_with = false;
};

// An instruction read in place: views into the instruction value, which must
// outlive them.
struct InstructionView {
  const std::string* gate = nullptr;
  std::span<const base::Value> args;  // without the with clause
  const base::Value* with = nullptr;  // the with clause (checked), when there is one
};

Instruction parse_instruction(const base::Value& instruction);
// The same reading and errors as parse_instruction, without copies.
InstructionView view_instruction(const base::Value& instruction);
// The instruction and target of a statement.
std::pair<base::Value, base::Value> split_statement(const base::Value& statement);
// The same in place: the statement's own items (same errors).
std::pair<const base::Value*, const base::Value*> statement_parts(const base::Value& statement);
// Whether an item of a circuit is a directive ("!name", ...).
bool is_directive(const base::Value& item);

// Overrides in force after adding `own` to `inherited` (own ones win, keep
// their place when they replace one).
std::vector<std::pair<std::string, base::Value>> merge_overrides(
    const std::vector<std::pair<std::string, base::Value>>& inherited,
    const std::vector<std::pair<std::string, base::Value>>& own);
// The same with the pairs of a with clause that view_instruction checked,
// added to `overrides` in place.
void merge_with_clause(std::vector<std::pair<std::string, base::Value>>& overrides, const base::Value& clause);

}  // namespace platform::vuzave
