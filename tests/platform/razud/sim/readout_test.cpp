// The readout chain's bounds: what a digitiser channel keeps, what a DDS
// tone may cost, and an allocation that fails.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel.hpp"
#include "base/errors.hpp"
#include "platform/razud/sim/command_runner.hpp"
#include "platform/razud/sim/readout.hpp"
#include "support/child_run.hpp"
#include "support/expect.hpp"
#include "support/sanitizer.hpp"

namespace sim = platform::razud::sim;
namespace vz = platform::vuzave;
namespace wf = platform::waveforms;
using test_support::expect_error;

namespace {

// One qubit on one readout line, whose digitiser AD1 keeps `memory`
// samples per channel (the default when none is given).
base::Value chip(std::optional<std::int64_t> memory, double adcsr = 1e9) {
  base::Dict ad;
  if (memory) ad.set(base::Value("acquisition_memory"), base::Value(*memory));
  return base::dict({
      {"dev", base::dict({{"AD1", base::Value(std::move(ad))}})},
      {"Q0", base::dict({{"probe", "M0"},
                         {"qubit", base::dict({{"f01", 5e9}, {"fr", 6e9}, {"chi", 1e6}, {"kappa", 4e6},
                                               {"read_noise", 0.01}, {"phase", 0.0}})},
                         {"setting", base::dict({{"LO", 5e9}})},
                         {"channel", base::dict({{"I", "AWG1.CH1"}, {"Q", "AWG1.CH2"}})}})},
      {"M0", base::dict({{"adcsr", adcsr},
                         {"setting", base::dict({{"LO", 5.999e9}, {"TRIGD", 5e-07}})},
                         {"channel", base::dict({{"I", "AWG11.CH3"}, {"Q", "AWG11.CH4"}, {"ADC", "AD1.CH1"}})}})},
  });
}

wf::Wave pulse(double amp, double width, double at) {
  return (base::Value(amp) * wf::square(width)) >> base::Value(at + width / 2);
}

// A record of `length` seconds at `shots`, demodulated ("alg") or as raw
// traces ("raw"), of a readout of 0.5 us (which the readouts' rule takes at
// every memory below; the record is as long as asked).
vz::CommandList readout(double length, std::int64_t shots, const std::string& mode) {
  base::Dict entry{{"Delta", 0.0}, {"phase", 0.0},   {"weight", "one()"}, {"window", base::tuple({0, 1024})},
                   {"w", nullptr},  {"t0", 0.0},     {"duration", 5e-07}, {"phi", nullptr},
                   {"threshold", nullptr}};
  base::Dict coef{{"start", 0.0}, {"stop", length}, {"wList", base::list({base::Value(entry)})}};
  return {vz::WRITE{"M0.waveform.I", pulse(0.1, 5e-07, 0).to_value()},
          vz::WRITE{"AD1.CH1.Shot", shots},
          vz::WRITE{"AD1.CH1.Coefficient", coef},
          vz::WRITE{"AD1.CH1.TriggerDelay", 5e-07},
          vz::WRITE{"AD1.CH1.CaptureMode", mode},
          vz::WRITE{"AD1.CH1.StartCapture", 123},
          vz::READ{mode == "raw" ? "AD1.CH1.TraceIQ" : "AD1.CH1.IQ"}};
}

}  // namespace

