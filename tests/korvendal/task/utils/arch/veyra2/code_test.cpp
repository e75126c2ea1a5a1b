#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "korvendal/task/utils/arch/veyra2/code.hpp"
#include "platform/vuzave/signal.hpp"
#include "support/expect.hpp"
#include "support/golden.hpp"

namespace v2 = korvendal::arch::veyra2;
namespace vz = platform::vuzave;
namespace wf = platform::waveforms;
using test_support::expect_error;

namespace {

vz::Capture capture(int index, double time, const char* ad = "NS_DDS2.CH1", double duration = 2e-06,
                    double frequency = 6.05e9, const char* drive = "M0.waveform.DDS", const char* reg = "result") {
  base::Dict params{{"frequency", frequency}, {"duration", duration}, {"pulse", wf::square(1e-06).to_value()}};
  vz::Capture c("Q0", base::tuple({reg, index}), time, "state", std::move(params));
  vz::MultADChannel h;
  h.IQ.name = ad;
  h.IQ.triggerDelay = 5e-09;
  h.DA = vz::AWGChannel{drive, -1};
  h.lo_freq = 6e9;
  c.hardware = std::move(h);
  return c;
}

std::string times(const std::vector<v2::CaptureList>& groups) {
  std::string out;
  for (const auto& g : groups) {
    out += "[";
    for (const vz::Capture* c : g) out += base::Value(c->time).repr() + " ";
    out += "]";
  }
  return out;
}

std::string dump(const vz::CommandList& list) {
  vz::CommandList masked = list;
  for (vz::DeviceCommand& c : masked) {
    auto* w = std::get_if<vz::WRITE>(&c);
    if (w == nullptr || !w->address.ends_with(".StartCapture")) continue;
    EXPECT_GE(w->value.as_int(), 0);
    EXPECT_LE(w->value.as_int(), 65535);
    w->value = "<random>";
  }
  return vz::to_json(masked);
}

}  // namespace

TEST(Veyra2Code, CheckOverlap) {
  const std::vector<vz::Capture> a{capture(0, 0.0), capture(1, 1e-06)};
  EXPECT_EQ(times(v2::check_overlap({&a[0], &a[1]})), "[0.0 1e-06 ]");
  const std::vector<vz::Capture> b{capture(0, 2e-06), capture(1, 0.0)};
  EXPECT_EQ(times(v2::check_overlap({&b[0], &b[1]})), "[0.0 ][2e-06 ]");
  const std::vector<vz::Capture> c{capture(0, 0.0, "A", 5e-06), capture(1, 1e-06, "A", 1e-06), capture(2, 3e-06)};
  EXPECT_EQ(times(v2::check_overlap({&c[0], &c[1], &c[2]})), "[0.0 1e-06 3e-06 ]");
  const std::vector<vz::Capture> d{capture(7, 1e-06), capture(3, 1e-06)};
  const auto groups = v2::check_overlap({&d[0], &d[1]});
  EXPECT_EQ(groups[0][0], &d[0]);
}

