#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "platform/razud/sim/command_runner.hpp"
#include "platform/razud/sim/dynamics.hpp"
#include "platform/razud/sim/readout.hpp"
#include "support/expect.hpp"

namespace sim = platform::razud::sim;
namespace vz = platform::vuzave;
namespace wf = platform::waveforms;
using test_support::expect_error;
using test_support::expect_error_containing;

namespace {

// One qubit on one readout line; both LOs sit on the tones, so the
// waveforms are plain envelopes. The line's trigger delay is the one that
// rabi_point sends.
base::Value chip() {
  return base::dict({
      {"Q0", base::dict({{"probe", "M0"},
                         {"qubit", base::dict({{"f01", 5e9}, {"f12", 4.75e9}, {"fr", 6e9}, {"T1", 2e-05}, {"T2", 1.5e-05},
                                               {"rabi", 2.5e7}, {"chi", 1e6}, {"kappa", 4e6}, {"read_noise", 0.01},
                                               {"phase", 0.0}})},
                         {"setting", base::dict({{"LO", 5e9}})},
                         {"waveform", base::dict({{"SR", 2e9}})},
                         {"channel", base::dict({{"I", "AWG1.CH1"}, {"Q", "AWG1.CH2"}, {"Z", "AWG7.CH1"}})}})},
      {"M0", base::dict({{"adcsr", 1e9},
                         {"qubit", base::dict({{"latency", 5e-07}})},
                         {"setting", base::dict({{"LO", 5.999e9}, {"TRIGD", 5e-07}})},
                         {"channel", base::dict({{"I", "AWG11.CH3"}, {"Q", "AWG11.CH4"}, {"ADC", "AD1.CH1"}})}})},
  });
}

wf::Wave pulse(double amp, double width, double at) {
  return (base::Value(amp) * wf::square(width)) >> base::Value(at + width / 2);
}

vz::CommandList rabi_point(double amp, std::int64_t shots = 400, double trigd = 5e-07) {
  base::Dict entry{{"Delta", 0.0}, {"phase", 0.0}, {"weight", "one()"}, {"window", base::tuple({0, 1024})},
                   {"w", nullptr}, {"t0", 1e-07}, {"phi", nullptr}, {"threshold", nullptr}};
  base::Dict coef{{"start", 1e-07}, {"stop", 1.1e-06}, {"wList", base::list({base::Value(entry)})}};
  return {vz::WRITE{"Q0.waveform.I", pulse(amp, 2e-08, 0).to_value()},
          vz::WRITE{"M0.waveform.I", pulse(0.1, 1e-06, 1e-07).to_value()},
          vz::WRITE{"AD1.CH1.Shot", shots},
          vz::WRITE{"AD1.CH1.Coefficient", coef},
          vz::WRITE{"AD1.CH1.TriggerDelay", 1e-07 + trigd},
          vz::WRITE{"AD1.CH1.CaptureMode", "alg"},
          vz::WRITE{"AD1.CH1.StartCapture", 123},
          vz::READ{"AD1.CH1.IQ"}};
}

std::vector<std::complex<double>> column(const vz::RawData& raw, const char* address) {
  const base::Value& pair = raw.at("READ").as_dict().at(address);
  const auto& i = pair.items()[0].as_array().reals();
  const auto& q = pair.items()[1].as_array().reals();
  std::vector<std::complex<double>> out;
  for (std::size_t k = 0; k < i.size(); ++k) out.emplace_back(i[k], q[k]);
  return out;
}

std::complex<double> mean(const std::vector<std::complex<double>>& v) {
  return std::accumulate(v.begin(), v.end(), std::complex<double>{}) / static_cast<double>(v.size());
}

}  // namespace

TEST(CommandRunner, RabiPointsSeparateTheStates) {
  const base::Value tree = chip();
  sim::RunOptions opt;
  opt.seed = 7;
  const auto ground = column(sim::run_commands(rabi_point(0.0), 400, tree, opt), "AD1.CH1.IQ");
  const auto excited = column(sim::run_commands(rabi_point(1.0), 400, tree, opt), "AD1.CH1.IQ");
  const auto half = column(sim::run_commands(rabi_point(0.5), 400, tree, opt), "AD1.CH1.IQ");
  ASSERT_EQ(ground.size(), 400u);
  const auto c0 = mean(ground), c1 = mean(excited);
  EXPECT_GT(std::abs(c1 - c0), 4 * 0.01) << c0 << " " << c1;
  // Share of shots nearer the excited centre.
  const auto share = [&](const std::vector<std::complex<double>>& v) {
    double n = 0;
    for (auto z : v) n += std::abs(z - c1) < std::abs(z - c0);
    return n / static_cast<double>(v.size());
  };
  EXPECT_NEAR(share(excited), 1.0, 0.03);
  EXPECT_NEAR(share(ground), 0.0, 0.01);
  EXPECT_NEAR(share(half), 0.5, 0.08);
}

TEST(CommandRunner, TestHookAndTriggerDelayRemoveContrast) {
  const base::Value tree = chip();
  sim::RunOptions opt;
  opt.seed = 3;
  const auto ground = mean(column(sim::run_commands(rabi_point(0.0, 200), 200, tree, opt), "AD1.CH1.IQ"));
  sim::RunOptions silenced = opt;
  silenced.edit_commands = [](vz::CommandList& list) {
    std::erase_if(list, [](const vz::DeviceCommand& c) { return vz::address_of(c) == "Q0.waveform.I"; });
  };
  const auto hooked = mean(column(sim::run_commands(rabi_point(1.0, 200), 200, tree, silenced), "AD1.CH1.IQ"));
  EXPECT_LT(std::abs(hooked - ground), 0.005);
  // The record late by a readout length holds no tone: noise only.
  const auto late = mean(column(sim::run_commands(rabi_point(1.0, 200, 5e-07 + 1e-06), 200, tree, opt), "AD1.CH1.IQ"));
  EXPECT_LT(std::abs(late), 0.15 * std::abs(ground));
}

