// The three Clifford tables.
#include <cmath>
#include <complex>
#include <numbers>
#include <stdexcept>

#include "korvendal/task/utils/one_qubit_rb/one_qubit_rb.hpp"

namespace korvendal::one_qubit_rb {

namespace {

using C = std::complex<double>;
using Mat = std::array<C, 4>;

// theta, phi, lambda as factors of pi, and the gate names, per Clifford.
struct Row {
  // Each angle is stored as a multiple of pi; one_qubit_clifford_seq multiplies it by pi.
  double theta, phi, lambda;
  std::vector<std::string> names;
};

// Row k gives entry k of all three public tables. For example, row 1 ("X") has theta 1, phi -1 and
// lambda 0, which u3 turns into [[0, -1], [-1, 0]], that is -X.
const Row kRows[24] = {
    {0, 0, 0, {"I"}},          {1, -1, 0, {"X"}},          {1, 0, 0, {"Y"}},           {0, 0.5, 0.5, {"Z"}},
    {0.5, -0.5, 0, {"Y/2", "-S"}}, {0.5, -0.5, 1, {"-Y/2", "S"}}, {0.5, 0.5, 0, {"Y/2", "S"}},
    {0.5, 0.5, -1, {"-Y/2", "-S"}}, {0.5, 0, 0.5, {"X/2", "S"}},  {0.5, 0, -0.5, {"-X/2", "-S"}},
    {0.5, -1, 0.5, {"X/2", "-S"}}, {0.5, 1, -0.5, {"-X/2", "S"}}, {0.5, -0.5, 0.5, {"X/2"}},
    {0.5, 0.5, -0.5, {"-X/2"}},   {0.5, 0, 0, {"Y/2"}},         {0.5, 1, -1, {"-Y/2"}},
    {0, 0, 0.5, {"S"}},           {0, 0, -0.5, {"-S"}},         {0.5, -1, 0, {"Y/2", "Z"}},
    {0.5, 0, 1, {"-Y/2", "Z"}},   {0.5, 0.5, 0.5, {"X/2", "Z"}}, {0.5, -0.5, -0.5, {"-X/2", "Z"}},
    {1, -0.5, 0, {"X", "S"}},     {1, 0.5, 0, {"Y", "S"}},
};

// Row-major U3 matrix [[cos(theta/2), -e^{i lambda} sin(theta/2)], [e^{i phi} sin(theta/2),
// e^{i(phi+lambda)} cos(theta/2)]]; entries 0..3 are (0,0), (0,1), (1,0), (1,1).
Mat u3(const U3Row& r) {
  const double c = std::cos(r.theta / 2), s = std::sin(r.theta / 2);
  return {c, -std::polar(1.0, r.lambda) * s, std::polar(1.0, r.phi) * s, std::polar(1.0, r.phi + r.lambda) * c};
}

// Row-major 2 x 2 product a times b.
Mat mul(const Mat& a, const Mat& b) {
  return {a[0] * b[0] + a[1] * b[2], a[0] * b[1] + a[1] * b[3], a[2] * b[0] + a[3] * b[2], a[2] * b[1] + a[3] * b[3]};
}

// |Tr(A^dagger B)| / 2 is 1 exactly when A and B agree up to a phase.
bool same_up_to_phase(const Mat& a, const Mat& b) {
  C t = 0;
  for (int i = 0; i < 4; ++i) t += std::conj(a[i]) * b[i];
  // For unitaries |Tr(A^dagger B)| reaches 2 only at equality up to a phase; the 1e-9 tolerance
  // absorbs rounding from the pi multiples and the trigonometry.
  return std::abs(std::abs(t) / 2 - 1) < 1e-9;
}

}  // namespace

base::Value U3Row::instruction_value() const { return base::tuple({"u3", theta, phi, lambda}); }

const std::array<U3Row, 24>& one_qubit_clifford_seq() {
  // A static local, built on the first call and shared by every later one.
  static const std::array<U3Row, 24> table = [] {
    std::array<U3Row, 24> t{};
    constexpr double pi = std::numbers::pi;
    for (int k = 0; k < 24; ++k) t[k] = U3Row{kRows[k].theta * pi, kRows[k].phi * pi, kRows[k].lambda * pi};
    return t;
  }();
  return table;
}

const std::array<std::array<std::int8_t, 24>, 24>& one_qubit_clifford_mul_table() {
  static const auto table = [] {
    std::array<Mat, 24> u;
    for (int k = 0; k < 24; ++k) u[k] = u3(one_qubit_clifford_seq()[k]);
    std::array<std::array<std::int8_t, 24>, 24> t{};
    for (int i = 0; i < 24; ++i)
      for (int j = 0; j < 24; ++j) {
        // u[i] stands on the right, so it acts on the state first.
        const Mat p = mul(u[j], u[i]);  // Clifford i first, then j
        int found = -1;
        // The search stops at the first matching row k.
        for (int k = 0; k < 24 && found < 0; ++k)
          if (same_up_to_phase(u[k], p)) found = k;
        // The throw happens inside the static initialiser, so the table stays unset and the next
        // call tries again.
        if (found < 0) throw std::logic_error("the Clifford rows are not closed under products");
        // The cast cannot overflow, because k is 0..23.
        t[i][j] = static_cast<std::int8_t>(found);
      }
    return t;
  }();
  return table;
}

const std::array<std::vector<std::string>, 24>& one_qubit_clifford_seq_2() {
  static const auto table = [] {
    std::array<std::vector<std::string>, 24> t;
    // Copying row by row keeps index k here aligned with index k of the angle table.
    for (int k = 0; k < 24; ++k) t[k] = kRows[k].names;
    return t;
  }();
  return table;
}

}  // namespace korvendal::one_qubit_rb
