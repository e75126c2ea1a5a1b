#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "platform/razud/runner.hpp"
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
  const base::Value data = razud::stack_results({point(0.1, 0.2), point(0.3, 0.4), point(0.5, 0.6)}, {3},
                                                "population");
  const base::Dict& d = data.as_dict();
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