TEST(CommandRunner, CountsClassifyEveryColumn) {
  vz::CommandList list = rabi_point(1.0, 100);
  list.push_back(vz::READ{"AD1.CH1.Counts"});
  // Counts need "alg", like the IQ read before them.
  sim::RunOptions opt;
  const vz::RawData raw = sim::run_commands(list, 100, chip(), opt);
  const base::Value& counts = raw.at("READ").as_dict().at("AD1.CH1.Counts");
  std::int64_t total = 0;
  for (const base::Value& item : counts.items()) total += item.items()[1].as_int();
  EXPECT_EQ(total, 100);
  EXPECT_EQ(counts.items()[0].items()[0].as_text().size(), 1u);
}

// Every shot's outcome is its IQ row classified column by column with the
// column's own "phi" and "threshold", and the outcomes are counted in the
// order they first occur (two columns here, the second over part of the
// record, each with its own rotation and threshold).
TEST(CommandRunner, CountsAreTheIqRowsClassified) {
  vz::CommandList list = rabi_point(0.5, 300);
  base::Dict a{{"Delta", 0.0}, {"phase", 0.0}, {"weight", "one()"}, {"window", base::tuple({0, 1024})},
               {"phi", 0.3}, {"threshold", 0.004}};
  base::Dict b{{"Delta", 0.0}, {"phase", 0.0}, {"weight", "one()"}, {"window", base::tuple({100, 600})},
               {"phi", 2.0}, {"threshold", -0.003}};
  for (vz::DeviceCommand& c : list) {
    if (auto* w = std::get_if<vz::WRITE>(&c); w && w->address == "AD1.CH1.Coefficient") {
      w->value = base::dict(
          {{"start", 1e-07}, {"stop", 1.1e-06}, {"wList", base::list({base::Value(a), base::Value(b)})}});
    }
  }
  list.push_back(vz::READ{"AD1.CH1.Counts"});
  sim::RunOptions opt;
  opt.seed = 11;
  const vz::RawData raw = sim::run_commands(list, 300, chip(), opt);
  const base::Value& pair = raw.at("READ").as_dict().at("AD1.CH1.IQ");
  const auto& i = pair.items()[0].as_array().reals();
  const auto& q = pair.items()[1].as_array().reals();
  ASSERT_EQ(i.size(), 600u);
  std::vector<std::pair<std::string, std::int64_t>> expected;
  for (std::size_t shot = 0; shot < 300; ++shot) {
    std::string outcome;
    for (std::size_t j = 0; j < 2; ++j) {
      const double phi = j == 0 ? 0.3 : 2.0, threshold = j == 0 ? 0.004 : -0.003;
      const double x = i[2 * shot + j] * std::cos(phi) + q[2 * shot + j] * std::sin(phi);
      outcome += x > threshold ? '1' : '0';
    }
    auto it = std::find_if(expected.begin(), expected.end(), [&](const auto& e) { return e.first == outcome; });
    if (it == expected.end()) {
      expected.emplace_back(outcome, 1);
    } else {
      ++it->second;
    }
  }
  ASSERT_GT(expected.size(), 1u);
  const base::Value& counts = raw.at("READ").as_dict().at("AD1.CH1.Counts");
  ASSERT_EQ(counts.items().size(), expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k) {
    EXPECT_EQ(counts.items()[k].items()[0].as_text(), expected[k].first);
    EXPECT_EQ(counts.items()[k].items()[1].as_int(), expected[k].second);
  }
}

// The shots move into the answer: a second read of the same address still
// gets all of them, the same as the first.
TEST(CommandRunner, ReadingAnAddressTwiceGivesItsShotsOnce) {
  vz::CommandList list = rabi_point(1.0, 100);
  sim::RunOptions opt;
  const auto once = column(sim::run_commands(list, 100, chip(), opt), "AD1.CH1.IQ");
  list.push_back(vz::READ{"AD1.CH1.IQ"});
  const vz::RawData raw = sim::run_commands(list, 100, chip(), opt);
  EXPECT_EQ(raw.at("READ").as_dict().size(), 1u);
  const base::Value& pair = raw.at("READ").as_dict().at("AD1.CH1.IQ");
  for (const base::Value& part : pair.items()) EXPECT_EQ(part.as_array().shape, (std::vector<std::size_t>{100, 1}));
  EXPECT_EQ(column(raw, "AD1.CH1.IQ"), once);
}

TEST(CommandRunner, Errors) {
  const base::Value tree = chip();
  const sim::RunOptions opt;
  auto list = rabi_point(0.0);
  list.push_back(vz::READ{"AD1.CH1.TraceIQ"});
  expect_error<base::RuntimeError>([&] { sim::run_commands(list, 400, tree, opt); },
                                   "instrument read AD1.CH1.TraceIQ: the channel captures in mode 'alg', not 'raw'");
  expect_error<base::RuntimeError>([&] { sim::run_commands({vz::READ{"AD2.CH1.IQ"}}, 1, tree, opt); },
                                   "instrument read AD2.CH1.IQ: the channel is not armed");
  list = rabi_point(0.0);
  list.push_back(vz::READ{"AD1.CH1.Power"});
  expect_error<base::RuntimeError>([&] { sim::run_commands(list, 400, tree, opt); },
                                   "instrument read AD1.CH1.Power: unknown property");
  expect_error<base::RuntimeError>([&] { sim::run_commands(rabi_point(0.0, 300), 400, tree, opt); },
                                   "instrument channel AD1.CH1: .Shot is 300, the task runs 400 shots");
  list = rabi_point(0.0);
  list.insert(list.begin(), vz::WRITE{"NS_QSYNC.CH1.Shot", 500});
  expect_error<base::RuntimeError>([&] { sim::run_commands(list, 400, tree, opt); },
                                   "instrument channel AD1.CH1: .Shot 400 differs from NS_QSYNC.CH1.Shot 500");
  expect_error<base::RuntimeError>([&] { sim::run_commands({vz::WRITE{"AD1.CH1.Volume", 3}}, 1, tree, opt); },
                                   "instrument command AD1.CH1.Volume: unknown property");
}

