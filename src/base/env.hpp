// Settings read from the environment: one place that decides what a set
// variable means, so that every setting treats a bad value alike.
//
// A variable that is unset or empty means "not given". A numeric setting
// whose text is not a number in its range (`abc`, `0`, `-5`, `1e999`, an
// integer beyond 64 bits) is never taken silently: with OnInvalid::warn
// (the default) a UserWarning names it,
//   "<NAME> must be <what>, not '<text>'; using the default <fallback>",
// and the fallback is used; with OnInvalid::raise the same text up to the
// ';' is a ValueError (for settings a program cannot run without, like a
// port).
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace base {

enum class OnInvalid { warn, raise };

// `text` as a whole number from `least` to `most`: decimal digits with an
// optional sign and nothing else (a leading zero is no base: "010" is 10);
// nothing for any other text or a number beyond the range. What settings and
// options of whole numbers take, in the environment or on a command line.
std::optional<std::int64_t> decimal_integer(std::string_view text, std::int64_t least, std::int64_t most);

// The variable's text when it is set and not empty.
std::optional<std::string> env_text(const char* name);

// A whole number from `least` to `most` (decimal digits with an optional
// sign, nothing else). `what` describes the range for the message; by
// default "a positive integer" (least 1) or "an integer from L to M".
std::int64_t env_integer(const char* name, std::int64_t fallback, std::int64_t least = 1,
                         std::int64_t most = std::numeric_limits<std::int64_t>::max(),
                         OnInvalid on_invalid = OnInvalid::warn, const char* what = nullptr);

// A positive whole number of bytes, items, threads...
std::size_t env_count(const char* name, std::size_t fallback, OnInvalid on_invalid = OnInvalid::warn);

// A positive finite number (seconds, by the message).
double env_seconds(const char* name, double fallback, OnInvalid on_invalid = OnInvalid::warn);

}  // namespace base
