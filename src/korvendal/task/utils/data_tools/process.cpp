/*
 * Builds two-qubit gate models as lists of (instruction, target) statements and turns them into
 * unitaries with the circuit library's seq2mat. distance compares each model's process matrix with
 * a measured chi as a summed squared difference. comChi reconstructs one density matrix per input
 * from its populations and hands them to qpt. qpt_fidelity scores two process matrices by
 * normalised overlap. entries widens int, real and complex arrays alike to complex, so any dtypes
 * compare entrywise.
 */
#include "korvendal/task/utils/data_tools/process.hpp"

#include <cmath>
#include <complex>
#include <string>

#include "base/errors.hpp"
#include "platform/qlisp/operations.hpp"

namespace korvendal::data_tools {

using base::Value;
using C = std::complex<double>;

namespace {

// Only an exact length passes, and the messages copy Python's unpacking errors.
void unpack(std::span<const double> x, std::size_t expected) {
  if (x.size() < expected)
    throw base::ValueError("not enough values to unpack (expected " + std::to_string(expected) + ", got " +
                           std::to_string(x.size()) + ")");
  if (x.size() > expected)
    throw base::ValueError("too many values to unpack (expected " + std::to_string(expected) + ")");
}

std::string shape_text(const base::Array& a) {
  base::Tuple t;
  for (std::size_t d : a.shape) t.emplace_back(static_cast<std::int64_t>(d));
  return Value(std::move(t)).repr();
}

// Entries come back in the array's flat order, which is what lets two arrays of equal shape be
// compared index by index.
std::vector<C> entries(const base::Array& a) {
  switch (a.dtype()) {
    case base::Array::Dtype::Complex: return a.complexes();
    case base::Array::Dtype::Real: return {a.reals().begin(), a.reals().end()};
    case base::Array::Dtype::Int: {
      std::vector<C> out;
      for (auto i : a.ints()) out.emplace_back(static_cast<double>(i));
      return out;
    }
  }
  return {};
}

// The target is an int for one qubit or a tuple for a pair.
Value st(Value instruction, Value target) { return base::tuple({std::move(instruction), std::move(target)}); }
Value rz(double a, int q) { return st(base::tuple({"Rz", a}), q); }
Value pair01() { return base::tuple({0, 1}); }

// sum |U_to_chi(u) - chi|^2
double distance(const base::Array& u, const base::Array& chi, const char* fn) {
  const base::Array model = platform::qlisp::operations()->U_to_chi(u);
  // The shapes are compared first so that the two flat orders line up entry for entry.
  if (model.shape != chi.shape)
    throw base::ValueError(std::string(fn) + ": the model's process matrix has shape " + shape_text(model) +
                           " and chi " + shape_text(chi));
  const auto a = entries(model), b = entries(chi);
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += std::norm(a[i] - b[i]);
  return sum;
}

}  // namespace

base::Array comChi(const base::Array& data) {
  if (data.ndim() != 3)
    throw base::ValueError("comChi: the populations must have shape (inputs, settings, joint states), not " +
                           shape_text(data));
  const auto ops = platform::qlisp::operations();
  const std::size_t inputs = data.shape[0], settings = data.shape[1], k = data.shape[2];
  std::vector<base::Array> rho_f;
  rho_f.reserve(inputs);
  for (std::size_t j = 0; j < inputs; ++j) {
    std::vector<double> rows(settings * k);
    // Input j's populations are contiguous from element j * settings * k; with 9 settings and k =
    // 4, input 2 starts at element 72.
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = data.element(j * settings * k + i).to_real();
    rho_f.push_back(ops->qst_mle(base::Array::real(std::move(rows), {settings, k})));
  }
  return ops->qpt(rho_f);
}

double qpt_fidelity(const base::Array& chi, const base::Array& chi_id) {
  if (chi.shape != chi_id.shape)
    throw base::ValueError("qpt_fidelity: chi has shape " + shape_text(chi) + " and chi_id " + shape_text(chi_id));
  const auto a = entries(chi), b = entries(chi_id);
  C overlap = 0;
  double na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // overlap is Tr(chi chi_id^dagger) written over flat entries, and na and nb are the squared
    // Frobenius norms.
    overlap += a[i] * std::conj(b[i]);
    na += std::norm(a[i]);
    nb += std::norm(b[i]);
  }
  // If either matrix is all zero, na * nb is 0 and the result is 0/0, NaN.
  return std::abs(overlap) / std::sqrt(na * nb);
}

Value fsim_model(std::span<const double> x) {
  unpack(x, 5);
  return base::list({rz(x[0], 0), st(base::tuple({"fSim", x[3], x[4]}), pair01()), rz(x[1], 0), rz(x[2], 1)});
}

Value phase_model(double phi1, double phi2, std::int64_t n_gate) {
  base::List l;
  for (std::int64_t k = 0; k < n_gate; ++k) {
    // Each block appends CZ and then the two phases; n_gate 0 gives an empty list.
    l.push_back(st("CZ", pair01()));
    l.push_back(rz(phi1, 0));
    l.push_back(rz(phi2, 1));
  }
  return Value(std::move(l));
}

double fun(std::span<const double> x, const base::Array& chi) {
  const Value seq = fsim_model(x);
  return distance(platform::qlisp::operations()->seq2mat(seq), chi, "fun");
}

double fun1(std::span<const double> x, const base::Array& chi, std::int64_t n_gate) {
  unpack(x, 2);
  return distance(platform::qlisp::operations()->seq2mat(phase_model(x[0], x[1], n_gate)), chi, "fun1");
}

double fun2(std::span<const double> x, const base::Array& chi) {
  unpack(x, 3);
  const auto ops = platform::qlisp::operations();
  // Z(x)Z has eigenvalues +1, -1, -1, +1 on 00, 01, 10, 11, so the exponential's diagonal is e^{-i
  // theta/2}, e^{i theta/2}, e^{i theta/2}, e^{-i theta/2}.
  const C m = std::polar(1.0, -x[0] / 2), p = std::polar(1.0, x[0] / 2);
  const C diag[4] = {m, p, p, m};
  const auto u1 = entries(ops->seq2mat(base::list({rz(x[1], 0), st("I", 1)})));
  const auto u2 = entries(ops->seq2mat(base::list({st("I", 0), rz(x[2], 1)})));
  std::vector<C> u3(16);
  // u3 = diag . (u1 u2): row r of the row-major product, at index 4r + c, is scaled by diag[r].
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      C s = 0;
      for (int k = 0; k < 4; ++k) s += u1[static_cast<std::size_t>(4 * r + k)] * u2[static_cast<std::size_t>(4 * k + c)];
      u3[static_cast<std::size_t>(4 * r + c)] = diag[r] * s;
    }
  return distance(base::Array::complex(std::move(u3), {4, 4}), chi, "fun2");
}

}  // namespace korvendal::data_tools
