/*
 * Reads settings from environment variables with strtoull or strtod on each call, returning the
 * fallback when a variable is unset or empty and raising ValueError through one message helper
 * when its text is not entirely a positive number.
 */
#include "base/settings.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "base/errors.hpp"

namespace base::settings {

namespace {

[[noreturn]] void bad(const char* name, const char* value, const char* expected) {
  throw ValueError(std::string(name) + " must be " + expected + ", not '" + value + "'");
}

}  // namespace

std::size_t count(const char* name, std::size_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  // strtoull accepts a sign and turns "-1" into a huge value, so a leading sign is rejected
  // explicitly; trailing text such as "8k", zero and out-of-range values also fail.
  if (end == text || *end != '\0' || v == 0 || errno == ERANGE || *text == '-' || *text == '+')
    bad(name, text, "a positive integer");
  return static_cast<std::size_t>(v);
}

double seconds(const char* name, double fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  // !(v > 0) also rejects NaN, and isfinite rejects "inf", so "0", "-1" and "nan" all raise.
  if (end == text || *end != '\0' || !std::isfinite(v) || !(v > 0)) bad(name, text, "a positive number of seconds");
  return v;
}

}  // namespace base::settings
