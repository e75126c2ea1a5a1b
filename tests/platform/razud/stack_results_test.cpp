#include <gtest/gtest.h>

#include <complex>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "platform/razud/runner.hpp"
#include "platform/razud/stack.hpp"
#include "support/expect.hpp"

namespace razud = platform::razud;

TEST(StackResults, SignalFirstThenWhatStacks) {
  const auto point = [](double p, double q) {
    return base::dict({{"population", base::Array::real({p, q})},
                       {"P0", base::Array::real({1 - p, 1 - q})},
                       {"Q0", base::list({1 - p, 1 - q})},
                       {"count", base::dict({{"01", 3}})},
                       {"_ts_", 123}});
  };
  const razud::StackedResults stacked =
      razud::stack_results({point(0.1, 0.2), point(0.3, 0.4), point(0.5, 0.6)}, {3}, "population");
  EXPECT_FALSE(stacked.outcomes);
  const base::Dict& d = stacked.data.as_dict();
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d.entries()[0].first, base::Value("population"));
  EXPECT_EQ(d.at("population").as_array().shape, (std::vector<std::size_t>{3, 2}));
  EXPECT_EQ(d.at("Q0").as_array().reals(), (std::vector<double>{0.9, 0.8, 0.7, 0.6, 0.5, 0.4}));
  EXPECT_EQ(d.at("count").repr(), "[{'01': 3}, {'01': 3}, {'01': 3}]");
  EXPECT_FALSE(d.contains(base::Value("_ts_")));
  test_support::expect_error<base::ValueError>(
      [] { razud::stack_results({base::dict({{"_ts_", 1}})}, {1}, "population"); },
      "the circuit measures no qubit for the signal 'population'");
}

