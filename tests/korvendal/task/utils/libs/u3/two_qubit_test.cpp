// The two-qubit flux gates: the worked examples as golden command lists,
// exact times, and pulses compared with their formulas by sampling.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <unsupported/Eigen/KroneckerProduct>
#include <complex>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/random.hpp"
#include "harness.hpp"
#include "platform/vuzave/compile.hpp"
#include "sampling.hpp"
#include "support/expect.hpp"
#include "support/fixture_context.hpp"
#include "support/golden.hpp"

namespace vz = platform::vuzave;
namespace wf = platform::waveforms;
using test_support::expect_error;
using u3_test::Recorder;
using u3_test::Value;

namespace {

constexpr double kPi = std::numbers::pi;

// Each section is "== title", then the body, then a newline. The concatenated sections make up the
// golden file.
std::string section(const std::string& title, const std::string& body) {
  std::string out = "== ";
  out += title;
  out += "\n";
  out += body;
  out += "\n";
  return out;
}

// A recorder over a chip whose gate `gate` on ('Q0', 'Q1') has `params`,
// with Q0 at 1000 ns and Q1 at 1200 ns.
Recorder pair(const std::string& gate, const std::string& params, const std::string& qubits = "Q0_Q1") {
  // The params text is spliced raw into a Python literal for the chip's gate tree, so it must
  // itself be a dict literal.
  Recorder r(u3_test::chip("{'" + gate + "': {'" + qubits + "': {'params': " + params + "}}}"));
  // Q2 is touched too, but gets no time set.
  r.ctx().touch({"Q0", "Q1", "Q2"});
  r.ctx().time.set("Q0", 1e-06);
  // Q1 is the later of the two qubits. The expected ends below start from 1.2e-06, not from Q0's
  // 1e-06.
  r.ctx().time.set("Q1", 1.2e-06);
  return r;
}

// With amp1 at 0, the frame example plays on ("Z", "Q1") but never on ("Z", "Q0").
const char* kExample = "{'width': 4e-08, 'plateau': 2e-08, 'buffer': 1e-08, 'ampc': 0.2, 'amp1': 0, 'amp2': -0.05, "
                       "'phi1': 0.3, 'phi2': -0.1}";

// The waveform and target of the k-th emitted command.
wf::Wave played(const Recorder& r, std::size_t k) {
  // std::get throws if the k-th emitted command is not a Play; set_time likewise throws if it is
  // not a SetTime.
  return std::get<vz::Play>(r.ctx().emitted().at(k).first).wave;
}
double set_time(const Recorder& r, std::size_t k) {
  return std::get<vz::SetTime>(r.ctx().emitted().at(k).first).time.to_real();
}

}  // namespace

TEST(FluxGates, CZFrameExample) {
  Recorder r = pair("CZ", kExample);
  const std::string out = r.run("('CZ', ('Q0', 'Q1'))");
  ASSERT_EQ(r.ctx().emitted().size(), 6u);  // coupler, ("Z", "Q1"), two times, two phases
  // 1.2e-06 + 1e-08 + 1e-08 + (4e-08 + 2e-08) = 1.28e-06. The sum is bracketed in the gate's order
  // because EXPECT_EQ compares doubles exactly.
  const double end = ((1.2e-06 + 1e-08) + 1e-08) + (4e-08 + 2e-08);
  EXPECT_EQ(set_time(r, 2), end);
  EXPECT_EQ(set_time(r, 3), end);
  const wf::Wave shape = wf::coshPulse(4e-08, 2e-08, 1.0);
  // The coupler pulse is ampc 0.2 times the shape, shifted by 3e-08 and then by 1.21e-06. The
  // second shift equals Q1's 1.2e-06 plus the 1e-08 buffer.
  u3_test::expect_same_wave(played(r, 0), (Value(0.2) * shape >> Value(3e-08)) >> Value(1.21e-06));
  u3_test::expect_same_wave(played(r, 1), (Value(-0.05) * shape >> Value(3e-08)) >> Value(1.21e-06));
  // phi1 and phi2 end up as the phases of Q0 and Q1 respectively.
  EXPECT_EQ(r.ctx().phases.at("Q0"), 0.3);
  EXPECT_EQ(r.ctx().phases.at("Q1"), -0.1);
  EXPECT_NE(out.find("('Z', 'Q1')"), std::string::npos);
  EXPECT_EQ(out.find("('Z', 'Q0')"), std::string::npos);
}

