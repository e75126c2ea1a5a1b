// The circuit library: unitaries of gate statement lists, the tomography fits
// and the small circuit utilities that the analysis and benchmarking
// utilities call. The conventions below hold for every function here.
//
// Qubits and states
//   Statements address qubits by index (0, 1, ...). Qubit 0 is the leading
//   tensor factor: in a joint state of n qubits its digit is the most
//   significant one, so for two qubits the states are 00, 01, 10, 11 with
//   qubit 0 first, and a matrix is U0 (x) U1 for U0 on qubit 0.
//
// Gate statement lists (the system's circuit shape)
//   A statement is the pair (instruction, target); the instruction is a gate
//   name alone ("CZ", "Barrier") or a tuple (name, arguments...); the target
//   is a qubit index or a tuple of indices. Statements act in list order:
//   each later one multiplies the matrix so far from the left.
//
// Pauli basis and process matrices
//   P_m = s_a0 (x) s_a1 (x) ... with s_0..3 = I, X, Y, Z and
//   m = sum_q a_q * 4^(n-1-q) (for two qubits m = 4a + b: II, IX, ..., ZZ).
//   A process E(rho) = sum_mn chi_mn P_m rho P_n^dagger, with Tr chi = 1 for a
//   trace-preserving process. For a unitary, c_m = Tr(P_m U) / 2^n and
//   chi = c c^dagger.
//
// Tomography settings
//   State tomography rotates each qubit by one of I, X/2, Y/2 (in this order)
//   before a measurement in the computational basis; setting s of n qubits is
//   sum_q s_q * 3^(n-1-q), qubit 0 varying slowest. Its populations are given
//   as one row per setting of 2^n joint-state probabilities.
//   Process tomography prepares each qubit from |0> with one of I, X, Y/2,
//   -X/2 (in this order); input j = sum_q j_q * 4^(n-1-q), qubit 0 slowest.
//   X/2 = (1 - iX)/sqrt2, -X/2 = (1 + iX)/sqrt2, Y/2 = (1 - iY)/sqrt2.
//
// Matrices are base::Array values of the complex kind with shape (rows,
// cols), row-major. Errors: ValueError naming the function and what is
// wrong (an unknown gate, a wrong argument count or shape), TypeError for a
// value of the wrong kind.
#pragma once

#include "platform/qlisp/gates.hpp"
#include "platform/qlisp/operations.hpp"
#include "platform/qlisp/tomo.hpp"
#include "platform/qlisp/utils.hpp"
