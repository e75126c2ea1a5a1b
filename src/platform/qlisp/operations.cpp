/*
 * Keeps one process-wide table of the circuit library's operations, built on first use from
 * library_operations and held in a base::Swappable. Callers read the table in use with
 * operations(). install_operations puts in a new table only when every member is set, and it
 * returns the old one. ScopedOperations keeps that old table and puts it back when it is
 * destroyed.
 */
#include "platform/qlisp/operations.hpp"

#include <string>

#include "base/errors.hpp"
#include "base/swappable.hpp"
#include "platform/qlisp/gates.hpp"
#include "platform/qlisp/tomo.hpp"
#include "platform/qlisp/utils.hpp"

namespace platform::qlisp {

namespace {

base::Swappable<Operations>& table() {
  // A function-local static, so the table is built on the first call that reaches table(), not
  // when the program loads.
  static base::Swappable<Operations> t(library_operations());
  return t;
}

}  // namespace

Operations library_operations() {
  // seq2mat is overloaded, so each overload is wrapped in a lambda that picks it for its
  // std::function.
  return Operations{
      [](const base::Value& seq) { return seq2mat(seq); },
      [](std::span<const GateRef> gates, std::span<const std::uint32_t> order) { return seq2mat(gates, order); },
      U_to_chi,
      chi_to_U,
      qst_mle,
      qpt,
      [](const base::Array& U) {
        // Unitary2Angles gives four numbers, and all four (delta last) are passed on as the
        // vector.
        const auto a = Unitary2Angles(U);
        return std::vector<double>(a.begin(), a.end());
      },
      mapping_qubits,
  };
}

std::shared_ptr<const Operations> operations() { return table().get(); }

std::shared_ptr<const Operations> install_operations(Operations ops) {
  const std::pair<const char*, bool> present[] = {
      {"seq2mat", bool(ops.seq2mat)},   {"seq2mat_gates", bool(ops.seq2mat_gates)},
      {"U_to_chi", bool(ops.U_to_chi)},
      {"chi_to_U", bool(ops.chi_to_U)}, {"qst_mle", bool(ops.qst_mle)},
      {"qpt", bool(ops.qpt)},           {"Unitary2Angles", bool(ops.Unitary2Angles)},
      {"mapping_qubits", bool(ops.mapping_qubits)},
  };
  // Members are checked in the order listed. The first empty one throws, and the table in use
  // stays as it was.
  for (const auto& [name, ok] : present)
    if (!ok) throw base::ValueError(std::string("install_operations: the operation ") + name + " is missing");
  return table().replace(std::make_shared<const Operations>(std::move(ops)));
}

namespace testing {

// Puts saved_ back through replace directly, without the completeness check of install_operations.
ScopedOperations::~ScopedOperations() { table().replace(std::move(saved_)); }

}  // namespace testing

}  // namespace platform::qlisp