// A lab script that skips the tools' checks cannot record noise either: an
// instrument setting outside its kind or range fails the point naming it.
TEST(CommandRunner, AnInstrumentSettingOutsideItsKindOrRangeFailsThePointNamingIt) {
  const sim::RunOptions opt;
  const std::string rate = "must be a rate above 0 and at most 1000000000000.0 samples per second, got ";
  // (A digitiser records at most its chip's "max_rate": the demo chip's.)
  const std::string adc_rate = "must be a rate above 0 and at most 2500000000.0 samples per second, got ";
  const std::string length = "Q0.waveform.LEN must be a time from 1e-12 to 9000.0 seconds, got ";
  const struct {
    const char* element;
    const char* member;
    const char* key;
    base::Value value;
    std::string message;
  } cases[] = {
      {"M0", "adcsr", nullptr, base::Value(true), "instrument channel AD1.CH1 (M0): instrument setting M0.adcsr " + adc_rate + "True"},
      {"M0", "adcsr", nullptr, base::Value(0), "instrument channel AD1.CH1 (M0): instrument setting M0.adcsr " + adc_rate + "0"},
      {"M0", "adcsr", nullptr, base::Value(-1e9),
       "instrument channel AD1.CH1 (M0): instrument setting M0.adcsr " + adc_rate + "-1000000000.0"},
      {"M0", "adcsr", nullptr, base::Value(1e13),
       "instrument channel AD1.CH1 (M0): instrument setting M0.adcsr " + adc_rate + "10000000000000.0"},
      {"M0", "adcsr", nullptr, base::Value(2.5000001e9),
       "instrument channel AD1.CH1 (M0): instrument setting M0.adcsr " + adc_rate + "2500000100.0"},
      // (A rate too low for the readout is named with the readouts' rule.)
      {"M0", "adcsr", nullptr, base::Value(1.0),
       "instrument channel AD1.CH1 (M0): M0.adcsr must be a rate from 2000000.1 to 2500000000.0 samples per second "
       "(the readout of AD1.CH1.Coefficient wList[0] is recorded for its duration (1e-06 s) and up to 1.6e-08 s of "
       "the digitiser's clock on the readout line M0 (AD1.CH1), whose acquisition memory holds 1048576 samples; its "
       "digitiser records at most 2500000000.0 samples per second (dev.AD1.max_rate); its readout tones lie up to "
       "0.0 Hz from the line's LO, and it records them with their width in frequency (1 / the duration) within half "
       "its rate of it), got 1.0"},
      {"M0", "setting", "LO", base::Value(true),
       "instrument channel AD1.CH1 (M0): instrument setting M0.setting.LO must be a frequency of at least 0 Hz, got "
       "True"},
      {"Q0", "waveform", "SR", base::Value(0.0),
       "instrument channel AWG1.CH1 (Q0.waveform.I): its clock Q0.waveform.SR " + rate + "0.0"},
      {"Q0", "setting", "LO", base::Value(-1.0), "instrument setting Q0.setting.LO must be a frequency of at least 0 Hz, got -1.0"},
      {"Q0", "waveform", "LEN", base::Value(true), "instrument channel AWG1.CH1 (Q0.waveform.I): its waveform length " + length + "True"},
      {"Q0", "waveform", "LEN", base::Value(0), "instrument channel AWG1.CH1 (Q0.waveform.I): its waveform length " + length + "0"},
      {"Q0", "waveform", "LEN", base::Value(9000.001),
       "instrument channel AWG1.CH1 (Q0.waveform.I): its waveform length " + length + "9000.001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    base::Value tree = chip();
    base::Dict& element = tree.as_dict().at(base::Value(c.element)).as_dict();
    if (c.key) {
      element.at(base::Value(c.member)).as_dict().set(base::Value(c.key), c.value);
    } else {
      element.set(base::Value(c.member), c.value);
    }
    expect_error<base::RuntimeError>([&] { sim::run_commands(rabi_point(0.5), 400, tree, opt); }, c.message);
  }
  // A demodulation beyond the digitiser's band: its tone lies 2e8 Hz from
  // the LO, which a rate of 4e8 cannot sample with the readout's width.
  base::Value tree = chip();
  tree.as_dict().at(base::Value("M0")).as_dict().set(base::Value("adcsr"), base::Value(4e8));
  auto list = rabi_point(0.5);
  for (auto& c : list) {
    auto* w = std::get_if<vz::WRITE>(&c);
    if (!w || w->address != "AD1.CH1.Coefficient") continue;
    base::Dict coef = w->value.as_dict();
    base::Dict entry = coef.at(base::Value("wList")).items()[0].as_dict();
    entry.set(base::Value("Delta"), base::Value(-2e8));
    coef.set(base::Value("wList"), base::list({base::Value(entry)}));
    w->value = base::Value(coef);
  }
  expect_error<base::RuntimeError>(
      [&] { sim::run_commands(list, 400, tree, opt); },
      "instrument channel AD1.CH1 (M0): M0.adcsr must be a rate from 402000010.0 to 2500000000.0 samples per second "
      "(the readout of AD1.CH1.Coefficient wList[0] is recorded for its duration (1e-06 s) and up to 1.6e-08 s of "
      "the digitiser's clock on the readout line M0 (AD1.CH1), whose acquisition memory holds 1048576 samples; its "
      "digitiser records at most 2500000000.0 samples per second (dev.AD1.max_rate); its readout tones lie up to "
      "200000000.0 Hz from the line's LO, and it records them with their width in frequency (1 / the duration) "
      "within half its rate of it), got 400000000.0");
  // At the end named the point is measured; a step below, refused.
  tree.as_dict().at(base::Value("M0")).as_dict().set(base::Value("adcsr"), base::Value(402000010.0));
  EXPECT_NO_THROW(sim::run_commands(list, 400, tree, opt));
  tree.as_dict().at(base::Value("M0")).as_dict().set(base::Value("adcsr"), base::Value(std::nextafter(402000010.0, 0.0)));
  EXPECT_THROW(sim::run_commands(list, 400, tree, opt), base::RuntimeError);
}

// An I or Q channel plays its element's tones within half its clock of
// the LO: a drive or readout tone beyond that would sound at another
// frequency (a spectroscopy would find the qubit where it is not), and the
// point fails naming the channel, the tone and the clock; a tone within
// plays.
TEST(CommandRunner, ATonePlayedBeyondHalfItsChannelsClockIsRefused) {
  sim::RunOptions opt;
  opt.seed = 5;
  struct Case {
    const char* address;     // where the tone plays
    const char* element;     // whose clock is set
    double clock, offset;    // samples per second, Hz from the LO
    const char* channel;     // its instrument channel, when refused
  };
  const Case cases[] = {
      {"Q0.waveform.I", "Q0", 2e9, 1.25e9, "AWG1.CH1"},
      {"Q0.waveform.Q", "Q0", 2e9, -1.25e9, "AWG1.CH2"},
      {"Q0.waveform.I", "Q0", 2e9, 0.75e9, nullptr},
      {"M0.waveform.I", "M0", 8e8, 4.5e8, "AWG11.CH3"},
      {"M0.waveform.I", "M0", 8e8, 1.5e8, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " " + std::to_string(c.offset));
    base::Value tree = chip();
    tree.as_dict().at(base::Value(c.element)).as_dict().set(base::Value("waveform"), base::dict({{"SR", c.clock}}));
    auto list = rabi_point(0.1, 40);
    const wf::Wave tone = pulse(0.1, 1e-06, 1e-07) * wf::cos(2 * wf::pi * c.offset);
    bool placed = false;
    for (auto& command : list) {
      auto* w = std::get_if<vz::WRITE>(&command);
      if (w && w->address == c.address) w->value = tone.to_value(), placed = true;
    }
    if (!placed) list.insert(list.begin(), vz::WRITE{c.address, tone.to_value()});
    if (c.channel == nullptr) {
      EXPECT_NO_THROW(sim::run_commands(list, 40, tree, opt));
      continue;
    }
    const double played = tone->carrier_frequency();
    EXPECT_NEAR(played, std::abs(c.offset), 1e-3);
    expect_error<base::RuntimeError>(
        [&] { sim::run_commands(list, 40, tree, opt); },
        std::string("instrument channel ") + c.channel + " (" + c.address + "): the waveform plays a tone " +
            base::repr_real(played) + " Hz from the LO of " + c.element + ", beyond the band of its clock " +
            c.element + ".waveform.SR (" + base::repr_real(c.clock) +
            "): the tone must lie within half the clock of the LO, or the clock be above " +
            base::repr_real(2 * played) + " samples per second");
  }
}

TEST(CommandRunner, KeptReadoutResponsesGiveTheSameDataAndFollowTheTruth) {
  // A point measured with the line's response computed afresh, then again
  // with it kept, gives the same data; a chip whose resonator differs (its
  // linewidth) or a different readout tone is not answered from the kept
  // response.
  const base::Value tree = chip();
  sim::RunOptions opt;
  opt.seed = 11;
  sim::forget_line_responses();
  const auto fresh = column(sim::run_commands(rabi_point(0.5), 400, tree, opt), "AD1.CH1.IQ");
  const auto kept = column(sim::run_commands(rabi_point(0.5), 400, tree, opt), "AD1.CH1.IQ");
  EXPECT_EQ(fresh, kept);

  base::Value wide = tree;
  wide.as_dict().at("Q0").as_dict().at("qubit").as_dict().set("kappa", 8e6);
  const auto widened = column(sim::run_commands(rabi_point(0.5), 400, wide, opt), "AD1.CH1.IQ");
  sim::forget_line_responses();
  EXPECT_EQ(widened, column(sim::run_commands(rabi_point(0.5), 400, wide, opt), "AD1.CH1.IQ"));
  EXPECT_NE(widened, kept);

  vz::CommandList louder = rabi_point(0.5);
  std::get<vz::WRITE>(louder[1]).value = pulse(0.2, 1e-06, 1e-07).to_value();
  const auto loud = column(sim::run_commands(louder, 400, tree, opt), "AD1.CH1.IQ");
  sim::forget_line_responses();
  EXPECT_EQ(loud, column(sim::run_commands(louder, 400, tree, opt), "AD1.CH1.IQ"));
  EXPECT_GT(std::abs(mean(loud)), 1.5 * std::abs(mean(kept)));
}

TEST(CommandRunner, ColumnValuesAreTheDemodulatedTraces) {
  // The values come from the transmission on the bins and a kernel per
  // column; they equal the demodulation of the recorded trace, for every
  // level of the qubit, a weighted window inside the record and a column
  // off the tone.
  const base::Value tree = chip();
  const sim::ChipModel model = sim::chip_model(tree, tree);
  const sim::LineModel& line = model.lines.at("M0");
  sim::Tone tone;
  tone.i = {pulse(0.1, 1e-06, 1e-07)};
  tone.q = {pulse(0.03, 5e-07, 3e-07)};
  // The same line driven by a DDS tone 1 MHz above its LO (sampled at the
  // carrier and mixed down).
  sim::Tone dds;
  dds.dds = {pulse(0.1, 1e-06, 1e-07) * wf::cos(base::Value(2 * M_PI * (line.lo + 1e6)))};
  const auto response = sim::line_response(model, line, tone, 1e-07, 1000);
  const auto dds_response = sim::line_response(model, line, dds, 1e-07, 1000);
  sim::Demod weighted{1e6, 0.3, 100, 700, {}};
  for (std::size_t k = 0; k < 600; ++k) weighted.weight.push_back(std::sin(0.01 * static_cast<double>(k)));
  sim::Demod plain{0.0, 0.0, 0, 1000, std::vector<double>(1000, 1.0)};
  sim::Demod off{2e7, 0.0, 0, 1000, std::vector<double>(1000, 1.0)};
  for (const auto& r : {response, dds_response}) {
    for (const sim::Demod& d : {weighted, plain, off}) {
      const std::size_t id = r->column_id(d, 1e-07);
      for (int level : {0, 1, 2}) {
        const std::complex<double> direct = sim::demodulate(r->trace({level}), d, 1e-07, line.adcsr);
        const std::complex<double> value = r->value(id, {level});
        EXPECT_LT(std::abs(value - direct), 1e-12 + 1e-9 * std::abs(direct)) << d.delta << " level " << level;
      }
    }
  }
  EXPECT_EQ(response->column_id(plain, 1e-07), response->column_id(sim::Demod(plain), 1e-07));
}

TEST(CommandRunner, AKeptLineResponseServesOnlyTheSameNumbers) {
  // A response is shared by the runs that read the same way, and by no run
  // whose record, tone, biases or chip truth differ by as little as one
  // bit of one number.
  const base::Value tree = chip();
  const sim::ChipModel model = sim::chip_model(tree, tree);
  const sim::LineModel& line = model.lines.at("M0");
  sim::Tone tone;
  tone.i = {pulse(0.1, 1e-06, 1e-07)};
  const double bias = 0.1, t0 = 1e-07;
  const double next_bias = std::nextafter(bias, 1.0), next_t0 = std::nextafter(t0, 1.0);
  sim::ChipModel warmer = model;
  warmer.qubits.at(line.qubits.front()).truth.f01 = std::nextafter(model.qubits.at(line.qubits.front()).truth.f01, 1e12);
  const auto kept = sim::line_response(model, line, tone, t0, 1000, {bias}, 0.0);
  EXPECT_EQ(kept, sim::line_response(model, line, tone, t0, 1000, {bias}, 0.0));
  const std::vector<std::pair<const char*, std::function<std::shared_ptr<const sim::LineResponse>()>>> cases = {
      {"t0", [&] { return sim::line_response(model, line, tone, next_t0, 1000, {bias}, 0.0); }},
      {"samples", [&] { return sim::line_response(model, line, tone, t0, 1001, {bias}, 0.0); }},
      {"bias", [&] { return sim::line_response(model, line, tone, t0, 1000, {next_bias}, 0.0); }},
      {"no bias", [&] { return sim::line_response(model, line, tone, t0, 1000, {}, 0.0); }},
      {"reference", [&] { return sim::line_response(model, line, tone, t0, 1000, {bias}, 1e-300); }},
      {"truth", [&] { return sim::line_response(warmer, warmer.lines.at("M0"), tone, t0, 1000, {bias}, 0.0); }},
  };
  for (const auto& [what, response] : cases) EXPECT_NE(kept, response()) << what;
}

TEST(CommandRunner, WaveformsReachOnlyTheChipsChannelsWithinFullScale) {
  // The chip (truth and wiring) apart from the tree the software sends by.
  base::Value truth = chip();
  truth.as_dict().set(base::Value("dev"), base::dict({{"AWG1", base::Dict{}}}));
  const auto run = [&](const base::Value& tree, vz::CommandList list) {
    return sim::run_commands(list, 400, sim::chip_model(truth, tree), tree, sim::RunOptions{});
  };
  const auto sent_to = [&](const char* channel) {
    base::Value tree = chip();
    tree.as_dict().at(base::Value("Q0")).as_dict().at(base::Value("channel")).as_dict().set(base::Value("I"),
                                                                                            base::Value(channel));
    return tree;
  };
  expect_error<base::RuntimeError>([&] { run(sent_to("AWG99.CH1"), rabi_point(0.1)); },
                                   "instrument command Q0.waveform.I: channel 'AWG99.CH1' belongs to no instrument "
                                   "of the chip");
  // A drive sent to a channel that the tree does not set, sets to None, or
  // sets to the qubit's LO source plays nowhere: the point fails naming the
  // channel. "zero()" plays nothing there, and passes.
  base::Value wired = chip();
  base::Dict& channels = wired.as_dict().at(base::Value("Q0")).as_dict().at(base::Value("channel")).as_dict();
  channels.set(base::Value("DDS"), base::Value());
  channels.set(base::Value("LO"), base::Value("PSG1.CH1"));
  truth.as_dict().at(base::Value("Q0")).as_dict().at(base::Value("channel")).as_dict().set(base::Value("LO"),
                                                                                           base::Value("PSG1.CH1"));
  const std::string reaches = ": channel ";
  for (const auto& [address, why] : std::vector<std::pair<std::string, std::string>>{
           {"Q0.waveform.rf", "'rf' of Q0 reaches no instrument of the chip (Q0.channel.rf is not set)"},
           {"Q0.waveform.", "'' of Q0 reaches no instrument of the chip (Q0.channel. is not set)"},
           {"Q0.waveform.DDS", "'DDS' of Q0 reaches no instrument of the chip (Q0.channel.DDS is None)"},
           {"Q0.waveform.LO", "'LO' of Q0 reaches no instrument of the chip (Q0.channel.LO is 'PSG1.CH1', an LO "
                              "source or digitiser, which plays no waveform)"}}) {
    SCOPED_TRACE(address);
    vz::CommandList sent = rabi_point(0.1);
    std::get<vz::WRITE>(sent[0]).address = address;
    expect_error<base::RuntimeError>([&] { run(wired, sent); }, "instrument command " + address + reaches + why);
    std::get<vz::WRITE>(sent[0]).value = base::Value("zero()");
    EXPECT_EQ(run(wired, sent).at("READ").as_dict().size(), 1u);
  }
  // A channel of a listed instrument that reaches no element plays into nothing.
  EXPECT_EQ(run(sent_to("AWG1.CH7"), rabi_point(0.1)).at("READ").as_dict().size(), 1u);
  expect_error<base::RuntimeError>([&] { run(chip(), rabi_point(1.5)); },
                                   "instrument channel AWG1.CH1 (Q0.waveform.I): sample 1.5 at 0.0 s is beyond the "
                                   "channel's full scale (1.0)");
  vz::CommandList loud_read = rabi_point(0.1);
  std::get<vz::WRITE>(loud_read[1]).value = pulse(-1.25, 1e-06, 1e-07).to_value();
  expect_error<base::RuntimeError>([&] { run(chip(), loud_read); },
                                   "instrument channel AWG11.CH3 (M0.waveform.I): sample -1.25 at 1e-07 s is beyond "
                                   "the channel's full scale (1.0)");
  vz::CommandList nan_drive = rabi_point(0.1);
  std::get<vz::WRITE>(nan_drive[0]).value = pulse(std::nan(""), 2e-08, 0).to_value();
  expect_error_containing<base::RuntimeError>([&] { run(chip(), nan_drive); }, "AWG1.CH1 (Q0.waveform.I): sample nan");
  // Pulses whose sizes add up beyond full scale but that never overlap play
  // (their samples are looked at); where they overlap, the sum is beyond.
  const auto two_pulses = [&](double second_at) {
    vz::CommandList list = rabi_point(0.1);
    std::get<vz::WRITE>(list[0]).value = (pulse(0.75, 2e-08, 0) + pulse(0.75, 2e-08, second_at)).to_value();
    return list;
  };
  EXPECT_EQ(run(chip(), two_pulses(4e-08)).at("READ").as_dict().size(), 1u);
  expect_error_containing<base::RuntimeError>([&] { run(chip(), two_pulses(1e-08)); },
                                              "AWG1.CH1 (Q0.waveform.I): sample 1.5 at 1e-08 s is beyond");
  // Full scale itself plays; a flux channel carries biases, not fractions of full scale.
  vz::CommandList biased = rabi_point(1.0);
  biased.insert(biased.begin(), vz::WRITE{"Q0.waveform.Z", pulse(2.0, 1e-06, 0).to_value()});
  EXPECT_EQ(run(chip(), biased).at("READ").as_dict().size(), 1u);
}

TEST(CommandRunner, AHeldToneCostsAPointTheSameWhateverItsLength) {
  // A drive held on for 1 ms and for 1 s (AWG1 holds 2^31 samples a
  // channel), played as the compiler plays a drive: I and Q each a DRAG
  // pulse with its own phase, whose edges might go beyond full scale by
  // their expression (the correction's bound is 1.05) while its flat top
  // cannot (0.9), read out after it. The edges are sampled and the top is
  // not, and the qubit steps through a few blocks of the tone before it
  // takes the rest at once: the point takes a moment either way (sampling
  // or stepping through the second's 2e9 samples takes minutes).
  base::Value tree = chip();
  tree.as_dict().set(base::Value("dev"), base::dict({{"AWG1", base::dict({{"waveform_memory", std::int64_t{1} << 31}})},
                                                     {"AWG11", base::dict({})}}));
  const auto point = [](double width) {
    const auto drag = [&](double phase) {
      // Edges of 10 ns; the correction -E'/(2 pi 41.7 MHz) reaches 0.6 of the top.
      return (base::Value(0.9) * wf::drag(base::Value(-1.5e8), base::Value(2e-08), base::Value(width), base::Value(0),
                                          base::Value(4.17e7), base::Value(phase), base::Value(0.0)))
          .to_value();
    };
    const double read = width + 2e-08 + 1e-07;
    base::Dict entry{{"Delta", 0.0}, {"phase", 0.0}, {"weight", "one()"}, {"window", base::tuple({0, 1024})},
                     {"w", nullptr}, {"t0", read}, {"phi", nullptr}, {"threshold", nullptr}};
    base::Dict coef{{"start", read}, {"stop", read + 1e-06}, {"wList", base::list({base::Value(entry)})}};
    return vz::CommandList{vz::WRITE{"Q0.waveform.I", drag(0.0)},
                           vz::WRITE{"Q0.waveform.Q", drag(-std::numbers::pi / 2)},
                           vz::WRITE{"M0.waveform.I", pulse(0.1, 1e-06, read).to_value()},
                           vz::WRITE{"AD1.CH1.Shot", 16},
                           vz::WRITE{"AD1.CH1.Coefficient", coef},
                           vz::WRITE{"AD1.CH1.TriggerDelay", read + 5e-07},
                           vz::WRITE{"AD1.CH1.CaptureMode", "alg"},
                           vz::WRITE{"AD1.CH1.StartCapture", 123},
                           vz::READ{"AD1.CH1.IQ"}};
  };
  for (const double width : {1e-03, 1.0}) {
    const std::uint64_t before = sim::steps_taken();
    const auto began = std::chrono::steady_clock::now();
    EXPECT_NO_THROW(sim::run_commands(point(width), 16, tree, sim::RunOptions{})) << width;
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(), 10.0) << width;
    EXPECT_LE(sim::steps_taken() - before, std::uint64_t{4} << 15) << width;
  }
}

