// The templates' circuits compile on the demo chip, and korvendal-compile
// prints the Rabi point: drive pulses, bias steps, readout and capture.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "base/literal.hpp"
#include "harness.hpp"
#include "korvendal/task/razud/templates/catalog.hpp"
#include "platform/razud/context.hpp"
#include "platform/razud/wire.hpp"
#include "platform/vuzave/compile.hpp"
#include "support/env.hpp"
#include "support/fixture_context.hpp"
#include "support/golden.hpp"
#include "support/run_program.hpp"

namespace vz = platform::vuzave;
namespace wf = platform::waveforms;
using u3_test::Value;

namespace {

// Both the in-process compiles and the korvendal-compile runs read this same file, so the goldens
// and the IQ checks describe one chip.
std::string demo_chip_path() { return std::string(KORVENDAL_SOURCE_DIR) + "/data/demo-chip.json"; }

Value demo_chip() { return test_support::load_json(demo_chip_path()); }

vz::VUzavEode compile_template(const std::string& name, const std::string& args) {
  // The u3 library is registered before the template is made, and the compile options below also
  // name the library explicitly.
  korvendal::u3::register_with_compiler();
  const Value tree = demo_chip();
  platform::razud::TreeContext ctx(tree);
  // The args text is parsed as a Python literal and must be a dict; the template builds its
  // circuit from those args and the chip's tree context.
  const Value circuit = korvendal::templates::make_template(name)->build_circuit(base::literal_eval(args).as_dict(), ctx);
  vz::TreeConfig cfg(tree);
  vz::CompileOptions options;
  // A circuit with no bias set-up carries no directives, so the compile takes its library from
  // these options.
  options.library = &korvendal::u3::lib();
  return vz::compile(circuit, cfg, options);
}

// These args are shared by the in-process compile and every korvendal-compile run, so the golden
// outputs and the IQ check describe the same Rabi point.
const char* kRabiArgs = "{'qubits': ('Q0',), 'width': 3e-08, 'drive_amp': 0.05, 'qubits_read': ('Q0',)}";

// Re[(I + iQ) e^{i 2 pi lo t}] against the channel's own waveform.
void expect_iq_identity(const vz::VUzavEode& code, const std::string& element, const Value& target, double lo,
                        double from, double to) {
  const wf::Wave I = wf::Wave::from_value(code.waveforms.at(Value(element + ".waveform.RF.I")));
  const wf::Wave Q = wf::Wave::from_value(code.waveforms.at(Value(element + ".waveform.RF.Q")));
  // This is a linear search of the compiled channels for the target; if the target appears more
  // than once, the last match wins.
  const wf::Wave* channel = nullptr;
  for (const auto& [t, w] : code.channels)
    if (t == target) channel = &w;
  ASSERT_NE(channel, nullptr);
  double peak = 0;
  // Samples are 1.1e-10 s apart. The Q0 window from 1.99e-06 to 2.07e-06 gives about 727 samples.
  for (double t = from; t < to; t += 1.1e-10) peak = std::max(peak, std::abs((*channel)(t)));
  EXPECT_GT(peak, 0.01);
  for (double t = from; t < to; t += 1.1e-10) {
    const double a = 2 * std::numbers::pi * lo * t;
    ASSERT_NEAR(I(t) * std::cos(a) - Q(t) * std::sin(a), (*channel)(t), 1e-9) << t;
  }
}

}  // namespace