TEST(Veyra2Code, SameDeltaColumnsAndLaterGroups) {
  vz::VUzavEode code;
  code.signal = vz::Signals::population.value();
  code.measures = {capture(0, 0.0), capture(1, 0.0), capture(2, 3e-06)};
  code.measures[1].params.set("phi", 0.5);
  auto [captures, da_ad] = v2::group_captures(code.measures);
  v2::Ordered<std::vector<v2::CaptureList>> groups{{"NS_DDS2.CH1", v2::check_overlap(captures[0].second)}};
  auto [cmds, map] = v2::collect_ad_info(code, groups);
  EXPECT_EQ(cmds[0].second.triggers, (std::vector<double>{0.0, 3e-06}));
  // The later capture is a replay of the first group's of the same tone,
  // place and settings (bit 0's, not bit 1's of another phi), and is read
  // as its column.
  EXPECT_EQ(map.repr(),
            "{'signal': 132, 'arch': 'veyra2', 'cbits': {"
            "('result', 0): ('READ.NS_DDS2.CH1', 0, 0, 50000000.0, {'frequency': 6050000000.0, 'duration': 2e-06}, 0.0), "
            "('result', 1): ('READ.NS_DDS2.CH1', 0, 1, 50000000.0, {'frequency': 6050000000.0, 'duration': 2e-06, 'phi': 0.5}, 0.0), "
            "('result', 2): ('READ.NS_DDS2.CH1', 1, 0, 50000000.0, {'frequency': 6050000000.0, 'duration': 2e-06}, 3e-06)}}");
  code.measures[2].params.set("phi", 0.5);
  auto [c1, d1] = v2::group_captures(code.measures);
  v2::Ordered<std::vector<v2::CaptureList>> g1{{"NS_DDS2.CH1", v2::check_overlap(c1[0].second)}};
  const base::Value replayed = v2::collect_ad_info(code, g1).second;
  EXPECT_EQ(replayed.as_dict().at(base::Value("cbits")).as_dict().at(base::tuple({"result", 2})).repr(),
            "('READ.NS_DDS2.CH1', 1, 1, 50000000.0, {'frequency': 6050000000.0, 'duration': 2e-06, 'phi': 0.5}, 3e-06)");
  // One that no capture of the first group replays is refused by name.
  const std::string head = "capture of bit ('result', 2) (Q0) on AD channel 'NS_DDS2.CH1': veyra2's digitiser "
                           "records the readouts of a later sub-trigger by replaying the first sub-trigger's readout "
                           "drive and demodulation, and measures no readout of its own: ";
  code.measures[2].params.set("phi", 0.25);
  expect_error<base::ValueError>([&] { v2::collect_ad_info(code, g1); },
                                 head + "its phi 0.25 differs from that of bit ('result', 1) (Q0), 0.5");
  code.measures[2].params.erase(base::Value("phi"));
  code.measures[2].params.set("frequency", 6.06e9);
  auto [c2, d2] = v2::group_captures(code.measures);
  v2::Ordered<std::vector<v2::CaptureList>> g2{{"NS_DDS2.CH1", v2::check_overlap(c2[0].second)}};
  expect_error<base::ValueError>([&] { v2::collect_ad_info(code, g2); },
                                 head + "no readout of the first sub-trigger plays its tone (60000000.0 Hz from the "
                                        "line's LO)");
  code.measures[0].params.erase(base::Value("pulse"));
  code.measures[2].params.set("frequency", 6.05e9);
  expect_error<base::KeyError>([&] { v2::assembly_code(code); }, "'pulse'");
}

TEST(Veyra2Code, AlignDelay) {
  v2::AdCmd cmd;
  cmd.start = 1e-06;
  cmd.triggerDelay = 5e-09;
  cmd.stop = 3e-06;
  cmd.triggers = {0.0, 2.5e-06};
  cmd.wList = {v2::WListEntry{0, 0, "one()", 1e-06, 0, 0}};
  const v2::AdCmd a = v2::align_delay("A", cmd);
  EXPECT_EQ(a.start, 187 * 1e-9);
  // (The later sub-trigger at the first grid step not before its readout:
  // 2.5 us after the first is 3.2 us after its sub-trigger.)
  EXPECT_EQ(a.triggers, (std::vector<double>{800 * 1e-9, 4000 * 1e-9}));
  EXPECT_EQ(a.triggerDelay, 205 * 1e-9);
  EXPECT_EQ(a.stop, 3e-06 - 800 * 1e-9);
  EXPECT_EQ(cmd.wList[0].t0, 1e-06 - 800 * 1e-9);  // moved in the input's entry too
  EXPECT_EQ(a.wList[0].t0, cmd.wList[0].t0);
  v2::AdCmd neg;
  neg.start = 8e-07;
  neg.triggerDelay = 5e-09;
  EXPECT_EQ(v2::align_delay("A", neg).start, -5 * 1e-9);
  EXPECT_EQ(v2::align_delay("A", neg).triggerDelay, 5 * 1e-9);
  v2::AdCmd minus;
  minus.start = -1e-08;
  minus.triggerDelay = 5e-09;  // sum -5 ns: pre 11, sub-trigger -800 ns
  const v2::AdCmd m = v2::align_delay("A", minus);
  EXPECT_EQ(m.triggers, (std::vector<double>{-800 * 1e-9}));
  EXPECT_EQ(m.start, (-10 - 11 + 800) * 1e-9);
  v2::AdCmd half;
  half.start = 2.5e-09;
  EXPECT_EQ(v2::align_delay("A", half).triggerDelay, 2 * 1e-9);
  half.start = 3.5e-09;
  EXPECT_EQ(v2::align_delay("A", half).triggerDelay, 4 * 1e-9);
  v2::AdCmd none;
  none.triggers.clear();
  expect_error<base::ValueError>([&] { v2::align_delay("A", none); }, "AD channel 'A': no sub-trigger to align to");
  v2::AdCmd inf;
  expect_error<base::ValueError>([&] { v2::align_delay("A", inf); },
                                 "AD channel 'A': window start inf cannot be aligned to whole nanoseconds");
}

