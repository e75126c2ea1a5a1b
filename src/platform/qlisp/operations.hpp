// The library's operations as one replaceable table.
//
// The system's utilities call the circuit library through `operations()`,
// never the functions directly, so that a test can put in a table of its own
// (recording calls, failing on purpose) and a real library could take the
// stand-in's place. The table starts as `library_operations()`.
//
//   auto ops = platform::qlisp::operations();
//   base::Array u = ops->seq2mat(list);
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/value.hpp"
#include "platform/qlisp/gates.hpp"

namespace platform::qlisp {

struct Operations {
  std::function<base::Array(const base::Value& seq)> seq2mat;
  // seq2mat of statements viewed in place (see GateRef): statement i of
  // the list is gates[order[i]].
  std::function<base::Array(std::span<const GateRef> gates, std::span<const std::uint32_t> order)> seq2mat_gates;
  std::function<base::Array(const base::Array& U)> U_to_chi;
  std::function<base::Array(const base::Array& chi)> chi_to_U;
  std::function<base::Array(const base::Array& populations)> qst_mle;
  std::function<base::Array(const std::vector<base::Array>& rhos)> qpt;
  // At least three numbers: theta, phi, lambda (the library adds delta).
  std::function<std::vector<double>(const base::Array& U)> Unitary2Angles;
  std::function<base::Value(const base::Value& seq, const base::Value& mapping)> mapping_qubits;
};

// The stand-in's own functions.
Operations library_operations();

// The table in use now (never null).
std::shared_ptr<const Operations> operations();

// Puts `ops` in use for the whole process and returns the table it replaces.
// ValueError naming the first operation that is missing.
std::shared_ptr<const Operations> install_operations(Operations ops);

namespace testing {

// Installs a table for the length of a scope and puts the previous one back.
class ScopedOperations {
 public:
  explicit ScopedOperations(Operations ops) : saved_(install_operations(std::move(ops))) {}
  ~ScopedOperations();
  ScopedOperations(const ScopedOperations&) = delete;
  ScopedOperations& operator=(const ScopedOperations&) = delete;

 private:
  std::shared_ptr<const Operations> saved_;
};

}  // namespace testing

}  // namespace platform::qlisp
