// Channel information from the compile configuration and the compiler's
// sampling of a waveform as the device plays it.
#include "platform/vuzave/channel_info.hpp"

#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "platform/wath/operations.hpp"
#include "platform/waveforms/waveform.hpp"
#include "support/expect.hpp"
#include "support/stub_config.hpp"

namespace {

using base::Value;
namespace vz = platform::vuzave;
namespace wf = platform::waveforms;
using test_support::expect_error;

// Q0 has I, Q and Z channels and a DDS entry that is none, a waveform record with SR and LEN, and
// a calibration for Z only. M0 has only a TRIG marker channel.
Value chip() {
  return base::dict(
      {{"Q0", base::dict({{"channel", base::dict({{"I", "AWG1.CH1"}, {"Q", "AWG1.CH2"}, {"Z", "AWG7.CH1"}, {"DDS", Value()}})},
                          {"waveform", base::dict({{"SR", 2e9}, {"LEN", 9.9e-05}})},
                          {"calibration", base::dict({{"Z", base::dict({{"delay", 2e-08}, {"distortion", 0}})}})}})},
       {"M0", base::dict({{"channel", base::dict({{"TRIG", "AWG11.CH3.Marker1"}})}})}});
}

TEST(ChannelInfo, FromTheElementsChannelRecords) {
  test_support::StubConfig cfg(chip());
  const Value empty(base::Dict{});
  // For Q0.waveform.Z the channel is Q0's Z entry, SR comes out as sample_rate, and LEN and the Z
  // calibration are copied.
  EXPECT_EQ(vz::get_raw_channel_info("Q0.waveform.Z", empty, cfg).repr(),
            "{'address': 'Q0.waveform.Z', 'channel': 'AWG7.CH1', 'sample_rate': 2000000000.0, 'LEN': 9.9e-05, "
            "'calibration': {'delay': 2e-08, 'distortion': 0}}");
  // No calibration record: delay 0 and no distortion. No SR or LEN: left out.
  EXPECT_EQ(vz::get_raw_channel_info("Q0.waveform.RF.I", empty, cfg)["calibration"].repr(),
            "{'delay': 0, 'distortion': {}}");
  EXPECT_EQ(vz::get_raw_channel_info("M0.waveform.TRIG", empty, cfg).repr(),
            "{'address': 'M0.waveform.TRIG', 'channel': 'AWG11.CH3.Marker1', 'calibration': {'delay': 0, 'distortion': {}}}");
  // Without a device channel there is no record: none.
  EXPECT_TRUE(vz::get_raw_channel_info("Q0.waveform.DDS", empty, cfg).is_none());
  // SW has no channel entry, and Q7 is not in the configuration; both give none, as a none channel
  // does.
  EXPECT_TRUE(vz::get_raw_channel_info("Q0.waveform.SW", empty, cfg).is_none());
  EXPECT_TRUE(vz::get_raw_channel_info("Q7.waveform.Z", empty, cfg).is_none());
}

TEST(ChannelInfo, MappingNamesTheKindOfAddressesItEnds) {
  test_support::StubConfig cfg(chip());
  // Keys are address endings and values are the channel kind to use for addresses that end with
  // them.
  const Value mapping = base::dict({{".RF", "Q"}, {".waveform.RF", "I"}, {".Z", "nothing"}});
  EXPECT_EQ(vz::get_raw_channel_info("Q0.waveform.RF", mapping, cfg)["channel"].repr(), "'AWG1.CH1'");  // the longest
  // '.Z' maps to 'nothing', a kind Q0 has no channel for, so the result is none.
  EXPECT_TRUE(vz::get_raw_channel_info("Q0.waveform.Z", mapping, cfg).is_none());
  // No key ends this address, so its last part 'Q' names the channel, AWG1.CH2.
  EXPECT_EQ(vz::get_raw_channel_info("Q0.waveform.RF.Q", mapping, cfg)["channel"].repr(), "'AWG1.CH2'");
  // Each mapping value must be text; the message shows the offending pair.
  expect_error<base::TypeError>([&] { vz::get_raw_channel_info("Q0.waveform.Z", base::dict({{".Z", 1}}), cfg); },
                                "get_raw_channel_info: the channel mapping must map texts to texts, not '.Z': 1");
  expect_error<base::TypeError>([&] { vz::get_raw_channel_info("Q0.waveform.Z", base::list({}), cfg); },
                                "get_raw_channel_info: the channel mapping must be a mapping, not list");
}

TEST(SampleWaveform, DelaysBySamplesAndGivesTheTimes) {
  // Whole seconds keep the edges exact: 1 from 0 to 4.
  const wf::Wave pulse = wf::square(Value(4)) >> Value(2);
  // Arguments are wave, calibration, rate, start and stop. Rate 1 from 0 to 8 gives eight samples
  // at 0 through 7; stop is excluded, and the edge at 4 samples as 0.
  const auto plain = vz::sample_waveform(pulse, Value(base::Dict{}), 1, 0, 8);
  EXPECT_EQ(plain.x, (std::vector<double>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(plain.y, (std::vector<double>{1, 1, 1, 1, 0, 0, 0, 0}));
  const auto delayed = vz::sample_waveform(pulse, base::dict({{"delay", 2}}), 1, 0, 8);
  // A delay of 2 moves the pulse to 2 through 6, while the sample times stay the same.
  EXPECT_EQ(delayed.y, (std::vector<double>{0, 0, 1, 1, 1, 1, 0, 0}));
  EXPECT_EQ(delayed.x, plain.x);
  // Rate 2 from 1 to 3 steps by 0.5 and gives four times, stop excluded.
  EXPECT_EQ(vz::sample_waveform(pulse, Value(base::Dict{}), 2, 1, 3).x, (std::vector<double>{1, 1.5, 2, 2.5}));
  // An empty time range gives no samples.
  EXPECT_TRUE(vz::sample_waveform(pulse, Value(base::Dict{}), 1e9, 0, 0).y.empty());
}

TEST(SampleWaveform, DecaysArePredistortedThroughTheSignalFunctions) {
  const wf::Wave pulse = wf::square(Value(2e-07)) >> Value(1.5e-07);  // 1 from 50 to 250 ns
  const auto plain = vz::sample_waveform(pulse, Value(base::Dict{}), 1e9, 0, 4e-07);
  // Each decay is an (amplitude, time) pair, written as a tuple or a list.
  const Value calibration = base::dict(
      {{"delay", 0}, {"distortion", base::dict({{"decay", base::list({base::tuple({0.1, 1e-06}), base::list({-0.05, 3e-08})})}})}});
  // What the signal functions make of the same samples, from the first sample's steady state.
  std::vector<platform::wath::Filter> filters;
  for (const auto& [amp, tau] : {std::pair{0.1, 1e-06}, std::pair{-0.05, 3e-08}}) {
    auto [a, b] = platform::wath::exp_decay_filter(Value(amp), Value(tau), 1e9);
    // exp_decay_filter returns (a, b), and a Filter takes them as {b, a}.
    filters.push_back({b, a});
  }
  // Filtering starts from the first sample's steady state, and predistort gets none for its third
  // argument.
  const auto expected = platform::wath::predistort(plain.y, filters, Value(), plain.y.front());
  const auto corrected = vz::sample_waveform(pulse, calibration, 1e9, 0, 4e-07);
  EXPECT_EQ(corrected.y, expected);
  EXPECT_EQ(corrected.x, plain.x);
  EXPECT_NE(corrected.y, plain.y);
  // The result keeps room for at least two more samples than it holds.
  EXPECT_GE(corrected.y.capacity(), corrected.y.size() + 2);
  // The calls go through the signal functions' table, pair by pair.
  std::vector<std::string> calls;
  platform::wath::Operations ops = platform::wath::library_operations();
  // Replacing one entry of the operations table lets the test record each filter call before
  // delegating to the real function.
  ops.exp_decay_filter = [&](const Value& amp, const Value& tau, double rate) {
    calls.push_back(amp.repr() + " " + tau.repr() + " " + base::repr_real(rate));
    return platform::wath::exp_decay_filter(amp, tau, rate);
  };
  {
    // The recording table is installed only inside this block.
    platform::wath::testing::ScopedOperations scoped(ops);
    vz::sample_waveform(pulse, calibration, 1e9, 0, 4e-07);
  }
  // One call per decay pair, in list order, with the rate printed by repr_real.
  EXPECT_EQ(calls, (std::vector<std::string>{"0.1 1e-06 1000000000.0", "-0.05 3e-08 1000000000.0"}));
  // No distortion mapping, or no decay list: the samples as they are.
  for (const Value& distortion : {Value(0), base::dict({{"decay", 0}}), base::dict({{"decay", base::list({})}})}) {
    EXPECT_EQ(vz::sample_waveform(pulse, base::dict({{"distortion", distortion}}), 1e9, 0, 4e-07).y, plain.y);
  }
  expect_error<base::ValueError>(
      [&] {
        // A bare number where an (amplitude, time) pair belongs is a ValueError.
        vz::sample_waveform(pulse, base::dict({{"distortion", base::dict({{"decay", base::list({0.1})}})}}), 1e9, 0, 4e-07);
      },
      "sample_waveform: a decay of the calibration must be a pair (amplitude, time), not 0.1");
}

TEST(SampleWaveform, ErrorsAndTheSampleLimit) {
  const wf::Wave pulse = wf::square(Value(4e-09));
  // The calibration must be a mapping; the message names the type found.
  expect_error<base::TypeError>([&] { vz::sample_waveform(pulse, Value(0), 1e9); },
                                "sample_waveform: the calibration must be a mapping, not int");
  expect_error<base::TypeError>([&] { vz::sample_waveform(pulse, base::dict({{"delay", "2ns"}}), 1e9); },
                                "sample_waveform: the calibration's delay must be a number, not '2ns'");
  // A sample rate of 0 is refused; the message prints it as a float.
  expect_error<base::ValueError>([&] { vz::sample_waveform(pulse, Value(base::Dict{}), 0); },
                                 "sample_waveform: the sample rate must be positive and finite, not 0.0");
  // 1000 seconds at 2e9 samples a second is far above the sample limit named in the message, so
  // nothing is sampled.
  expect_error<base::ValueError>([&] { vz::sample_waveform(pulse, Value(base::Dict{}), 2e9, 0, 1e3); },
                                 "sample_waveform: 0.0 to 1000.0 at 2000000000.0 samples a second is more than 33554432 samples");
}

TEST(CallLog, RecordsTheCallsInOrderOnlyWhileOn) {
  test_support::StubConfig cfg(chip());
  vz::call_log::start();
  // Queries made on the config are logged while the log is on.
  cfg.query("Q0.waveform.SR");
  vz::get_raw_channel_info("Q0.waveform.DDS", Value(base::Dict{}), cfg);
  vz::sample_waveform(wf::square(Value(1e-09)), Value(base::Dict{}), 1e9, 0, 2e-09);
  vz::call_log::stop();
  vz::sample_waveform(wf::square(Value(1e-09)), Value(base::Dict{}), 1e9, 0, 2e-09);
  // get_raw_channel_info logs its own call and then the channel query it makes. The
  // sample_waveform call after stop is absent.
  EXPECT_EQ(vz::call_log::entries(),
            (std::vector<std::string>{"query('Q0.waveform.SR')", "get_raw_channel_info('Q0.waveform.DDS')",
                                      "query('Q0.channel.DDS')",
                                      "sample_waveform(square(1e-09, 0), {}, 1000000000.0, start=0.0, stop=2e-09)"}));
}

}  // namespace
