// Block sines and cosines against the library's std::sin / std::cos.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "base/trig.hpp"

namespace {

struct Range {
  const char* what;
  double from, to;
  int count;
};

// Every angle of `x` within `tol` (absolute; the values are at most 1) of the
// library's own sine and cosine.
void expect_like_library(const std::vector<double>& x, double tol) {
  std::vector<double> s(x.size()), c(x.size());
  base::sincos(x.data(), s.data(), c.data(), x.size());
  for (std::size_t k = 0; k < x.size(); ++k) {
    ASSERT_NEAR(s[k], std::sin(x[k]), tol) << "sin(" << x[k] << ")";
    ASSERT_NEAR(c[k], std::cos(x[k]), tol) << "cos(" << x[k] << ")";
  }
}

}  // namespace

TEST(Sincos, AgreesWithTheLibraryOverTheWholeFastRange) {
  const Range ranges[] = {
      {"around zero", -1e-3, 1e-3, 1001},
      {"one turn", -7.0, 7.0, 10007},
      {"carrier phases of a 200 us channel", 5.6e6, 5.6e6 + 100.0, 10007},
      {"negative", -3e7 - 50.0, -3e7, 5003},
      {"near the limit", base::kFastTrigLimit - 1000.0, base::kFastTrigLimit, 5003},
  };
  for (const auto& r : ranges) {
    SCOPED_TRACE(r.what);
    std::vector<double> x;
    for (int k = 0; k < r.count; ++k) x.push_back(r.from + (r.to - r.from) * k / (r.count - 1));
    expect_like_library(x, 4e-16);
  }
}

TEST(Sincos, QuadrantBoundariesAndOddLengths) {
  // Multiples of pi/4 and pi/2 (where the reduction switches quadrant and r
  // cancels to near 0), with their neighbours, in a block whose length is no
  // multiple of any vector width.
  std::vector<double> x;
  for (int m = -4000; m <= 4000; m += 1) {
    const double a = m * (std::numbers::pi / 4);
    x.push_back(a);
    x.push_back(std::nextafter(a, 1e300));
    x.push_back(std::nextafter(a, -1e300));
  }
  for (const double big : {12345678.0 * std::numbers::pi / 2, 98765432.0 * std::numbers::pi / 2}) x.push_back(big);
  x.push_back(0.1);
  ASSERT_NE(x.size() % 8, 0u);
  expect_like_library(x, 4e-16);
}

TEST(Sincos, AnglesBeyondTheFastRangeAndNonFiniteOnes) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> x = {0.5, base::kFastTrigLimit, -base::kFastTrigLimit, 1e12, -3.7e15, 1.0e300, 2.0};
  expect_like_library(x, 4e-16);
  const std::vector<double> odd = {inf, -inf, std::nan(""), 1.0};
  std::vector<double> s(odd.size()), c(odd.size());
  base::sincos(odd.data(), s.data(), c.data(), odd.size());
  for (int k = 0; k < 3; ++k) EXPECT_TRUE(std::isnan(s[k]) && std::isnan(c[k])) << odd[k];
  EXPECT_DOUBLE_EQ(s[3], std::sin(1.0));
  base::sincos(nullptr, nullptr, nullptr, 0);
}
