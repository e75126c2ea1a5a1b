// The synchronisation device opens its sub-triggers on an 800-ns grid: a
// programme (".TrigDelayList") of times on it is taken, as veyra2's
// compiler writes them (whole nanoseconds in seconds, negative ones too),
// and a time off it, or of no finite value, is refused naming the element,
// whatever program sends it: the device cannot replay a window off its
// grid.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

bool taken(double t) {
  try {
    programme(base::list({t}));
    return true;
  } catch (const base::RuntimeError&) {
    return false;
  }
}

// `ns` nanoseconds in seconds as the compiler writes them, and as the
// decimal "<ns>e-9" reads (the double nearest the time).
double compiled(std::int64_t ns) { return static_cast<double>(ns) * 1e-9; }
double decimal(std::int64_t ns) {
  char text[40];
  std::snprintf(text, sizeof text, "%" PRId64 "e-9", ns);
  return std::strtod(text, nullptr);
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

// The device's clock counts nanoseconds in 64 bits (to 9e18): a grid time is
// taken however late, written either way, and a time off the grid is refused
// wherever seconds in a double can tell it from the grid (a nanosecond off up
// to 1e15 ns, half a step off up to 1e17 ns).
TEST(SubTriggerGrid, GridTimesAreTakenAcrossTheClocksWholeRange) {
  for (const std::int64_t ns : {INT64_C(800), INT64_C(8'589'935'200), INT64_C(20'000'000'800),
                                INT64_C(9'000'000'000'000), INT64_C(9'007'199'254'740'800),
                                INT64_C(1'000'000'000'000'000'000), INT64_C(8'990'000'000'000'000'000)}) {
    for (const double t : {compiled(ns), decimal(ns), -compiled(ns)}) {
      SCOPED_TRACE(base::Value(t).repr());
      EXPECT_TRUE(taken(t));
    }
  }
  struct Off {
    std::int64_t ns;
    std::int64_t by;
  };
  for (const Off& c : {Off{8'589'935'200, 1}, Off{20'000'000'800, 1}, Off{9'000'000'000'000, 1},
                       Off{1'000'000'000'000'000, 1}, Off{100'000'000'000'000'000, 400}}) {
    for (const double t : {compiled(c.ns + c.by), -compiled(c.ns + c.by), compiled(c.ns - c.by)}) {
      SCOPED_TRACE(base::Value(t).repr());
      EXPECT_FALSE(taken(t));
    }
  }
  // Grid times spread evenly in their logarithm over the whole range.
  std::uint64_t seed = 12345;
  int refused = 0;
  for (int i = 0; i < 20'000; ++i) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    const double exponent = static_cast<double>(seed >> 11) * 0x1p-53 * std::log10(8.9e18 / 800);
    const auto ns = static_cast<std::int64_t>(std::pow(10.0, exponent)) * 800;
    if (!taken(compiled(ns)) || !taken(decimal(ns))) ++refused;
  }
  EXPECT_EQ(refused, 0);
}
