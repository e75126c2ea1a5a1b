// sample_waveform: delay and interval, the calls into wath.signal (recorded
// through its table), the fallback predistortion on 2 x length samples, the
// kinds of "decay", "expfit" and "multfit" that apply, the x axis, the
// waveform object result, and the caller's waveform left as it was.
#include "korvendal/task/utils/sample_waveform/sample_waveform.hpp"

#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "platform/wath/operations.hpp"
#include "support/expect.hpp"

namespace sw = korvendal::sample_waveform;
namespace wf = platform::waveforms;
namespace wath = platform::wath;
using base::Value;

namespace {

// A 0.5-high pulse from 20 ns to 60 ns, sampled over [0, 100 ns) at 1 GHz.
sw::SamplingWaveform pulse() {
  // start, stop and sample_rate are left unset so that sample_waveform's arguments decide them.
  return sw::SamplingWaveform{Value(0.5) * (wf::square(Value(4e-8)) >> Value(4e-8)), std::nullopt, std::nullopt,
                              std::nullopt};
}

// Takes the plain-samples alternative of the result; std::get throws bad_variant_access if the
// result is another kind.
std::vector<double> points(const sw::SampleResult& r) { return std::get<std::vector<double>>(r); }

// Wraps the library operations, recording each predistort call and each exp_decay_filter argument
// pair before it calls the real function. fail_with_initial makes any predistort call that has an
// initial value throw.
struct Recorder {
  struct Call {
    std::size_t length;
    std::vector<wath::Filter> filters;
    std::optional<double> initial;
  };
  std::vector<Call> calls;
  std::vector<std::pair<Value, Value>> decays;
  bool fail_with_initial = false;

  wath::Operations ops() {
    wath::Operations o = wath::library_operations();
    o.predistort = [this](std::span<const double> x, const std::vector<wath::Filter>& f, const Value& ker,
                          std::optional<double> initial) {
      calls.push_back({x.size(), f, initial});
      if (fail_with_initial && initial) throw base::RuntimeError("no initial state");
      return wath::predistort(x, f, ker, initial);
    };
    o.exp_decay_filter = [this](const Value& amp, const Value& tau, double rate) {
      decays.emplace_back(amp, tau);
      return wath::exp_decay_filter(amp, tau, rate);
    };
    return o;
  }
};

}  // namespace

TEST(SampleWaveform, PlainCalibrationPredistortsOnceWithTheLastSample) {
  Recorder rec;
  // Installs the recording operations for this scope. rec is declared first, so it outlives the
  // lambdas that capture it.
  wath::testing::ScopedOperations scope(rec.ops());
  // 1e9 samples/s from 0 to 100 ns gives 100 samples.
  const auto plain = points(sw::sample_waveform(pulse(), base::dict({}), 1e9, 0, 1e-7));
  ASSERT_EQ(plain.size(), 100u);
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_TRUE(rec.calls[0].filters.empty());
  // The initial value is the last sample, 0.0 here because the pulse ends at 60 ns.
  EXPECT_EQ(rec.calls[0].initial, std::optional<double>(0.0));
  EXPECT_EQ(plain[30], 0.5);
  // A distortion that is not a mapping counts as an empty one.
  EXPECT_EQ(points(sw::sample_waveform(pulse(), base::dict({{"distortion", base::list({1, 2})}}), 1e9, 0, 1e-7)), plain);
}

TEST(SampleWaveform, DelayShiftsAndFilledFieldsStay) {
  // A 10 ns delay moves the pulse to 30 to 70 ns, so sample 25 is now zero and sample 35 is 0.5.
  const auto delayed = points(sw::sample_waveform(pulse(), base::dict({{"delay", 1e-8}}), 1e9, 0, 1e-7));
  EXPECT_EQ(delayed[25], 0.0);
  EXPECT_EQ(delayed[35], 0.5);
  // A waveform with its own start samples from there; the x axis follows the parameters.
  sw::SamplingWaveform late = pulse();
  late.start = 5e-8;
  // Sampling starts at the waveform's 50 ns, giving 50 samples. The axis spans the arguments' 0 to
  // 100 ns over those 50 points, so its step is 2 ns.
  const auto [x, y] = std::get<1>(sw::sample_waveform(late, base::dict({}), 1e9, 0, 1e-7, false, true));
  EXPECT_EQ(y.size(), 50u);
  EXPECT_EQ(y[0], 0.5);
  EXPECT_EQ(x[0], 0.0);
  EXPECT_DOUBLE_EQ(x[1], 2e-9);
}

TEST(SampleWaveform, XAxis) {
  // 4e6 samples/s over 1 us gives 4 samples 250 ns apart.
  const auto [x, y] = std::get<1>(sw::sample_waveform(pulse(), base::dict({}), 4e6, 0, 1e-6, false, true));
  EXPECT_EQ(x, (std::vector<double>{0, 2.5e-7, 5e-7, 7.5e-7}));
  EXPECT_EQ(y.size(), 4u);
}

