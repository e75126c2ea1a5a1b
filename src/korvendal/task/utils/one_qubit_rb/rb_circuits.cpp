// Randomized-benchmarking circuits from the Clifford tables.
#include <array>
#include <cmath>
#include <complex>
#include <memory>
#include <random>
#include <string>

#include "base/errors.hpp"
#include "korvendal/task/utils/one_qubit_rb/one_qubit_rb.hpp"
#include "platform/qlisp/operations.hpp"

namespace korvendal::one_qubit_rb {

using base::Value;
using circuits::Circuit;
using circuits::Instruction;
using circuits::Target;

namespace {

// The delay after each Clifford, in seconds: 80 ns.
constexpr double kDelay = 8e-08;

std::mt19937_64 generator(const Value& seed) {
  if (seed.is_none()) {
    std::random_device entropy;
    // Two draws of std::random_device are combined, the first shifted into the upper 32 bits.
    return std::mt19937_64((static_cast<std::uint64_t>(entropy()) << 32) ^ entropy());
  }
  std::int64_t s = 0;
  // Integers and booleans seed directly, and a finite real is truncated toward zero (2.9 gives 2,
  // -2.9 gives -2); infinities, NaN and every other type throw TypeError.
  if (seed.is_int() || seed.is_bool()) s = seed.to_int();
  else if (seed.is_real() && std::isfinite(seed.as_real())) s = static_cast<std::int64_t>(std::trunc(seed.as_real()));
  else throw base::TypeError("_one_qubit_rb_circuit: a seed must be an integer or None, not " + seed.type_name() + " " + seed.repr());
  // A negative seed converts modulo 2^64, so -1 seeds with 2^64 - 1.
  return std::mt19937_64(static_cast<std::uint64_t>(s));
}

// The inverse of a 2 x 2 matrix.
base::Array inverse(const base::Array& m) {
  // Only a 2 x 2 complex array from seq2mat_gates is accepted.
  if (m.shape != std::vector<std::size_t>{2, 2} || m.dtype() != base::Array::Dtype::Complex)
    throw base::ValueError("_one_qubit_rb_circuit: seq2mat gave no 2 x 2 complex matrix");
  const auto& z = m.complexes();
  const std::complex<double> det = z[0] * z[3] - z[1] * z[2];
  // Adjugate over determinant: [[d, -b], [-c, a]] / (ad - bc).
  return base::Array::complex({z[3] / det, -z[1] / det, -z[2] / det, z[0] / det}, {2, 2});
}

void check_index(std::int64_t k, const char* where) {
  if (k < 0 || k > 23)
    throw base::IndexError(std::string(where) + ": Clifford index " + std::to_string(k) + " is outside 0..23");
}

// Both lists must be non-empty with every index in range; the first failure throws, naming the
// list as 0 or 1.
void check_pair(const CliffordPair& p, const char* where, const char* name) {
  for (int l = 0; l < 2; ++l) {
    if (p[l].empty()) throw base::IndexError(std::string(where) + ": list " + std::to_string(l) + " of " + name + " is empty");
    for (std::int64_t k : p[l]) check_index(k, where);
  }
}

}  // namespace

Circuit _one_qubit_rb_circuit(std::int64_t cycles, const Value& seed) {
  std::mt19937_64 rng = generator(seed);
  std::uniform_int_distribution<int> draw(0, 23);
  const auto& table = one_qubit_clifford_seq();
  Circuit seq;
  // Each cycle adds two statements, so cycles 3 gives 6; the reserve adds one for the recovery
  // "U", 7 in all.
  const std::size_t statements = cycles > 0 ? static_cast<std::size_t>(2 * cycles) : 0;
  seq.reserve(statements + 1);
  // The library views the list by its distinct statements, the 24 Clifford
  // rows and the delay, and the position of each statement's view.
  static constexpr std::int64_t kQubit[] = {0};
  constexpr std::uint32_t kDelayView = 24;
  std::array<platform::qlisp::GateRef, 25> views;
  for (std::size_t k = 0; k < 24; ++k) views[k] = {"U", {table[k].theta, table[k].phi, table[k].lambda}, 3, kQubit};
  views[kDelayView] = {"Delay", {kDelay, 0, 0}, 1, kQubit};
  // order has one entry per statement of seq, in the same order: even positions hold the drawn
  // row, odd ones view 24, the delay.
  std::vector<std::uint32_t> order(statements);
  for (std::size_t c = 0; c < statements; c += 2) {
    // Each draw is uniform over 0..23 from this call's own generator, so within one build equal
    // seeds give equal sequences.
    const auto k = static_cast<std::uint32_t>(draw(rng));
    const U3Row& row = table[k];
    seq.add_call("U", Target::QubitIndex{0}, row.theta, row.phi, row.lambda);
    seq.add_call("Delay", Target::QubitIndex{0}, kDelay);
    order[c] = k;
    order[c + 1] = kDelayView;
  }
  const auto ops = platform::qlisp::operations();
  // seq2mat_gates multiplies the views that order names; inverse checks and inverts that matrix;
  // Unitary2Angles turns the result into the angles of the recovery gate.
  const std::vector<double> angles = ops->Unitary2Angles(inverse(ops->seq2mat_gates(views, order)));
  // Only the first three values are used; fewer raise an error worded like a failed unpacking.
  if (angles.size() < 3)
    throw base::ValueError("not enough values to unpack (expected at least 3, got " + std::to_string(angles.size()) +
                           ")");
  // Appended last, so seq holds 2 * cycles + 1 statements, or only this one when cycles <= 0.
  seq.add(Instruction::of("U", angles[0], angles[1], angles[2]), Target::index(0));
  return seq;
}

Circuit circuit_one_qubit_rb(const std::vector<std::string>& qubits, std::int64_t cycle,
                             const std::vector<Value>& seeds, const std::optional<std::vector<std::string>>& all_qubits) {
  const auto ops = platform::qlisp::operations();
  std::vector<Circuit> sequences;
  // Pairs qubits and seeds by index up to the shorter list; three qubits and two seeds give two
  // sequences, and the third qubit gets none.
  for (std::size_t i = 0; i < std::min(qubits.size(), seeds.size()); ++i) {
    const Circuit seq = _one_qubit_rb_circuit(cycle, seeds[i]);
    sequences.push_back(
        Circuit::from_value(ops->mapping_qubits(seq.to_value(), base::dict({{0, qubits[i]}}))));
  }
  // One shared name list is the target of every barrier.
  const auto barrier = std::make_shared<const circuits::Names>(all_qubits ? *all_qubits : qubits);
  Circuit out;
  // With no pairs the result is an empty circuit, without barriers.
  if (sequences.empty()) return out;
  std::size_t length = sequences[0].size();
  // The shortest sequence sets the length. Since one cycle count serves all, each sequence has 2 *
  // cycle + 1 statements; cycle 10 gives 21 positions and, for two qubits, 21 * 3 = 63 statements.
  for (const Circuit& s : sequences) length = std::min(length, s.size());
  out.reserve(length * (sequences.size() + 1));
  for (std::size_t p = 0; p < length; ++p) {
    // std::get throws std::bad_variant_access if position p holds something other than a
    // Statement.
    for (const Circuit& s : sequences) out.add(std::get<circuits::Statement>(s[p]));
    out.add(Instruction::name("Barrier"), Target(barrier));
  }
  return out;
}

Circuit mapping_qubits(const CliffordPair& seq, const std::vector<std::string>& qubits) {
  // Only qubits[0] and qubits[1] are used; any further names are ignored.
  if (qubits.size() < 2)
    throw base::IndexError("mapping_qubits: two qubits are needed, not " + std::to_string(qubits.size()));
  check_pair(seq, "mapping_qubits", "seq");
  // Layer k pairs the two lists' k-th Cliffords: every layer needs both.
  if (seq[0].size() != seq[1].size())
    throw base::ValueError("mapping_qubits: the lists of seq must be of one length (a Clifford of each qubit per "
                           "layer), not " + std::to_string(seq[0].size()) + " and " + std::to_string(seq[1].size()));
  const auto& table = one_qubit_clifford_seq();
  auto u3 = [&](std::int64_t k) {
    const U3Row& r = table[static_cast<std::size_t>(k)];
    return Instruction::of("u3", r.theta, r.phi, r.lambda);
  };
  const circuits::Names pair = qubits;
  Circuit out;
  // check_pair made both lists non-empty, so this cannot wrap below zero; a single layer gives no
  // CZ.
  const std::size_t layers = seq[0].size() - 1;
  for (std::size_t k = 0; k < layers; ++k) {
    out.add(u3(seq[0][k]), Target(qubits[0]));
    out.add(u3(seq[1][k]), Target(qubits[1]));
    out.add(Instruction::name("CZ"), Target(pair));
  }
  // No CZ follows the last layer; two layers give u3, u3, CZ, u3, u3.
  out.add(u3(seq[0].back()), Target(qubits[0]));
  out.add(u3(seq[1].back()), Target(qubits[1]));
  return out;
}

CliffordPair& connect(CliffordPair& circ, const CliffordPair& part) {
  // Both pairs are checked before anything changes, so a bad index or an empty list leaves circ
  // untouched.
  check_pair(circ, "connect", "circ");
  check_pair(part, "connect", "part");
  const auto& mul = one_qubit_clifford_mul_table();
  for (int l = 0; l < 2; ++l) {
    const std::int64_t last = circ[l].back();
    circ[l].pop_back();
    // At the seam, circ's last Clifford and part's first become one product, with circ's applied
    // first. For example, circ {3, 5} and part {7, 8, 9} give {3, mul[5][7], 8, 9}, one shorter
    // than the two lengths added.
    circ[l].push_back(mul[static_cast<std::size_t>(last)][static_cast<std::size_t>(part[l].front())]);
    // part's first element is skipped because the merged entry already holds it.
    circ[l].insert(circ[l].end(), part[l].begin() + 1, part[l].end());
  }
  return circ;
}

}  // namespace korvendal::one_qubit_rb