// A later sub-trigger opens at the first 800-ns step after the first one
// that is not earlier than its readouts' place, so that it replays the
// first readout there or up to a step later, never before: on a step (to
// whole femtoseconds, as the compiler places times), a nanosecond short of
// one, a nanosecond past one. Taken down to the grid as the first is, the
// last would open 799 ns before its readout's place.
TEST(Veyra2Code, ALaterSubTriggerOpensNoEarlierThanItsReadouts) {
  struct Case {
    double offset;  // of the later group from the first, s
    int opens;      // its sub-trigger, ns
  };
  for (const Case c : {Case{2.4e-06, 3200}, Case{4.04e-06 - 1.64e-06, 3200}, Case{2.399e-06, 3200},
                       Case{2.401e-06, 4000}, Case{8e-07, 1600}, Case{5e-07, 1600}}) {
    SCOPED_TRACE(base::Value(c.offset).repr());
    v2::AdCmd cmd;
    cmd.start = 1e-06;  // the first sub-trigger at 800 ns
    cmd.triggerDelay = 5e-09;
    cmd.stop = 2e-06;
    cmd.triggers = {0.0, c.offset};
    const v2::AdCmd a = v2::align_delay("A", cmd);
    EXPECT_EQ(a.triggers, (std::vector<double>{800 * 1e-9, c.opens * 1e-9}));
  }
}

TEST(Veyra2Code, AssemblyGoldens) {
  struct Case {
    const char* name;
    std::vector<vz::Capture> measures;
    std::int64_t signal, shots;
  };
  const std::vector<Case> cases{
      {"empty", {}, vz::Signals::population.value(), 100},
      {"two_channels",
       {capture(0, 1e-06), capture(1, 1e-06, "AD2.CH1", 2e-06, 6.05e9, "M1.waveform.DDS")},
       vz::Signals::population.value(), 100},
      {"trace", {capture(0, 1e-06)}, vz::Signals::trace.value(), 100},
      {"three_subtriggers", {capture(0, 1e-06), capture(1, 4.2e-06), capture(2, 7.4e-06)},
       vz::Signals::population.value(), 1000},
  };
  std::string text;
  for (const Case& c : cases) {
    vz::VUzavEode code;
    code.measures = c.measures;
    code.signal = c.signal;
    code.shots = c.shots;
    code.waveforms.set("Q0.waveform.RF", (0.5 * wf::square(2e-08)).to_value());
    code.waveforms.set("M0.waveform.DDS", wf::square(5e-06).to_value());  // never written
    auto [list, map] = v2::assembly_code(code);
    text += std::string("== ") + c.name + "\n" + dump(list) + map.repr() + "\n";
  }
  test_support::expect_golden("korvendal/task/utils/arch/veyra2/golden/code.txt", text);
}