TEST(Templates, EveryTemplateCircuitCompilesOnTheDemoChip) {
  struct Case {
    const char* name;
    const char* args;
    // This is the number of measures the compile must produce. In each case it equals the number
    // of qubits in 'qubits_read'.
    std::size_t captures;
  };
  const Case cases[] = {
      {"S21_template", "{'qubits': ('Q0', 'Q1'), 'freq': 1e6, 'absolute': False, 'state': 0, 'qubits_read': ('Q0', 'Q1')}", 2},
      {"S21vsflux_scan", "{'qubits': ('Q1', 'Q2'), 'read_bias': 0.2, 'freq': 0.0, 'absolute': True, 'state': 0, "
                         "'delay': 0.0, 'qubits_read': ('Q1', 'Q2'), 'qubits_scan': ('Q1', 'Q2')}", 2},
      {"powershift", "{'qubits': ('Q0', 'Q1'), 'power': 0.3, 'freq': 2e6, 'absolute': True, 'state': 0, "
                     "'qubits_read': ('Q0', 'Q1')}", 2},
      {"spectrum", "{'qubits': ('Q0', 'Q1', 'Q2'), 'qubits_read': ('Q0', 'Q1', 'Q2'), 'drive_amp': 0.5, "
                   "'duration': 1e-07, 'freq': 2e6, 'from_idle': True, 'absolute': False}", 3},
      {"spectrum_2d", "{'qubits': ('Q0', 'Q1'), 'qubits_read': ('Q0', 'Q1'), 'drive_amp': 0.5, 'duration': 1e-07, "
                      "'bias': 0.1, 'freq': 4.5e9, 'from_idle': False, 'absolute': True}", 2},
      {"rabi_in_group", kRabiArgs, 1},
      {"singleshot_template", "{'qubits': ('Q0', 'Q1'), 'qubits_read': ('Q0', 'Q1'), 'bitstring': '11'}", 2},
      {"ramsey_template", "{'qubits': ('Q0', 'Q1'), 'qubits_read': ('Q0', 'Q1'), 'delta': 2e7, 'delay': 0.0}", 2},
      {"opt_pipulse", "{'qubits': ('Q0', 'Q1'), 'qubits_read': ('Q0', 'Q1'), 'delay': 0.0, 'N_list': 1, 'amp': 0.75}", 2},
      {"opt_delta", "{'qubits': ('Q0', 'Q1'), 'qubits_read': ('Q0', 'Q1'), 'amp_which': 'delta', 'delay': 2e-08, "
                    "'N_list': 1, 'amp': 0.0}", 2},
      {"allxy_drag", "{'qubits': ('Q0', 'Q1'), 'qubits_read': ('Q0', 'Q1'), 'N_repeat': 1, 'pulsePair': 1, "
                     "'lamb': -0.5}", 2},
      {"t1_1d", "{'qubits': ('Q0', 'Q1'), 'qubits_read': ('Q0', 'Q1'), 'delay': 1e-05}", 2},
  };
  // One isolated configuration is held for the whole loop over templates.
  test_support::IsolatedConfig isolated;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vz::VUzavEode code;
    // ASSERT stops the test at the first template whose build or compile throws, so the checks
    // below never read an empty code.
    ASSERT_NO_THROW(code = compile_template(c.name, c.args));
    EXPECT_EQ(code.measures.size(), c.captures);
    // Every capture, of every template, must be read through the same IQ channel, AD1.CH1.
    for (const auto& m : code.measures) EXPECT_EQ(m.hardware->IQ.name, Value("AD1.CH1"));
    // opt_delta has no bias set-up and so no directives: the library comes from the options.
    EXPECT_EQ(code.arch, std::string(c.name) == "opt_delta" ? "" : "utils.arch:veyra");
  }
}

// The program's stdout for the Rabi point is compared with a stored golden, after checking that it
// printed nothing on stderr and exited with 0.
TEST(Templates, RabiPointThroughKorvendalCompile) {
  test_support::IsolatedConfig isolated;
  const auto r = test_support::run_program({test_support::built_program("korvendal-compile"), "--chip",
                                            demo_chip_path(), "--template", "rabi_in_group", "--args", kRabiArgs});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_code, 0);
  test_support::expect_golden("korvendal/task/utils/libs/u3/golden/rabi_in_group.txt", r.out);
}