TEST(CommandRunner, AWaveformBeyondItsChannelsMemoryIsRefusedBeforeItIsSampled) {
  // AWG1 holds 1,000 samples per channel: a 0.4-us drive pulse (800
  // samples) plays, a 0.6-us one (1,200) does not, and neither does a 1-s
  // pulse, which is refused at once rather than sampled. The readout line's
  // AWG11 and the flux channel keep the default memory.
  base::Value tree = chip();
  tree.as_dict().set(base::Value("dev"),
                     base::dict({{"AWG1", base::dict({{"waveform_memory", 1000}})}, {"AWG11", base::dict({})}}));
  const auto with_drive = [](double width) {
    vz::CommandList commands = rabi_point(0.0, 10);
    commands[0] = vz::WRITE{"Q0.waveform.I", pulse(0.1, width, 0).to_value()};
    return commands;
  };
  sim::RunOptions opt;
  EXPECT_NO_THROW(sim::run_commands(with_drive(4e-07), 10, tree, opt));
  expect_error<base::RuntimeError>(
      [&] { sim::run_commands(with_drive(6e-07), 10, tree, opt); },
      "instrument channel AWG1.CH1 (Q0.waveform.I): the waveform plays 1200.0 samples (6e-07 s at 2000000000.0 "
      "samples per second), more than the channel's waveform memory of 1000 samples (5e-07 s)");
  expect_error_containing<base::RuntimeError>([&] { sim::run_commands(with_drive(1.0), 10, tree, opt); },
                                              "the waveform plays 2000000000.0 samples (1.0 s at");
  vz::CommandList flux = rabi_point(0.0, 10);
  flux.push_back(vz::WRITE{"Q0.waveform.Z", pulse(0.01, 1.0, 0).to_value()});
  EXPECT_NO_THROW(sim::run_commands(flux, 10, tree, opt));
}


