// The decompositions: fixed tables of the statements each gate yields.
#include <functional>
#include <numbers>
#include <variant>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "korvendal/task/utils/libs/u3/entries.hpp"

namespace korvendal::u3 {

namespace {

constexpr double kPi = std::numbers::pi;

// An argument of a yielded instruction: a constant or computed from the
// decomposition's own arguments.
using Angle = std::variant<Value, std::function<Value(Args)>>;

// One instruction that a row yields. With no arguments, instruction() gives the gate's name as
// bare text, not a one-element tuple.
struct Yield {
  const char* gate;
  std::vector<Angle> args;  // none: the bare gate name
};

// One gate of the table. Its name is registered as written, its parameter names get no defaults
// (params_of), and its yields come out in the listed order.
struct Row {
  const char* name;
  std::vector<const char*> params;
  std::vector<Yield> yields;
};

Value arg(Args a, std::size_t k) { return a[k]; }

// The table is built once, on the first call, and lives for the rest of the program.
// register_decompositions' lambdas capture rows by reference, so they depend on that lifetime.
// Example: "X" yields ("u3", pi, 0, pi). The "U" row given (pi, 0, pi) yields R(-pi), then R(-pi -
// pi - pi) = R(-3pi), then P(pi + 0 + pi) = P(2pi).
const std::vector<Row>& single_qubit_rows() {
  using A = Args;
  static const std::vector<Row> rows = {
      {"U",
       {"theta", "phi", "lambda_"},
       {{"R", {[](A a) { return neg(a[2]); }}},
        {"R", {[](A a) { return sub(sub(Value(-kPi), a[0]), a[2]); }}},
        {"P", {[](A a) { return add(add(a[0], a[1]), a[2]); }}}}},
      {"u3", {"theta", "phi", "lambda_"}, {{"U", {[](A a) { return arg(a, 0); }, [](A a) { return arg(a, 1); },
                                                   [](A a) { return arg(a, 2); }}}}},
      {"u2", {"phi", "lambda_"}, {{"U", {Value(kPi / 2), [](A a) { return arg(a, 0); }, [](A a) { return arg(a, 1); }}}}},
      {"u1", {"lambda_"}, {{"P", {[](A a) { return arg(a, 0); }}}}},
      {"H", {}, {{"u2", {Value(0), Value(kPi)}}}},
      {"I", {}, {{"u3", {Value(0), Value(0), Value(0)}}}},
      {"X", {}, {{"u3", {Value(kPi), Value(0), Value(kPi)}}}},
      {"Y", {}, {{"u3", {Value(kPi), Value(kPi / 2), Value(kPi / 2)}}}},
      {"XH", {}, {{"u3", {Value(kPi / 2), Value(kPi), Value(kPi)}}}},
      {"Z", {}, {{"u1", {Value(kPi)}}}},
      {"S", {}, {{"u1", {Value(kPi / 2)}}}},
      {"-S", {}, {{"u1", {Value(-kPi / 2)}}}},
      {"T", {}, {{"u1", {Value(kPi / 4)}}}},
      {"-T", {}, {{"u1", {Value(-kPi / 4)}}}},
      {"X/2", {}, {{"-S", {}}, {"H", {}}, {"-S", {}}}},
      {"-X/2", {}, {{"S", {}}, {"H", {}}, {"S", {}}}},
      {"Y/2", {}, {{"Z", {}}, {"H", {}}}},
      {"-Y/2", {}, {{"H", {}}, {"Z", {}}}},
      {"Rx", {"theta"}, {{"u3", {[](A a) { return arg(a, 0); }, Value(-kPi / 2), Value(kPi / 2)}}}},
      {"Ry", {"theta"}, {{"u3", {[](A a) { return arg(a, 0); }, Value(0), Value(0)}}}},
      {"W/2", {}, {{"u3", {Value(kPi / 2), Value(-kPi / 4), Value(kPi / 4)}}}},
      {"-W/2", {}, {{"u3", {Value(-kPi / 2), Value(-kPi / 4), Value(kPi / 4)}}}},
      {"V/2", {}, {{"u3", {Value(kPi / 2), Value(-3 * kPi / 4), Value(3 * kPi / 4)}}}},
      {"-V/2", {}, {{"u3", {Value(-kPi / 2), Value(-3 * kPi / 4), Value(3 * kPi / 4)}}}},
      {"Rz", {"phi"}, {{"u1", {[](A a) { return arg(a, 0); }}}}},
  };
  return rows;
}

// Builds the yielded instruction. A constant argument is copied as it is; a computed one is called
// with the statement's args. Example: "Rx" with theta 0.3 gives ("u3", 0.3, -pi/2, pi/2).
Value instruction(const Yield& y, Args args) {
  // Rows such as "X/2" yield bare names ("-S", "H", "-S"), so those come out as plain text.
  if (y.args.empty()) return Value(y.gate);
  base::Tuple t{Value(y.gate)};
  for (const auto& a : y.args) {
    if (const auto* v = std::get_if<Value>(&a)) {
      t.push_back(*v);
    } else {
      t.push_back(std::get<1>(a)(args));
    }
  }
  return Value(std::move(t));
}

// Each parameter name is paired with std::nullopt, in the row's order.
std::vector<vz::Param> params_of(const std::vector<const char*>& names) {
  std::vector<vz::Param> out;
  for (const char* n : names) out.push_back({n, std::nullopt});
  return out;
}

// The control and target of a two-qubit decomposition.
std::pair<Value, Value> pair_of(const Value& target, const char* gate) {
  // Anything but a sequence of exactly two items is a ValueError naming the gate and the target.
  if (!target.is_sequence() || target.items().size() != 2)
    throw base::ValueError(std::string(gate) + " acts on a pair of qubits (control, target), not " + base::repr(target));
  return {target.items()[0], target.items()[1]};
}

}  // namespace

// Each table row becomes a gate that rewrites its target into the row's yields. "Cnot" and "crz"
// are added after them, with the final argument 2 and a checked (control, target) pair.
void register_decompositions(platform::vuzave::Library& lib) {
  for (const Row& row : single_qubit_rows()) {
    lib.gate(
        row.name,
        [&row](const Value& target, Args args) {
          std::vector<Value> out;
          out.reserve(row.yields.size());
          // Every yielded instruction is paired with the same target the gate was given.
          for (const auto& y : row.yields) out.push_back(base::tuple({instruction(y, args), target}));
          return out;
        },
        params_of(row.params));
  }
  lib.gate(
      "Cnot",
      [](const Value& target, Args) {
        const auto [c, t] = pair_of(target, "Cnot");
        const Value both = base::tuple({c, t});
        // Cnot on (c, t) becomes H on t, CZ on (c, t), then H on t.
        return std::vector<Value>{base::tuple({Value("H"), t}), base::tuple({Value("CZ"), both}),
                                  base::tuple({Value("H"), t})};
      },
      {}, 2);
  lib.gate(
      "crz",
      [](const Value& target, Args args) {
        const auto [c, t] = pair_of(target, "crz");
        const Value both = base::tuple({c, t});
        // Example: lambda_ = pi gives u1(pi/2) on t, Cnot, u1(-pi/2) on t, Cnot. Both halves use
        // truediv, so an int lambda_ still halves exactly.
        const Value half = base::numeric::truediv(args[0], Value(2));
        const Value minus_half = base::numeric::truediv(neg(args[0]), Value(2));
        return std::vector<Value>{base::tuple({base::tuple({Value("u1"), half}), t}),
                                  base::tuple({Value("Cnot"), both}),
                                  base::tuple({base::tuple({Value("u1"), minus_half}), t}),
                                  base::tuple({Value("Cnot"), both})};
      },
      {{"lambda_", std::nullopt}}, 2);
}

}  // namespace korvendal::u3