TEST(Templates, RabiPointIQPartsRebuildItsChannels) {
  test_support::IsolatedConfig isolated;
  const vz::VUzavEode code = compile_template("rabi_in_group", kRabiArgs);
  // The Rabi case reads one qubit, so there is exactly one capture.
  const auto& capture = code.measures.at(0);
  EXPECT_EQ(capture.cbit, base::literal_eval("('result', 0)"));
  EXPECT_EQ(capture.params.at(Value("weight")), Value("square(2e-06) >> 1e-06"));
  // Two back-to-back pulses on Q0's drive, the readout on M0.
  expect_iq_identity(code, "Q0", base::literal_eval("('RF', 'Q0')"), 4.67e9, 1.99e-06, 2.07e-06);
  // The readout window runs from 10 ns before the capture time to 220 ns after it, with the
  // readout's 5.45e9 local-oscillator frequency.
  expect_iq_identity(code, "M0", base::literal_eval("('readoutLine.RF', 'Q0')"), 5.45e9, capture.time - 1e-08,
                     capture.time + 2.2e-07);
}

// An unknown gate ends the program with exit code 1, an empty stdout, and a single "Error: <kind>:
// <message>" line on stderr.
TEST(Templates, KorvendalCompileReportsErrorsOnOneLine) {
  const auto r = test_support::run_program({test_support::built_program("korvendal-compile"), "--chip",
                                            demo_chip_path(), "--circuit", "[('Foo', 'Q0')]"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: KeyError: circuit[0] ('Foo', 'Q0'): unknown gate 'Foo'\n");
}

// The with clause overrides ampc and width on top of the demo chip's CZ calibration.
TEST(Templates, KorvendalCompilePlaysTheCouplerPulseOfACZ) {
  const auto r = test_support::run_program(
      {test_support::built_program("korvendal-compile"), "--chip", demo_chip_path(), "--circuit",
       "[(('CZ', ('with', ('param:ampc', 0.2), ('param:width', 4e-08))), ('Q0', 'Q1'))]"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_code, 0);
  // The printed line ties the coupler target to C0's Z waveform.
  EXPECT_NE(r.out.find("('coupler.Z', 'Q0', 'Q1') -> C0.waveform.Z:"), std::string::npos);
  test_support::expect_golden("korvendal/task/utils/libs/u3/golden/cz_circuit.txt", r.out);
}

TEST(Templates, KorvendalCompileRabiPointWithActiveReset) {
  test_support::IsolatedConfig isolated;
  const auto r = test_support::run_program(
      {test_support::built_program("korvendal-compile"), "--chip", demo_chip_path(), "--template", "rabi_in_group",
       "--args", kRabiArgs, "--set", "measure.reset_meas=['Q0']", "--set", "measure.reset_data=[[('Q0', 'Q1')]]"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_code, 0);
  // The two --set options add measurement reset on Q0 and data reset through the pair (Q0, Q1).
  test_support::expect_golden("korvendal/task/utils/libs/u3/golden/rabi_in_group_reset.txt", r.out);
  // The opaque statements: Reset_qc after the set-up and after each of the
  // four iSWAP rounds.
  const auto e = test_support::run_program(
      {test_support::built_program("korvendal-compile"), "--chip", demo_chip_path(), "--template", "rabi_in_group",
       "--args", kRabiArgs, "--set", "measure.reset_meas=['Q0']", "--set", "measure.reset_data=[[('Q0', 'Q1')]]",
       "--expand"});
  // The --expand run uses the same args and settings as the golden run. After each match, at moves
  // one character on, so every occurrence of a statement is counted once.
  std::size_t resets = 0, swaps = 0;
  for (std::size_t at = 0; (at = e.out.find("('Reset_qc',), 'Q0')", at)) != std::string::npos; ++at) ++resets;
  for (std::size_t at = 0; (at = e.out.find("('iSWAP',), ('Q0', 'Q1'))", at)) != std::string::npos; ++at) ++swaps;
  EXPECT_EQ(resets, 5u);
  EXPECT_EQ(swaps, 4u);
}
