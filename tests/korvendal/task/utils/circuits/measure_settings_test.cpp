// The times of the "measure" settings are checked by every builder that
// reads them, as it reads them: a bool, a text, None, a negative time or one
// past the instruments' clock is refused naming the builder and the setting
// (a lab script that builds circuits records no nonsense), and both ends of
// the range pass unchanged.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "base/bigint.hpp"
#include "base/errors.hpp"
#include "chips.hpp"
#include "korvendal/task/utils/circuits/circuits.hpp"
#include "korvendal/task/utils/circuits/measure_settings.hpp"
#include "support/expect.hpp"

using namespace korvendal::circuits;
using base::Value;

namespace {

// A context that offers read_bias too (readout_multi hands it the couplers).
class ReadBiasContext : public test_support::FixtureContext, public ReadBiasProvider {
 public:
  using test_support::FixtureContext::FixtureContext;
  std::vector<Statement> read_bias(const Names&, const Value&, const Keywords&) const override { return {}; }
};

std::unique_ptr<ReadBiasContext> chip() {
  return std::make_unique<ReadBiasContext>(
      test_support::load_fixture("korvendal/task/utils/circuits/fixtures/chip_small.json"));
}

struct Reader {
  const char* builder;
  std::vector<const char*> keys;
  std::function<void(const ReadBiasContext&)> build;
};

const std::vector<Reader>& readers() {
  static const std::vector<Reader> rows = {
      {"readout", {"measure.delaybeforeread"}, [](const auto& c) { readout(c, {"Q0"}); }},
      {"amplify", {"measure.space"}, [](const auto& c) { amplify(c); }},
      {"readout_multi",
       {"measure.duration", "measure.space", "measure.buffer"},
       [](const auto& c) { readout_multi(c, {"Q0"}); }},
      {"init_bias", {"measure.delaybeforerun", "measure.edge"}, [](const auto& c) { init_bias(c); }},
      {"set_rest_bias", {"measure.delayafterread", "measure.edge"}, [](const auto& c) { set_rest_bias(c); }},
      {"read_bias_q", {"measure.edge"}, [](const auto& c) { read_bias_q(c); }},
      {"read_bias_c", {"measure.edge"}, [](const auto& c) { read_bias_c(c); }},
      {"read_bias_setbias", {"measure.edge"}, [](const auto& c) { read_bias_setbias(c); }},
  };
  return rows;
}

}  // namespace

TEST(MeasureSettings, EveryBuilderRefusesATimeOfAnotherKindOrRangeNamingIt) {
  const struct {
    Value given;
    const char* kind;
  } refused[] = {
      {Value(true), "TypeError"},
      {Value(false), "TypeError"},
      {Value("5e-8"), "TypeError"},
      {Value(), "TypeError"},
      {base::list({1e-07}), "TypeError"},
      {Value(-5e-08), "ValueError"},
      {Value(std::int64_t{-1}), "ValueError"},
      {Value(std::nextafter(kMostMeasureTime, INFINITY)), "ValueError"},
      {Value(NAN), "ValueError"},
      {Value(base::BigInt::from_digits("1" + std::string(400, '0'), 10, false)), "ValueError"},
  };
  for (const Reader& r : readers()) {
    for (const char* key : r.keys) {
      SCOPED_TRACE(std::string(r.builder) + " " + key);
      for (const auto& v : refused) {
        SCOPED_TRACE(v.given.repr());
        auto ctx = chip();
        ctx->set(key, v.given);
        const auto [kind, text] = test_support::error_of([&] { r.build(*ctx); });
        EXPECT_EQ(kind, v.kind);
        EXPECT_EQ(text, std::string(r.builder) + ": " + key + " must be a time from 0 to 50.0 seconds (" +
                            measure_time_why(key) + "), got " + v.given.repr());
      }
      // Both ends, as an int and a real.
      for (const Value& end : {Value(std::int64_t{0}), Value(0.0), Value(kMostMeasureTime)}) {
        auto ctx = chip();
        ctx->set(key, end);
        EXPECT_NO_THROW(r.build(*ctx)) << end.repr();
      }
    }
  }
}

TEST(MeasureSettings, TheRefusalSaysWhatTheSettingIs) {
  auto ctx = chip();
  ctx->set("measure.delaybeforeread", true);
  test_support::expect_error<base::TypeError>(
      [&] { readout(*ctx, {"Q0"}); },
      "readout: measure.delaybeforeread must be a time from 0 to 50.0 seconds (the wait after the experiment's "
      "pulses, before the readout; a circuit's set-up waits share the 223 s that the instruments' clock of "
      "femtoseconds keeps beyond the 9000 s of a point's pulses, waits and readouts), got True");
  // The value passes as stored.
  ctx->set("measure.delaybeforeread", 0);
  EXPECT_EQ(readout(*ctx, {"Q0"}).repr(), "[(('Delay', 0), 'Q0'), ('Barrier', ('Q0',)), (('Measure', 0), 'Q0')]");
}