namespace {

// The fixture's readout of Q0 in 0 (no drive) demodulated over `window`
// (with the weights `w` where given), captured in `mode`.
vz::CommandList read_in_zero(const base::Value& window, const base::Value& w, const char* mode, std::int64_t shots) {
  vz::CommandList list = rabi_point(0.0, shots);
  for (vz::DeviceCommand& c : list) {
    auto* write = std::get_if<vz::WRITE>(&c);
    if (write && write->address == "AD1.CH1.Coefficient") {
      base::Dict coef = write->value.as_dict();
      base::Dict entry = coef.at(base::Value("wList")).items()[0].as_dict();
      entry.set(base::Value("window"), window);
      entry.set(base::Value("w"), w);
      coef.set(base::Value("wList"), base::list({base::Value(entry)}));
      write->value = base::Value(coef);
    }
    if (write && write->address == "AD1.CH1.CaptureMode") write->value = base::Value(mode);
  }
  if (std::string(mode) == "raw") list.back() = vz::READ{"AD1.CH1.TraceIQ"};
  return list;
}

// The spread of each part of values that differ only by their noise: the
// root of the mean of both parts' variances.
double spread(const std::vector<std::complex<double>>& v) {
  const std::complex<double> m = mean(v);
  double sum = 0;
  for (const auto& z : v) sum += std::norm(z - m);
  return std::sqrt(sum / (2.0 * static_cast<double>(v.size() - 1)));
}

}  // namespace

