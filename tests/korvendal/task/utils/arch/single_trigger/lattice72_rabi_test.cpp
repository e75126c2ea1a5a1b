// The 72-qubit Rabi point (every qubit driven twice and read) on the lattice
// fixture, compiled with the gate library and assembled by the veyra hook:
// the compiled code's listing and the command list (".StartCapture" masked)
// with the data map, exactly as kept in the golden file. A large circuit
// that exercises every statement kind the Rabi template writes, so that a
// change to the compiler's bookkeeping that alters any output shows here.
#include <gtest/gtest.h>

#include <string>

#include "base/warnings.hpp"
#include "korvendal/task/razud/templates/catalog.hpp"
#include "korvendal/task/utils/arch/registry.hpp"
#include "korvendal/task/utils/libs/u3/u3.hpp"
#include "platform/razud/context.hpp"
#include "platform/vuzave/arch.hpp"
#include "platform/vuzave/compile.hpp"
#include "platform/vuzave/signal.hpp"
#include "support/chips.hpp"
#include "support/compiled_point.hpp"
#include "support/golden.hpp"

namespace vz = platform::vuzave;
using base::Value;

namespace {

Value all_qubits(int n) {
  base::Tuple t;
  for (int i = 0; i < n; ++i) {
    std::string q = "Q";
    q += std::to_string(i);
    t.emplace_back(std::move(q));
  }
  return Value(std::move(t));
}

}  // namespace

TEST(AssemblyCode, Lattice72RabiPointAsKept) {
  korvendal::u3::register_with_compiler();
  korvendal::arch::install_registry_module();
  const Value tree = test_support::lattice72_compile_chip();
  const platform::razud::TreeContext ctx(tree);
  const Value qubits = all_qubits(72);
  const base::Dict args{{"qubits", qubits}, {"qubits_read", qubits}, {"width", 3e-08}, {"drive_amp", 0.05}};
  const Value circuit = korvendal::templates::make_template("rabi_in_group")->build_circuit(args, ctx);
  const auto descriptor = vz::resolve_arch("utils.arch:veyra");
  vz::VUzavEode code = test_support::compile_iq_avg(circuit, *descriptor, ctx.tree());
  std::string text = code.print();
  for (const vz::Capture& c : code.measures) text += c.repr() + "\n";
  base::CatchWarnings quiet;
  auto [list, map] = descriptor->assembly_code(code, Value());
  test_support::mask_start_captures(list);
  text += vz::to_json(list);
  text += (std::holds_alternative<vz::DataMap>(map) ? std::get<vz::DataMap>(map).to_value() : std::get<Value>(map)).repr();
  text += "\n";
  test_support::expect_golden("korvendal/task/utils/arch/single_trigger/golden/lattice72_rabi.txt", text);
}
