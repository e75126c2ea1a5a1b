// Small matrix helpers for the circuit-library tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "base/value.hpp"

namespace qlisp_test {

using C = std::complex<double>;

// The statement (instruction, target).
inline base::Value st(base::Value instruction, base::Value target) {
  return base::tuple({std::move(instruction), std::move(target)});
}

// Flattens an array to complex entries so the helpers below can compare arrays of different
// dtypes; any dtype other than Complex is read through reals() and widened.
inline std::vector<C> entries(const base::Array& a) {
  if (a.dtype() == base::Array::Dtype::Complex) return a.complexes();
  std::vector<C> out;
  for (double d : a.reals()) out.emplace_back(d);
  return out;
}

// Row-major d by d complex matrix with ones at index i*d+i; for example, d = 2 gives [1, 0, 0, 1].
inline base::Array identity(std::size_t d) {
  std::vector<C> m(d * d);
  for (std::size_t i = 0; i < d; ++i) m[i * d + i] = 1.0;
  return base::Array::complex(std::move(m), {d, d});
}

inline base::Array matmul(const base::Array& a, const base::Array& b) {
  // The inner size k is taken from a alone, so b must have k rows; entries are indexed row-major,
  // as x[i*k+l] and y[l*m+j].
  const std::size_t n = a.shape[0], k = a.shape[1], m = b.shape[1];
  const auto x = entries(a), y = entries(b);
  std::vector<C> out(n * m);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < m; ++j)
      for (std::size_t l = 0; l < k; ++l) out[i * m + j] += x[i * k + l] * y[l * m + j];
  return base::Array::complex(std::move(out), {n, m});
}

// Largest entry-wise distance (infinite for different shapes).
inline double max_diff(const base::Array& a, const base::Array& b) {
  // Because the shapes are compared first, x and y have the same length in the loop.
  if (a.shape != b.shape) return INFINITY;
  const auto x = entries(a), y = entries(b);
  double d = 0;
  for (std::size_t i = 0; i < x.size(); ++i) d = std::max(d, std::abs(x[i] - y[i]));
  return d;
}

// a == e^(i phi) b for some phi, within tol.
inline bool equal_up_to_phase(const base::Array& a, const base::Array& b, double tol) {
  if (a.shape != b.shape) return false;
  const auto x = entries(a), y = entries(b);
  // The reference entry is the largest in magnitude in b (the earliest one on ties), which keeps
  // the division that estimates the phase away from tiny values.
  std::size_t k = 0;
  for (std::size_t i = 0; i < y.size(); ++i)
    if (std::abs(y[i]) > std::abs(y[k])) k = i;
  // A b that is all but zero fixes no phase, so the result is false even when a is zero too.
  if (std::abs(y[k]) < 1e-12) return false;
  const C phase = x[k] / y[k];
  // The ratio must have modulus 1 within tol; this rejects an a that is a rescaled b rather than a
  // rephased one.
  if (std::abs(std::abs(phase) - 1) > tol) return false;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (std::abs(x[i] - phase * y[i]) > tol) return false;
  return true;
}

}  // namespace qlisp_test
