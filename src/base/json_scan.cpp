/*
 * Scans one JSON object's text with a cursor that only moves forward and never allocates. member
 * drives the walk: it skips an optional UTF-8 byte order mark and whitespace, then reads key,
 * colon, value and comma in turn. skip_text_rest, skip_scalar and skip_value step past each part.
 * The walk stops at the first character that does not fit and returns what it has found so far.
 */
#include "base/json_scan.hpp"

#include <cstring>

namespace base {

namespace {

class Walk {
 public:
  explicit Walk(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<std::string_view> member(std::string_view name) {
    if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
    std::optional<std::string_view> found;
    skip_space();
    if (!take('{')) return found;
    skip_space();
    if (take('}')) return found;
    while (true) {
      skip_space();
      const char* key = p_;
      if (!take('"') || !skip_text_rest()) return found;
      // The key's raw text between its quotes, with escapes left as written; the length leaves out
      // both quote characters.
      const std::string_view written(key + 1, static_cast<std::size_t>(p_ - key - 2));
      skip_space();
      if (!take(':')) return found;
      skip_space();
      const char* value = p_;
      if (!skip_value()) return found;
      // A later match replaces an earlier one, so for {"id":1,"id":2 the result is "2" even though
      // the closing brace is missing.
      if (written == name) found = std::string_view(value, static_cast<std::size_t>(p_ - value));
      skip_space();
      if (!take(',')) return found;
    }
  }

 private:
  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // After a text's opening quote: up to and past its closing one.
  bool skip_text_rest() {
    while (p_ < end_) {
      const char c = *p_++;
      if (c == '"') return true;
      // A backslash takes the next character with it, so an escaped quote does not end the text.
      if (c == '\\') {
        if (p_ == end_) return false;
        ++p_;
      }
    }
    return false;
  }

  // A number or a word: the characters they may be made of.
  bool skip_scalar() {
    const char* start = p_;
    while (p_ < end_ && ((*p_ >= '0' && *p_ <= '9') || (*p_ >= 'a' && *p_ <= 'z') || *p_ == '-' || *p_ == '+' ||
                         *p_ == '.' || *p_ == 'E')) {
      ++p_;
    }
    return p_ != start;
  }

  // One value; a container up to its matching bracket (the brackets of the
  // texts inside it left aside).
  bool skip_value() {
    if (p_ == end_) return false;
    if (*p_ == '"') {
      ++p_;
      return skip_text_rest();
    }
    if (*p_ != '{' && *p_ != '[') return skip_scalar();
    // The loop counts the opening bracket itself, and any closing bracket lowers the depth,
    // whichever kind opened it.
    std::size_t depth = 0;
    while (p_ < end_) {
      const char c = *p_++;
      if (c == '"') {
        if (!skip_text_rest()) return false;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return true;
      }
    }
    return false;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

std::optional<std::string_view> json_member_text(std::string_view text, std::string_view name) {
  return Walk(text).member(name);
}

}  // namespace base
