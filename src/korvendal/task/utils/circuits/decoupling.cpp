// The decoupling frequency of a coupler between two qubits.
#include <cmath>
#include <string>

#include "base/errors.hpp"
#include "korvendal/task/utils/circuits/base.hpp"

namespace korvendal::circuits::base_module {

using base::Value;
using base::Array;

double solve_decoupling_frequency(double w1, double w2, double k) {
  // With S = (k^2 + 1)(w1^2 + w2^2) the root is 1/2 sqrt(S + sqrt(S^2 - 16 k^2 w1^2 w2^2)).
  // The inner radicand equals (k^2 + 1)^2 (w1^2 - w2^2)^2 + 4 w1^2 w2^2 (k^2 - 1)^2, a sum of
  // squares, which rounding can never make negative.
  const double k2 = k * k;
  const double a2 = w1 * w1;
  const double b2 = w2 * w2;
  const double sum = (k2 + 1.0) * (a2 + b2);
  const double p = (k2 + 1.0) * (a2 - b2);
  const double q = 2.0 * std::abs(w1 * w2) * (k2 - 1.0);
  const double inner = p * p + q * q;
  return 0.5 * std::sqrt(sum + std::sqrt(inner));
}

namespace {

const Array* array_of(const Value& v) { return v.is_array() ? &v.as_array() : nullptr; }

double element(const Value& v, std::size_t i, const char* name) {
  if (v.is_real_like()) return v.to_real();
  if (const auto* a = array_of(v)) {
    const Value e = a->element(i);
    if (e.is_real_like()) return e.to_real();
  }
  throw base::TypeError(std::string("solve_decoupling_frequency: ") + name + " must be a real number or an array of them, not " +
                        v.type_name());
}

}  // namespace

Value solve_decoupling_frequency(const Value& w1, const Value& w2, const Value& k) {
  const std::vector<std::size_t>* shape = nullptr;
  std::size_t n = 1;
  for (const Value* v : {&w1, &w2, &k}) {
    const auto* a = array_of(*v);
    if (a == nullptr) continue;
    if (shape != nullptr && a->shape != *shape)
      throw base::ValueError("solve_decoupling_frequency: the arrays must have one shape");
    shape = &a->shape;
    n = a->size();
  }
  if (shape == nullptr)
    return Value(solve_decoupling_frequency(element(w1, 0, "w1"), element(w2, 0, "w2"), element(k, 0, "k")));
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = solve_decoupling_frequency(element(w1, i, "w1"), element(w2, i, "w2"), element(k, i, "k"));
  return Value(base::Array::real(std::move(out), *shape));
}

}  // namespace korvendal::circuits::base_module