// The digitiser's noise is white: every sample of a raw trace carries
// read_noise x sqrt(1024) (the fixture chip's read_noise, 0.01), and a
// demodulated column keeps sqrt(sum w^2) / n of it over its n samples:
// read_noise x sqrt(1024 / n) for unit weights, read_noise itself over the
// 1024 samples of a Measure gate that gives no window. The two capture modes
// agree: a raw trace demodulated by hand spreads as the column does.
TEST(CommandRunner, TheReadoutsNoiseIsWhiteAndOneInBothCaptureModes) {
  const double read_noise = chip()["Q0"]["qubit"]["read_noise"].to_real();
  const double per_sample = read_noise * std::sqrt(1024.0);
  const base::Value none;
  std::vector<double> ramp;
  for (int k = 0; k < 200; ++k) ramp.push_back(0.01 * k);
  const struct {
    std::int64_t first, last;
    bool weighted;  // weights rising from 0 by 0.01 a sample, else none (one)
  } windows[] = {{500, 501, false}, {500, 510, false}, {100, 200, false}, {0, 1000, false}, {300, 500, true}};
  sim::RunOptions opt;
  opt.seed = 21;
  constexpr std::int64_t kShots = 1000;
  // One raw capture, every window demodulated from it by hand.
  const vz::RawData raw = sim::run_commands(read_in_zero(base::tuple({0, 1000}), none, "raw", kShots), kShots, chip(), opt);
  const base::Value& trace = raw.at("READ").as_dict().at("AD1.CH1.TraceIQ");
  const auto& ti = trace.items()[0].as_array().reals();
  const auto& tq = trace.items()[1].as_array().reals();
  ASSERT_EQ(ti.size(), static_cast<std::size_t>(kShots) * 1000);
  // Every sample's spread over the shots.
  std::vector<std::complex<double>> sample_mean(1000);
  for (std::size_t k = 0; k < ti.size(); ++k) sample_mean[k % 1000] += std::complex<double>(ti[k], tq[k]) / double(kShots);
  double squares = 0;
  for (std::size_t k = 0; k < ti.size(); ++k) squares += std::norm(std::complex<double>(ti[k], tq[k]) - sample_mean[k % 1000]);
  EXPECT_NEAR(std::sqrt(squares / (2.0 * static_cast<double>(ti.size()))), per_sample, 0.02 * per_sample);
  for (const auto& window : windows) {
    const std::size_t n = static_cast<std::size_t>(window.last - window.first);
    std::vector<double> w(n, 1.0);
    base::Value weights = none;
    if (window.weighted) {
      w.assign(ramp.begin(), ramp.begin() + static_cast<std::ptrdiff_t>(n));
      base::List given;
      for (double x : w) given.push_back(base::Value(x));
      weights = base::Value(given);
    }
    double sum_w2 = 0;
    for (double x : w) sum_w2 += x * x;
    const double expected = per_sample * std::sqrt(sum_w2) / static_cast<double>(n);
    SCOPED_TRACE("window " + std::to_string(window.first) + " to " + std::to_string(window.last) +
                 (window.weighted ? ", weighted" : "") + ": expected " + std::to_string(expected));
    const auto columns = column(sim::run_commands(read_in_zero(base::tuple({window.first, window.last}), weights, "alg",
                                                               20 * kShots),
                                                  20 * kShots, chip(), opt),
                                "AD1.CH1.IQ");
    EXPECT_NEAR(spread(columns), expected, 0.03 * expected);
    std::vector<std::complex<double>> by_hand;
    for (std::int64_t shot = 0; shot < kShots; ++shot) {
      std::complex<double> sum = 0;
      for (std::size_t k = 0; k < n; ++k) {
        const std::size_t at = static_cast<std::size_t>(shot) * 1000 + static_cast<std::size_t>(window.first) + k;
        sum += std::complex<double>(ti[at], tq[at]) * w[k];
      }
      by_hand.push_back(sum / static_cast<double>(n));
    }
    EXPECT_NEAR(spread(by_hand), expected, 0.1 * expected);
  }
  // The window a Measure gate gives by default, cut to the fixture's record
  // of 1000 samples, and the shipped chips' 1024 samples: read_noise.
  EXPECT_NEAR(spread(column(sim::run_commands(rabi_point(0.0, 20 * kShots), 20 * kShots, chip(), opt), "AD1.CH1.IQ")),
              read_noise * std::sqrt(1024.0 / 1000.0), 0.03 * read_noise);
}

