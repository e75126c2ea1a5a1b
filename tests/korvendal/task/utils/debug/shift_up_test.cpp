// The loop that moves a device trace's samples one place up while converting
// them: both widths against the values worked out from a copy, for every
// short stretch and odd values, the places outside the stretch untouched.
#include "korvendal/task/utils/debug/shift_up.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

namespace detail = korvendal::debug::detail;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The same bits (NaN equal to NaN).
bool same(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0 || (a != a && b != b); }

void check(detail::ShiftUp shift_up, const char* width) {
  constexpr std::size_t kSize = 24;
  for (std::size_t from = 1; from < kSize; ++from) {
    for (std::size_t to = from; to <= kSize; ++to) {
      for (double odd : {0.25, kNaN, kInf, -kInf}) {
        std::vector<double> x(kSize), y(kSize);
        for (std::size_t k = 0; k < kSize; ++k) {
          x[k] = 1e-9 * static_cast<double>(k) / 3;
          y[k] = k % 3 == 0 ? odd : -0.1 * static_cast<double>(k);
        }
        const std::vector<double> x0 = x, y0 = y;
        shift_up(x.data(), y.data(), from, to, 4e-9, 1e-06, -2.5);
        SCOPED_TRACE(std::string(width) + ": " + std::to_string(from) + " to " + std::to_string(to) + ", odd " +
                     std::to_string(odd));
        for (std::size_t k = 0; k < kSize; ++k) {
          const bool moved = k >= from && k < to;
          EXPECT_TRUE(same(x[k], moved ? (x0[k - 1] - 4e-9) / 1e-06 : x0[k])) << "x[" << k << "]";
          EXPECT_TRUE(same(y[k], moved ? -2.5 + y0[k - 1] : y0[k])) << "y[" << k << "]";
        }
      }
    }
  }
}

TEST(ShiftUp, NarrowMovesEveryValueOfTheStretchOnePlaceUpConverted) { check(detail::narrow_shift_up(), "narrow"); }

TEST(ShiftUp, WideGivesTheSameValues) {
  const detail::ShiftUp wide = detail::wide_shift_up();
  if (wide == nullptr) GTEST_SKIP() << "no wider loop on this processor";
  check(wide, "wide");
}

}  // namespace
