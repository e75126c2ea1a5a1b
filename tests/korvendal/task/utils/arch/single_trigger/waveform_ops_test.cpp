/*
 * Checks the single-trigger waveform helpers and the veyra assembly of one amplified readout.
 * _simplify_waveforms rewrites a name-to-value mapping in place. Strings are parsed into
 * waveforms. Stacks that _should_be_simplified accepts (49 pieces or empty, but not 50) are
 * simplified, while larger stacks keep their object and only have their times rounded. Other
 * values pass through. A value that fails to parse throws and leaves the mapping as it was.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "base/errors.hpp"
#include "korvendal/task/utils/arch/single_trigger/waveform_ops.hpp"
#include "korvendal/task/utils/arch/veyra/code.hpp"
#include "platform/waveforms/waveform_parser.hpp"
#include "support/expect.hpp"

namespace arch = korvendal::arch;
namespace vz = platform::vuzave;
namespace wf = platform::waveforms;

namespace {

// Each of the `pieces` 10-ns squares is shifted to first + 20 ns·i, so the count alone decides
// which side of the simplification limit the stack lands on.
wf::Wave stack_of(int pieces, double first) {
  wf::Wave s = wf::stack();
  for (int i = 0; i < pieces; ++i) s->add(wf::square(1e-08) >> base::Value(first + 2e-08 * i));
  return s;
}

}  // namespace

TEST(Simplify, SmallStacksSimplifiedLargeOnlyRounded) {
  // This is the next double above 3e-07, a time with representation noise that round_time must
  // bring back to exactly 3e-07.
  const double noisy = std::nextafter(3e-07, 1.0);
  base::Dict waves{{"A", stack_of(49, noisy).to_value()},
                   {"B", stack_of(50, noisy).to_value()},
                   {"C", (wf::square(1e-08) >> base::Value(noisy)).to_value()},
                   {"D", "square(1e-08) >> 3e-07"},
                   {"E", 5}};
  const base::Value b_before = waves.at("B");
  const double b_first = b_before.as<wf::Waveform>()->wlist()[0].bounds.front();
  const double c_first = waves.at("C").as<wf::Waveform>()->bounds().front();
  arch::_simplify_waveforms(waves);
  EXPECT_FALSE(arch::_should_be_simplified("B", waves.at("B")));
  EXPECT_TRUE(waves.at("B").as<wf::Waveform>() == b_before.as<wf::Waveform>());  // the same object, rounded in place
  EXPECT_EQ(waves.at("B").as<wf::Waveform>()->wlist()[0].bounds.front(), arch::round_time(b_first));
  EXPECT_EQ(waves.at("C").as<wf::Waveform>()->bounds().front(), arch::round_time(c_first));
  // This guards the checks above: if C's bound were already round, they would pass without any
  // rounding having happened.
  EXPECT_NE(arch::round_time(c_first), c_first);
  EXPECT_EQ(arch::round_time(noisy), 3e-07);
  EXPECT_TRUE(arch::_should_be_simplified("x", stack_of(49, 0).to_value()));
  EXPECT_TRUE(arch::_should_be_simplified("x", wf::stack().to_value()));
  EXPECT_FALSE(arch::_should_be_simplified("x", stack_of(50, 0).to_value()));
  EXPECT_FALSE(arch::_should_be_simplified("x", base::Value("square(1e-08)")));
  EXPECT_EQ(waves.at("D").as<wf::Waveform>()->repr(), wf::wave_eval("square(1e-08) >> 3e-07").repr());
  EXPECT_EQ(waves.at("E"), base::Value(5));
}

TEST(Simplify, AFailingValueLeavesTheMappingUnchanged) {
  // "square(" cannot be parsed, and A, which parses, must still be its original string afterwards.
  base::Dict waves{{"A", "square(1e-08)"}, {"B", "square("}};
  EXPECT_THROW(arch::_simplify_waveforms(waves), base::Error);
  EXPECT_EQ(waves.at("A"), base::Value("square(1e-08)"));
}

TEST(AssemblyCode, AmplifierWorkedExample) {
  vz::MultADChannel h;
  h.IQ.name = "AD1.CH1";
  h.IQ.triggerDelay = 2e-07;
  h.IQ.triggerClockCycle = 1e-06;
  h.IQ.commandAddresses = {{"triggerDelayAddress", ""}};
  h.lo_freq = 6e9;
  base::Dict params{{"frequency", 6.05e9}, {"duration", 2e-06},
                    {"probe_cfg", base::dict({{"probe", "JPA1"},
                                              {"channel", base::dict({{"JPAPUMP", "PSG9.CH1"}})},
                                              {"setting", base::dict({{"JPA_pump_before", 1e-07},
                                                                      {"JPA_pump_after", 5e-08},
                                                                      {"JPA_pump_amp", 0.5},
                                                                      {"JPA_pump_freq", 1e7},
                                                                      {"JPA_bias", 0.2}})}})}};
  vz::Capture c("Q0", 0, 1e-06, "state", std::move(params));
  c.hardware = h;
  vz::VUzavEode code;
  code.shots = 8;
  code.measures = {c};
  // With the capture at 1 us, the trigger delay is 1e-06 + 2e-07 = 1.2e-06 and the pump source
  // delay is 1e-06 − 1e-07 = 9e-07. The bias holds 0.2 from 9e-07 to 1e-06 + 2e-06 + 5e-08 =
  // 3.05e-06. The pump runs 2.15e-06 long, with its phase taken as if it started at 9e-07.
  auto [list, map] = arch::veyra::assembly_code(code);
  // Returns the first WRITE to `address`. On a miss it records a failure and returns a static
  // none, so the reference never dangles.
  const auto find = [&](const std::string& address) -> const base::Value& {
    for (const vz::DeviceCommand& cmd : list) {
      if (vz::address_of(cmd) == address) return std::get<vz::WRITE>(cmd).value;
    }
    ADD_FAILURE() << "no " << address;
    static const base::Value none;
    return none;
  };
  EXPECT_EQ(find("AD1.CH1.TriggerDelay"), base::Value(1.2e-06));
  EXPECT_EQ(find("PSG9.CH1.Delay"), base::Value(9e-07));
  const wf::Wave bias = wf::Wave::from_value(find("JPA1.waveform.JPABIAS"));
  EXPECT_EQ(bias(8.9e-07), 0.0);
  EXPECT_EQ(bias(9.1e-07), 0.2);
  EXPECT_EQ(bias(3.04e-06), 0.2);
  EXPECT_EQ(bias(3.06e-06), 0.0);
  const wf::Wave pump = wf::Wave::from_value(find("JPA1.waveform.JPAPUMP"));
  EXPECT_EQ(pump->start(), 0.0);
  EXPECT_EQ(pump->stop(), 2.15e-06);
  EXPECT_NEAR(pump(0.0), 0.5 * std::cos(2 * M_PI * 1e7 * 9e-07), 1e-12);
  EXPECT_EQ(pump(2.2e-06), 0.0);
}
