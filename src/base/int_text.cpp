#include "base/int_text.hpp"

#include <charconv>
#include <string>

#include "base/errors.hpp"
#include "base/pystr.hpp"
#include "base/text.hpp"

namespace base {

namespace {

// Digits with single underscores between them, appended to out; false for an
// empty or malformed run.
bool take_digits(std::string_view s, std::string& out) {
  if (s.empty() || s.front() == '_' || s.back() == '_') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      if (s[i + 1] == '_') return false;
      continue;
    }
    if (c < '0' || c > '9') return false;
    out.push_back(c);
  }
  return true;
}

}  // namespace

std::int64_t parse_int(std::string_view text) {
  auto fail = [&]() -> std::int64_t {
    throw ValueError("invalid literal for int() with base 10: " + repr_text(text));
  };
  std::string_view s = pystr::strip(text);
  std::string digits;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    if (s.front() == '-') digits.push_back('-');
    s.remove_prefix(1);
  }
  if (!take_digits(s, digits)) return fail();
  std::int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range)
    throw OverflowError("int too large to convert to a 64-bit integer: " + repr_text(text));
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return fail();
  return v;
}

}  // namespace base
