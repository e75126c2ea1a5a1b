// Shortest digits of doubles, checked against the standard library's exact
// shortest conversion on many doubles (Python's own repr is checked through
// the text-form tables).
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "base/shortest.hpp"

namespace {

// The reference: std::to_chars's shortest scientific form, as digits and decpt.
std::pair<std::string, int> reference(double d) {
  char buf[40];
  const char* end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr;
  std::string digits;
  const char* p = buf;
  for (; p < end && *p != 'e'; ++p)
    if (*p != '.') digits += *p;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exp = 0;
  std::from_chars(p + 1 + (p[1] == '+'), end, exp);
  return {digits, exp + 1};
}

int mismatches = 0;

void check(double d) {
  if (!(d > 0) || std::isinf(d)) return;
  const auto sd = base::shortest_digits(d);
  const auto [digits, decpt] = reference(d);
  if ((std::string(sd.data(), static_cast<std::size_t>(sd.count)) != digits || sd.decpt != decpt) && ++mismatches <= 5) {
    ADD_FAILURE() << std::hexfloat << d << ": " << std::string(sd.data(), static_cast<std::size_t>(sd.count))
                  << " e" << sd.decpt << " instead of " << digits << " e" << decpt;
  }
}

}  // namespace

TEST(ShortestDigits, AgreeWithTheStandardLibrary) {
  mismatches = 0;
  std::mt19937_64 rng(3);
  for (int i = 0; i < 2000000; ++i) {
    const std::uint64_t bits = rng() & ~(std::uint64_t{1} << 63);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    check(d);
  }
  // Powers of two (the narrower interval below), their neighbours, the
  // subnormals, and powers of ten.
  for (int e = -1074; e <= 1023; ++e) {
    const double d = std::ldexp(1.0, e);
    check(d);
    check(std::nextafter(d, 0.0));
    check(std::nextafter(d, HUGE_VAL));
  }
  for (std::uint64_t t = 1; t < 5000; ++t) {
    double d;
    std::memcpy(&d, &t, sizeof d);
    check(d);
  }
  double p10 = 1e-300;
  for (int e = -300; e <= 300; ++e, p10 *= 10) {
    check(p10);
    check(std::nextafter(p10, 0.0));
  }
  // Short decimals and whole numbers, as configuration files hold them.
  for (int i = 1; i < 200000; ++i) {
    check(i * 0.001);
    check(i * 1e-7);
    check(i);
    check(i * 1e10);
    check(i * 1e16);
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(ShortestDigits, Examples) {
  struct Row {
    double d;
    const char* digits;
    int decpt;
  };
  for (const Row& r : std::initializer_list<Row>{{1e-05, "1", -4},
                                                 {20000000.0, "2", 8},
                                                 {0.1 + 0.2, "30000000000000004", 0},
                                                 {5e-324, "5", -323},
                                                 {1.7976931348623157e308, "17976931348623157", 309},
                                                 {123.456, "123456", 3}}) {
    const auto sd = base::shortest_digits(r.d);
    EXPECT_EQ(std::string(sd.data(), static_cast<std::size_t>(sd.count)), r.digits);
    EXPECT_EQ(sd.decpt, r.decpt);
  }
}
