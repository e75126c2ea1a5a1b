// The syntax that the wire's readers share (wire_read.cpp): internal to the
// razud library.
#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "base/text_head.hpp"
#include "base/utf8.hpp"
#include "platform/razud/wire.hpp"
#include "platform/razud/wire_read.hpp"

namespace platform::razud::wire::detail {

// The syntax that the reader and the checker share: where the text is, its
// words, numbers and texts (RFC 8259, strictly: no comments, texts in
// well-formed UTF-8).
class Lexer {
 public:
  Lexer(std::string_view text, std::size_t at)
      : begin_(text.data()), p_(text.data() + at), end_(text.data() + text.size()) {}
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

 protected:
  static constexpr std::size_t kMaxDepth = kMaxNesting;

  [[noreturn]] void fail(const std::string& what) const {
    throw base::ValueError("malformed message at byte " + std::to_string(p_ - begin_) + ": " + what);
  }

  void bom() {
    if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
  }

  void skip() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  void end_of_document() {
    skip();
    if (p_ != end_) fail("expected the end of the message");
  }

  static void deeper(std::size_t open) {
    if (open >= kMaxDepth) {
      throw base::ValueError("message nested deeper than " + std::to_string(kMaxDepth) + " levels");
    }
  }

  // Takes `c` when it comes next.
  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // After an item of a container closed by `close`: whether another follows.
  // A member's name and the ':' after it (p_ at the value).
  void member_name(std::string& k) {
    skip();
    if (p_ == end_ || *p_ != '"') fail("expected a member name");
    k.clear();
    text(k);
    skip();
    if (!take(':')) fail("expected ':'");
    skip();
  }

  bool another(char close) {
    if (take(',')) return true;
    if (take(close)) return false;
    fail(std::string("expected ',' or '") + close + "'");
  }

  void word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) fail("invalid literal");
    p_ += w.size();
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  void digits() {
    if (p_ == end_ || !digit(*p_)) fail("invalid number");
    while (p_ < end_ && digit(*p_)) ++p_;
  }

  // A number's token, from p_ on (past it when done).
  struct Number {
    const char* start;
    bool integer;
    bool negative;
  };
  Number lex_number() {
    Number n{p_, true, *p_ == '-'};
    if (n.negative) ++p_;
    if (p_ < end_ && *p_ == '0') {
      ++p_;
    } else {
      digits();
    }
    if (p_ < end_ && *p_ == '.') {
      n.integer = false;
      ++p_;
      digits();
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      n.integer = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      digits();
    }
    return n;
  }

  // The real of the token [start, p_).
  double real_of(const char* start) const {
    double d = 0;
    const auto read = std::from_chars(start, p_, d);
    if (read.ec == std::errc::result_out_of_range) {
      const std::string token(start, p_);
      d = std::strtod(token.c_str(), nullptr);  // inf, or a tiny value
      if (!std::isfinite(d)) throw base::ValueError("non-finite number in message: " + base::text_head(token));
    }
    return d;
  }

  // One text, from its opening quote; the bytes are checked as UTF-8.
  void text(std::string& out) {
    ++p_;
    while (true) {
      const char* run = p_;
      p_ += plain_run(p_, static_cast<std::size_t>(end_ - p_), true);
      out.append(run, p_);
      if (p_ == end_) fail("unterminated text");
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return;
      }
      if (c == '\\') {
        escape(out);
      } else if (c < 0x20) {
        fail("control character in a text");
      } else {
        multibyte(out);
      }
    }
  }

  void escape(std::string& out) {
    ++p_;
    if (p_ == end_) fail("unterminated text");
    const char e = *p_++;
    switch (e) {
      case '"': out.push_back('"'); return;
      case '\\': out.push_back('\\'); return;
      case '/': out.push_back('/'); return;
      case 'b': out.push_back('\b'); return;
      case 'f': out.push_back('\f'); return;
      case 'n': out.push_back('\n'); return;
      case 'r': out.push_back('\r'); return;
      case 't': out.push_back('\t'); return;
      case 'u': break;
      default: --p_; fail("invalid escape");
    }
    std::uint32_t cp = hex4();
    if (cp >= 0xDC00 && cp <= 0xDFFF) fail("a low surrogate without a high one");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') fail("a high surrogate without a low one");
      p_ += 2;
      const std::uint32_t low = hex4();
      if (low < 0xDC00 || low > 0xDFFF) fail("a high surrogate without a low one");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    base::utf8::append(out, cp);
  }

  std::uint32_t hex4() {
    if (end_ - p_ < 4) fail("invalid \\u escape");
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i, ++p_) {
      const char c = *p_;
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else fail("invalid \\u escape");
    }
    return v;
  }

  // One UTF-8 sequence of two to four bytes, well formed (no overlong form,
  // no surrogate, nothing past U+10FFFF), copied as it is.
  void multibyte(std::string& out) {
    std::uint32_t cp = 0;
    const std::string_view rest(p_, static_cast<std::size_t>(end_ - p_));
    const std::size_t n = base::utf8::decode(rest, 0, cp);
    if (n == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) fail("ill-formed UTF-8 in a text");
    out.append(p_, n);
    p_ += n;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
};

}  // namespace platform::razud::wire::detail