// A signal whose points map outcomes to counts (or shares) stacks to one
// array over every outcome that any point holds, in ascending order, 0
// where a point has none of one; tuple keys of level digits read as their
// text. Its other entries stack as ever.
TEST(StackResults, CountsRunAlongTheOutcomesOfEveryPoint) {
  using base::Array;
  using base::Value;
  struct Case {
    const char* what;
    std::vector<Value> points;  // the signal's entry at each point
    std::vector<std::size_t> outer;
    Value expected;
    std::vector<std::string> outcomes;
  };
  const std::vector<Case> cases = {
      {"counts", {base::dict({{"00", 3}, {"01", 1}}), base::dict({{"11", 2}, {"01", 2}})}, {2},
       Array::integer({3, 1, 0, 0, 2, 2}, {2, 3}), {"00", "01", "11"}},
      {"shares", {base::dict({{"0", 0.25}, {"1", 0.75}}), base::dict({{"0", 1.0}})}, {1, 2},
       Array::real({0.25, 0.75, 1.0, 0.0}, {1, 2, 2}), {"0", "1"}},
      {"tuple keys, in the instruments' order",
       {base::dict({{base::tuple({"1", "0"}), 5}, {base::tuple({"0", "0"}), 7}})}, {1},
       Array::integer({7, 5}, {1, 2}), {"00", "10"}},
      {"a point of no outcome", {base::dict({})}, {1}, Array::integer({}, {1, 0}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Value> points;
    for (const Value& p : c.points) points.push_back(base::dict({{"count", p}, {"_ts_", 1}}));
    const razud::StackedResults stacked = razud::stack_results(std::move(points), c.outer, "count");
    EXPECT_EQ(stacked.data.as_dict().at("count"), c.expected);
    ASSERT_TRUE(stacked.outcomes);
    base::List outcomes;
    for (const auto& o : c.outcomes) outcomes.emplace_back(o);
    EXPECT_EQ(*stacked.outcomes, Value(std::move(outcomes)));
  }
  test_support::expect_error<base::TypeError>(
      [] { razud::stack_results({base::dict({{"count", base::dict({{"01", "3"}})}})}, {1}, "count"); },
      "the count of the outcome '01' must be a number, not str '3'");
  test_support::expect_error<base::TypeError>(
      [] {
        razud::stack_results({base::dict({{"count", base::dict({{"01", 3}})}}), base::dict({{"count", 3}})}, {2},
                             "count");
      },
      "the instruments returned int 3 where a mapping of outcomes to counts was expected");
}

// Each point says which qubit each digit of its outcomes read. Where the
// points read different qubits (or the same in another order), every
// outcome holds one place per qubit of qubits_read, then per other qubit
// read (in the order first read): the point's digit of that qubit, or '-'
// where it did not read it; the places are named. Where they all read the
// qubits of qubits_read, whatever their classical bits, the digits follow
// qubits_read and no place is named. The entry never reaches the record's
// data.
TEST(StackResults, OutcomesOfPointsThatReadOtherQubitsHoldAPlacePerQubit) {
  using base::Value;
  struct Case {
    const char* what;
    std::vector<std::pair<Value, Value>> points;  // (the qubits read, the counts) of each point
    std::vector<std::string> qubits_read;
    std::vector<std::string> outcomes;
    std::vector<std::int64_t> counts;  // by point, then outcome
    std::optional<std::string> places;  // the repr of the places
  };
  const Value q0 = base::tuple({"Q0"}), q1 = base::tuple({"Q1"}), q01 = base::tuple({"Q0", "Q1"}),
              q10 = base::tuple({"Q1", "Q0"});
  const std::vector<Case> cases = {
      {"Q1 only, then Q0 only",
       {{q1, base::dict({{"0", 6}, {"1", 2}})}, {q0, base::dict({{"0", 5}, {"1", 3}})}}, {"Q0", "Q1"},
       {"-0", "-1", "0-", "1-"}, {6, 2, 0, 0, 0, 0, 5, 3}, "('Q0', 'Q1')"},
      {"no qubits_read: the order first read",
       {{q1, base::dict({{"0", 6}, {"1", 2}})}, {q0, base::dict({{"0", 5}, {"1", 3}})}}, {},
       {"-0", "-1", "0-", "1-"}, {0, 0, 6, 2, 5, 3, 0, 0}, "('Q1', 'Q0')"},
      {"both, then the later one; qubits_read lists one more",
       {{q01, base::dict({{"01", 7}, {"10", 1}})}, {q1, base::dict({{"1", 8}})}}, {"Q2", "Q0", "Q1"},
       {"--1", "-01", "-10"}, {0, 7, 1, 8, 0, 0}, "('Q2', 'Q0', 'Q1')"},
      {"the same qubits in another order: the instruments' tuple keys",
       {{q01, base::dict({{base::tuple({"0", "1"}), 4}})}, {q10, base::dict({{base::tuple({"0", "1"}), 4}})}},
       {"Q0", "Q1"}, {"01", "10"}, {4, 0, 0, 4}, "('Q0', 'Q1')"},
      {"the qubits of qubits_read at every point, in its order: the points' own outcomes",
       {{q01, base::dict({{"01", 6}, {"11", 2}})}, {q01, base::dict({{"10", 8}})}}, {"Q0", "Q1"},
       {"01", "10", "11"}, {6, 0, 2, 0, 8, 0}, std::nullopt},
      {"the qubits of qubits_read at every point, Q1 in the first bit: the digits follow qubits_read",
       {{q10, base::dict({{"01", 6}, {"11", 2}})}, {q10, base::dict({{base::tuple({"0", "1"}), 8}})}},
       {"Q0", "Q1"}, {"10", "11"}, {6, 2, 8, 0}, std::nullopt},
      {"the same qubit at every point, one of two in qubits_read: the places named",
       {{q1, base::dict({{"0", 6}, {"1", 2}})}, {q1, base::dict({{"1", 8}})}}, {"Q0", "Q1"}, {"-0", "-1"},
       {6, 2, 0, 8}, "('Q0', 'Q1')"},
      {"the same qubits at every point, no qubits_read: the places named in the bits' order",
       {{q10, base::dict({{"01", 6}})}, {q10, base::dict({{"10", 8}})}}, {}, {"01", "10"}, {6, 0, 0, 8},
       "('Q1', 'Q0')"},
      {"the same qubits at every point, one more than qubits_read",
       {{q10, base::dict({{"01", 6}})}, {q10, base::dict({{"10", 8}})}}, {"Q0"}, {"01", "10"}, {0, 6, 8, 0},
       "('Q0', 'Q1')"},
      {"one qubit read twice at every point: the points' own outcomes",
       {{base::tuple({"Q1", "Q1"}), base::dict({{"01", 6}})}, {base::tuple({"Q1", "Q1"}), base::dict({{"11", 8}})}},
       {"Q1"}, {"01", "11"}, {6, 0, 0, 8}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Value> points;
    for (const auto& [read, counts] : c.points)
      points.push_back(base::dict({{"count", counts}, {razud::kOutcomeQubits, read}, {"P0", 0.5}}));
    const razud::StackedResults stacked =
        razud::stack_results(std::move(points), {c.points.size()}, "count", c.qubits_read);
    base::List outcomes;
    for (const auto& o : c.outcomes) outcomes.emplace_back(o);
    ASSERT_TRUE(stacked.outcomes);
    EXPECT_EQ(*stacked.outcomes, Value(std::move(outcomes)));
    EXPECT_EQ(stacked.data.as_dict().at("count"),
              Value(base::Array::integer(c.counts, {c.points.size(), c.outcomes.size()})));
    EXPECT_EQ(stacked.places ? std::optional<std::string>(stacked.places->repr()) : std::nullopt, c.places);
    std::vector<std::string> keys;
    for (const auto& [key, value] : stacked.data.as_dict()) keys.push_back(key.as_text());
    EXPECT_EQ(keys, (std::vector<std::string>{"count", "P0"}));
  }
  // A point whose outcomes do not hold a digit per qubit it read cannot be placed.
  test_support::expect_error<base::ValueError>(
      [&] {
        razud::stack_results({base::dict({{"count", base::dict({{"01", 1}})}, {razud::kOutcomeQubits, q1}}),
                              base::dict({{"count", base::dict({{"0", 1}})}, {razud::kOutcomeQubits, q0}})},
                             {2}, "count");
      },
      "the outcome '01' of point 0 holds 2 digits for the 1 qubits it read");
}

// Points of every kind stack to the same array: the widest type of any
// point, outer axes first; one point that is already an array of that type
// keeps its elements in the stacked shape.
TEST(StackPoints, TypesAndShapes) {
  using base::Array;
  using base::Value;
  using C = std::complex<double>;
  struct Case {
    const char* what;
    std::vector<Value> points;
    std::vector<std::size_t> outer;
    Value expected;
  };
  const std::vector<Case> cases = {
      {"one complex array", {Array::complex({{1, 2}, {3, 4}}, {2, 1})}, {1}, Array::complex({{1, 2}, {3, 4}}, {1, 2, 1})},
      {"one real array", {Array::real({1.5, 2.5})}, {1}, Array::real({1.5, 2.5}, {1, 2})},
      {"one int array", {Array::integer({1, 2})}, {1}, Array::integer({1, 2}, {1, 2})},
      {"real and complex arrays", {Array::real({1, 2}), Array::complex({{3, 4}, {5, 6}})}, {2},
       Array::complex({C(1, 0), C(2, 0), C(3, 4), C(5, 6)}, {2, 2})},
      {"int and complex arrays", {Array::integer({7, 8}), Array::complex({{3, 4}, {5, 6}})}, {2},
       Array::complex({C(7, 0), C(8, 0), C(3, 4), C(5, 6)}, {2, 2})},
      {"int and real arrays", {Array::integer({7, 8}), Array::real({0.5, 1.5})}, {2},
       Array::real({7, 8, 0.5, 1.5}, {2, 2})},
      {"int arrays", {Array::integer({7, 8}), Array::integer({9, 10})}, {2}, Array::integer({7, 8, 9, 10}, {2, 2})},
      {"scalars", {Value(1), Value(2.5), Value(C(0, 1))}, {3}, Array::complex({C(1, 0), C(2.5, 0), C(0, 1)}, {3})},
      {"one scalar", {Value(true)}, {1}, Array::integer({1}, {1})},
  };
  for (const Case& c : cases) EXPECT_EQ(razud::stack_points(c.points, c.outer), c.expected) << c.what;
  test_support::expect_error<base::ValueError>(
      [] { razud::stack_points({Array::real({1, 2}), Array::real({1})}, {2}); },
      "the instruments returned data of shape (1,) at point 1 after (2,)");
}
