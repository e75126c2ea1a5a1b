/*
 * Reads settings from environment variables and sends every text that does not fit through one
 * refusal path. env_text treats unset and empty variables alike. env_integer parses with
 * decimal_integer, env_count narrows a size to the int64 range that env_integer checks, and
 * env_seconds parses with strtod. refuse either raises a ValueError or warns and returns the
 * fallback, so every setting words its refusal the same way.
 */
#include "base/env.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "base/warnings.hpp"

namespace base {

namespace {

template <class T>
T refuse(const char* name, const std::string& text, const std::string& what, T fallback, const std::string& shown,
         OnInvalid on_invalid) {
  std::string message = std::string(name) + " must be " + what + ", not " + repr_text(text);
  // The ValueError carries the message alone; only the warning adds the fallback, as text the
  // caller has already formatted as an integer or a real.
  if (on_invalid == OnInvalid::raise) throw ValueError(std::move(message));
  warn(WarningCategory::UserWarning, message + "; using the default " + shown);
  return fallback;
}

}  // namespace

std::optional<std::int64_t> decimal_integer(std::string_view text, std::int64_t least, std::int64_t most) {
  // from_chars takes no '+', so one is dropped. "+-5" keeps it and fails, and so does a lone "+".
  if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Refuses text that from_chars cannot read or that overflows int64, any trailing characters such
  // as "12abc", and values outside least..most.
  if (ec != std::errc() || end != text.data() + text.size() || v < least || v > most) return std::nullopt;
  return v;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::int64_t env_integer(const char* name, std::int64_t fallback, std::int64_t least, std::int64_t most,
                         OnInvalid on_invalid, const char* what) {
  const auto text = env_text(name);
  if (!text) return fallback;
  if (const auto v = decimal_integer(*text, least, most)) return *v;
  std::string range = what ? what
                      : least == 1 && most == std::numeric_limits<std::int64_t>::max()
                          ? "a positive integer"
                          : "an integer from " + std::to_string(least) + " to " + std::to_string(most);
  return refuse(name, *text, range, fallback, std::to_string(fallback), on_invalid);
}

std::size_t env_count(const char* name, std::size_t fallback, OnInvalid on_invalid) {
  // env_integer works in int64, so a larger fallback is clamped: a fallback of SIZE_MAX is passed,
  // shown and returned as 9223372036854775807.
  const auto shown = static_cast<std::int64_t>(
      std::min<std::size_t>(fallback, static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())));
  return static_cast<std::size_t>(
      env_integer(name, shown, 1, std::numeric_limits<std::int64_t>::max(), on_invalid));
}

double env_seconds(const char* name, double fallback, OnInvalid on_invalid) {
  const auto text = env_text(name);
  if (!text) return fallback;
  char* end = nullptr;
  const double v = std::strtod(text->c_str(), &end);
  // Taken only when strtod read something and stopped at the end of the text, and the value is
  // finite and positive. "1e999" overflows to infinity, and "0" or "nan" fail the last test.
  if (end != text->c_str() && *end == '\0' && std::isfinite(v) && v > 0) return v;
  return refuse(name, *text, "a positive number of seconds", fallback, repr_real(fallback), on_invalid);
}

}  // namespace base
