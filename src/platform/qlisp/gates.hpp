// Unitaries of gate statement lists (conventions: qlisp.hpp).
//
// Gates: "U" and "u3" (theta, phi, lambda), "u2" (phi, lambda), "u1" and
// "Rz" (one angle), "Rx", "Ry" (one angle), "I", "X", "Y", "Z", "H", "S",
// "-S", "T", "-T", "X/2", "-X/2", "Y/2", "-Y/2" on one qubit; "CZ" and
// "fSim" (theta, phi) on a pair; "Delay" (a time) on one qubit and "Barrier"
// on any qubits act as the identity.
//   U(theta, phi, lambda) = [[cos(theta/2), -e^(i lambda) sin(theta/2)],
//                            [e^(i phi) sin(theta/2), e^(i(phi+lambda)) cos(theta/2)]]
//   Rz(a) = diag(e^(-ia/2), e^(ia/2)), u1(a) = diag(1, e^(ia)),
//   fSim(theta, phi) = [[1,0,0,0],[0,cos,-i sin,0],[0,-i sin,cos,0],[0,0,0,e^(-i phi)]].
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/value.hpp"

namespace platform::qlisp {

// Largest number of qubits a statement list may address (a 2^10 x 2^10
// unitary takes 16 MB).
inline constexpr int kMaxQubits = 10;

// The unitary of a statement list on (largest index + 1) qubits; the empty
// list gives the 2 x 2 identity. ValueError for an unknown gate, a wrong
// number of arguments or targets, a repeated or negative index, or more than
// kMaxQubits qubits; TypeError for an argument that is no number or a target
// that is no index.
base::Array seq2mat(const base::Value& seq);

// One statement viewed in place, for callers that hold their statements in a
// form of their own: the gate name, its arguments (argc counts all that were
// given; only the first three are held, as no gate takes more) and its
// target indices (`tuple` for a tuple target). Views must outlive the call.
struct GateRef {
  std::string_view name;
  std::array<double, 3> args{};
  std::size_t argc = 0;
  std::span<const std::int64_t> targets;
};
// The same as seq2mat of the statements' Python form, with the same errors.
base::Array seq2mat(std::span<const GateRef> seq);
// The same for a long list that repeats few statements, named by its
// distinct ones: statement i is gates[order[i]]. Each distinct statement is
// read once, where the list first names it; IndexError for an order entry
// beyond `gates`.
base::Array seq2mat(std::span<const GateRef> gates, std::span<const std::uint32_t> order);

// The 2 x 2 matrix U(theta, phi, lambda).
base::Array u3_matrix(double theta, double phi, double lambda);

// (theta, phi, lambda, delta) with U = e^(i delta) U(theta, phi, lambda) for a
// 2 x 2 unitary with any global phase; theta in [0, pi], the other three in
// [-pi, pi]. Where only phi + lambda is defined (theta 0) phi is 0; where only
// phi - lambda is (theta pi) lambda is 0. ValueError for another shape.
std::array<double, 4> Unitary2Angles(const base::Array& U);

}  // namespace platform::qlisp
