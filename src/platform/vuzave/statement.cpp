/*
 * Reads circuit statements and instructions held as generic values, either by viewing them in
 * place or by copying them into an Instruction, and combines parameter overrides. view_instruction
 * does all the checking. parse_instruction copies its result and strips the "param:" prefix.
 * merge_with_clause assumes a clause that view_instruction already accepted. Override lists keep
 * their order, and a later value replaces an earlier one in its place.
 */
#include "platform/vuzave/statement.hpp"

#include "base/errors.hpp"
#include "base/text.hpp"

namespace platform::vuzave {

namespace {

constexpr std::string_view kParam = "param:";

bool is_with_clause(const base::Value& v) {
  // Only a tuple counts as a with clause; a list led by "with" stays an ordinary argument.
  return v.is_tuple() && !v.as_tuple().empty() && v.as_tuple().front().is_text() &&
         v.as_tuple().front().as_text() == "with";
}

void set_override(std::vector<std::pair<std::string, base::Value>>& out, std::string_view name,
                  const base::Value& value) {
  // Overwrites every pair already named `name` and keeps its position; appends only when none
  // matches.
  bool replaced = false;
  for (auto& [n, v] : out) {
    if (n == name) {
      v = value;
      replaced = true;
    }
  }
  if (!replaced) out.emplace_back(std::string(name), value);
}

}  // namespace

InstructionView view_instruction(const base::Value& instruction) {
  InstructionView out;
  if (instruction.is_text()) {
    out.gate = &instruction.as_text();
    return out;
  }
  if (!instruction.is_sequence() || instruction.items().empty() || !instruction.items().front().is_text())
    throw base::TypeError("an instruction is a gate name or a tuple led by one, not " + base::repr(instruction));
  const auto& items = instruction.items();
  out.gate = &items.front().as_text();
  std::size_t end = items.size();
  // The clause is looked for only in last place after the gate: ("Measure", 0, ("with",
  // ("param:amp", 0.1))) gives gate "Measure", args [0], and the clause.
  if (end > 1 && is_with_clause(items.back())) {
    --end;
    out.with = &items.back();
    const auto& clause = items.back().as_tuple();
    for (std::size_t k = 1; k < clause.size(); ++k) {
      const base::Value& pair = clause[k];
      if (!pair.is_sequence() || pair.items().size() != 2 || !pair.items()[0].is_text() ||
          !pair.items()[0].as_text().starts_with(kParam))
        throw base::ValueError("a with clause holds pairs ('param:' + name, value), not " + base::repr(pair));
    }
  }
  // Args run from just after the gate name up to `end`, which leaves out the clause; ("Barrier",)
  // gives empty args.
  out.args = std::span<const base::Value>(items.data() + 1, end - 1);
  return out;
}

Instruction parse_instruction(const base::Value& instruction) {
  const InstructionView view = view_instruction(instruction);
  Instruction out;
  out.gate = *view.gate;
  out.args.assign(view.args.begin(), view.args.end());
  if (view.with) {
    out.has_with = true;
    const auto& clause = view.with->items();
    // Keeps every pair as written, duplicates included, storing "param:amp" as "amp";
    // merge_with_clause collapses duplicates instead.
    for (std::size_t k = 1; k < clause.size(); ++k)
      out.overrides.emplace_back(clause[k].items()[0].as_text().substr(kParam.size()), clause[k].items()[1]);
  }
  return out;
}

std::pair<const base::Value*, const base::Value*> statement_parts(const base::Value& statement) {
  if (!statement.is_sequence() || statement.items().size() != 2)
    throw base::TypeError("a statement is a pair (instruction, target), not " + base::repr(statement));
  return {&statement.items()[0], &statement.items()[1]};
}

std::pair<base::Value, base::Value> split_statement(const base::Value& statement) {
  const auto [instruction, target] = statement_parts(statement);
  return {*instruction, *target};
}

bool is_directive(const base::Value& item) {
  return item.is_sequence() && !item.items().empty() && item.items().front().is_text() &&
         item.items().front().as_text().starts_with("!");
}

std::vector<std::pair<std::string, base::Value>> merge_overrides(
    const std::vector<std::pair<std::string, base::Value>>& inherited,
    const std::vector<std::pair<std::string, base::Value>>& own) {
  if (own.empty()) return inherited;
  std::vector<std::pair<std::string, base::Value>> out = inherited;
  // Example: inherited [(amp, 0.1), (width, 2)] plus own [(amp, 0.2), (phase, 1)] gives [(amp,
  // 0.2), (width, 2), (phase, 1)].
  for (const auto& [name, value] : own) set_override(out, name, value);
  return out;
}

void merge_with_clause(std::vector<std::pair<std::string, base::Value>>& overrides, const base::Value& clause) {
  const auto& items = clause.items();
  // Expects a clause accepted by view_instruction, so it holds the leading "with" and only checked
  // pairs; nothing is checked again here.
  overrides.reserve(overrides.size() + items.size() - 1);
  for (std::size_t k = 1; k < items.size(); ++k) {
    const auto& pair = items[k].items();
    set_override(overrides, std::string_view(pair[0].as_text()).substr(kParam.size()), pair[1]);
  }
}

}  // namespace platform::vuzave
