// The instruments' refusal of a drive pulse too short to hold one sample of
// its channel's clock: a pulse is a stretch where the waveform plays,
// whatever terms make it; the tools' smallest width plays wherever it lies;
// flux and readout channels, which the tools bound otherwise, are not
// judged by it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/value.hpp"
#include "platform/razud/sim/command_runner.hpp"
#include "platform/waveforms/waveform.hpp"
#include "support/expect.hpp"

namespace sim = platform::razud::sim;
namespace vz = platform::vuzave;
namespace wf = platform::waveforms;
using base::Value;

namespace {

// One qubit on one readout line, at the usual clocks.
Value chip() {
  // Q0 drives AWG1.CH1 and CH2 at SR 2e9, so one sample lasts 5e-10 s, and has a flux line on
  // AWG7.CH1. Q1 drives a DDS channel at SR 1e9, so one sample lasts 1e-9 s. M0 is the readout
  // line both share. The refusals below name these clocks and sample lengths.
  return base::dict({
      {"Q0", base::dict({{"probe", "M0"},
                         {"qubit", base::dict({{"f01", 5e9}, {"fr", 6e9}, {"T1", 2e-05}, {"T2", 1.5e-05},
                                               {"rabi", 2.5e7}, {"chi", 1e6}, {"kappa", 4e6}})},
                         {"setting", base::dict({{"LO", 5e9}})},
                         {"waveform", base::dict({{"SR", 2e9}})},
                         {"channel", base::dict({{"I", "AWG1.CH1"}, {"Q", "AWG1.CH2"}, {"Z", "AWG7.CH1"}})}})},
      {"Q1", base::dict({{"probe", "M0"},
                         {"qubit", base::dict({{"f01", 5.2e9}, {"fr", 6.1e9}})},
                         {"setting", base::dict({{"LO", 5.2e9}})},
                         {"waveform", base::dict({{"SR", 1e9}})},
                         {"channel", base::dict({{"DDS", "DDS3.CH1"}})}})},
      {"M0", base::dict({{"adcsr", 1e9},
                         {"setting", base::dict({{"LO", 5.999e9}, {"TRIGD", 5e-07}})},
                         {"channel", base::dict({{"I", "AWG11.CH3"}, {"Q", "AWG11.CH4"}, {"ADC", "AD1.CH1"}})}})},
  });
}

// A flat piece of height 0.1 from `at` for `width` seconds.
wf::Wave piece(double width, double at) { return (Value(0.1) * wf::square(width)) >> Value(at + width / 2); }

// A stack of the pieces (start, width).
wf::Wave stack(const std::vector<std::pair<double, double>>& pieces) {
  // Each piece is added as a term of one waveform, so the check sees the stretches where the terms
  // play, not the terms themselves.
  wf::Wave w(std::make_shared<wf::Waveform>());
  // Pieces that meet merge into one pulse. Two 2.5e-10 s pieces end to end make 5e-10 s, one full
  // sample on Q0, and play. Set apart, each is half a sample and is refused.
  for (const auto& [at, width] : pieces) w->add(piece(width, at));
  return w;
}

}  // namespace

// Each case writes one waveform to one channel address and either expects it to play or expects
// the exact refusal text.
TEST(PlayedCheck, ADrivePulseUnderOneSampleOfItsClockIsRefused) {
  struct Case {
    const char* what;
    const char* address;
    wf::Wave wave;
    // The refusal's numbers come from floating-point sums. A piece from 1e-07 s of width 1e-13 s
    // reports a pulse of 9.999999999217246e-14 s, so the text carries those digits as printed.
    const char* refusal;  // nullptr: it plays
  };
  // A piece of zero width plays nothing, so it is not refused. A 1e-13 s piece inside a 2e-08 s
  // one merges into the longer pulse. The Z and M0 addresses take a 1e-13 s piece without refusal.
  const Case cases[] = {
      {"a tenth of a picosecond", "Q0.waveform.I", piece(1e-13, 1e-07),
       "instrument channel AWG1.CH1 (Q0.waveform.I): the waveform plays a pulse of 9.999999999217246e-14 s (from "
       "1e-07 s to 1.0000009999999999e-07 s), shorter than one sample of its clock Q0.waveform.SR (2000000000.0): a "
       "pulse must last one sample (5e-10 s) at least, or play nothing"},
      {"just under a sample, on Q", "Q0.waveform.Q", piece(4.9999999e-10, 0),
       "instrument channel AWG1.CH2 (Q0.waveform.Q): the waveform plays a pulse of 4.9999999e-10 s (from 0.0 s to "
       "4.9999999e-10 s), shorter than one sample of its clock Q0.waveform.SR (2000000000.0): a pulse must last one "
       "sample (5e-10 s) at least, or play nothing"},
      {"one sample, at 0", "Q0.waveform.I", piece(5e-10, 0), nullptr},
      {"one sample, late", "Q0.waveform.I", piece(5e-10, 3.7e-05), nullptr},
      {"one sample, at the end of a long wait", "Q0.waveform.I", piece(5e-10, 4499.9999), nullptr},
      {"two half samples end to end", "Q0.waveform.I", stack({{1e-07, 2.5e-10}, {1e-07 + 2.5e-10, 2.5e-10}}), nullptr},
      {"two half samples apart", "Q0.waveform.I", stack({{1e-07, 2.5e-10}, {2e-07, 2.5e-10}}),
       "instrument channel AWG1.CH1 (Q0.waveform.I): the waveform plays a pulse of 2.499999999999923e-10 s (from "
       "1e-07 s to 1.0024999999999999e-07 s), shorter than one sample of its clock Q0.waveform.SR (2000000000.0): a "
       "pulse must last one sample (5e-10 s) at least, or play nothing"},
      {"a short piece within a long one", "Q0.waveform.I", stack({{1e-07, 2e-08}, {1.1e-07, 1e-13}}), nullptr},
      {"a pulse of no length", "Q0.waveform.I", piece(0, 1e-07), nullptr},
      {"a DDS drive at its own clock", "Q1.waveform.DDS", piece(9e-10, 1e-07),
       "instrument channel DDS3.CH1 (Q1.waveform.DDS): the waveform plays a pulse of 8.999999999999882e-10 s (from "
       "1e-07 s to 1.0089999999999998e-07 s), shorter than one sample of its clock Q1.waveform.SR (1000000000.0): a "
       "pulse must last one sample (1e-09 s) at least, or play nothing"},
      {"a flux pulse", "Q0.waveform.Z", piece(1e-13, 1e-07), nullptr},
      {"a readout", "M0.waveform.I", piece(1e-13, 1e-07), nullptr},
  };
  for (const Case& c : cases) {
    // The trace names the failing case, since every case runs in this one test.
    SCOPED_TRACE(c.what);
    // The list holds only this write, so any refusal comes from this waveform on this address.
    const vz::CommandList list{vz::WRITE{c.address, c.wave.to_value()}};
    // Each case builds its own chip tree rather than sharing one across cases.
    const Value tree = chip();
    if (c.refusal == nullptr) {
      // A nullptr refusal means the run must finish without throwing anything.
      EXPECT_NO_THROW(sim::run_commands(list, 10, tree, sim::RunOptions{}));
    } else {
      // The error must be a base::RuntimeError carrying exactly the case's text, channel and
      // address included.
      test_support::expect_error<base::RuntimeError>([&] { sim::run_commands(list, 10, tree, sim::RunOptions{}); },
                                                     c.refusal);
    }
  }
}
