// State and process tomography over the Pauli basis (conventions: qlisp.hpp).
//
//   base::Array chi = U_to_chi(seq2mat(list));           // 16 x 16 for 2 qubits
//   std::vector<base::Array> rhos;
//   for (input) rhos.push_back(qst_mle(populations_of(input)));  // (9, 4) each
//   base::Array measured = qpt(rhos);
#pragma once

#include <vector>

#include "base/value.hpp"

namespace platform::qlisp {

// Largest number of qubits of a state-tomography fit and of a process fit.
inline constexpr int kMaxQstQubits = 4;
inline constexpr int kMaxQptQubits = 2;

// The process matrix (4^n x 4^n, complex) of an n-qubit unitary (2^n x 2^n,
// any numeric kind). ValueError when the matrix is not square with a side
// that is a power of two (at least 2).
base::Array U_to_chi(const base::Array& U);

// The unitary of a process matrix: U = sum_m v_m P_m for v the unit
// eigenvector of the largest eigenvalue of (chi + chi^dagger)/2, its phase
// fixed so that the first entry of U (row by row) whose magnitude exceeds
// 1e-9 of the largest is real and positive. ValueError when chi is not
// square with a side 4^n.
base::Array chi_to_U(const base::Array& chi);

// The density matrix (2^n x 2^n, complex) of an n-qubit state from the
// populations of its 3^n tomography settings (shape (3^n, 2^n), real): the
// least-squares Hermitian fit in the Pauli basis, whose eigenvalues are then
// projected onto the probability simplex (non-negative, summing to 1). The
// fit's pseudo-inverse is computed once per qubit count. ValueError for
// another shape or more than kMaxQstQubits qubits.
base::Array qst_mle(const base::Array& populations);

// The process matrix from the 4^n output density matrices of the process
// tomography's inputs, in input order: the solution of the linear system
// that maps chi to the outputs, factorised once per qubit count and kept.
// ValueError for another count or shape, or more than kMaxQptQubits qubits.
base::Array qpt(const std::vector<base::Array>& rhos);

// The exact tomography populations of a unitary on n qubits: shape (4^n,
// 3^n, 2^n), input j, setting s, joint state k. For fixtures and references.
base::Array simulate_tomography(const base::Array& U);

}  // namespace platform::qlisp
