/*
 * Exercises the shared generator in base::random through its free functions: seed() restarts the
 * sequence, real() draws from [0, 1), integer(lo, hi) draws from the inclusive range, and bits()
 * is drawn by several threads at once. Each test seeds first, since the state is not per test.
 */
#include "base/random.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "support/expect.hpp"

namespace {

TEST(Random, SameSeedSameSequence) {
  base::random::seed(42);
  std::vector<double> a;
  for (int i = 0; i < 5; ++i) a.push_back(base::random::real());
  // Reseeding with the same value must replay the same five reals exactly, so they are compared
  // with EXPECT_EQ rather than a tolerance.
  base::random::seed(42);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(base::random::real(), a[static_cast<std::size_t>(i)]);
}

TEST(Random, RealIsInHalfOpenUnitInterval) {
  base::random::seed(7);
  for (int i = 0; i < 100000; ++i) {
    const double x = base::random::real();
    ASSERT_GE(x, 0.0);
    ASSERT_LT(x, 1.0);
  }
}

TEST(Random, IntegerCoversInclusiveRangeEvenly) {
  base::random::seed(1);
  std::vector<int> counts(7, 0);
  for (int i = 0; i < 70000; ++i) {
    const std::int64_t k = base::random::integer(-3, 3);
    ASSERT_GE(k, -3);
    ASSERT_LE(k, 3);
    ++counts[static_cast<std::size_t>(k + 3)];
  }
  // 70000 draws over 7 values expect 10000 each; the standard deviation is about 93, so 500 allows
  // roughly five of them.
  for (int c : counts) EXPECT_NEAR(c, 10000, 500);
  EXPECT_EQ(base::random::integer(5, 5), 5);
  // The widest range, whose size does not fit in 64 bits, must still return; its value is not
  // checked.
  const std::int64_t any = base::random::integer(INT64_MIN, INT64_MAX);
  (void)any;
}

TEST(Random, EmptyRangeIsAValueError) {
  test_support::expect_error<base::ValueError>([] { base::random::integer(2, 1); },
                                               "random integer: empty range [2, 1]");
}

TEST(Random, ThreadsShareOneSequence) {
  base::random::seed(99);
  std::set<std::uint64_t> serial;
  for (int i = 0; i < 4000; ++i) serial.insert(base::random::bits());
  base::random::seed(99);
  std::vector<std::vector<std::uint64_t>> drawn(4);
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < 4; ++t)
      threads.emplace_back([&drawn, t] {
        for (int i = 0; i < 1000; ++i) drawn[t].push_back(base::random::bits());
      });
  }
  std::set<std::uint64_t> parallel;
  for (const auto& d : drawn) parallel.insert(d.begin(), d.end());
  // Four threads of 1000 draws each give the same 4000 values as one thread after the same seed
  // only if all of them took turns on one sequence.
  EXPECT_EQ(parallel, serial);
}

}  // namespace