TEST(FluxGates, WorkedExamples) {
  std::string out;
  out += section("CZ: the frame", pair("CZ", kExample).run("('CZ', ('Q0', 'Q1'))"));
  out += section("CZ, defaults only", pair("CZ", "{}").run("('CZ', ('Q0', 'Q1'))"));
  // With width and plateau both 0 nothing is played, yet both buffers still advance the time.
  out += section("CZ, width 0 and plateau 0: no play, two buffers",
                 pair("CZ", "{'width': 0, 'plateau': 0, 'buffer': 1e-08, 'ampc': 0.3}").run("('CZ', ('Q0', 'Q1'))"));
  out += section("CZ_cosh with ampb 0.01: no buffer",
                 pair("CZ_cosh", "{'width': 4e-08, 'plateau': 2e-08, 'buffer': 1e-08, 'ampc': 0.2, 'amp1': 0, "
                                 "'amp2': -0.05, 'ampb': 0.01}")
                     .run("('CZ_cosh', ('Q0', 'Q1'))"));
  out += section("CZ_aw with delta 1e6: the coupler only",
                 pair("CZ_aw", "{'width': 4e-08, 'ampc': 0.2, 'amp1': 0.1, 'delta': 1e6, 'phi': 0.5}")
                     .run("('CZ_aw', ('Q0', 'Q1'))"));
  out += section("CZ_std: three squares, one of amplitude 0",
                 pair("CZ_std", "{'duration': 4e-08, 'buffer': 1e-08, 'amp1': 0.1, 'amp2': 0, 'ampc': 0.3, "
                                "'edge': 2e-09}")
                     .run("('CZ_std', ('Q0', 'Q1'))"));
  out += section("CZ_cos: the coupler only",
                 pair("CZ_cos", "{'width': 3e-08, 'plateau': 2e-08, 'buffer': 0, 'ampc': 0.2, 'amp1': 0.5}")
                     .run("('CZ_cos', ('Q0', 'Q1'))"));
  out += section("CZ_sin with the default r",
                 pair("CZ_sin", "{'width': 4e-08, 'ampc': 0.2, 'edge': 2e-09}").run("('CZ_sin', ('Q0', 'Q1'))"));
  out += section("iSWAP with only duration", pair("iSWAP", "{'duration': 4e-08}").run("('iSWAP', ('Q0', 'Q1'))"));
  out += section("CZ_lm, defaults", pair("CZ_lm", "{}").run("('CZ_lm', ('Q0', 'Q1'))"));
  out += section("CZ_lm, all amplitudes: the sine on the coupler",
                 pair("CZ_lm", "{'width': 4e-08, 'ampc': 0.2, 'amp1': 0.1, 'amp2': 0.05, 'amplm': 0.02, "
                               "'frequency': 5e7, 'phi': 0.1, 'buffer': 1e-08}")
                     .run("('CZ_lm', ('Q0', 'Q1'))"));
  out += section("CZ_lm, ampc 0 and amplm set: the sine-only coupler pulse",
                 pair("CZ_lm", "{'width': 4e-08, 'amp2': 0.05, 'amplm': 0.02, 'frequency': 5e7}")
                     .run("('CZ_lm', ('Q0', 'Q1'))"));
  out += section("CZ_lm, width + plateau 0: no play",
                 pair("CZ_lm", "{'width': 0, 'plateau': 0.0, 'ampc': 0.2, 'amplm': 0.02}")
                     .run("('CZ_lm', ('Q0', 'Q1'))"));
  // The gate's tree key names all three qubits, "Q0_Q1_Q2", to match the statement's target.
  out += section("CZ on three qubits", pair("CZ", kExample, "Q0_Q1_Q2").run("('CZ', ('Q0', 'Q1', 'Q2'))"));
  out += section("CZ_std on three qubits",
                 pair("CZ_std", "{'duration': 4e-08, 'amp1': 0.1, 'amp2': 0.2, 'ampc': 0.3}", "Q0_Q1_Q2")
                     .run("('CZ_std', ('Q0', 'Q1', 'Q2'))"));
  test_support::expect_golden("korvendal/task/utils/libs/u3/golden/flux_gates.txt", out);
}

