// The instruments' random draws: uniform and normal draws have the
// distributions they claim (moments and a Kolmogorov-Smirnov distance on
// 200,000 draws), and a seed gives its stream again.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <vector>

#include "platform/razud/sim/rng.hpp"

namespace sim = platform::razud::sim;

namespace {

constexpr std::size_t kDraws = 200000;
// Kolmogorov-Smirnov distance that a true sample of kDraws exceeds with
// probability about 1e-4.
const double kKs = 2.0 / std::sqrt(static_cast<double>(kDraws));

template <class Cdf>
double ks_distance(std::vector<double> x, Cdf cdf) {
  std::sort(x.begin(), x.end());
  double d = 0;
  const auto n = static_cast<double>(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double f = cdf(x[i]);
    d = std::max({d, f - static_cast<double>(i) / n, static_cast<double>(i + 1) / n - f});
  }
  return d;
}

}  // namespace

TEST(SimRng, NormalDrawsAreStandardNormal) {
  sim::Rng rng(12345);
  std::vector<double> x(kDraws);
  double m1 = 0, m2 = 0, m4 = 0, beyond = 0;
  for (double& v : x) {
    v = rng.normal();
    m1 += v;
    m2 += v * v;
    m4 += v * v * v * v;
    beyond += std::abs(v) > 3.6541528853610088;  // the ziggurat's tail
  }
  const auto n = static_cast<double>(kDraws);
  EXPECT_NEAR(m1 / n, 0.0, 0.01);
  EXPECT_NEAR(m2 / n, 1.0, 0.015);
  EXPECT_NEAR(m4 / n, 3.0, 0.08);
  // P(|x| > 3.654) = 2.58e-4: about 52 of 200,000.
  EXPECT_GT(beyond, 20);
  EXPECT_LT(beyond, 95);
  EXPECT_LT(ks_distance(x, [](double v) { return 0.5 * std::erfc(-v / std::sqrt(2.0)); }), kKs);
}

TEST(SimRng, UniformDrawsAreUniformInTheUnitInterval) {
  sim::Rng rng(7);
  std::vector<double> x(kDraws);
  for (double& v : x) {
    v = rng.uniform();
    ASSERT_GE(v, 0.0);
    ASSERT_LT(v, 1.0);
  }
  EXPECT_LT(ks_distance(x, [](double v) { return v; }), kKs);
}

TEST(SimRng, ASeedGivesItsStreamAgain) {
  sim::Rng a(99), b(99), c(100);
  bool differs = false;
  for (int i = 0; i < 100; ++i) {
    const double x = a.normal();
    EXPECT_EQ(x, b.normal());
    differs |= x != c.normal();
  }
  EXPECT_TRUE(differs);
}

TEST(SimRng, TheStreamOfASeedIsPinned) {
  // A million draws (uniform ones among them) through every path of the
  // normal draw, the tail's included: the digest of their bits was taken
  // from an earlier build, so that a faster draw keeps every sample.
  sim::Rng rng(2029);
  std::uint64_t digest = 0xcbf29ce484222325ULL;
  int tail = 0;
  for (int k = 0; k < 1000000; ++k) {
    const double x = k % 7 == 3 ? rng.uniform() : rng.normal();
    if (std::abs(x) > 3.6541528853610088) ++tail;
    digest = (digest ^ std::bit_cast<std::uint64_t>(x)) * 0x100000001b3ULL;
  }
  EXPECT_EQ(tail, 226);
  EXPECT_EQ(digest, 0xd46906a6864b9268ULL);
}
