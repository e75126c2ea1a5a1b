/*
 * Converts between unitaries and Pauli-basis process matrices, and fits states and processes from
 * tomography data, under the conventions of qlisp.hpp. Each routine finds n qubits from a matrix
 * side, checks n against its limit, and then uses per-n data built once and kept in Cache objects.
 * That data is the Pauli basis, the state-tomography pseudo-inverse and the process-tomography LU
 * factorization. kron_of turns a base-b index into a Kronecker product of 2 x 2 tables, which is
 * how Pauli products, settings and input preparations are all numbered. simulate_tomography yields
 * ideal populations in the same setting order that qst_mle reads.
 */
#include "platform/qlisp/tomo.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>

#include "base/errors.hpp"
#include "platform/qlisp/matrix_detail.hpp"

namespace platform::qlisp {

using detail::Complex;
using detail::Matrix;

namespace {

constexpr Complex kI{0.0, 1.0};
// kR is the 1/sqrt2 factor of the half rotations in kSettings and kInputs.
const double kR = 1.0 / std::sqrt(2.0);

using Mat2 = std::array<Complex, 4>;

// Each Mat2 is stored row-major as {a00, a01, a10, a11}. The order I, X, Y, Z makes the table
// index the Pauli digit a_q of qlisp.hpp.
const Mat2 kPauli[4] = {
    {1.0, 0.0, 0.0, 1.0},   // I
    {0.0, 1.0, 1.0, 0.0},   // X
    {0.0, -kI, kI, 0.0},    // Y
    {1.0, 0.0, 0.0, -1.0},  // Z
};
// State-tomography rotations: I, X/2, Y/2.
const Mat2 kSettings[3] = {
    {1.0, 0.0, 0.0, 1.0},
    {kR, -kI * kR, -kI * kR, kR},
    {kR, -kR, kR, kR},
};
// Process-tomography preparations: I, X, Y/2, -X/2.
const Mat2 kInputs[4] = {
    {1.0, 0.0, 0.0, 1.0},
    {0.0, 1.0, 1.0, 0.0},
    {kR, -kR, kR, kR},
    {kR, kI * kR, kI * kR, kR},
};

int ipow(int base, int e) {
  int r = 1;
  while (e-- > 0) r *= base;
  return r;
}

// The Kronecker product of per-qubit 2 x 2 matrices chosen by the base-b
// digits of `index` (qubit 0 the most significant digit).
Matrix kron_of(const Mat2* table, int b, int index, int n) {
  // Starting from the 1 x 1 identity makes n = 0 give [[1]] and lets each qubit's factor be
  // appended on the right.
  Matrix m = Matrix::Identity(1, 1);
  std::vector<int> digits(n);
  // Digits are peeled from the least significant end into positions n-1 down to 0. Example: b = 4,
  // n = 2 and index 6 give digits [1, 2], so the product is X (x) Y.
  for (int q = n - 1; q >= 0; --q) {
    digits[q] = index % b;
    index /= b;
  }
  for (int q = 0; q < n; ++q) {
    const Mat2& s = table[digits[q]];
    // Entry (2r+i, 2c+j) of m (x) s is m(r, c) * s(i, j), so each step doubles both sides.
    Matrix next(m.rows() * 2, m.cols() * 2);
    for (Eigen::Index r = 0; r < m.rows(); ++r)
      for (Eigen::Index c = 0; c < m.cols(); ++c)
        for (int i = 0; i < 2; ++i)
          for (int j = 0; j < 2; ++j) next(2 * r + i, 2 * c + j) = m(r, c) * s[2 * i + j];
    m = std::move(next);
  }
  return m;
}

// A Pauli product as a permutation with phases: row i holds `phase[i]` in
// column i ^ flip.
struct Pauli {
  std::size_t flip = 0;
  std::vector<Complex> phase;
};

// The Pauli products of n qubits in index order m: sparse for traces, dense for sums and matrix
// products.
struct Basis {
  int n = 0;
  std::size_t d = 0;
  std::vector<Pauli> paulis;
  std::vector<Matrix> dense;
};

Basis make_basis(int n) {
  Basis b;
  b.n = n;
  b.d = std::size_t{1} << n;
  const int count = ipow(4, n);
  for (int m = 0; m < count; ++m) {
    Matrix p = kron_of(kPauli, 4, m, n);
    Pauli sparse;
    for (std::size_t c = 0; c < b.d; ++c)
      if (std::abs(p(0, static_cast<Eigen::Index>(c))) > 0.5) sparse.flip = c;
    for (std::size_t r = 0; r < b.d; ++r)
      sparse.phase.push_back(p(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(r ^ sparse.flip)));
    b.paulis.push_back(std::move(sparse));
    b.dense.push_back(std::move(p));
  }
  return b;
}

// Per-qubit-count values computed once and kept for the process.
template <class T, int N>
class Cache {
 public:
  // The lock is held while make runs, so concurrent first calls for one n build the value once.
  // Slots are never reset, so the reference stays valid. n indexes slots_ directly and must lie in
  // [0, N].
  template <class Make>
  const T& get(int n, Make make) {
    std::lock_guard lock(mutex_);
    auto& slot = slots_[static_cast<std::size_t>(n)];
    if (!slot) slot = std::make_unique<const T>(make(n));
    return *slot;
  }