// The digitiser's noise has a fixed density: a sample's grows as the root
// of the rate (read_noise x 32 at 1 GS/s), so that the fixture's readout of
// 1 us demodulated whole spreads alike at every rate the line may take,
// read_noise x sqrt(1.024 us / 1 us), in both capture modes.
TEST(CommandRunner, TheReadoutsNoiseHasAFixedDensityWhateverTheRate) {
  const double read_noise = chip()["Q0"]["qubit"]["read_noise"].to_real();
  const double over_readout = read_noise * std::sqrt(1.024e-06 / 1e-06);
  const base::Value none;
  sim::RunOptions opt;
  opt.seed = 23;
  for (const double rate : {4.03e8, 1e9, 2.5e9}) {
    SCOPED_TRACE("M0.adcsr " + base::repr_real(rate));
    base::Value tree = chip();
    tree.as_dict().at(base::Value("M0")).as_dict().set(base::Value("adcsr"), base::Value(rate));
    const auto samples = static_cast<std::int64_t>(std::llround(rate * 1e-06));
    const base::Value whole = base::tuple({0, samples});
    constexpr std::int64_t kShots = 400;
    const vz::RawData raw = sim::run_commands(read_in_zero(whole, none, "raw", kShots), kShots, tree, opt);
    const base::Value& trace = raw.at("READ").as_dict().at("AD1.CH1.TraceIQ");
    const auto& ti = trace.items()[0].as_array().reals();
    const auto& tq = trace.items()[1].as_array().reals();
    ASSERT_EQ(ti.size(), static_cast<std::size_t>(kShots * samples));
    const auto n = static_cast<std::size_t>(samples);
    std::vector<std::complex<double>> sample_mean(n);
    for (std::size_t k = 0; k < ti.size(); ++k) sample_mean[k % n] += std::complex<double>(ti[k], tq[k]) / double(kShots);
    double squares = 0;
    for (std::size_t k = 0; k < ti.size(); ++k) squares += std::norm(std::complex<double>(ti[k], tq[k]) - sample_mean[k % n]);
    const double per_sample = read_noise * 32 * std::sqrt(rate / 1e9);
    EXPECT_NEAR(std::sqrt(squares / (2.0 * static_cast<double>(ti.size() - n))), per_sample, 0.02 * per_sample);
    const auto columns =
        column(sim::run_commands(read_in_zero(whole, none, "alg", 50 * kShots), 50 * kShots, tree, opt), "AD1.CH1.IQ");
    EXPECT_NEAR(spread(columns), over_readout, 0.03 * over_readout);
  }
}