TEST(Veyra2Code, OneSubTriggerProgramme) {
  vz::VUzavEode code;
  code.shots = 10;
  code.measures = {capture(0, 1e-06), capture(1, 1e-06, "NS_DDS2.CH2", 2e-06, 6.05e9, "M1.waveform.DDS"),
                   capture(2, 4.2e-06, "NS_DDS2.CH2", 2e-06, 6.05e9, "M1.waveform.DDS")};
  expect_error<base::ValueError>(
      [&] { v2::assembly_code(code); },
      "AD channels 'NS_DDS2.CH1' and 'NS_DDS2.CH2' need different sub-trigger lists ([8.000000000000001e-07] and "
      "[8.000000000000001e-07, 4.000000000000001e-06]), but NS_QSYNC plays one programme for both");
  code.measures.pop_back();
  EXPECT_NO_THROW(v2::assembly_code(code));
  vz::MultAWGChannel pair;
  pair.I = vz::AWGChannel{"M0.waveform.I", -1};
  code.measures[0].hardware.edit().DA = pair;
  expect_error<base::ValueError>([&] { v2::assembly_code(code); },
                                 "readout line 'M0' of 'Q0': veyra2 needs a DDS readout drive, not an I/Q pair");
}

TEST(Veyra2Code, ADriveSeenOnTwoChannelsPlaysTheLastOnes) {
  const std::vector<vz::Capture> measures{capture(0, 0.0, "NS_DDS2.CH1"), capture(1, 0.0, "NS_DDS2.CH2"),
                                          capture(2, 0.0, "NS_DDS2.CH1", 2e-06, 6.05e9, "M1.waveform.DDS")};
  const auto [captures, da_ad] = v2::group_captures(measures);
  ASSERT_EQ(da_ad.size(), 2u);
  EXPECT_EQ(da_ad[0], (std::pair<std::string, std::string>{"M0.waveform.DDS", "NS_DDS2.CH2"}));
  EXPECT_EQ(da_ad[1], (std::pair<std::string, std::string>{"M1.waveform.DDS", "NS_DDS2.CH1"}));
  ASSERT_EQ(captures.size(), 2u);
  EXPECT_EQ(captures[0].second, (v2::CaptureList{&measures[0], &measures[2]}));
}

// The first group's demodulation list: a weight given as none stays none,
// only a missing one becomes "one()", and each capture's window is its own
// as given (none too), (0, 1024) where it gives none; the trigger delay is
// the last capture's of that group, whatever later groups' are.
TEST(Veyra2Code, FirstGroupWeightsAndTriggerDelay) {
  vz::VUzavEode code;
  code.signal = vz::Signals::population.value();
  // (The later group replays bit 0's readout, 0 s into its sub-trigger.)
  code.measures = {capture(0, 0.0), capture(1, 1e-06), capture(2, 1.5e-06), capture(3, 6e-06)};
  code.measures[0].params.set("weight", base::Value());
  code.measures[3].params.set("weight", base::Value());
  code.measures[2].params.set("weight", "ones(200)");
  code.measures[0].params.set("window", base::list({0, 1}));
  code.measures[3].params.set("window", base::list({0, 1}));
  code.measures[1].params.set("window", base::Value());
  code.measures[1].hardware.edit().IQ.triggerDelay = 6e-09;
  code.measures[2].hardware.edit().IQ.triggerDelay = 7e-09;
  code.measures[3].hardware.edit().IQ.triggerDelay = 9e-09;
  auto [captures, da_ad] = v2::group_captures(code.measures);
  const v2::Ordered<std::vector<v2::CaptureList>> groups{{"NS_DDS2.CH1", v2::check_overlap(captures[0].second)}};
  ASSERT_EQ(groups[0].second.size(), 2u);
  const auto [cmds, map] = v2::collect_ad_info(code, groups);
  const v2::AdCmd& cmd = cmds[0].second;
  ASSERT_EQ(cmd.wList.size(), 3u);
  EXPECT_TRUE(cmd.wList[0].weight.is_none());
  EXPECT_EQ(cmd.wList[1].weight, base::Value("one()"));
  EXPECT_EQ(cmd.wList[2].weight, base::Value("ones(200)"));
  EXPECT_EQ(cmd.wList[0].to_value()["window"], base::list({0, 1}));
  EXPECT_TRUE(cmd.wList[1].to_value()["window"].is_none());
  EXPECT_EQ(cmd.wList[2].to_value()["window"], base::tuple({0, 1024}));
  EXPECT_EQ(cmd.triggerDelay, 7e-09);
}
