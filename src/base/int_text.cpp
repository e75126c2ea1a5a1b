/*
 * Keeps the limit on decimal digits for integer text and reads base-10 integers under it. The
 * process limit lives in one atomic, set on first use from the environment setting and later by
 * set_int_max_str_digits. An IntMaxStrDigitsScope overrides it for one thread through a
 * thread-local value, which int_max_str_digits checks first. parse_int strips the text, splits off
 * the sign, collects digits with take_digits and checks their count before it converts them with
 * std::from_chars.
 */
#include "base/int_text.hpp"

#include <atomic>
#include <charconv>
#include <limits>
#include <string>

#include "base/env.hpp"
#include "base/errors.hpp"
#include "base/pystr.hpp"
#include "base/text.hpp"
#include "base/text_head.hpp"
#include "base/warnings.hpp"

namespace base {

namespace {

constexpr const char* kSetting = "KORVENDAL_INT_MAX_STR_DIGITS";
constexpr const char* kSettingRange = "0 (no limit) or an integer of at least 640";

std::int64_t limit_from_environment() {
  // Values from 1 to 639 pass this range check but are below the least allowed limit, so the next
  // lines catch them: a setting of 100 warns and yields 4300.
  const std::int64_t v = env_integer(kSetting, kDefaultIntMaxStrDigits, 0, std::numeric_limits<std::int64_t>::max(),
                                     OnInvalid::warn, kSettingRange);
  if (v == 0 || v >= kIntMaxStrDigitsThreshold) return v;
  warn(WarningCategory::UserWarning, std::string(kSetting) + " must be " + kSettingRange + ", not " +
                                         repr_text(env_text(kSetting).value_or("")) + "; using the default " +
                                         std::to_string(kDefaultIntMaxStrDigits));
  return kDefaultIntMaxStrDigits;
}

std::atomic<std::int64_t>& process_limit() {
  // Set on the first call only, so the environment is read once per process and later changes to
  // the setting are not seen.
  static std::atomic<std::int64_t> limit{limit_from_environment()};
  return limit;
}

// A scope's limit on this thread; negative when none is open.
thread_local std::int64_t t_scope_limit = -1;

std::string limit_text(std::int64_t limit) {
  return "Exceeds the limit (" + std::to_string(limit) + " digits) for integer string conversion";
}

constexpr const char* kRaiseHint = "use sys.set_int_max_str_digits() to increase the limit";

// Digits with single underscores between them, appended to out; false for an
// empty or malformed run.
bool take_digits(std::string_view s, std::string& out) {
  if (s.empty() || s.front() == '_' || s.back() == '_') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      // s[i + 1] stays in range: the last character is known not to be an underscore, so an
      // underscore never ends the run.
      if (s[i + 1] == '_') return false;
      continue;
    }
    if (c < '0' || c > '9') return false;
    out.push_back(c);
  }
  return true;
}

}  // namespace

std::int64_t int_max_str_digits() {
  // A scope's 0 (no limit) still wins over the process limit; only a negative value means that no
  // scope is open.
  return t_scope_limit >= 0 ? t_scope_limit : process_limit().load(std::memory_order_relaxed);
}

void set_int_max_str_digits(std::int64_t limit) {
  if (limit != 0 && limit < kIntMaxStrDigitsThreshold) {
    throw ValueError("maxdigits must be 0 or larger than " + std::to_string(kIntMaxStrDigitsThreshold));
  }
  process_limit().store(limit);
}

IntMaxStrDigitsScope::IntMaxStrDigitsScope(std::int64_t limit) : saved_(t_scope_limit) {
  // A negative argument becomes 0 (no limit), because negative values are kept to mean "no scope".
  t_scope_limit = limit < 0 ? 0 : limit;
}

// Restoring the value saved at construction lets scopes nest: when the inner one ends, the outer
// one's limit is back in force.
IntMaxStrDigitsScope::~IntMaxStrDigitsScope() { t_scope_limit = saved_; }

std::string int_text_too_long_to_read(std::size_t digits) {
  return limit_text(int_max_str_digits()) + ": value has " + std::to_string(digits) + " digits; " + kRaiseHint;
}

void check_int_text_digits(std::size_t digits) {
  const std::int64_t limit = int_max_str_digits();
  if (limit > 0 && digits > static_cast<std::uint64_t>(limit)) throw ValueError(int_text_too_long_to_read(digits));
}

void int_too_long_to_write() { throw ValueError(limit_text(int_max_str_digits()) + "; " + kRaiseHint); }

std::int64_t parse_int(std::string_view text) {
  auto fail = [&]() -> std::int64_t {
    throw ValueError("invalid literal for int() with base 10: " + first_characters(repr_text(text), 200));
  };
  std::string_view s = pystr::strip(text);
  std::string digits;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    if (s.front() == '-') digits.push_back('-');
    s.remove_prefix(1);
  }
  // As Python: a well-formed run of digits too long for the limit is refused
  // as such, whatever follows it.
  const std::string_view run = s.substr(0, std::min(s.size(), s.find_first_not_of("0123456789_")));
  if (!take_digits(run, digits)) return fail();
  // digits holds at least one digit here, so front() is valid; the sign is not counted, so
  // "-1_000" counts 4 digits.
  check_int_text_digits(digits.size() - (digits.front() == '-' ? 1 : 0));
  if (run.size() != s.size()) return fail();
  std::int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // For example, "9223372036854775808" is one past INT64_MAX and ends here.
  if (ec == std::errc::result_out_of_range)
    throw OverflowError("int too large to convert to a 64-bit integer: " + repr_text(text));
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return fail();
  return v;
}

}  // namespace base
