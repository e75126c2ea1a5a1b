// Every single-qubit gate, compiled down to its "R" pulses (the "P" gate
// through its four random pulses, several seeds), is its named unitary up to
// a global phase, with "R"(phi) the pi/2 rotation about the axis at phi.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <complex>
#include <numbers>

#include "base/random.hpp"
#include "harness.hpp"
#include "platform/vuzave/compile.hpp"

namespace vz = platform::vuzave;
using u3_test::Value;
using M = Eigen::Matrix2cd;
using C = std::complex<double>;

namespace {

// Rebuilds each gate's unitary from Pauli matrices so that the compiled pulse product can be
// compared with it.
constexpr double kPi = std::numbers::pi;
const C I1(0, 1);

M pauli_x() { return (M() << 0, 1, 1, 0).finished(); }
M pauli_y() { return (M() << 0, -I1, I1, 0).finished(); }
M pauli_z() { return (M() << 1, 0, 0, -1).finished(); }

// exp(-i b/2 (n . sigma)) for a unit vector n.
M rotation(double b, double nx, double ny, double nz) {
  return std::cos(b / 2) * M::Identity() - I1 * std::sin(b / 2) * (nx * pauli_x() + ny * pauli_y() + nz * pauli_z());
}
// "R"(phi) is a pi/2 rotation about (cos phi, sin phi, 0). For example, phi = 0 gives
// rotation(pi/2, 1, 0, 0), the 'X/2' matrix.
M pulse(double phi) { return rotation(kPi / 2, std::cos(phi), std::sin(phi), 0); }
// diag(1, e^{ia}), so 'S' is phase(pi/2) and 'T' is phase(pi/4).
M phase(double a) { return (M() << 1, 0, 0, std::exp(I1 * a)).finished(); }
// 'u2' is this matrix with t = pi/2.
M u(double t, double p, double l) {
  return (M() << std::cos(t / 2), -std::exp(I1 * l) * std::sin(t / 2), std::exp(I1 * p) * std::sin(t / 2),
          std::exp(I1 * (p + l)) * std::cos(t / 2))
      .finished();
}
M hadamard() { return (M() << 1, 1, 1, -1).finished() / std::sqrt(2.0); }

// |tr(A^dagger B)| / 2 is 1 exactly when A and B agree up to a global phase.
double overlap(const M& a, const M& b) { return std::abs((a.adjoint() * b).trace()) / 2; }

// Every instruction other than "R" is skipped, so the result is the product of the R pulses alone.
M compiled(const std::string& gate, vz::TreeConfig& cfg) {
  const Value circuit = base::literal_eval("[(" + gate + ", 'Q0')]");
  vz::CompileOptions options;
  options.library = &korvendal::u3::lib();
  M total = M::Identity();
  for (const auto& e : vz::expand(circuit, cfg, options)) {
    const auto& instruction = e.statement.items()[0];
    if (instruction.items()[0].as_text() != "R") continue;
    // Left multiplication makes each later pulse act after the earlier ones: pulses p1 then p2
    // give p2 * p1.
    total = pulse(instruction.items()[1].to_real()) * total;
  }
  return total;
}

}  // namespace

TEST(Eigen, SingleQubitGatesAreTheirUnitaries) {
  vz::TreeConfig cfg(u3_test::chip("{'R': {'Q0': {'params': {'amp': 0.25}}}}"));
  // With s = 1/sqrt(2), the 'W' axis (s, s, 0) and the 'V' axis (s, -s, 0) are unit vectors, as
  // rotation requires.
  const double s = 1 / std::sqrt(2.0);
  const std::vector<std::pair<std::string, M>> gates = {
      {"'I'", M::Identity()},
      {"'X'", pauli_x()},
      {"'Y'", pauli_y()},
      {"'Z'", pauli_z()},
      {"'H'", hadamard()},
      {"'XH'", hadamard() * pauli_x()},
      {"'S'", phase(kPi / 2)},
      {"'-S'", phase(-kPi / 2)},
      {"'T'", phase(kPi / 4)},
      {"'-T'", phase(-kPi / 4)},
      {"'X/2'", rotation(kPi / 2, 1, 0, 0)},
      {"'-X/2'", rotation(-kPi / 2, 1, 0, 0)},
      {"'Y/2'", rotation(kPi / 2, 0, 1, 0)},
      {"'-Y/2'", rotation(-kPi / 2, 0, 1, 0)},
      {"'W/2'", rotation(kPi / 2, s, s, 0)},
      {"'-W/2'", rotation(-kPi / 2, s, s, 0)},
      {"'V/2'", rotation(kPi / 2, s, -s, 0)},
      {"'-V/2'", rotation(-kPi / 2, s, -s, 0)},
      {"('Rx', 0.7)", rotation(0.7, 1, 0, 0)},
      {"('Ry', -1.3)", rotation(-1.3, 0, 1, 0)},
      {"('Rz', 2.1)", rotation(2.1, 0, 0, 1)},
      {"('u1', 0.4)", phase(0.4)},
      {"('u2', 0.3, -0.8)", u(kPi / 2, 0.3, -0.8)},
      {"('u3', 1.1, 0.3, -0.8)", u(1.1, 0.3, -0.8)},
      {"('U', 2.5, -1.0, 4.0)", u(2.5, -1.0, 4.0)},
      {"('P', 1.0)", phase(1.0)},
  };
  // Reseeding before each pass makes the random pulses of 'P' reproducible for each seed, while
  // one cfg serves every gate.
  for (std::uint64_t seed : {1u, 2u, 3u, 42u}) {
    base::random::seed(seed);
    for (const auto& [gate, expected] : gates)
      EXPECT_NEAR(overlap(compiled(gate, cfg), expected), 1.0, 1e-12) << gate << " seed " << seed;
  }
}
