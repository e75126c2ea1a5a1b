// Integers as decimal text, as Python's int and str bound them.
//
// parse_int is Python's int(text) in base 10, for names and options that
// carry a number as text ("random_5", "d_3_-1", an option value).
// Accepted: surrounding whitespace (Python's str.strip()), one sign, decimal
// digits with single underscores between them ("1_000"). Anything else is a
// ValueError with Python's text: "invalid literal for int() with base 10:
// 'x'" (the repr cut at 200 characters, as Python cuts it). A number
// beyond 64 bits is an OverflowError naming the text.
//
// The digit limit: converting between an integer and decimal text costs time
// that grows with the square of its length, so every such conversion (the
// literal reader, repr/str, the wire, protocol 0 pickles, parse_int) refuses
// more digits than int_max_str_digits(), before any of that work, with
// Python's texts (ValueError):
//   reading: "Exceeds the limit (4300 digits) for integer string conversion:
//             value has 5001 digits; use sys.set_int_max_str_digits() to
//             increase the limit"
//   writing: "Exceeds the limit (4300 digits) for integer string conversion;
//             use sys.set_int_max_str_digits() to increase the limit"
// The literal reader raises, as Python's, a SyntaxError of the reading text
// followed by " - Consider hexadecimal for huge integer literals to avoid
// decimal conversion limits." and the place. Digits are counted as Python
// counts them: leading zeros count, a sign and underscores do not. Power-of-two bases (and binary forms) are never
// limited. The limit is the setting KORVENDAL_INT_MAX_STR_DIGITS (read at
// first use; 0 means none; otherwise at least 640, as Python's), else 4300.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

std::int64_t parse_int(std::string_view text);

inline constexpr std::int64_t kDefaultIntMaxStrDigits = 4300;
// The least limit but none (0) that may be set.
inline constexpr std::int64_t kIntMaxStrDigitsThreshold = 640;

// The limit in force on this thread: a scope's, else the process's.
std::int64_t int_max_str_digits();
// Sets the process's limit (Python's sys.set_int_max_str_digits): ValueError
// "maxdigits must be 0 or larger than 640" for anything else.
void set_int_max_str_digits(std::int64_t limit);

// Another limit for the conversions on this thread while it lives (0: none),
// for forms that must carry what they hold, such as stored files.
class IntMaxStrDigitsScope {
 public:
  explicit IntMaxStrDigitsScope(std::int64_t limit);
  ~IntMaxStrDigitsScope();
  IntMaxStrDigitsScope(const IntMaxStrDigitsScope&) = delete;
  IntMaxStrDigitsScope& operator=(const IntMaxStrDigitsScope&) = delete;

 private:
  std::int64_t saved_;
};

// The reading error's text for `digits` digits under the limit in force.
std::string int_text_too_long_to_read(std::size_t digits);
// Throws the reading error when `digits` is beyond the limit in force.
void check_int_text_digits(std::size_t digits);
// Throws the writing error.
[[noreturn]] void int_too_long_to_write();

}  // namespace base
