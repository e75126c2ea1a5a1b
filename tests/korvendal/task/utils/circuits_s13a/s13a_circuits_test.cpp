/*
 * Tests the s13a circuit family: the element getters, circuit_init_bias, read_bias_c, readout,
 * create_circuit, the memoised queries and the refusal of bad "measure" times. Each test builds
 * its own FixtureContext from the small chip fixture, sometimes overrides keys with set, then
 * compares the repr of the built circuit with exact text or searches it with find and count. The
 * context supplies the chip's tree and also records the keys read, which query_count checks.
 * Builders take their options as designated-initializer structs whose ctx must point at a context.
 */
#include "korvendal/task/utils/circuits_s13a/circuits_s13a.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/literal.hpp"
#include "korvendal/task/utils/circuits/circuits.hpp"
#include "korvendal/task/utils/circuits/measure_settings.hpp"
#include "support/env.hpp"
#include "support/expect.hpp"
#include "support/fixture_context.hpp"

namespace s13a = korvendal::circuits_s13a;
using base::Value;
using korvendal::circuits::Circuit;
using korvendal::circuits::Directive;
using korvendal::circuits::Names;

namespace {

// A new context on every call, so one test's set calls never reach another; builders take the raw
// pointer through get().
std::unique_ptr<test_support::FixtureContext> small_chip() {
  return std::make_unique<test_support::FixtureContext>(
      test_support::load_fixture("korvendal/task/utils/circuits/fixtures/chip_small.json"));
}

// The two directives that start every circuit from circuit_init_bias and readout; expected texts
// splice it right after "[" so they match repr exactly.
const std::string kHead = "('!arch', 'utils.arch:s13a'), ('!import', 'utils.libs.u3', 'lib')";

// Overlapping hits count, because each search restarts one character past the last hit:
// count("aaa", "aa") is 2.
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(S13aGetters, TakeTheElementFirstAndTheContextLast) {
  auto ctx = small_chip();
  EXPECT_EQ(s13a::get_idle_bias("Q0", ctx.get()).repr(), "0.05");
  EXPECT_EQ(s13a::get_read_bias("C0", ctx.get()).repr(), "0.25");
  EXPECT_EQ(s13a::get_iso_bias("Q1", ctx.get()).repr(), "-0.3");
  // Without a context the iso bias falls back to 0, while the idle and read bias getters below
  // throw instead.
  EXPECT_EQ(s13a::get_iso_bias("Q0").repr(), "0");
  EXPECT_THROW(s13a::get_idle_bias("Q0"), base::AttributeError);
  EXPECT_THROW(s13a::get_read_bias("C0"), base::AttributeError);
}

TEST(S13aBiasSetUp, SetsWorkingElementsIdleAndTheRestIsolated) {
  auto ctx = small_chip();
  // In both expected texts the leading Delay is 2e-06 minus the trailing one: 2e-06 - 1 =
  // -0.999998 here, and 2e-06 - 0 = 2e-06 once delaycali is 0.
  EXPECT_EQ(s13a::circuit_init_bias({.ctx = ctx.get()}).repr(),
            "[" + kHead +
                ", (('Delay', -0.999998), 'Q0'), (('Delay', -0.999998), 'Q1'), "
                "(('setBias', 'Z', 0.05, 2e-09), 'Q0'), (('setBias', 'Z', 0, 2e-09), 'Q1'), "
                "(('setBias', 'coupler.Z', 0.1, 2e-09), ('Q0', 'Q1')), "
                "(('Delay', 1), 'Q0'), (('Delay', 1), 'Q1'), ('Barrier', ('Q0', 'Q1'))]");
  // Q1 working: Q0 isolated; couplers all working. kw wins; net values change nothing.
  EXPECT_EQ(s13a::circuit_init_bias({.qubits = {"Q1"}, .delaycali = 0, .net_bias = 5, .net_time = 7, .ctx = ctx.get(),
                                     .kw = {{"C0", Value(0.9)}, {"C7", Value(1)}}})
                .repr(),
            "[" + kHead +
                ", (('Delay', 2e-06), 'Q0'), (('Delay', 2e-06), 'Q1'), "
                "(('setBias', 'Z', -0.2, 2e-09), 'Q0'), (('setBias', 'Z', 0, 2e-09), 'Q1'), "
                "(('setBias', 'coupler.Z', 0.9, 2e-09), ('Q0', 'Q1')), "
                "(('Delay', 0), 'Q0'), (('Delay', 0), 'Q1'), ('Barrier', ('Q0', 'Q1'))]");
}

TEST(S13aBiasSetUp, SkipsAmplifiersAndKeepsElementsOffTheChip) {
  auto ctx = small_chip();
  // JPA0 is listed and given an idle bias, so its absence from the output shows it was skipped,
  // not that its value was missing.
  ctx->set("measure.all_qubits", base::list({"Q0", "Q1", "JPA0"}));
  ctx->set("JPA0.biaslst.idle_bias", 0.5);
  ctx->set("CJPA.qubits", base::list({"Q0", "Q1"}));
  ctx->set("CJPA.biaslst.idle_bias", 0.6);
  // Q7 has a bias but is not in measure.all_qubits: it gets a setBias, yet no Delay, and the count
  // below shows it is left out of the Barrier too.
  ctx->set("Q7.biaslst.idle_bias", 0.7);
  const std::string text = s13a::circuit_init_bias({.qubits = {"Q0", "Q1", "JPA0", "Q7"}, .couplers = {"C0", "CJPA"},
                                                    .ctx = ctx.get()})
                               .repr();
  EXPECT_EQ(text.find("'setBias', 'Z', 0.5"), std::string::npos);  // the amplifier gets no statement
  EXPECT_NE(text.find("(('setBias', 'coupler.Z', 0.6, 2e-09), ('Q0', 'Q1'))"), std::string::npos);
  EXPECT_NE(text.find("(('setBias', 'Z', 0.7, 2e-09), 'Q7')"), std::string::npos);
  EXPECT_EQ(text.find("'Delay', -0.999998), 'Q7'"), std::string::npos);  // no delay, no barrier place
  EXPECT_EQ(count(text, "'Q7'"), 1u);
}

TEST(S13aBiasSetUp, NeedsAContext) {
  try {
    // An empty options struct leaves ctx null, which the builder reports before reading anything.
    s13a::circuit_init_bias({});
    FAIL();
  } catch (const base::AttributeError& e) {
    EXPECT_STREQ(e.what(), "circuit_init_bias: no compile context given (ctx is None)");
  }
}

TEST(S13aReadBiasC, PulsesTheCouplersAndReturnsTheirQubits) {
  auto ctx = small_chip();
  ctx->set("measure.all_couplers", base::list({"C0", "C1"}));
  // C1 couples Q1 and Q2 with read bias 1 and idle bias 0; the expected pulse amplitude 1 is read
  // minus idle, as 0.25 - 0.1 = 0.15 is for C0 in readout.
  ctx->set("C1.qubits", base::tuple({"Q1", "Q2"}));
  ctx->set("C1.biaslst", base::dict({{"idle_bias", 0}, {"read_bias", 1}}));
  auto [block, qubits] = s13a::read_bias_c(
      {.couplers = {"C1", "C1"}, .duration = 2e-06, .space = 1e-06, .buffer = 4e-07, .ring_up_time = 5e-08, .ctx = ctx.get()});
  EXPECT_EQ(block.repr(),
            "[('Barrier', ('Q1', 'Q2', 'Q0')), "
            "(('Pulse', 'coupler.Z', 1*square(3e-06, 2e-09) >> 1.75e-06), ('Q1', 'Q2')), "
            "(('Pulse', 'coupler.Z', 1*square(3e-06, 2e-09) >> 1.75e-06), ('Q1', 'Q2'))]");
  EXPECT_EQ(qubits, (Names{"Q1", "Q2", "Q0"}));

  ctx->set("measure.all_couplers", base::list({}));
  // With no coupler listed under measure and none given, both results come back empty.
  auto [none, none_qubits] = s13a::read_bias_c({.ctx = ctx.get()});
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(none_qubits.empty());
}

TEST(S13aReadout, ReadsThenLaysTheCouplerPulsesOverTheWindow) {
  auto ctx = small_chip();
  const std::string b = "('Barrier', ('Q0', 'Q1'))";
  // The negative Delay steps back so the coupler pulse lies over the measurement window, and the
  // equal positive Delay returns to the point after the read.
  EXPECT_EQ(s13a::readout({"Q0"}, {.ctx = ctx.get()}).repr(),
            "[" + kHead +
                ", (('Delay', 1e-07), 'Q0'), ('Barrier', ('Q0',)), (('Measure', 0), 'Q0'), "
                "(('Delay', -3.455e-06), 'Q0'), " +
                b + ", (('Pulse', 'coupler.Z', 0.15*square(3e-06, 2e-09) >> 1.75e-06), ('Q0', 'Q1')), "
                    "(('Delay', 3.455e-06), 'Q0'), " +
                b + "]");
}

TEST(S13aReadout, PumpsBeforeTheBarrierAndPassesCouplerKeywordsOn) {
  auto ctx = small_chip();
  // Only the exact text "ON" turns on the amplifier pump: the "on" set further down gives no
  // Amplify statement.
  ctx->set("measure.jpa_on", "ON");
  ctx->set("measure.qubits_other", base::list({"Q1"}));
  const Value clause = base::literal_eval("('with', ('param:amp', 0.2))");
  const std::string text =
      s13a::readout({"Q0"}, {.index = base::list({3}), .ctx = ctx.get(), .with_args = {{"Q0", clause}, {"C0", Value(1)}}})
          .repr();
  EXPECT_NE(text.find("(('Delay', 1e-07), 'Q1'), ('Barrier', ('Q0', 'Q1', 'JPA0')), (('Delay', 5e-07), 'JPA0'), "
                      "('Amplify', 'JPA0'), ('Barrier', ('Q0', 'Q1')), "
                      "(('Measure', 3, ('with', ('param:amp', 0.2))), 'Q0'), (('Measure', -1), 'Q1')"),
            std::string::npos);
  EXPECT_NE(text.find("0.9*square(3e-06, 2e-09)"), std::string::npos);  // C0's read bias replaced by 1

  ctx->set("measure.jpa_on", "on");
  ctx->set("measure.all_couplers", base::list({"C0", "C1"}));
  ctx->set("C1.qubits", base::list({"Q2", "Q3"}));
  ctx->set("C1.biaslst", base::dict({{"idle_bias", 0}, {"read_bias", 0}}));
  // The couplers keyword reaches read_bias_c, so only C1 is pulsed and its qubits Q2 and Q3 join
  // the closing Barrier.
  const std::string only_c1 = s13a::readout({"Q0"}, {.ctx = ctx.get(), .with_args = {{"couplers", base::list({"C1"})}}}).repr();
  EXPECT_EQ(only_c1.find("Amplify"), std::string::npos);
  EXPECT_EQ(count(only_c1, "'Pulse'"), 1u);
  EXPECT_NE(only_c1.find("('Barrier', ('Q0', 'Q1', 'Q2', 'Q3'))]"), std::string::npos);
}

TEST(S13aReadout, RefusesKeywordsItGivesItself) {
  auto ctx = small_chip();
  try {
    // readout sets duration itself, so the clash is refused before any query, as the count below
    // confirms.
    s13a::readout({"Q0"}, {.ctx = ctx.get(), .with_args = {{"duration", Value(1)}}});
    FAIL();
  } catch (const base::TypeError& e) {
    EXPECT_STREQ(e.what(),
                 "readout: the keyword 'duration' is given to read_bias_c by readout itself and cannot be passed again");
  }
  EXPECT_EQ(ctx->query_count(), 0u);  // nothing was read, nothing built
  // Without a context readout throws AttributeError, as circuit_init_bias does.
  EXPECT_THROW(s13a::readout({"Q0"}), base::AttributeError);
}

TEST(S13aCircuit, JoinedHeadAndReadoutCarryTheS13aDirectivesTwiceAndNoPath) {
  test_support::IsolatedConfig config;
  auto ctx = small_chip();
  Circuit c = s13a::circuit_init_bias({.ctx = ctx.get()});
  // Each builder's circuit carries its own head, so extending joins two copies of both directives
  // and adds no '!path' directive.
  c.extend(s13a::readout({"Q0", "Q1"}, {.ctx = ctx.get()}));
  const std::string text = c.repr();
  EXPECT_EQ(count(text, "('!arch', 'utils.arch:s13a')"), 2u);
  EXPECT_EQ(count(text, "('!import', 'utils.libs.u3', 'lib')"), 2u);
  EXPECT_EQ(text.find("!path"), std::string::npos);
  // The package's create_circuit reads the option, not the fixed s13a reference.
  EXPECT_EQ(std::get<Directive>(s13a::create_circuit({}, 0.0, Names{}, Names{})[1]).args[0], "utils.arch:veyra");
}

TEST(S13aQueries, KeepMemosApartFromTheDefaultFamily) {
  auto ctx = small_chip();
  // The default family and s13a each keep their own memo, so both read measure.all_qubits once and
  // a repeated s13a call reads nothing.
  korvendal::circuits::query_all_qubits(*ctx);
  s13a::query_all_qubits(*ctx);
  EXPECT_EQ(ctx->query_count("measure.all_qubits"), 2u);
  s13a::query_all_qubits(*ctx);
  EXPECT_EQ(ctx->query_count("measure.all_qubits"), 2u);
  EXPECT_EQ(s13a::query_neighbours(*ctx, "Q0")->repr(), "('Q1',)");
}

// The times of the "measure" settings that the family's builders read are
// refused by the builder and the setting where they are no time of the
// range (circuits/measure_settings.hpp), and taken at both ends.
TEST(S13aMeasureSettings, EveryBuilderRefusesATimeOfAnotherKindOrRangeNamingIt) {
  // Each builder with the measure keys it reads and a call that builds it from a given context.
  const struct {
    const char* builder;
    std::vector<const char*> keys;
    std::function<void(const test_support::FixtureContext&)> build;
  } readers[] = {
      {"circuit_init_bias",
       {"measure.delaybeforerun", "measure.edge"},
       [](const auto& c) { s13a::circuit_init_bias({.ctx = &c}); }},
      {"read_bias_c", {"measure.edge"}, [](const auto& c) { s13a::read_bias_c({.ctx = &c}); }},
      {"readout",
       {"measure.delaybeforeread", "measure.duration", "measure.rsing_edge_time", "measure.ring_up_time",
        "measure.space", "measure.buffer"},
       [](const auto& c) { s13a::readout({"Q0"}, {.ctx = &c}); }},
  };
  for (const auto& r : readers) {
    for (const char* key : r.keys) {
      SCOPED_TRACE(std::string(r.builder) + " " + key);
      // Values of the wrong kind and reals just outside the range; nextafter gives the smallest
      // double above kMostMeasureTime, so the upper end is tested one step past it.
      for (const Value& v : {Value(true), Value("5e-8"), Value(), Value(-5e-08),
                            Value(std::nextafter(korvendal::circuits::kMostMeasureTime, INFINITY))}) {
        // A fresh chip per value keeps exactly one key wrong in each build.
        auto ctx = small_chip();
        ctx->set(key, v);
        const auto [kind, text] = test_support::error_of([&] { r.build(*ctx); });
        // Real values that fall outside the range are ValueErrors; every other kind is a
        // TypeError.
        EXPECT_EQ(kind, v.is_real() ? "ValueError" : "TypeError") << v.repr();
        EXPECT_EQ(text, std::string(r.builder) + ": " + key + " must be a time from 0 to 50.0 seconds (" +
                            korvendal::circuits::measure_time_why(key) + "), got " + v.repr());
      }
      // Both ends pass, so the range is closed: 0 and kMostMeasureTime themselves are accepted.
      for (const Value& end : {Value(0), Value(korvendal::circuits::kMostMeasureTime)}) {
        auto ctx = small_chip();
        ctx->set(key, end);
        EXPECT_NO_THROW(r.build(*ctx)) << end.repr();
      }
    }
  }
}
