// The synchronisation device opens its sub-triggers on an 800-ns grid: a
// programme (".TrigDelayList") of times on it is taken, as veyra2's
// compiler writes them (whole nanoseconds in seconds, negative ones too),
// and a time off it, or of no finite value, is refused naming the element,
// whatever program sends it: the device cannot replay a window off its
// grid.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/razud/sim/device.hpp"
#include "support/expect.hpp"

namespace sim = platform::razud::sim;
namespace vz = platform::vuzave;

namespace {

sim::DeviceState programme(const base::Value& list) {
  const vz::CommandList commands{vz::WRITE{"NS_QSYNC.CH8.SubTriggerCount", 2},
                                 vz::WRITE{"NS_QSYNC.CH8.TrigDelayList", list}};
  return sim::apply_commands(commands, base::Dict(), sim::basic_wave_text);
}

}  // namespace

TEST(SubTriggerGrid, TimesOnTheGridAreTakenAndOthersRefusedNamingTheElement) {
  struct Taken {
    base::Value list;
    std::vector<double> times;
  };
  for (const Taken& c : {Taken{base::list({0}), {0.0}},
                         Taken{base::list({8.000000000000001e-07, 4.000000000000001e-06}), {8.000000000000001e-07, 4.000000000000001e-06}},
                         Taken{base::list({-8.000000000000001e-07, 1.6e-06}), {-8.000000000000001e-07, 1.6e-06}}}) {
    SCOPED_TRACE(c.list.repr());
    EXPECT_EQ(programme(c.list).qsync.trig_delay_list, c.times);
  }
  const std::string head = "instrument command NS_QSYNC.CH8.TrigDelayList: element ";
  const std::string grid = " must be a multiple of 8e-07 s (NS_QSYNC opens its sub-triggers on an 800-ns grid), not ";
  struct Refused {
    base::Value list;
    std::string text;
  };
  for (const Refused& c : {Refused{base::list({0, 3.5e-06}), head + "1" + grid + "3.5e-06"},
                           Refused{base::list({8.00001e-07}), head + "0" + grid + "8.00001e-07"},
                           Refused{base::list({7.99e-07}), head + "0" + grid + "7.99e-07"},
                           Refused{base::list({0, INFINITY}), head + "1" + grid + "inf"},
                           Refused{base::list({NAN}), head + "0" + grid + "nan"},
                           Refused{base::list({1e10}), head + "0" + grid + "10000000000.0"}}) {
    SCOPED_TRACE(c.text);
    test_support::expect_error<base::RuntimeError>([&] { programme(c.list); }, c.text);
  }
  test_support::expect_error<base::RuntimeError>(
      [&] { programme(base::list({0, "8e-07"})); },
      "instrument command NS_QSYNC.CH8.TrigDelayList: value must be a number, not str '8e-07'");
}
