// A lab script's drive pulse too short to hold one sample of its clock is
// refused by the instruments on every architecture, as the tools refuse the
// "R" gate's width, naming the channel, the pulse and the clock, before
// anything is recorded; the tools' least width (one sample), wherever it
// lies, two half-sample "R" pulses end to end (one pulse of a sample), and
// a width of 0 (no pulse) play.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/dotted.hpp"
#include "base/errors.hpp"
#include "base/output.hpp"
#include "korvendal/task/utils/arch/road/road.hpp"
#include "platform/razud/context.hpp"
#include "support/chips.hpp"
#include "support/expect.hpp"

namespace road = korvendal::arch::road;
using base::Value;

namespace {

// `pulses` "R" gates on Q0 (end to end at the chips' buffer of 0) and its
// readout, with the tree's settings `edits`.
void run_pulses(const Value& chip, int pulses, const std::vector<std::pair<const char*, Value>>& edits) {
  Value tree = chip;
  for (const auto& [key, value] : edits) base::dotted::set(tree.as_dict(), key, value);
  const platform::razud::TreeContext ctx(tree);
  base::List circuit;
  for (int i = 0; i < pulses; ++i) circuit.push_back(base::tuple({base::tuple({"R", 0.0}), "Q0"}));
  circuit.push_back(base::tuple({base::tuple({"Measure", 0}), "Q0"}));
  const platform::razud::TaskSpec spec{"R", "iq_avg", 64, false};
  const Value program = road::compile_point(Value(circuit), ctx, spec);
  const auto backend = road::backend();
  const std::vector<std::size_t> index{0};
  const base::Dict args, instruments;
  backend->acquire(platform::razud::PointRequest{spec, args, instruments, Value(circuit), program, ctx, index});
}

constexpr const char* kWidth = "gate.R.Q0.params.width";

}  // namespace

TEST(ShortDrivePulse, IsRefusedByTheInstrumentsOnEveryArchitecture) {
  road::install();
  base::SuppressStdout quiet;
  const std::pair<const char*, const char*> archs[] = {
      {"utils.arch:veyra", "data/demo-chip.json"},      {"utils.arch:s11", "data/demo-chip.json"},
      {"utils.arch:s13a", "data/demo-chip.json"},       {"utils.arch:s18", "data/demo-chip-s18.json"},
      {"utils.arch:veyra2", "data/demo-chip-veyra2.json"},
  };
  struct Case {
    const char* what;
    int pulses;
    std::vector<std::pair<const char*, Value>> edits;
    const char* refusal;  // nullptr: it plays
  };
  const Case cases[] = {
      {"a tenth of a picosecond", 1, {{kWidth, Value(1e-13)}},
       "instrument channel AWG1.CH1 (Q0.waveform.RF.I): the waveform plays a pulse of 1e-13 s (from 0.0 s to 1e-13 "
       "s), shorter than one sample of its clock Q0.waveform.SR (2000000000.0): a pulse must last one sample (5e-10 "
       "s) at least, or play nothing"},
      {"three of them end to end", 3, {{kWidth, Value(1e-13)}},
       "instrument channel AWG1.CH1 (Q0.waveform.RF.I): the waveform plays a pulse of 3e-13 s (from 0.0 s to 3e-13 s), "
       "shorter than one sample of its clock Q0.waveform.SR (2000000000.0): a pulse must last one sample (5e-10 s) at "
       "least, or play nothing"},
      {"half a sample", 1, {{kWidth, Value(2.5e-10)}},
       "instrument channel AWG1.CH1 (Q0.waveform.RF.I): the waveform plays a pulse of 2.5e-10 s (from 0.0 s to 2.5e-10 "
       "s), shorter than one sample of its clock Q0.waveform.SR (2000000000.0): a pulse must last one sample (5e-10 "
       "s) at least, or play nothing"},
      {"two half samples apart", 2, {{kWidth, Value(2.5e-10)}, {"gate.R.Q0.params.buffer", Value(1e-09)}},
       "instrument channel AWG1.CH1 (Q0.waveform.RF.I): the waveform plays a pulse of 2.4999999999999996e-10 s (from "
       "5e-10 s to 7.5e-10 s), shorter than one sample of its clock Q0.waveform.SR (2000000000.0): a pulse must last "
       "one sample (5e-10 s) at least, or play nothing"},
      {"two half samples end to end", 2, {{kWidth, Value(2.5e-10)}}, nullptr},
      {"one sample", 1, {{kWidth, Value(5e-10)}}, nullptr},
      {"one sample after a wait", 1, {{kWidth, Value(5e-10)}, {"gate.R.Q0.params.buffer", Value(7.4000001e-05)}},
       nullptr},
      {"one sample of a slower clock", 1, {{kWidth, Value(1e-09)}, {"Q0.waveform.SR", Value(1e9)}}, nullptr},
      {"no pulse", 1, {{kWidth, Value(0)}}, nullptr},
      {"no pulse, a real 0", 2, {{kWidth, Value(0.0)}}, nullptr},
  };
  for (const auto& [arch, file] : archs) {
    SCOPED_TRACE(arch);
    test_support::ArchScope scope(arch);
    const Value chip = test_support::chip_file(file);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      if (c.refusal == nullptr) {
        EXPECT_NO_THROW(run_pulses(chip, c.pulses, c.edits));
      } else {
        test_support::expect_error<base::RuntimeError>([&] { run_pulses(chip, c.pulses, c.edits); }, c.refusal);
      }
    }
  }
}
