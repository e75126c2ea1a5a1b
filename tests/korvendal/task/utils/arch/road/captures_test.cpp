// Each capture of a circuit is measured over its own window and length, or
// refused naming it: two Measures of one readout line in one circuit (a
// qubit read twice, or two qubits one after the other) on the demo chips'
// architectures. A single-trigger digitiser records the readouts of a line
// that start together; veyra2's sub-triggered one replays its first
// readouts at each later sub-trigger, and measures a later readout only
// where it is one of those again.
#include <gtest/gtest.h>

#include <complex>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/output.hpp"
#include "korvendal/task/utils/arch/road/road.hpp"
#include "korvendal/task/utils/circuits/circuits.hpp"
#include "platform/razud/context.hpp"
#include "platform/razud/sim/compiled_backend.hpp"
#include "support/chips.hpp"
#include "support/expect.hpp"

namespace road = korvendal::arch::road;
namespace circuits = korvendal::circuits;
using base::Value;
using test_support::expect_error;

namespace {

using test_support::ArchScope;

// Q0 read (bit 0), then, a microsecond after both qubits are done, `second`
// read (bit 1) with the Measure overrides `with`.
Value two_reads(const platform::razud::TreeContext& ctx, const std::string& second, const circuits::WithClause& with) {
  const circuits::Names both{"Q0", "Q1"};
  circuits::Circuit c = circuits::init_bias(ctx, both);
  c.add(circuits::Instruction::name("Barrier"), both);
  c.add(circuits::Instruction::of("Measure", Value(0)), "Q0");
  c.add(circuits::Instruction::name("Barrier"), both);
  c.add(circuits::Instruction::call("Delay", {Value(1e-06)}), second);
  if (with.params.empty()) {
    c.add(circuits::Instruction::of("Measure", Value(1)), second);
  } else {
    c.add(circuits::Instruction::call("Measure", {Value(1)}, with), second);
  }
  return c.to_value();
}

// The circuit's IQ of each bit, measured on `chip` under `arch`.
std::vector<std::complex<double>> measure(const char* chip, const char* arch, const std::string& second,
                                          const circuits::WithClause& with = {}) {
  road::install();
  const ArchScope scope(arch);
  base::SuppressStdout quiet;
  const Value tree = test_support::chip_file(chip);
  const platform::razud::TreeContext ctx(tree);
  const Value circuit = two_reads(ctx, second, with);
  const platform::razud::TaskSpec spec{"TwoReads", "iq_avg", 1024, false, std::make_shared<const Value>(tree)};
  const Value program = road::compile_point(circuit, ctx, spec);
  platform::razud::sim::CompiledInstruments backend;
  const std::vector<std::size_t> index{0};
  const base::Dict args, instruments;
  const Value r =
      backend.acquire(platform::razud::PointRequest{spec, args, instruments, circuit, program, ctx, index});
  return r["iq_avg"].as_array().complexes();
}

}  // namespace

// A single-trigger digitiser records a line's readouts from one trigger:
// a second readout of the line later in the circuit (the same qubit again,
// or another) has no record of its own, and the point fails naming it,
// where the later readout read 0 on every shot and the first was measured
// over a record as long as both.
TEST(Captures, ASecondReadoutOfALineOnASingleTriggerDigitiserIsRefusedNamingIt) {
  const struct {
    const char *chip, *arch, *channel, *line;
  } chips[] = {{"data/demo-chip.json", "utils.arch:veyra", "AD1.CH1", "M0"},
               {"data/demo-chip-s18.json", "utils.arch:s18", "NS_MC_XYZ1.CH1", "M0"}};
  for (const auto& c : chips) {
    for (const char* second : {"Q0", "Q1"}) {
      SCOPED_TRACE(std::string(c.chip) + " " + second);
      const std::string at = std::string(c.channel) + ".Coefficient wList[";
      expect_error<base::RuntimeError>(
          [&] { measure(c.chip, c.arch, second); },
          "instrument channel " + std::string(c.channel) + " (" + c.line + "): " + at +
              "1] start must be 0 seconds after the line's first readout, " + at +
              "0] (the digitiser of the readout line " + c.line + " (" + c.channel +
              ") records the readouts of one trigger together, from the trigger delay after they start, and "
              "demodulates each over its window of that record: a readout that starts later has no record of its "
              "own), got 3e-06");
    }
  }
}

// veyra2's digitiser replays the readout drive and demodulation of its
// first sub-trigger at each later one: a later readout that is one of the
// first again is measured as it; any other (another qubit's tone, another
// window) is refused naming its bit, qubit and what differs, where another
// qubit failed with a bare KeyError and another window was demodulated over
// the first one's.
TEST(Captures, AVeyra2LaterReadoutIsMeasuredOnlyAsAReplayOfTheFirst) {
  const char* chip = "data/demo-chip-veyra2.json";
  const char* arch = "utils.arch:veyra2";
  const auto iq = measure(chip, arch, "Q0");
  ASSERT_EQ(iq.size(), 2u);
  EXPECT_NEAR(std::abs(iq[1] - iq[0]), 0.0, 0.01) << iq[0] << " " << iq[1];
  const auto head = [](const char* qubit) {
    return "capture of bit ('result', 1) (" + std::string(qubit) +
           ") on AD channel 'NS_DDS2.CH1': veyra2's digitiser records the readouts of a later sub-trigger by "
           "replaying the first sub-trigger's readout drive and demodulation, and measures no readout of its own: ";
  };
  expect_error<base::ValueError>([&] { measure(chip, arch, "Q1"); },
                                 head("Q1") + "no readout of the first sub-trigger plays its tone (49000000.0 Hz from "
                                              "the line's LO)");
  const circuits::WithClause window{{{"window", base::list({0, 10})}}};
  expect_error<base::ValueError>([&] { measure(chip, arch, "Q0", window); },
                                 head("Q0") + "its window [0, 10] differs from that of bit ('result', 0) (Q0), None");
  const circuits::WithClause duration{{{"duration", Value(1e-06)}}};
  expect_error<base::ValueError>([&] { measure(chip, arch, "Q0", duration); },
                                 head("Q0") + "its duration 1e-06 differs from that of bit ('result', 0) (Q0), 2e-06");
}
