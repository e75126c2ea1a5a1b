// The check that the configured architecture can read the measurement
// server's qubits: each demo chip against each architecture, in words that
// name the architecture, the option and the one to serve with.
#include "korvendal/task/utils/arch/road/readout_check.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/errors.hpp"
#include "support/chips.hpp"
#include "support/expect.hpp"

namespace road = korvendal::arch::road;
using base::Value;

namespace {

using test_support::chip_file;

const std::string kDdsUnderIq =
    "the measurement server reads its qubits with a DDS readout (M0: DDS11.CH1, M1: DDS12.CH1), which the "
    "architecture utils.arch:@ (option arch: VEDEZ_ARCH, vedez.ini) does not play: its readouts would measure "
    "without meaning. Serve with VEDEZ_ARCH=utils.arch:veyra2, the architecture of a DDS readout";
const std::string kIqUnderDds =
    "the measurement server reads its qubits with an I/Q readout (M0, M1 without a DDS channel), which the "
    "architecture utils.arch:veyra2 (option arch: VEDEZ_ARCH, vedez.ini) does not play. Serve with an architecture "
    "of an I/Q readout: VEDEZ_ARCH=utils.arch:veyra (or s11, s13a, s18)";

std::string words(const std::string& text, const std::string& arch) {
  std::string out = text;
  if (const auto at = out.find('@'); at != std::string::npos) out.replace(at, 1, arch);
  return out;
}

}  // namespace

// A DDS readout is veyra2's alone, an I/Q readout every other
// architecture's; the s18 chip's capture channels are an I/Q readout too.
TEST(ReadoutCheck, EachDemoChipIsReadByTheArchitecturesOfItsReadout) {
  const struct {
    const char* chip;
    const char* arch;
    std::string refusal;  // empty: served
  } cases[] = {
      {"data/demo-chip.json", "veyra", ""},
      {"data/demo-chip.json", "s11", ""},
      {"data/demo-chip.json", "s13a", ""},
      {"data/demo-chip.json", "s18", ""},
      {"data/demo-chip.json", "veyra2", kIqUnderDds},
      {"data/demo-chip-s18.json", "s18", ""},
      {"data/demo-chip-s18.json", "veyra2", kIqUnderDds},
      {"data/demo-chip-veyra2.json", "veyra2", ""},
      {"data/demo-chip-veyra2.json", "veyra", words(kDdsUnderIq, "veyra")},
      {"data/demo-chip-veyra2.json", "s11", words(kDdsUnderIq, "s11")},
      {"data/demo-chip-veyra2.json", "s13a", words(kDdsUnderIq, "s13a")},
      {"data/demo-chip-veyra2.json", "s18", words(kDdsUnderIq, "s18")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.chip) + " under " + c.arch);
    const Value chip = chip_file(c.chip);
    const std::string arch = std::string("utils.arch:") + c.arch;
    if (c.refusal.empty()) {
      EXPECT_NO_THROW(road::check_readout(chip, arch));
    } else {
      test_support::expect_error<base::ValueError>([&] { road::check_readout(chip, arch); }, c.refusal);
    }
  }
}

// Only the lines that a qubit reads through count, each by its own
// readout; a server without a chip, or an architecture that is none of the
// registry's, is not checked.
TEST(ReadoutCheck, OnlyTheLinesOfTheQubitsCountAndWhatCannotBeToldIsLeft) {
  Value chip = chip_file("data/demo-chip-veyra2.json");
  // M1 read as I/Q: only M0 is named under veyra, only M1 under veyra2.
  chip["M1"]["channel"].as_dict().set(Value("DDS"), Value());
  test_support::expect_error<base::ValueError>(
      [&] { road::check_readout(chip, "utils.arch:veyra"); },
      "the measurement server reads its qubits with a DDS readout (M0: DDS11.CH1), which the architecture "
      "utils.arch:veyra (option arch: VEDEZ_ARCH, vedez.ini) does not play: its readouts would measure without "
      "meaning. Serve with VEDEZ_ARCH=utils.arch:veyra2, the architecture of a DDS readout");
  test_support::expect_error<base::ValueError>(
      [&] { road::check_readout(chip, "utils.arch:veyra2"); },
      "the measurement server reads its qubits with an I/Q readout (M1 without a DDS channel), which the "
      "architecture utils.arch:veyra2 (option arch: VEDEZ_ARCH, vedez.ini) does not play. Serve with an "
      "architecture of an I/Q readout: VEDEZ_ARCH=utils.arch:veyra (or s11, s13a, s18)");
  // No qubit reads through M1 any more: M0 alone is the chip's readout.
  for (const char* q : {"Q3", "Q4", "Q5"}) chip[q].as_dict().set(Value("probe"), Value("M0"));
  EXPECT_NO_THROW(road::check_readout(chip, "utils.arch:veyra2"));
  EXPECT_NO_THROW(road::check_readout(chip_file("data/demo-chip-veyra2.json"), "mylab.arch:veyra"));
  EXPECT_NO_THROW(road::check_readout(chip_file("data/demo-chip-veyra2.json"), "utils.arch:veyra3"));
  EXPECT_NO_THROW(road::check_readout(Value(), "utils.arch:veyra"));
}