TEST(Readout, ARecordBeyondItsChannelsAcquisitionMemoryIsRefusedBeforeAnythingIsMade) {
  const std::string at_1e9 = " s at 1000000000.0 samples per second";
  const std::string beyond = ", more than the channel's acquisition memory of ";
  const struct {
    const char* what;
    std::optional<std::int64_t> memory;
    double adcsr, length;
    std::int64_t shots;
    const char* mode;
    std::string error;  // empty: measured
  } cases[] = {
      {"a record that fills the memory", 4096, 1e9, 4.096e-06, 4, "alg", ""},
      {"a sample more", 4096, 1e9, 4.097e-06, 4, "alg",
       "instrument channel AD1.CH1 (M0): a record of 4.097e-06" + at_1e9 + " takes 4097 samples" + beyond +
           "4096 samples"},
      {"raw records of every shot that fill it", 4096, 1e9, 1.024e-06, 4, "raw", ""},
      {"a raw record more", 4096, 1e9, 1.024e-06, 5, "raw",
       "instrument channel AD1.CH1 (M0): 5 raw records of 1024 samples (1.024e-06" + at_1e9 + ") take 5120 samples" +
           beyond + "4096 samples"},
      {"the default memory", std::nullopt, 1e9, 0.001048577, 1, "alg",
       "instrument channel AD1.CH1 (M0): a record of 0.001048577" + at_1e9 + " takes 1048577 samples" + beyond +
           "1048576 samples"},
      // (Made, these would take the process terabytes.)
      {"a long record at the highest rate", std::nullopt, 2.5e9, 1.0, 1, "alg",
       "instrument channel AD1.CH1 (M0): a record of 1.0 s at 2500000000.0 samples per second takes "
       "2500000000 samples" + beyond + "1048576 samples"},
      {"a rate beyond the digitiser's highest", std::nullopt, 1e12, 1.0, 1, "alg",
       "instrument channel AD1.CH1 (M0): instrument setting M0.adcsr must be a rate above 0 and at most "
       "2500000000.0 samples per second, got 1000000000000.0"},
      {"a rate beyond the most", std::nullopt, 1e13, 2e-06, 1, "alg",
       "instrument channel AD1.CH1 (M0): instrument setting M0.adcsr must be a rate above 0 and at most "
       "2500000000.0 samples per second, got 10000000000000.0"},
      {"a negative rate", std::nullopt, -1e9, 2e-06, 1, "alg",
       "instrument channel AD1.CH1 (M0): instrument setting M0.adcsr must be a rate above 0 and at most "
       "2500000000.0 samples per second, got -1000000000.0"},
      {"a rate that is no number", std::nullopt, std::nan(""), 2e-06, 1, "raw",
       "instrument channel AD1.CH1 (M0): instrument setting M0.adcsr must be a rate above 0 and at most "
       "2500000000.0 samples per second, got nan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const base::Value tree = chip(c.memory, c.adcsr);
    const auto run = [&] { return sim::run_commands(readout(c.length, c.shots, c.mode), c.shots, tree, sim::RunOptions{}); };
    if (!c.error.empty()) {
      expect_error<base::RuntimeError>(run, c.error);
      continue;
    }
    const vz::RawData raw = run();
    const base::Value& pair = raw.at("READ").as_dict().at(c.mode == std::string("raw") ? "AD1.CH1.TraceIQ"
                                                                                         : "AD1.CH1.IQ");
    const auto& shape = pair.items()[0].as_array().shape;
    EXPECT_EQ(shape.front(), static_cast<std::size_t>(c.shots));
  }
}

TEST(Readout, ADdsToneBroughtDownFromAFarLoIsRefusedByName) {
  const base::Value tree = chip(std::nullopt);
  sim::ChipModel model = sim::chip_model(tree, tree);
  sim::LineModel line = model.lines.at("M0");
  line.lo = 1e14;
  sim::Tone dds;
  dds.dds = {pulse(0.1, 1e-06, 1e-07) * wf::cos(base::Value(2 * M_PI * 6e9))};
  expect_error<base::RuntimeError>(
      [&] { sim::LineResponse(model, line, dds, 1e-07, 1000); },
      "readout line M0: bringing its DDS tone down from its LO (100000000000000.0 Hz) at 1000000000.0 samples per "
      "second takes 200002.0 samples of the tone per sample of the record and its lead-in (2048), 409604096.0 in "
      "all, more than the simulated instruments make of a tone (268435456.0)");
}

TEST(Readout, ADdsToneRecordsWhatItsBasebandEnvelopeRecords) {
  // A DDS tone at LO + 1 MHz is sampled at its carrier, mixed down and
  // filtered in the AD's band a phase of its fast samples at a time; what
  // the line records is what the same tone given as its I/Q envelope
  // records (the mixer's image lies far out of the band), for every level.
  const base::Value tree = chip(std::nullopt);
  const sim::ChipModel model = sim::chip_model(tree, tree);
  const sim::LineModel& line = model.lines.at("M0");
  const wf::Wave envelope = (base::Value(0.1) * wf::cosPulse(base::Value(1e-06))) >> base::Value(6e-07);
  sim::Tone dds, iq;
  dds.dds = {envelope * wf::cos(base::Value(2 * M_PI * (line.lo + 1e6)))};
  iq.i = {envelope * wf::cos(base::Value(2 * M_PI * 1e6))};
  iq.q = {envelope * wf::sin(base::Value(2 * M_PI * 1e6))};
  const sim::LineResponse fast(model, line, dds, 1e-07, 1500);
  const sim::LineResponse plain(model, line, iq, 1e-07, 1500);
  for (int level : {0, 1, 2}) {
    const auto& a = fast.trace({level});
    const auto& b = plain.trace({level});
    ASSERT_EQ(a.size(), b.size());
    double largest = 0, apart = 0;
    for (std::size_t k = 0; k < a.size(); ++k) {
      largest = std::max(largest, std::abs(b[k]));
      apart = std::max(apart, std::abs(a[k] - b[k]));
    }
    EXPECT_GT(largest, 0.01) << "level " << level;
    EXPECT_LT(apart, 1e-4 * largest) << "level " << level;
  }
}

TEST(Readout, AnAllocationThatFailsUnderAnAddressSpaceCapIsAnErrorAndTheNextReadoutIsMade) {
  if (!kvtest::alone_in_a_program_of_its_own()) return;
  // A record of 10^6 samples is filtered over 2^21 points: its trace in a
  // state takes the samples (an ordinary vector of 16 MB) and then the
  // transform's buffer (FFTW's, 32 MB). With room for less than the first,
  // the ordinary allocation fails; with room for the first and a part of
  // the second, FFTW's does (its plans are made beforehand, here).
  constexpr long long kMb = 1 << 20;
  const base::Value tree = chip(std::nullopt);
  const sim::ChipModel model = sim::chip_model(tree, tree);
  const sim::LineModel& line = model.lines.at("M0");
  sim::Tone tone;
  tone.i = {pulse(0.1, 1e-06, 1e-07)};
  const sim::LineResponse response(model, line, tone, 1e-07, 1000000);
  response.trace({0});
  const struct {
    const char* road;
    long long room;
  } cases[] = {{"ordinary", 8 * kMb}, {"fftw", 24 * kMb}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.road);
    const test_support::ChildRun run = test_support::run_in_child([&] {
      rlimit cap{};
      ::getrlimit(RLIMIT_AS, &cap);
      cap.rlim_cur = static_cast<rlim_t>(test_support::address_space_bytes() + c.room);
      ::setrlimit(RLIMIT_AS, &cap);
      try {
        response.trace({1});
        return 1;  // made after all
      } catch (const std::bad_alloc&) {
      }
      // The next readout (of a shorter record) is made, under the same cap.
      const sim::LineResponse next(model, line, tone, 1e-07, 1000);
      return std::abs(next.trace({1})[500]) > 0 ? 0 : 2;
    });
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exit_code, 0);
  }
}

