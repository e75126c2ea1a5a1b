#include "platform/vuzave/statement.hpp"

#include "base/errors.hpp"
#include "base/text.hpp"

namespace platform::vuzave {

namespace {

bool is_with_clause(const base::Value& v) {
  return v.is_tuple() && !v.as_tuple().empty() && v.as_tuple().front().is_text() &&
         v.as_tuple().front().as_text() == "with";
}

}  // namespace

Instruction parse_instruction(const base::Value& instruction) {
  Instruction out;
  if (instruction.is_text()) {
    out.gate = instruction.as_text();
    return out;
  }
  if (!instruction.is_sequence() || instruction.items().empty() || !instruction.items().front().is_text())
    throw base::TypeError("an instruction is a gate name or a tuple led by one, not " + base::repr(instruction));
  const auto& items = instruction.items();
  out.gate = items.front().as_text();
  std::size_t end = items.size();
  if (end > 1 && is_with_clause(items.back())) {
    --end;
    out.has_with = true;
    const auto& clause = items.back().as_tuple();
    for (std::size_t k = 1; k < clause.size(); ++k) {
      const base::Value& pair = clause[k];
      if (!pair.is_sequence() || pair.items().size() != 2 || !pair.items()[0].is_text() ||
          !pair.items()[0].as_text().starts_with("param:"))
        throw base::ValueError("a with clause holds pairs ('param:' + name, value), not " + base::repr(pair));
      out.overrides.emplace_back(pair.items()[0].as_text().substr(6), pair.items()[1]);
    }
  }
  out.args.assign(items.begin() + 1, items.begin() + static_cast<std::ptrdiff_t>(end));
  return out;
}

std::pair<base::Value, base::Value> split_statement(const base::Value& statement) {
  if (!statement.is_sequence() || statement.items().size() != 2)
    throw base::TypeError("a statement is a pair (instruction, target), not " + base::repr(statement));
  return {statement.items()[0], statement.items()[1]};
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
  for (const auto& [name, value] : own) {
    bool replaced = false;
    for (auto& [n, v] : out) {
      if (n == name) {
        v = value;
        replaced = true;
      }
    }
    if (!replaced) out.emplace_back(name, value);
  }
  return out;
}

}  // namespace platform::vuzave
