// Virtual-Z rules and the phase gate "P".
#include <iterator>
#include <numbers>

#include "base/errors.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "korvendal/task/utils/libs/u3/entries.hpp"
#include "korvendal/task/utils/libs/u3/u3.hpp"

namespace korvendal::u3 {

namespace {

constexpr double kPi = std::numbers::pi;

}  // namespace

// The statement is (instruction, target), and the instruction is at least (name, phi, ...). The
// result is an "R" whose phi is the old phi minus the first phase, mod 2 pi. The phase list comes
// back unchanged.
vz::RuleResult _VZ_R(Value st, base::List phaseList) {
  if (!st.is_sequence() || st.items().size() != 2)
    throw base::ValueError("too many values to unpack (expected 2): " + base::repr(st));
  const Value& instruction = st.items()[0];
  if (!instruction.is_sequence() || instruction.items().size() < 2)
    throw base::ValueError("not enough values to unpack (expected at least 2): " + base::repr(instruction));
  // An empty phase list is an IndexError before any part is touched.
  if (phaseList.empty()) throw base::IndexError("list index out of range");
  // phi is computed before any item is moved out of the statement.
  Value phi = base::numeric::mod(sub(instruction.items()[1], phaseList[0]), Value(2 * kPi));
  // The statement is ours: its other parts move into the new one.
  auto& parts = st.is_tuple() ? static_cast<std::vector<Value>&>(st.as_tuple()) : st.as_list();
  auto& items = parts[0].is_tuple() ? static_cast<std::vector<Value>&>(parts[0].as_tuple()) : parts[0].as_list();
  vz::RuleResult r;
  // When both levels are already tuples, only the name and phi are replaced. Otherwise a new tuple
  // statement takes the items after phi and the target by move.
  if (st.is_tuple() && parts[0].is_tuple()) {  // already of the new one's form: rewritten in place
    items[0] = Value("R");
    items[1] = std::move(phi);
    r.statements.push_back(std::move(st));
    r.phases = std::move(phaseList);
    return r;
  }
  base::Tuple out;
  out.reserve(items.size());
  out.emplace_back("R");
  out.push_back(std::move(phi));
  out.insert(out.end(), std::make_move_iterator(items.begin() + 2), std::make_move_iterator(items.end()));
  base::Tuple statement;
  statement.reserve(2);
  statement.emplace_back(std::move(out));
  statement.push_back(std::move(parts[1]));
  r.statements.emplace_back(std::move(statement));
  r.phases = std::move(phaseList);
  return r;
}

// The statement and the phases both pass through unchanged.
vz::RuleResult _VZ_commutable(Value st, base::List phaseList) {
  vz::RuleResult r;
  r.statements.push_back(std::move(st));
  r.phases = std::move(phaseList);
  return r;
}

// Phases of the same count, each reset to 0.
vz::RuleResult _VZ_clear(Value st, base::List phaseList) {
  return {{std::move(st)}, base::List(phaseList.size(), Value(0))};
}

// The phases in reverse order; for two qubits, swapped.
vz::RuleResult _VZ_swap(Value st, base::List phaseList) {
  return {{std::move(st)}, base::List(phaseList.rbegin(), phaseList.rend())};
}

// phi adds the first qubit's tracked phase to the argument, and that qubit's phase is set to 0
// before any pulse. Then R(x) plays twice, followed twice by R(phi/2 + y), where y is x or x + pi
// depending on a random k of 0 or 1.
void P(Ctx& ctx, const Qubits& qubits, Args args) {
  if (qubits.empty()) throw base::IndexError("P needs a qubit, not ()");
  const std::string& q0 = qubits.front();
  const Value phi = add(args[0], Value(ctx.phases.at(q0)));
  ctx.emit(vz::SetPhase{Value(0)}, Value(q0));
  const double x = 2 * kPi * base::random::real();
  const std::int64_t k = base::random::integer(0, 1);
  const double y = kPi * static_cast<double>(k) + x;
  const Value target = names_tuple(qubits);
  const Value first = base::tuple({base::tuple({Value("R"), Value(x)}), target});
  vz::call_opaque(first, ctx, lib());
  vz::call_opaque(first, ctx, lib());
  const Value second =
      base::tuple({base::tuple({Value("R"), add(base::numeric::truediv(phi, Value(2)), Value(y))}), target});
  vz::call_opaque(second, ctx, lib());
  vz::call_opaque(second, ctx, lib());
}

}  // namespace korvendal::u3