// Each gate's expected end is written in the order it adds its terms, for exact comparison.
// CZ_cosh adds no buffer at all; CZ adds both buffers before the pulse; the others put one buffer
// on each side.
TEST(FluxGates, ExactTimesPerBufferRule) {
  struct Case {
    const char* gate;
    const char* params;
    double end;
  };
  const double t0 = 1.2e-06, b = 1e-08;
  const Case cases[] = {
      {"CZ", "{'width': 4e-08, 'plateau': 2e-08, 'buffer': 1e-08}", ((t0 + b) + b) + (4e-08 + 2e-08)},
      {"CZ_cosh", "{'width': 4e-08, 'plateau': 2e-08, 'buffer': 1e-08}", t0 + (4e-08 + 2e-08)},
      {"CZ_std", "{'duration': 4e-08, 'buffer': 1e-08}", ((t0 + b) + 4e-08) + b},
      {"iSWAP", "{'duration': 4e-08, 'buffer': 1e-08}", ((t0 + b) + 4e-08) + b},
      {"CZ_cos", "{'width': 3e-08, 'plateau': 2e-08, 'buffer': 1e-08}", ((t0 + b) + (3e-08 + 2e-08)) + b},
      {"CZ_sin", "{'width': 3e-08, 'buffer': 1e-08}", ((t0 + b) + 3e-08) + b},
      {"CZ_lm", "{'width': 4e-08, 'plateau': 2e-08, 'buffer': 1e-08}", ((t0 + b) + b) + (4e-08 + 2e-08)},
  };
  for (const auto& c : cases) {
    Recorder r = pair(c.gate, c.params);
    r.run(std::string("('") + c.gate + "', ('Q0', 'Q1'))");
    // Both qubits must finish at the same end, even though they started 200 ns apart.
    EXPECT_EQ(r.ctx().time.at("Q0"), c.end) << c.gate;
    EXPECT_EQ(r.ctx().time.at("Q1"), c.end) << c.gate;
  }
}

TEST(FluxGates, ShapesAgreeWithTheirFormulas) {
  const double t = 1.2e-06;
  {  // CZ_aw: delta 0 is "CZ" itself
    Recorder aw = pair("CZ_aw", "{'width': 4e-08, 'ampc': 0.2, 'delta': 0, 'phi': 1.0}");
    Recorder cz = pair("CZ", "{'width': 4e-08, 'ampc': 0.2}");
    // With delta 0, CZ_aw's printed commands must equal CZ's exactly.
    EXPECT_EQ(aw.run("('CZ_aw', ('Q0', 'Q1'))"), cz.run("('CZ', ('Q0', 'Q1'))"));
  }
  {  // CZ_aw with delta: the coupler times cos(2 pi delta + phi)
    Recorder r = pair("CZ_aw", "{'width': 4e-08, 'ampc': 0.2, 'amp1': 0.1, 'delta': 1e6, 'phi': 0.5}");
    r.run("('CZ_aw', ('Q0', 'Q1'))");
    const wf::Wave base = Value(0.2) * wf::coshPulse(4e-08, 0.0, 1.0) >> Value(2e-08);
    // The coupler is compared with the base pulse times wf::cos of 2π·delta + phi, then moved to
    // the start time t.
    u3_test::expect_same_wave(played(r, 0), (base * wf::cos(2 * kPi * 1e6 + 0.5)) >> Value(t));
    // Q0's pulse, unlike the coupler's, carries no cosine factor.
    u3_test::expect_same_wave(played(r, 1), Value(0.1) * wf::coshPulse(4e-08, 0.0, 1.0) >> Value(2e-08) >> Value(t));
  }
  // The r values 0 and 1 are the ends of the Fraction rule; 0.1 is a value inside it.
  for (const double r_share : {0.0, 1.0, 0.1}) {  // CZ_sin: base (1 - r) ampc plus arch r ampc sin(pi tau / width)
    Recorder r = pair("CZ_sin", "{'width': 4e-08, 'ampc': 0.2, 'edge': 0, 'r': " + base::repr_real(r_share) + "}");
    r.run("('CZ_sin', ('Q0', 'Q1'))");
    const wf::Wave p = played(r, 0);
    // Sampling steps of 1.3 ns stay inside the width. For example, with r 0.1 at tau 2e-08:
    // 0.9·0.2 + 0.1·0.2·sin(π/2) = 0.2.
    for (double tau = 1e-10; tau < 4e-08; tau += 1.3e-09) {
      const double expected = (1 - r_share) * 0.2 + r_share * 0.2 * std::sin(kPi * tau / 4e-08);
      EXPECT_NEAR(p(t + tau), expected, 1e-12) << r_share << " " << tau;
    }
    // With edge 0, the pulse is exactly zero just before and just after its window.
    EXPECT_EQ(p(t - 1e-10), 0.0);
    EXPECT_EQ(p(t + 4e-08 + 1e-10), 0.0);
  }
}