// A readout that ends where it starts records nothing (its record, started
// 4 ns early on the digitiser's clock, holds the clock's samples alone): the
// point fails naming its duration in the words of the tools' check, rather
// than recording those samples as a measurement.
TEST(CommandRunner, AReadoutOfNoLengthIsRefusedByItsDuration) {
  vz::CommandList list = rabi_point(0.0);
  for (vz::DeviceCommand& c : list) {
    auto* write = std::get_if<vz::WRITE>(&c);
    if (write && write->address == "AD1.CH1.TriggerDelay") write->value = base::Value(9.6e-08 + 5e-07);
    if (!write || write->address != "AD1.CH1.Coefficient") continue;
    base::Dict coef = write->value.as_dict();
    coef.set(base::Value("start"), base::Value(9.6e-08));
    coef.set(base::Value("stop"), base::Value(1e-07));
    write->value = base::Value(coef);
  }
  expect_error<base::RuntimeError>(
      [&] { sim::run_commands(list, 400, chip(), sim::RunOptions{}); },
      "instrument channel AD1.CH1 (M0): AD1.CH1.Coefficient wList[0] duration must be a time from 2.0000001e-09 to "
      "0.00104856 seconds (the readout of AD1.CH1.Coefficient wList[0] is recorded for its duration and up to "
      "1.6e-08 s of the digitiser's clock on the readout line M0 (AD1.CH1), whose acquisition memory holds 1048576 "
      "samples, 0.001048576 s at 1000000000.0 samples per second; its readout tones lie up to 0.0 Hz from the "
      "line's LO, and it records them with their width in frequency (1 / the duration) within half its rate of it), "
      "got 0.0");
}

// Two readouts of one line at once, one shorter than the other: each is
// measured for its own duration, its default window cut to its own readout
// (its shots spread as over its own samples), and one too short to record
// its tone is refused by its own duration, however long the other makes
// the record; a readout that starts later than the line's first has no
// record of its own and is refused naming it.
TEST(CommandRunner, EachReadoutOfALineIsMeasuredForItsOwnDuration) {
  // (t0, duration) of each readout.
  const auto with_entries = [](std::vector<std::pair<double, double>> readouts, std::int64_t shots = 400) {
    vz::CommandList list = rabi_point(0.0, shots);
    for (vz::DeviceCommand& c : list) {
      auto* write = std::get_if<vz::WRITE>(&c);
      if (!write || write->address != "AD1.CH1.Coefficient") continue;
      base::Dict coef = write->value.as_dict();
      const base::Dict first = coef.at(base::Value("wList")).items()[0].as_dict();
      base::List entries;
      for (const auto& [t0, duration] : readouts) {
        base::Dict e = first;
        e.set(base::Value("t0"), base::Value(t0));
        e.set(base::Value("duration"), base::Value(duration));
        entries.emplace_back(std::move(e));
      }
      coef.set(base::Value("wList"), base::Value(std::move(entries)));
      write->value = base::Value(coef);
    }
    return list;
  };
  const vz::RawData raw = sim::run_commands(with_entries({{1e-07, 1e-06}, {1e-07, 5e-07}}, 4000), 4000, chip(), {});
  const auto spread = [&](std::size_t column) {
    const base::Value& pair = raw.at("READ").as_dict().at("AD1.CH1.IQ");
    const auto& i = pair.items()[0].as_array().reals();
    double sum = 0, squares = 0;
    const std::size_t n = i.size() / 2;
    for (std::size_t k = 0; k < n; ++k) sum += i[2 * k + column];
    for (std::size_t k = 0; k < n; ++k) squares += std::pow(i[2 * k + column] - sum / static_cast<double>(n), 2);
    return std::sqrt(squares / static_cast<double>(n));
  };
  EXPECT_NEAR(spread(1) / spread(0), std::sqrt(2.0), 0.1);
  const std::string at = "instrument channel AD1.CH1 (M0): AD1.CH1.Coefficient wList[1] ";
  expect_error<base::RuntimeError>(
      [&] { sim::run_commands(with_entries({{1e-07, 1e-06}, {1e-07, 0.0}}), 400, chip(), {}); },
      at + "duration must be a time from 2.0000001e-09 to 0.00104856 seconds (the readout of AD1.CH1.Coefficient "
           "wList[1] is recorded for its duration and up to 1.6e-08 s of the digitiser's clock on the readout line M0 "
           "(AD1.CH1), whose acquisition memory holds 1048576 samples, 0.001048576 s at 1000000000.0 samples per "
           "second; its readout tones lie up to 0.0 Hz from the line's LO, and it records them with their width in "
           "frequency (1 / the duration) within half its rate of it), got 0.0");
  expect_error<base::RuntimeError>(
      [&] { sim::run_commands(with_entries({{1e-07, 5e-07}, {6e-07, 5e-07}}), 400, chip(), {}); },
      at + "start must be 0 seconds after the line's first readout, AD1.CH1.Coefficient wList[0] (the digitiser of "
           "the readout line M0 (AD1.CH1) records the readouts of one trigger together, from the trigger delay after "
           "they start, and demodulates each over its window of that record: a readout that starts later has no "
           "record of its own), got 5e-07");
}