 private:
  std::mutex mutex_;
  std::array<std::unique_ptr<const T>, N + 1> slots_;
};

const Basis& basis(int n) {
  static Cache<Basis, kMaxQstQubits> cache;
  return cache.get(n, make_basis);
}

// log2 of a side that is a power of two >= 2, else -1.
int qubits_of(std::size_t side) {
  // A side of 1 also gives -1, so zero-qubit matrices are refused. For example, 8 gives 3 and 6
  // gives -1.
  if (side < 2 || (side & (side - 1)) != 0) return -1;
  int n = 0;
  while ((std::size_t{1} << n) < side) ++n;
  return n;
}

std::string qubit_limit(const char* fn, int n, int limit) {
  return std::string(fn) + ": " + std::to_string(n) + " qubits exceed the limit of " + std::to_string(limit);
}

// Pseudo-inverse of the state-tomography model p = A x, x_m = Tr(P_m rho)/d.
Matrix make_qst_pinv(int n) {
  // Row s*d + k of a is outcome k of setting s, and column m is Pauli m. Since rho = sum_m x_m
  // P_m, outcome k has probability sum_m x_m (R_s P_m R_s^dagger)_kk. That diagonal is real
  // because P_m is Hermitian.
  const Basis& b = basis(n);
  const int settings = ipow(3, n);
  const auto d = static_cast<Eigen::Index>(b.d);
  Eigen::MatrixXd a(settings * d, static_cast<Eigen::Index>(b.dense.size()));
  for (int s = 0; s < settings; ++s) {
    const Matrix r = kron_of(kSettings, 3, s, n);
    for (std::size_t m = 0; m < b.dense.size(); ++m) {
      const Matrix rot = r * b.dense[m] * r.adjoint();
      for (Eigen::Index k = 0; k < d; ++k) a(s * d + k, static_cast<Eigen::Index>(m)) = rot(k, k).real();
    }
  }
  // a has 6^n rows and 4^n columns, so the pseudo-inverse gives the least-squares x. It is cast to
  // complex to multiply the complex populations.
  return Eigen::CompleteOrthogonalDecomposition<Eigen::MatrixXd>(a).pseudoInverse().cast<Complex>();
}

// Euclidean projection onto {x >= 0, sum x = 1}.
Eigen::VectorXd project_simplex(const Eigen::VectorXd& v) {
  std::vector<double> u(v.data(), v.data() + v.size());
  // theta is the t of the last descending position whose u[j] still exceeds t. Example: (0.7, 0.5,
  // -0.1) gives t = -0.3, then 0.1, then 0.033, which -0.1 does not exceed. So theta = 0.1 and the
  // result is (0.6, 0.4, 0).
  std::sort(u.begin(), u.end(), std::greater<>());
  double sum = 0, theta = 0;
  for (std::size_t j = 0; j < u.size(); ++j) {
    sum += u[j];
    const double t = (sum - 1.0) / static_cast<double>(j + 1);
    if (u[j] - t > 0) theta = t;
  }
  return (v.array() - theta).max(0.0).matrix();
}

struct QptSystem {
  Eigen::PartialPivLU<Matrix> lu;
};

QptSystem make_qpt_system(int n) {
  const Basis& b = basis(n);
  const auto d = static_cast<Eigen::Index>(b.d);
  const auto d2 = d * d;
  const auto inputs = static_cast<Eigen::Index>(ipow(4, n));
  const auto count = static_cast<Eigen::Index>(b.dense.size());
  // Rows are input j and entry (r0, c0) of its output, and columns are chi_mk flattened as m*count
  // + k. Both counts are 16^n, so the system is square and LU can solve it.
  Matrix sys(inputs * d2, count * count);
  Matrix zero = Matrix::Zero(d, d);
  // The state |0...0><0...0| that each preparation R_j rotates into rho_j.
  zero(0, 0) = 1.0;
  for (Eigen::Index j = 0; j < inputs; ++j) {
    const Matrix r = kron_of(kInputs, 4, static_cast<int>(j), n);
    const Matrix rho = r * zero * r.adjoint();
    for (Eigen::Index m = 0; m < count; ++m) {
      const Matrix left = b.dense[static_cast<std::size_t>(m)] * rho;
      for (Eigen::Index k = 0; k < count; ++k) {
        const Matrix out = left * b.dense[static_cast<std::size_t>(k)].adjoint();
        for (Eigen::Index r0 = 0; r0 < d; ++r0)
          for (Eigen::Index c0 = 0; c0 < d; ++c0) sys(j * d2 + r0 * d + c0, m * count + k) = out(r0, c0);
      }
    }
  }
  return QptSystem{Eigen::PartialPivLU<Matrix>(sys)};
}

}  // namespace

base::Array U_to_chi(const base::Array& U) {
  const Matrix u = detail::to_square(U, "U_to_chi: the unitary");
  const int n = qubits_of(static_cast<std::size_t>(u.rows()));
  if (n < 0) throw base::ValueError("U_to_chi: the unitary's side must be a power of two, not " + detail::shape_text(U));
  if (n > kMaxQstQubits) throw base::ValueError(qubit_limit("U_to_chi", n, kMaxQstQubits));
  const Basis& b = basis(n);
  const std::size_t count = b.paulis.size();
  std::vector<Complex> c(count);
  for (std::size_t m = 0; m < count; ++m) {
    // Tr(P_m U) = sum_i P_m[i, i^f] U[i^f, i]
    const Pauli& p = b.paulis[m];
    Complex t = 0.0;
    // The sparse form makes each trace d terms instead of a full matrix product.
    for (std::size_t i = 0; i < b.d; ++i)
      t += p.phase[i] * u(static_cast<Eigen::Index>(i ^ p.flip), static_cast<Eigen::Index>(i));
    c[m] = t / static_cast<double>(b.d);
  }
  std::vector<Complex> chi(count * count);
  for (std::size_t m = 0; m < count; ++m)
    for (std::size_t k = 0; k < count; ++k) chi[m * count + k] = c[m] * std::conj(c[k]);
  return base::Array::complex(std::move(chi), {count, count});
}

base::Array chi_to_U(const base::Array& chi) {
  const Matrix x = detail::to_square(chi, "chi_to_U: the process matrix");
  const int n2 = qubits_of(static_cast<std::size_t>(x.rows()));
  // A side of 4^n gives 2n, so an odd result refuses sides like 8. A 16 x 16 matrix gives n2 = 4
  // and n = 2.
  if (n2 < 0 || n2 % 2 != 0)
    throw base::ValueError("chi_to_U: the process matrix's side must be a power of four, not " +
                           detail::shape_text(chi));
  const int n = n2 / 2;
  if (n > kMaxQstQubits) throw base::ValueError(qubit_limit("chi_to_U", n, kMaxQstQubits));
  const Basis& b = basis(n);
  // The Hermitian part lets the self-adjoint solver take a chi that is Hermitian only within
  // rounding.
  const Matrix h = (x + x.adjoint()) / 2.0;
  Eigen::SelfAdjointEigenSolver<Matrix> eig(h);
  // The solver orders eigenvalues ascending, so the last column belongs to the largest. For chi =
  // c c^dagger of a unitary, that column is c up to a phase.
  const Eigen::VectorXcd v = eig.eigenvectors().col(h.rows() - 1);
  Matrix u = Matrix::Zero(static_cast<Eigen::Index>(b.d), static_cast<Eigen::Index>(b.d));
  for (std::size_t m = 0; m < b.dense.size(); ++m) u += v(static_cast<Eigen::Index>(m)) * b.dense[m];
  const double largest = u.cwiseAbs().maxCoeff();
  // Fixes the global phase: the first row-major entry above 1e-9 of the largest modulus is made
  // real and positive, so a rounding-level entry never sets it.
  for (Eigen::Index i = 0; i < u.size(); ++i) {
    const Complex e = u.data()[i];
    if (std::abs(e) > 1e-9 * largest) {
      u *= std::conj(e) / std::abs(e);
      u.data()[i] = std::abs(e);  // exactly real, not real within rounding
      break;
    }
  }
  return detail::to_array(u);
}

base::Array qst_mle(const base::Array& populations) {
  const Matrix p = detail::to_matrix(populations, "qst_mle: the populations");
  // One row per setting and 2^n outcome columns, so one qubit takes shape (3, 2).
  const int n = qubits_of(static_cast<std::size_t>(p.cols()));
  if (n < 0 || p.rows() != ipow(3, n))
    throw base::ValueError("qst_mle: the populations must have shape (3^n, 2^n), one row per setting, not " +
                           detail::shape_text(populations));
  if (n > kMaxQstQubits) throw base::ValueError(qubit_limit("qst_mle", n, kMaxQstQubits));
  static Cache<Matrix, kMaxQstQubits> cache;
  const Matrix& pinv = cache.get(n, make_qst_pinv);
  // p is row-major, so setting s, outcome k lands at s*d + k, the row order of the
  // pseudo-inverse's model.
  const Eigen::VectorXcd flat = Eigen::Map<const Eigen::VectorXcd>(p.data(), p.size());
  const Eigen::VectorXcd coef = pinv * flat;
  const Basis& b = basis(n);
  Matrix rho = Matrix::Zero(static_cast<Eigen::Index>(b.d), static_cast<Eigen::Index>(b.d));
  // Only real parts are kept, since x_m is real for a Hermitian rho; this keeps rho Hermitian for
  // the eigen-decomposition.
  for (std::size_t m = 0; m < b.dense.size(); ++m) rho += coef(static_cast<Eigen::Index>(m)).real() * b.dense[m];
  Eigen::SelfAdjointEigenSolver<Matrix> eig(rho);
  // Projecting the eigenvalues onto the simplex makes the result positive semidefinite with trace
  // 1 while keeping the eigenvectors.
  const Eigen::VectorXd lambda = project_simplex(eig.eigenvalues());
  const Matrix& v = eig.eigenvectors();
  return detail::to_array(Matrix(v * lambda.cast<Complex>().asDiagonal() * v.adjoint()));
}

base::Array qpt(const std::vector<base::Array>& rhos) {
  if (rhos.empty()) throw base::ValueError("qpt: no density matrices were given");
  // The first matrix fixes n and d, and each later one must have the same side.
  const Matrix first = detail::to_square(rhos[0], "qpt: density matrix 0");
  const int n = qubits_of(static_cast<std::size_t>(first.rows()));
  if (n < 0)
    throw base::ValueError("qpt: a density matrix's side must be a power of two, not " + detail::shape_text(rhos[0]));
  if (n > kMaxQptQubits) throw base::ValueError(qubit_limit("qpt", n, kMaxQptQubits));
  const auto inputs = static_cast<std::size_t>(ipow(4, n));
  if (rhos.size() != inputs)
    throw base::ValueError("qpt: " + std::to_string(n) + " qubits take " + std::to_string(inputs) +
                           " density matrices, one per input, not " + std::to_string(rhos.size()));
  const auto d = first.rows();
  Eigen::VectorXcd rhs(static_cast<Eigen::Index>(inputs) * d * d);
  for (std::size_t j = 0; j < inputs; ++j) {
    const Matrix r = detail::to_square(rhos[j], "qpt: density matrix " + std::to_string(j));
    if (r.rows() != d)
      throw base::ValueError("qpt: density matrix " + std::to_string(j) + " has shape " +
                             detail::shape_text(rhos[j]) + "; the first has " + detail::shape_text(rhos[0]));
    // Each matrix is flattened row-major into block j*d^2, matching rows j*d2 + r0*d + c0 of the
    // system.
    rhs.segment(static_cast<Eigen::Index>(j) * d * d, d * d) = Eigen::Map<const Eigen::VectorXcd>(r.data(), d * d);
  }
  static Cache<QptSystem, kMaxQptQubits> cache;
  // x is ordered m*count + k, so reading it row-major gives chi with entry (m, k).
  const Eigen::VectorXcd x = cache.get(n, make_qpt_system).lu.solve(rhs);
  const auto count = static_cast<std::size_t>(ipow(4, n));
  return base::Array::complex(std::vector<Complex>(x.data(), x.data() + x.size()), {count, count});
}

base::Array simulate_tomography(const base::Array& U) {
  const Matrix u = detail::to_square(U, "simulate_tomography: the unitary");
  const int n = qubits_of(static_cast<std::size_t>(u.rows()));
  if (n < 0)
    throw base::ValueError("simulate_tomography: the unitary's side must be a power of two, not " +
                           detail::shape_text(U));
  if (n > kMaxQptQubits) throw base::ValueError(qubit_limit("simulate_tomography", n, kMaxQptQubits));
  const auto d = u.rows();
  const int inputs = ipow(4, n), settings = ipow(3, n);
  Matrix zero = Matrix::Zero(d, d);
  zero(0, 0) = 1.0;
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(inputs * settings * d));
  for (int j = 0; j < inputs; ++j) {
    // prep = U R_j, so rho is the ideal output U R_j |0><0| R_j^dagger U^dagger for input j.
    const Matrix prep = u * kron_of(kInputs, 4, j, n);
    const Matrix rho = prep * zero * prep.adjoint();
    for (int s = 0; s < settings; ++s) {
      const Matrix r = kron_of(kSettings, 3, s, n);
      const Matrix m = r * rho * r.adjoint();
      for (Eigen::Index k = 0; k < d; ++k) out.push_back(m(k, k).real());
    }
  }
  // The shape is (4^n inputs, 3^n settings, 2^n outcomes), so each slice out[j] has the (3^n, 2^n)
  // layout qst_mle takes.
  return base::Array::real(std::move(out), {static_cast<std::size_t>(inputs), static_cast<std::size_t>(settings),
                                            static_cast<std::size_t>(d)});
}

}  // namespace platform::qlisp