TEST(FluxGates, ExactErrors) {
  // No set-up statements precede the circuit here, so errors name circuit[0].
  auto compile = [](const std::string& gates, const std::string& circuit) {
    vz::TreeConfig cfg(u3_test::chip(gates));
    vz::CompileOptions options;
    options.library = &korvendal::u3::lib();
    vz::compile(base::literal_eval(circuit), cfg, options);
  };
  expect_error<base::IndexError>([&] { compile("{}", "[('CZ', 'Q0')]"); },
                                 "circuit[0] ('CZ', 'Q0'): CZ needs a qubit pair, not ('Q0',)");
  // Neither CZ_std nor iSWAP has a default for duration, so a chip without it fails with a
  // KeyError naming the key.
  expect_error<base::KeyError>([&] { compile("{}", "[('CZ_std', ('Q0', 'Q1'))]"); },
                               "circuit[0] ('CZ_std', ('Q0', 'Q1')): gate 'CZ_std' on ('Q0', 'Q1') has no parameter "
                               "'duration'");
  expect_error<base::KeyError>([&] { compile("{}", "[('iSWAP', ('Q0', 'Q1'))]"); },
                               "circuit[0] ('iSWAP', ('Q0', 'Q1')): gate 'iSWAP' on ('Q0', 'Q1') has no parameter "
                               "'duration'");
  expect_error<base::KeyError>(
      [&] { compile("{'CZ_cos': {'Q0_Q1': {'params': {'width': 3e-08}}}}", "[('CZ_cos', ('Q0', 'Q1'))]"); },
      "circuit[0] ('CZ_cos', ('Q0', 'Q1')): gate 'CZ_cos' on ('Q0', 'Q1') has no parameter 'plateau'");
  // A width of 0 is refused as a division by zero, naming 'width'.
  expect_error<base::ZeroDivisionError>(
      [&] { compile("{'CZ_sin': {'Q0_Q1': {'params': {'width': 0}}}}", "[('CZ_sin', ('Q0', 'Q1'))]"); },
      "circuit[0] ('CZ_sin', ('Q0', 'Q1')): gate 'CZ_sin' on ('Q0', 'Q1') divides by 'width', which is 0");
  // One qubit: CZ_std plays on ("Z", q1) before it fails; CZ_cos gets to its first phase correction.
  Recorder std_one = pair("CZ_std", "{'duration': 4e-08}", "Q0");
  // Errors raised through the Recorder carry no circuit prefix.
  expect_error<base::IndexError>([&] { std_one.run("('CZ_std', 'Q0')"); }, "CZ_std needs a qubit pair, not ('Q0',)");
  EXPECT_EQ(std_one.ctx().emitted().size(), 1u);
  Recorder cos_one = pair("CZ_cos", "{'width': 3e-08, 'plateau': 0}", "Q0");
  expect_error<base::IndexError>([&] { cos_one.run("('CZ_cos', 'Q0')"); }, "CZ_cos needs a qubit pair, not ('Q0',)");
  // CZ_cos emits three commands before it reaches the second qubit and fails.
  EXPECT_EQ(cos_one.ctx().emitted().size(), 3u);
  Recorder lm_one = pair("CZ_lm", "{}", "Q0");
  expect_error<base::IndexError>([&] { lm_one.run("('CZ_lm', 'Q0')"); }, "CZ_lm needs a qubit pair, not ('Q0',)");
  // CZ_lm fails before emitting anything.
  EXPECT_TRUE(lm_one.ctx().emitted().empty());
}

namespace {

using M2 = Eigen::Matrix2cd;
using M4 = Eigen::Matrix4cd;
const std::complex<double> kI(0, 1);

// This is a π/2 rotation about an axis at angle phi in the xy plane. For phi 0 it gives (I −
// iX)/√2.
M2 pulse(double phi) {
  M2 x, y;
  x << 0, 1, 1, 0;
  y << 0, -kI, kI, 0;
  return std::cos(kPi / 4) * M2::Identity() - kI * std::sin(kPi / 4) * (std::cos(phi) * x + std::sin(phi) * y);
}

M4 on(const M2& m, int qubit) {  // qubit 0: control (the high bit), 1: target
  return qubit == 0 ? M4(Eigen::kroneckerProduct(m, M2::Identity())) : M4(Eigen::kroneckerProduct(M2::Identity(), m));
}

}  // namespace

