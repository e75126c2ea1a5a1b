// Process matrices of two-qubit tomography and the cost functions of the
// gate-model fits. Unitaries, process matrices and the tomography fits come
// from the circuit library through its operations table (conventions of
// platform/qlisp/qlisp.hpp: Pauli basis II, IX, ..., ZZ, Tr chi = 1).
//
// Gate models (statements on qubit indices 0 and 1, first statement first):
//   fun   x = (phi0, phi1, phi2, theta, phi):
//         Rz(phi0) on 0, fSim(theta, phi) on (0, 1), Rz(phi1) on 0, Rz(phi2) on 1
//   fun1  x = (phi1, phi2), n_gate blocks of CZ on (0, 1), Rz(phi1) on 0, Rz(phi2) on 1
//   fun2  x = (theta, phi1, phi2): exp(-i theta/2 Z(x)Z) . u1 . u2 with
//         u1 = [Rz(phi1) on 0, I on 1] and u2 = [I on 0, Rz(phi2) on 1]
// Each returns sum |U_to_chi(model) - chi|^2 over all entries.
//
// Errors: a parameter vector of another length is a ValueError with
// Python's unpacking text ("not enough values to unpack (expected 5, got
// 4)"); a chi of another shape than the model's a ValueError naming both;
// errors of the library pass through.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/value.hpp"

namespace korvendal::data_tools {

// qpt of the qst_mle fit of every input along the first axis of `data`
// (shape (inputs, settings, joint states)).
base::Array comChi(const base::Array& data);

// |Tr(chi chi_id^dagger)| / Re sqrt(Tr(chi chi^dagger) Tr(chi_id chi_id^dagger)):
// 1 for proportional matrices; NaN (no error) when one is all zero. A
// normalised overlap, not the process fidelity: blind to depolarising (a CZ
// depolarised with strength 0.1, process fidelity 0.906, gives 0.99964).
double qpt_fidelity(const base::Array& chi, const base::Array& chi_id);

// The models' statement lists.
base::Value fsim_model(std::span<const double> x);
base::Value phase_model(double phi1, double phi2, std::int64_t n_gate);

double fun(std::span<const double> x, const base::Array& chi);
double fun1(std::span<const double> x, const base::Array& chi, std::int64_t n_gate);
double fun2(std::span<const double> x, const base::Array& chi);

}  // namespace korvendal::data_tools