TEST(SampleWaveform, DecayEntriesBecomeSwappedFilterPairsInOrder) {
  // A list of lists, a tuple of tuples and a 2 by 2 array must all give the same calls.
  for (const Value& decay :
       {base::list({base::list({0.1, 1e-6}), base::list({0.2, 2e-6})}),
        base::tuple({base::tuple({0.1, 1e-6}), base::tuple({0.2, 2e-6})}),
        Value(base::Array::real({0.1, 1e-6, 0.2, 2e-6}, {2, 2}))}) {
    SCOPED_TRACE(decay.repr());
    Recorder rec;
    wath::testing::ScopedOperations scope(rec.ops());
    sw::sample_waveform(pulse(), base::dict({{"delay", 0.0}, {"distortion", base::dict({{"decay", decay}})}}), 1e9, 0,
                        1e-7);
    // One exp_decay_filter call per entry, in order.
    ASSERT_EQ(rec.decays.size(), 2u);
    EXPECT_EQ(rec.decays[1].first.to_real(), 0.2);
    const auto [a, b] = wath::exp_decay_filter(Value(0.1), Value(1e-6), 1e9);
    ASSERT_EQ(rec.calls.size(), 1u);
    ASSERT_EQ(rec.calls[0].filters.size(), 2u);
    // The pair's first value goes into the filter's b and its second into a.
    EXPECT_EQ(rec.calls[0].filters[0].b, b);
    EXPECT_EQ(rec.calls[0].filters[0].a, a);
  }
  test_support::expect_error<base::ValueError>(
      [] {
        // Each decay entry must hold exactly two values.
        sw::sample_waveform(pulse(), base::dict({{"distortion", base::dict({{"decay", base::list({base::list({0.1, 1e-6, 3})})}})}}),
                            1e9, 0, 1e-7);
      },
      "too many values to unpack (expected 2)");
}

TEST(SampleWaveform, FailedPredistortionFallsBackOnARunIn) {
  Recorder rec;
  rec.fail_with_initial = true;
  wath::testing::ScopedOperations scope(rec.ops());
  const Value cal = base::dict({{"distortion", base::dict({{"decay", base::list({base::list({0.1, 2e-8})})}})}});
  const auto y = points(sw::sample_waveform(pulse(), cal, 1e9, 0, 1e-7));
  // The first call, with an initial value, throws, and the retry runs on twice the 100 samples
  // with no initial value.
  ASSERT_EQ(rec.calls.size(), 2u);
  EXPECT_EQ(rec.calls[1].length, 200u);
  EXPECT_FALSE(rec.calls[1].initial);
  // The same as predistorting from the steady state: the run-in settles the filter.
  rec.fail_with_initial = false;
  const auto direct = points(sw::sample_waveform(pulse(), cal, 1e9, 0, 1e-7));
  ASSERT_EQ(y.size(), direct.size());
  for (std::size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], direct[i], 1e-12);
  EXPECT_EQ(y.back(), 0.0);  // the last sample is put back
}

TEST(SampleWaveform, ExpfitAndMultfitApplyOnlyAsNonEmptyLists) {
  const Value model = base::list({base::list({0.05, 2e-8})});
  const auto plain = points(sw::sample_waveform(pulse(), base::dict({}), 1e9, 0, 1e-7));
  // A tuple is not a list and an empty list has no entries, so both leave the samples as plain
  // ones.
  for (const Value& off : {Value(base::tuple({base::list({0.05, 2e-8})})), base::list({})}) {
    EXPECT_EQ(points(sw::sample_waveform(pulse(), base::dict({{"distortion", base::dict({{"expfit", off}, {"multfit", off}})}}),
                                         1e9, 0, 1e-7)),
              plain);
  }
  const auto fitted =
      points(sw::sample_waveform(pulse(), base::dict({{"distortion", base::dict({{"expfit", model}})}}), 1e9, 0, 1e-7));
  EXPECT_NE(fitted, plain);
  EXPECT_EQ(fitted.back(), plain.front());  // the sample that was first before the correction
}

TEST(SampleWaveform, WaveformObjectAndEmptySamples) {
  Recorder rec;
  wath::testing::ScopedOperations scope(rec.ops());
  const sw::SamplingWaveform given = pulse();
  const auto obj = std::get<sw::SamplingWaveform>(
      sw::sample_waveform(given, base::dict({{"delay", 1e-8}}), 2e9, 0, 1e-6, true, true));
  EXPECT_EQ(obj.start, std::optional<double>(0.0));
  EXPECT_EQ(obj.stop, std::optional<double>(1e-6));
  EXPECT_EQ(obj.sample_rate, std::optional<double>(2e9));
  EXPECT_EQ(obj.wave(2.5e-8), 0.0);  // the pulse now runs from 30 ns to 70 ns
  EXPECT_EQ(obj.wave(6.5e-8), 0.5);
  EXPECT_TRUE(rec.calls.empty());
  // The caller's waveform is left as it was.
  EXPECT_FALSE(given.start);
  EXPECT_EQ(given.wave(2.5e-8), 0.5);
  // No samples: no predistortion, an empty result and axis.
  const auto [x, y] = std::get<1>(sw::sample_waveform(given, base::dict({}), 1e9, 1e-7, 1e-7, false, true));
  EXPECT_TRUE(x.empty());
  EXPECT_TRUE(y.empty());
  EXPECT_TRUE(rec.calls.empty());
  test_support::expect_error<base::IndexError>(
      [&] {
        // An empty multfit entry fails even with no samples.
        sw::sample_waveform(given, base::dict({{"distortion", base::dict({{"multfit", base::list({base::list({})})}})}}), 1e9,
                            1e-7, 1e-7);
      },
      "index 0 is out of bounds for axis 0 with size 0");
}

TEST(SampleWaveform, Errors) {
  using test_support::expect_error;
  // A calibration that is not a mapping fails, although a distortion that is not one counts as
  // empty.
  expect_error<base::TypeError>([] { sw::sample_waveform(pulse(), base::list({}), 1e9); },
                                "'list' object has no attribute 'get'");
  sw::SamplingWaveform w = pulse();
  w.start = 0;
  w.sample_rate = 1e9;
  expect_error<base::ValueError>([&] { w.sample(); }, "sample: the waveform's stop is not set");
  // 1e9 samples/s for 1 s is 1e9 samples, over the limit.
  expect_error<base::ValueError>([] { sw::sample_waveform(pulse(), base::dict({}), 1e9, 0, 1.0); },
                                 "sample: 1000000000.0 samples exceed the limit of 134217728");
}
