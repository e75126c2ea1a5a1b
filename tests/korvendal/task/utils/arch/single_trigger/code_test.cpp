/*
 * Tests the single-trigger assembly layer: snapping capture times to the trigger clock, grouping
 * captures into per-channel AD tasks, building the data map, and assembling command lists under
 * each code policy. The helpers build a capture channel and a capture with default readout
 * parameters. dump masks the StartCapture writes so that golden text compares only their range.
 * CaptureLog points spdlog's default logger at a string for its lifetime. _getADInfo must run
 * before _get_w_and_data_maps, because the latter fills each task's coef_info and only then reads
 * "frequency" from the captures.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "base/errors.hpp"
#include "base/random.hpp"
#include "base/warnings.hpp"
#include "korvendal/task/utils/arch/s11/code.hpp"
#include "korvendal/task/utils/arch/s13a/code.hpp"
#include "korvendal/task/utils/arch/s18/code.hpp"
#include "korvendal/task/utils/arch/single_trigger/ad_task.hpp"
#include "korvendal/task/utils/arch/veyra/code.hpp"
#include "platform/vuzave/signal.hpp"
#include "support/expect.hpp"
#include "support/golden.hpp"

namespace arch = korvendal::arch;
namespace vz = platform::vuzave;
using test_support::expect_error;

namespace {

// Builds a channel sampling at 1 GHz with a 0.5 us trigger delay and an 8 ns trigger clock. With
// the default 6 GHz LO and the capture's 6.05 GHz frequency, the demodulation Delta comes out as
// 50 MHz.
vz::MultADChannel hardware(const char* ad, double lo = 6e9, const char* trigger = "", const char* tda = "") {
  vz::MultADChannel h;
  h.IQ.name = ad;
  h.IQ.sampleRate = 1e9;
  h.IQ.trigger = trigger;
  h.IQ.triggerDelay = 5e-07;
  h.IQ.triggerClockCycle = 8e-09;
  // The trigger-delay address is empty unless a case passes one; "two" gives "AD9.CH1" to one of
  // its channels.
  h.IQ.commandAddresses = {{"triggerDelayAddress", tda}};
  h.lo_freq = lo;
  return h;
}

// Keys in extra replace or add to the defaults, which is how cases change "duration" or attach a
// "probe_cfg".
vz::Capture capture(base::Value bit, double time, vz::MultADChannel hw, base::Dict extra = {}) {
  base::Dict params{{"frequency", 6.05e9}, {"duration", 2e-06}, {"w", nullptr}, {"weight", "one()"}};
  for (const auto& [k, v] : extra) params.set(k, v);
  vz::Capture c("Q0", std::move(bit), time, "state", std::move(params));
  c.hardware = std::move(hw);
  return c;
}

// Bits built here repr as "('result', i)", the form the expected messages and data-map keys use.
base::Value bit(int i) { return base::tuple({"result", i}); }

// The list as JSON with the ".StartCapture" values checked and masked.
std::string dump(const vz::CommandList& list) {
  // Works on a copy so the caller's list is untouched. Each StartCapture value must be an int that
  // fits in 16 bits before it is replaced with a fixed marker.
  vz::CommandList masked = list;
  for (vz::DeviceCommand& c : masked) {
    auto* w = std::get_if<vz::WRITE>(&c);
    if (w == nullptr || !w->address.ends_with(".StartCapture")) continue;
    EXPECT_TRUE(w->value.is_int());
    EXPECT_GE(w->value.as_int(), 0);
    EXPECT_LE(w->value.as_int(), 65535);
    w->value = "<random>";
  }
  return vz::to_json(masked);
}

// Logs only the bare message ("%v") at debug level, so a test can search the text for a debug
// line. The destructor puts back the logger saved at construction.
class CaptureLog {
 public:
  CaptureLog() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink->set_pattern("%v");
    saved_ = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("test", sink);
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
  }
  ~CaptureLog() { spdlog::set_default_logger(saved_); }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> saved_;
};

}  // namespace

// Starts are floored to whole clock cycles. 1.003e-06 / 8e-09 = 125.375 gives 125 cycles, 1.2e-08
// gives 1 cycle, 4e-09 gives 0, and -5e-09 (-0.625) gives -1 cycle.
TEST(ADInfo, SnappingTable) {
  const std::pair<double, double> table[] = {
      {1.003e-06, 125 * 8e-09}, {1.2e-08, 8e-09}, {4e-09, 0.0}, {0.0, 0.0}, {-5e-09, -8e-09}};
  for (const auto& [time, start] : table) EXPECT_EQ(arch::snap_to_clock(time, 8e-09, "0"), start) << time;
  // 125 * 8e-09 is not exactly 1e-06 in doubles, and the check demands that exact product.
  EXPECT_EQ(arch::snap_to_clock(1.003e-06, 8e-09, "0"), 1.0000000000000002e-06);
  // Called directly, a 4e-16 s clock raises the division error. The test below shows that
  // _getADInfo keeps the unsnapped time instead.
  expect_error<base::ZeroDivisionError>([] { arch::snap_to_clock(1e-6, 4e-16, "0"); },
                                        "integer division or modulo by zero");
  // The third argument is the bit's text and only appears in the message; NaN and times as large
  // as 1e5 s are refused.
  expect_error<base::ValueError>(
      [] { arch::snap_to_clock(NAN, 8e-09, "('result', 0)"); },
      "capture of bit ('result', 0): window start nan s is not a finite time within the femtosecond range");
  expect_error<base::ValueError>(
      [] { arch::snap_to_clock(1e5, 8e-09, "0"); },
      "capture of bit 0: window start 100000.0 s is not a finite time within the femtosecond range");
}

// A trigger clock finer than half a femtosecond (which snapping divides by)
// leaves the window's start where the capture is: the compile goes on, and
// the instruments refuse the clock naming its setting.
TEST(ADInfo, AClockBelowHalfAFemtosecondLeavesTheStartWhereItIs) {
  // Each of these clocks, zero included, must leave 1.003e-06 exactly as given.
  for (const double clock : {1e-20, 4e-16, 0.0}) {
    vz::MultADChannel hw = hardware("AD1");
    hw.IQ.triggerClockCycle = clock;
    const std::vector<vz::Capture> m{capture(bit(0), 1.003e-06, hw)};
    EXPECT_EQ(arch::_getADInfo(m).at(0).second.start, 1.003e-06) << clock;
  }
}

// Tasks hold pointers into m, so m must outlive them. Within AD1 the captures come in bit order (0
// before 10), not list order. Start is the earliest snapped time and stop is the latest capture
// time plus its duration.
TEST(ADInfo, GroupsByChannelInBitOrder) {
  const std::vector<vz::Capture> m{capture(bit(10), 3e-06, hardware("AD1")), capture(bit(2), 1e-06, hardware("AD2")),
                                   capture(bit(0), 1e-06, hardware("AD1"), {{"probe_cfg", base::dict({{"probe", "J"}})}})};
  arch::ADTasks tasks = arch::_getADInfo(m);
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].first, "AD1");
  EXPECT_EQ(tasks[0].second.tasks[0], &m[2]);
  EXPECT_EQ(tasks[0].second.tasks[1], &m[0]);
  EXPECT_EQ(tasks[0].second.start, 1.0000000000000002e-06);
  EXPECT_EQ(tasks[0].second.stop, 3e-06 + 2e-06);
  EXPECT_EQ(tasks[0].second.probe_cfg.repr(), "{'probe': 'J'}");
  // Columns are numbered per read address in bit order. The map lists channel by channel, so
  // ('result', 2) on AD2 comes after ('result', 10).
  const vz::DataMap map = arch::_get_w_and_data_maps(tasks);
  std::vector<std::string> order;
  for (const auto& [b, e] : map.cbits) order.push_back(b.repr() + "@" + e.read_address + ":" + std::to_string(e.column));
  EXPECT_EQ(order, (std::vector<std::string>{"('result', 0)@READ.AD1:0", "('result', 10)@READ.AD1:1",
                                             "('result', 2)@READ.AD2:0"}));
  // "w" is none in the data map, the demodulation entry keeps the capture's.
  EXPECT_TRUE(map.cbits[0].second.params->at("w").is_none());
  // Delta is 6.05e9 - 6e9, and t0 is the capture's own time, not the snapped start.
  const base::Value& entry = tasks[0].second.coef_info.at("wList").as_list()[0];
  EXPECT_EQ(base::Value(entry).repr(),
            "{'Delta': 50000000.0, 'phase': -0.0, 'weight': 'one()', 'window': (0, 1024), 'w': None, 't0': 1e-06, "
            "'duration': 2e-06, 'phi': None, 'threshold': None}");
}

// The phase is only filled in by _get_w_and_data_maps; a 10 ns shift yields exactly -pi.
TEST(ADInfo, PhaseAndBadInput) {
  std::vector<vz::Capture> m{capture(0, 1e-06, hardware("A", 6e9))};
  m[0].shift = 1e-08;
  arch::ADTasks tasks = arch::_getADInfo(m);
  arch::_get_w_and_data_maps(tasks);
  EXPECT_EQ(tasks[0].second.coef_info.at("wList").as_list()[0].as_dict().at("phase").as_real(), -std::numbers::pi);

  // Mixed int and str bits are refused while grouping, before any map is built.
  std::vector<vz::Capture> mixed{capture(0, 0, hardware("A")), capture("c1", 0, hardware("A"))};
  expect_error<base::TypeError>([&] { arch::_getADInfo(mixed); },
                                "classical bits mix int and str: 0 and 'c1' cannot be read back in one order");
  // A missing "duration" fails in _getADInfo, which needs it for stop. A missing "frequency" only
  // fails later, in _get_w_and_data_maps.
  std::vector<vz::Capture> no_duration{capture(0, 0, hardware("A"))};
  no_duration[0].params.erase(base::Value("duration"));
  expect_error<base::KeyError>([&] { arch::_getADInfo(no_duration); }, "'duration'");
  std::vector<vz::Capture> no_frequency{capture(0, 0, hardware("A"))};
  no_frequency[0].params.erase(base::Value("frequency"));
  tasks = arch::_getADInfo(no_frequency);
  expect_error<base::KeyError>([&] { arch::_get_w_and_data_maps(tasks); }, "'frequency'");
  // A NaN capture time is caught with its own message before snapping is reached.
  std::vector<vz::Capture> nan_time{capture(0, NAN, hardware("A"))};
  expect_error<base::ValueError>([&] { arch::_getADInfo(nan_time); }, "capture of bit 0: capture time nan is not finite");
}

TEST(AssemblyCode, PolicyGoldens) {
  struct Case {
    const char* name;
    std::vector<vz::Capture> measures;
    std::int64_t signal;
  };
  // Three captures on two channels of AD1. Bit 2 reuses CH1, one channel names a trigger, and the
  // other a trigger-delay address.
  const auto two = [] {
    return std::vector<vz::Capture>{capture(bit(0), 1e-06, hardware("AD1.CH1", 6e9, "M0.waveform.TRIG")),
                                    capture(bit(1), 1.2e-06, hardware("AD1.CH2", 6e9, "", "AD9.CH1")),
                                    capture(bit(2), 1.5e-06, hardware("AD1.CH1", 6e9, "M0.waveform.TRIG"))};
  };
  const std::vector<Case> cases{
      {"empty", {}, vz::Signals::population.value()},
      {"empty_remote", {}, vz::Signals::remote_count.value()},
      {"one", {capture(bit(0), 1e-06, hardware("AD1.CH1"))}, vz::Signals::iq_avg.value()},
      {"two_trace", two(), vz::Signals::trace_avg.value()},
      {"two_remote", two(), vz::Signals::remote_count.value()},
      {"s18_channel", {capture(bit(0), 1.1e-06, hardware("NS_MC_XYZ1.CH1"))}, vz::Signals::population.value()},
  };
  // Each policy's six case sections are joined and compared to that policy's own golden file.
  const std::pair<const char*, arch::CodePolicy> policies[] = {{"veyra", arch::veyra::policy()},
                                                               {"s11", arch::s11::policy()},
                                                               {"s13a", arch::s13a::policy()},
                                                               {"s18", arch::s18::policy()}};
  base::CatchWarnings quiet;
  for (const auto& [pname, policy] : policies) {
    std::string text;
    for (const Case& c : cases) {
      // s18 only accepts its NS_MC_XYZ channels (see RejectsBadInput), so its only non-empty case
      // is s18_channel.
      if (std::string(pname) == "s18" && !c.measures.empty() && std::string(c.name) != "s18_channel") continue;
      // A fresh code object per case keeps one case's state out of the next; shots and the single
      // waveform are the same for every case.
      vz::VUzavEode code;
      code.measures = c.measures;
      code.signal = c.signal;
      code.shots = 1024;
      code.waveforms.set("Q0.waveform.Z", base::Value(0.25));
      auto [list, map] = arch::assembly_code(code, policy);
      // Each section holds a header, the masked command list as JSON, and the data map's repr.
      text += std::string("== ") + c.name + "\n" + dump(list) + map.to_value().repr() + "\n";
    }
    test_support::expect_golden(std::string("korvendal/task/utils/arch/single_trigger/golden/code_") + pname + ".txt",
                                text);
  }
}

TEST(AssemblyCode, DebugLinesAndWarnings) {
  // Times are printed in microseconds as float reprs, so 2.3e-06 shows as 2.3000000000000003.
  EXPECT_EQ(arch::task_debug_line("A", {{"start", 1e-06}, {"stop", 3e-06}, {"wList", base::list({1})}}),
            "channel='A' start=1.0 us stop=3.0 us len(wList)=1");
  EXPECT_EQ(arch::task_debug_line("NS_MC_XYZ1.CH1", {{"start", 1.1e-06}, {"stop", 2.3e-06}, {"wList", base::list({1, 2})}}),
            "channel='NS_MC_XYZ1.CH1' start=1.1 us stop=2.3000000000000003 us len(wList)=2");
  // The capture sits at time 0, so the window length is its duration. 48 us passes without a
  // warning, while 50 us already warns; the odd digits come from scaling to microseconds.
  const std::pair<double, const char*> windows[] = {
      {4.8e-05, ""}, {5e-05, "channel='A' readout too long 50.00000000000001 us"},
      {6e-05, "channel='A' readout too long 60.00000000000001 us"}};
  for (const auto& [length, warning] : windows) {
    base::CatchWarnings caught;
    CaptureLog log;
    vz::VUzavEode code;
    code.shots = 10;
    code.measures = {capture(0, 0.0, hardware("A"), {{"duration", length}})};
    arch::s11::assembly_code(code);
    const auto records = caught.records();
    if (*warning == '\0') {
      EXPECT_TRUE(records.empty());
    } else {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].message, warning);
    }
    // The debug line is logged whether or not a warning is raised.
    EXPECT_NE(log.text().find("channel='A' start=0.0 us"), std::string::npos);
  }
}

TEST(AssemblyCode, RejectsBadInput) {
  vz::VUzavEode code;
  code.measures = {capture(0, 0.0, hardware("AD7.CH1"))};
  // The error lists every allowed channel, so a misspelled channel can be found in the message.
  expect_error<base::ValueError>(
      [&] { arch::s18::assembly_code(code); },
      "AD channel 'AD7.CH1' is not one of the capture channels, which are NS_MC_XYZ1.CH1, NS_MC_XYZ1.CH2, "
      "NS_MC_XYZ1.CH3, NS_MC_XYZ1.CH4, NS_MC_XYZ2.CH1, NS_MC_XYZ2.CH2, NS_MC_XYZ2.CH3, NS_MC_XYZ2.CH4, "
      "NS_MC_XYZ3.CH1, NS_MC_XYZ3.CH2, NS_MC_XYZ3.CH3, NS_MC_XYZ3.CH4; its data could never be read");
  code.measures = {capture(0, 0.0, hardware("A"), {{"probe_cfg", base::dict({{"setting", 3}, {"probe", "J"}})}})};
  expect_error<base::TypeError>([&] { arch::veyra::assembly_code(code); },
                                "probe_cfg of A: \"setting\" must be a dict, not int 3");
  code.measures = {capture(0, 0.0, hardware("A"),
                          {{"probe_cfg", base::dict({{"probe", "J"}, {"channel", base::dict({{"JPAPUMP", 3}})}})}})};
  expect_error<base::TypeError>([&] { arch::veyra::assembly_code(code); },
                                "probe_cfg of A: \"JPAPUMP\" must be a str or None, not int 3");
  code.measures = {capture(0, 0.0, hardware("A"), {{"probe_cfg", base::dict({{"probe", 5}})}})};
  expect_error<base::TypeError>([&] { arch::veyra::assembly_code(code); },
                                "probe_cfg of A: \"probe\" must be a str, not int 5");
  // The captures still carry the bad "probe" value, yet the signal error is the one expected, so
  // the signal is validated before probe_cfg.
  code.signal = 1 << 12;
  expect_error<base::ValueError>([&] { arch::veyra::assembly_code(code); }, "4096 is not a valid Signal");
}
