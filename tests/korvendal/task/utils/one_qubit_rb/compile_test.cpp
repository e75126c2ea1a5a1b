// An RB circuit compiles on the demo chip through the compiler and the gate
// library: every "U" becomes drive pulses, the barriers align the qubits,
// and both qubits end at the same time.
#include <gtest/gtest.h>

#include "korvendal/task/utils/libs/u3/u3.hpp"
#include "korvendal/task/utils/one_qubit_rb/one_qubit_rb.hpp"
#include "platform/vuzave/compile.hpp"
#include "platform/vuzave/tree_config.hpp"
#include "support/expect.hpp"
#include "support/fixture_context.hpp"

namespace rb = korvendal::one_qubit_rb;
namespace vz = platform::vuzave;
using base::Value;

TEST(OneQubitRbCompile, CompilesOnTheDemoChip) {
  const Value chip = test_support::load_json(std::string(KORVENDAL_SOURCE_DIR) + "/data/demo-chip.json");
  korvendal::u3::register_with_compiler();
  korvendal::circuits::Circuit circuit;
  circuit.add(korvendal::circuits::import_directive());
  circuit.extend(rb::circuit_one_qubit_rb({"Q0", "Q1"}, 5, {Value(3), Value(4)}));
  vz::TreeConfig cfg(chip);
  const vz::VUzavEode code = vz::compile(circuit.to_value(), cfg);
  ASSERT_FALSE(code.channels.empty());
  const double* q0 = code.end_time("Q0");
  const double* q1 = code.end_time("Q1");
  ASSERT_NE(q0, nullptr);
  ASSERT_NE(q1, nullptr);
  EXPECT_EQ(*q0, *q1);  // the last barrier lines both up
  EXPECT_GT(*q0, 5 * 8e-08);  // five delays at least
}

TEST(OneQubitRbCompile, AnUnplacedSequenceIsRefusedClearly) {
  const Value chip = test_support::load_json(std::string(KORVENDAL_SOURCE_DIR) + "/data/demo-chip.json");
  korvendal::u3::register_with_compiler();
  korvendal::circuits::Circuit circuit;
  circuit.add(korvendal::circuits::import_directive());
  circuit.extend(rb::_one_qubit_rb_circuit(1, Value(3)));
  vz::TreeConfig cfg(chip);
  test_support::expect_error_containing<base::TypeError>(
      [&] { vz::compile(circuit.to_value(), cfg); }, "a target is an element name or a tuple of names, not 0");
}