TEST(Readout, ResponsesAreKeptAndReadFromSeveralThreadsAlike) {
  // Threads ask for the responses of three tones at once, more than once
  // each, and read them: each thread finds what a lone reader finds.
  const base::Value tree = chip(std::nullopt);
  const sim::ChipModel model = sim::chip_model(tree, tree);
  const sim::LineModel& line = model.lines.at("M0");
  std::vector<sim::Tone> tones(3);
  for (std::size_t k = 0; k < tones.size(); ++k) tones[k].i = {pulse(0.05 * static_cast<double>(k + 1), 1e-06, 1e-07)};
  const sim::Demod plain{0.0, 0.0, 0, 1000, std::vector<double>(1000, 1.0)};
  std::vector<std::complex<double>> alone;
  for (const sim::Tone& tone : tones) {
    const sim::LineResponse response(model, line, tone, 1e-07, 1000);
    alone.push_back(response.value(response.column_id(plain, 1e-07), {1}));
  }
  sim::forget_line_responses();
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (std::size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        const std::size_t k = (t + static_cast<std::size_t>(round)) % tones.size();
        const auto response = sim::line_response(model, line, tones[k], 1e-07, 1000);
        wrong[t] += response->value(response->column_id(plain, 1e-07), {1}) != alone[k];
        wrong[t] += response->trace({round % 3}).size() != 1000;
        wrong[t] += response->bytes() == 0;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (std::size_t t = 0; t < wrong.size(); ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

TEST(Readout, ACancelReachesALongReadoutInProgress) {
  // A 6-ms record at 1 GS/s, which a digitiser of 2^31 samples keeps, of a
  // DDS tone brought down from its carrier: its response is made of 14
  // phases of the tone's fast samples, each filtered over 2^23 points, some
  // seconds of transforms and passes over them before the first shot.
  // Cancelled while they go on, early or late, the point ends within
  // moments (a readout that ran to its end would take about 14 s).
  base::Value tree = chip(std::int64_t{1} << 31);
  tree.as_dict().at(base::Value("M0")).as_dict().at(base::Value("channel")).as_dict().set(base::Value("DDS"),
                                                                                          base::Value("AWG11.CH5"));
  vz::CommandList commands = readout(0.006, 16, "alg");
  commands[0] = vz::WRITE{"M0.waveform.DDS", (pulse(0.1, 0.006, 0) * wf::cos(base::Value(2 * M_PI * 6e9))).to_value()};
  for (const int after_ms : {300, 1500}) {
    sim::forget_line_responses();
    base::CancelSource source;
    std::string error = "no error";
    std::chrono::steady_clock::time_point ended;
    std::thread worker([&] {
      const base::CancelScope scope(source.token());
      try {
        sim::run_commands(commands, 16, tree, sim::RunOptions{});
      } catch (const base::CancelledError& e) {
        error = e.what();
      }
      ended = std::chrono::steady_clock::now();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
    const auto cancelled = std::chrono::steady_clock::now();
    source.cancel("the client gave up");
    worker.join();
    EXPECT_EQ(error, "the client gave up") << after_ms;
    const double took = std::chrono::duration<double>(ended - cancelled).count();
    std::printf("the readout stopped %.3f s after a cancel %d ms into it\n", took, after_ms);
    if (kvtest::bound_applies("the time a cancel takes to reach the readout")) {
      EXPECT_LT(took, 2.0) << after_ms;
    }
  }
}