TEST(FluxGates, CnotAndCrzExpansionsAreTheControlledGates) {
  vz::TreeConfig cfg(u3_test::chip("{'R': {'Q0': {'params': {'amp': 0.25}}, 'Q1': {'params': {'amp': 0.25}}}}"));
  vz::CompileOptions options;
  options.library = &korvendal::u3::lib();
  // Each expanded statement is multiplied on the left, in expansion order. Gates other than R and
  // CZ leave the unitary unchanged.
  auto unitary = [&](const std::string& circuit) {
    M4 u = M4::Identity();
    for (const auto& e : vz::expand(base::literal_eval(circuit), cfg, options)) {
      const Value& ins = e.statement.items()[0];
      const std::string gate = ins.items()[0].as_text();
      if (gate == "R") {
        const Value& target = e.statement.items()[1];
        // A target may be a single qubit name or a tuple; only the first name is used.
        const std::string q = target.is_text() ? target.as_text() : target.items()[0].as_text();
        // The second item of R's instruction is read as the phase of the pulse.
        u = on(pulse(ins.items()[1].to_real()), q == "Q0" ? 0 : 1) * u;
      } else if (gate == "CZ") {
        // CZ is modelled as diag(1, 1, 1, −1), which is symmetric in the two qubits.
        u = M4(Eigen::Vector4cd(1, 1, 1, -1).asDiagonal()) * u;
      }
    }
    return u;
  };
  M4 cnot;
  // Q0 is the control, the high bit, so the CNOT swaps basis states |10⟩ and |11⟩.
  cnot << 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0;
  const double l = 0.8;
  M4 crz = M4::Zero();
  crz(0, 0) = crz(1, 1) = 1;
  crz(2, 2) = std::exp(-kI * l / 2.0);
  crz(3, 3) = std::exp(kI * l / 2.0);
  // base::random is reseeded with 5, 6 and 7 before the expansions, and each seed must give the
  // same controlled gates.
  for (std::uint64_t seed : {5u, 6u, 7u}) {
    base::random::seed(seed);
    // |tr(U†V)|/4 reaches 1 only when the two unitaries agree up to a global phase.
    EXPECT_NEAR(std::abs((unitary("[('Cnot', ('Q0', 'Q1'))]").adjoint() * cnot).trace()) / 4, 1.0, 1e-12);
    EXPECT_NEAR(std::abs((unitary("[(('crz', 0.8), ('Q0', 'Q1'))]").adjoint() * crz).trace()) / 4, 1.0, 1e-12);
  }
}

// Every chip shipped in data/ calibrates the CZ of each pair it lists with
// the settings the gate library reads: a CZ there plays the chip's own
// pulses (on the coupler among them), and the compile notes no default.
TEST(FluxGates, EveryShippedChipsCZPlaysItsOwnCalibration) {
  korvendal::u3::register_with_compiler();
  vz::CompileOptions options;
  options.library = &korvendal::u3::lib();
  std::vector<std::string> chips;
  for (const auto& file : std::filesystem::directory_iterator(std::string(KORVENDAL_SOURCE_DIR) + "/data")) {
    if (file.path().extension() != ".json") continue;
    const Value tree = test_support::load_json(file.path().string());
    // Files whose tree has no "gate" dict, or no "CZ" entry under it, are skipped.
    const Value* gates = tree.is_dict() ? tree.get("gate") : nullptr;
    const Value* cz = gates && gates->is_dict() ? gates->get("CZ") : nullptr;
    if (!cz) continue;
    chips.push_back(file.path().filename().string());
    vz::TreeConfig cfg(tree);
    for (const auto& [key, entry] : cz->as_dict()) {
      const std::string pair = key.as_text();
      // Keys starting with "__" hold settings rather than a qubit pair.
      if (pair.starts_with("__")) continue;  // "__order_senstive__"
      // The key is split at its first underscore, so "Q0_Q1" gives Q0 and Q1.
      const std::string q1 = pair.substr(0, pair.find('_')), q2 = pair.substr(pair.find('_') + 1);
      SCOPED_TRACE(chips.back() + " " + pair);
      const vz::VUzavEode code =
          vz::compile(base::literal_eval("[('CZ', ('" + q1 + "', '" + q2 + "'))]"), cfg, options);
      std::string notes;
      for (const auto& n : code.notes) notes += n + "\n";
      // An empty list of notes means no setting of the CZ fell back to a library default.
      EXPECT_EQ(notes, "");
      bool coupler = false;
      for (const auto& [target, wave] : code.channels)
        coupler = coupler || target == base::tuple({"coupler.Z", q1, q2});
      EXPECT_TRUE(coupler);
    }
  }
  // Each of the three demo chips must be among those checked, so the loop cannot pass vacuously.
  for (const char* demo : {"demo-chip.json", "demo-chip-s18.json", "demo-chip-veyra2.json"})
    EXPECT_NE(std::find(chips.begin(), chips.end(), demo), chips.end()) << demo;
}
