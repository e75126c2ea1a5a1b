/*
 * Parses JSON text into an ordered_json with a hand-written recursive-descent Reader that checks
 * UTF-8 and escapes, limits nesting depth, and keeps numbers exact where it can. read_json builds
 * one Reader over the text and calls document, which skips an optional UTF-8 byte-order mark,
 * reads one value and accepts only whitespace or a NUL byte after it. value picks object, array,
 * string, a literal or number from the first byte; object and array raise the depth, and every
 * routine returns false at the first malformed byte, so any error gives an empty optional with no
 * position. The Reader keeps raw pointers into the caller's text, which must outlive the call.
 */
#include "platform/mcp/json_reader.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace platform::mcp {

namespace {

using ojson = nlohmann::ordered_json;

class Reader {
 public:
  Reader(std::string_view text, int max_depth)
      : p_(text.data()), end_(text.data() + text.size()), max_depth_(max_depth) {}

  bool document(ojson& out) {
    // A leading 0xEF must begin the full three-byte byte-order mark, which is skipped; any other
    // sequence starting with 0xEF is rejected before parsing.
    if (end_ - p_ >= 1 && static_cast<unsigned char>(*p_) == 0xEF) {
      if (end_ - p_ < 3 || static_cast<unsigned char>(p_[1]) != 0xBB || static_cast<unsigned char>(p_[2]) != 0xBF)
        return false;
      p_ += 3;
    }
    skip_space();
    if (!value(out, 0)) return false;
    skip_space();
    // The reference reader takes a NUL byte between tokens for the end of
    // the input.
    return p_ == end_ || *p_ == '\0';
  }

 private:
  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool literal(std::string_view word) {
    // Compares the exact lower-case word, so "True" or a truncated "nul" at the end of input
    // fails.
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // depth is that of the enclosing container; object and array receive depth+1 and check it, so
  // scalars never fail on depth. With max_depth 2, in {"a":{"b":[]}} the outer object is 1, the
  // inner 2 and the array 3, so the document is rejected.
  bool value(ojson& out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't':
        out = true;
        return literal("true");
      case 'f':
        out = false;
        return literal("false");
      case 'n':
        out = nullptr;
        return literal("null");
      // Anything else, a stray ']' or ',' included, reaches number, which fails on a non-digit;
      // that is how a misplaced separator is rejected.
      default: return number(out);
    }
  }

  bool object(ojson& out, int depth) {
    if (depth > max_depth_) return false;
    ++p_;
    out = ojson::object();
    skip_space();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      // Keys must be quoted strings, so a trailing comma as in {"a":1,} fails here.
      if (p_ == end_ || *p_ != '"') return false;
      std::string key;
      if (!string(key)) return false;
      skip_space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_space();
      // A repeated key keeps its first place and takes the last value.
      if (!value(out[key], depth)) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      skip_space();
    }
  }

  bool array(ojson& out, int depth) {
    if (depth > max_depth_) return false;
    ++p_;
    ojson::array_t items;
    skip_space();
    // An empty array returns before flat_items_ahead, which assumes at least one item follows.
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      out = std::move(items);
      return true;
    }
    if (p_ == end_) return false;
    items.reserve(flat_items_ahead());
    for (;;) {
      // Numbers, the bulk of a sweep, are made in place.
      if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) {
        Number n;
        if (!number(n)) return false;
        switch (n.kind) {
          case Number::Signed: items.emplace_back(n.i); break;
          case Number::Unsigned: items.emplace_back(n.u); break;
          case Number::Real: items.emplace_back(n.d); break;
          case Number::Big: items.push_back(base::json_big_int(n.digits)); break;
        }
      } else {
        items.emplace_back();
        if (!value(items.back(), depth)) return false;
      }
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        out = std::move(items);
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      skip_space();
      // After a comma an item must follow: a ']' there goes through value to number, which fails,
      // so [1,] is rejected.
      if (p_ == end_) return false;
    }
  }

  // How many items the array starting here holds, counted up to its end or
  // to the first string or nested structure (a size to reserve, nothing
  // more).
  std::size_t flat_items_ahead() const {
    // Starting at 1 counts the first item: for [1,2,"x"] the scan stops at the quote with 3, and
    // for [1, 2, 3] it reaches the ']' with 3.
    std::size_t n = 1;
    for (const char* q = p_; q < end_; ++q) {
      const char c = *q;
      if (c == ',') {
        ++n;
      } else if (c == ']' || c == '[' || c == '{' || c == '"') {
        break;
      }
    }
    return n;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after "\u".
  bool code_unit(std::uint32_t& unit) {
    // Needs four bytes left, each a hex digit in either case; built most significant digit first,
    // so "00e9" gives 0xE9.
    if (end_ - p_ < 4) return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex(p_[i]);
      if (h < 0) return false;
      unit = unit * 16 + static_cast<std::uint32_t>(h);
    }
    p_ += 4;
    return true;
  }

  // Takes a code point no higher than 0x10FFFF, as string's surrogate handling ensures; 0xE9
  // becomes the two bytes 0xC3 0xA9.
  static void append_utf8(std::string& s, std::uint32_t cp) {
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (cp >> 18));
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool continuation(int i, unsigned lo = 0x80, unsigned hi = 0xBF) const {
    // Byte i past p_ must exist and lie within [lo, hi]; the default range is that of continuation
    // bytes.
    if (end_ - p_ <= i) return false;
    const auto b = static_cast<unsigned char>(p_[i]);
    return b >= lo && b <= hi;
  }

  // One UTF-8 sequence of two to four bytes, copied when well formed.
  bool multibyte(std::string& s) {
    const auto b = static_cast<unsigned char>(*p_);
    int n = 0;
    // The narrowed second-byte ranges reject overlong forms (E0, F0), surrogates encoded in UTF-8
    // (ED) and code points above 0x10FFFF (F4); lead bytes C0, C1 and F5 and above leave n at 0
    // and fail.
    if (b >= 0xC2 && b <= 0xDF) {
      n = continuation(1) ? 2 : 0;
    } else if (b == 0xE0) {
      n = continuation(1, 0xA0) && continuation(2) ? 3 : 0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      n = continuation(1) && continuation(2) ? 3 : 0;
    } else if (b == 0xED) {
      n = continuation(1, 0x80, 0x9F) && continuation(2) ? 3 : 0;
    } else if (b == 0xF0) {
      n = continuation(1, 0x90) && continuation(2) && continuation(3) ? 4 : 0;
    } else if (b >= 0xF1 && b <= 0xF3) {
      n = continuation(1) && continuation(2) && continuation(3) ? 4 : 0;
    } else if (b == 0xF4) {
      n = continuation(1, 0x80, 0x8F) && continuation(2) && continuation(3) ? 4 : 0;
    }
    if (n == 0) return false;
    s.append(p_, static_cast<std::size_t>(n));
    p_ += n;
    return true;
  }

  bool string(std::string& s) {
    ++p_;  // the opening quote
    for (;;) {
      const char* run = p_;
      // Copies each run of printable ASCII in one append, stopping at a quote, a backslash, a
      // control byte or a byte of 0x80 and above.
      while (p_ < end_ && static_cast<unsigned char>(*p_) >= 0x20 && static_cast<unsigned char>(*p_) < 0x80 &&
             *p_ != '"' && *p_ != '\\')
        ++p_;
      s.append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      // Raw control characters must be escaped; a literal tab or newline inside a string fails.
      if (c < 0x20) return false;
      if (c >= 0x80) {
        if (!multibyte(s)) return false;
        continue;
      }
      // An escape.
      ++p_;
      if (p_ == end_) return false;
      const char e = *p_++;
      switch (e) {
        case '"': s += '"'; break;
        case '\\': s += '\\'; break;
        case '/': s += '/'; break;
        case 'b': s += '\b'; break;
        case 'f': s += '\f'; break;
        case 'n': s += '\n'; break;
        case 'r': s += '\r'; break;
        case 't': s += '\t'; break;
        case 'u': {
          std::uint32_t unit;
          if (!code_unit(unit)) return false;
          if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            std::uint32_t low;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!code_unit(low) || low < 0xDC00 || low > 0xDFFF) return false;
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(s, unit);
          break;
        }
        default: return false;
      }
    }
  }

  struct Number {
    // Only integers with no fraction or exponent become Signed, Unsigned or Big; any '.' or 'e'
    // makes Real even when the value is whole, as in 1e2.
    enum Kind { Signed, Unsigned, Real, Big } kind = Real;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0;
    // Points into the input text; json_big_int converts it during the parse, while that text is
    // still alive.
    std::string_view digits;  // Big: its text, '-' and digits
  };

  bool number(ojson& out) {
    Number n;
    if (!number(n)) return false;
    switch (n.kind) {
      case Number::Signed: out = n.i; break;
      case Number::Unsigned: out = n.u; break;
      case Number::Real: out = n.d; break;
      case Number::Big: out = base::json_big_int(n.digits); break;
    }
    return true;
  }

  bool number(Number& out) {
    const char* start = p_;
    bool negative = false;
    if (p_ < end_ && *p_ == '-') {
      negative = true;
      ++p_;
    }
    auto digit = [this] { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; };
    // A minus sign must be followed by a digit, so "-" alone fails, and a leading '+' never
    // reaches here as a digit.
    if (!digit()) return false;
    // The significant digits as an integer (while they fit in 19), and the
    // power of ten that scales them.
    std::uint64_t mantissa = 0;
    int significant = 0;
    int scale = 0;
    auto take = [&](char c) {
      // Leading zeros are skipped so they do not count toward the 19 digits; in 0.001 the two
      // zeros after the point only lower scale, leaving mantissa 1 and scale -3.
      if (mantissa == 0 && c == '0') return;
      if (significant < 19) mantissa = mantissa * 10 + static_cast<std::uint64_t>(c - '0');
      ++significant;
    };
    // A leading zero takes no more integer digits, so in 01 parsing stops after the 0 and the
    // caller then rejects the 1.
    if (*p_ == '0') {
      ++p_;
    } else {
      while (digit()) take(*p_++);
    }
    // Integer digits past the 19 kept become a positive power: 25 integer digits give scale 6.
    if (significant > 19) scale += significant - 19;
    bool integer = true;
    if (p_ < end_ && *p_ == '.') {
      integer = false;
      ++p_;
      if (!digit()) return false;
      while (digit()) {
        take(*p_++);
        // Fraction digits past the 19th are dropped without moving scale; those before it shift it
        // down, so 1.25 gives mantissa 125 and scale -2.
        if (significant <= 19) --scale;
      }
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      bool minus = false;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) minus = *p_++ == '-';
      if (!digit()) return false;
      int e = 0;
      while (digit()) {
        // Exponent digits stop accumulating once e reaches 100000, so a long exponent cannot
        // overflow int, while every digit is still consumed.
        if (e < 100000) e = e * 10 + (*p_ - '0');
        ++p_;
      }
      scale += minus ? -e : e;
    }
    if (integer) {
      if (negative) {
        std::int64_t v;
        // from_chars reads the minus sign as well, so -9223372036854775808 fits int64; anything
        // more negative becomes Big.
        const auto r = std::from_chars(start, p_, v);
        if (r.ec == std::errc() && r.ptr == p_) {
          out.kind = Number::Signed;
          out.i = v;
          return true;
        }
      } else {
        std::uint64_t v;
        // Non-negative integers go to uint64, so values up to 18446744073709551615 stay exact.
        const auto r = std::from_chars(start, p_, v);
        if (r.ec == std::errc() && r.ptr == p_) {
          out.kind = Number::Unsigned;
          out.u = v;
          return true;
        }
      }
      // Beyond 64 bits: an integer all the same, kept as its text.
      out.kind = Number::Big;
      out.digits = std::string_view(start, static_cast<std::size_t>(p_ - start));
      return true;
    }
    out.kind = Number::Real;
    // A mantissa and a power of ten that doubles hold exactly give the
    // correctly rounded value in one multiplication or division.
    static constexpr double kExact[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    // Both conditions keep the operands exact as doubles, so the single operation rounds once:
    // 1.25 becomes 125 / 1e2.
    if (significant <= 19 && mantissa <= (std::uint64_t{1} << 53) && scale >= -22 && scale <= 22) {
      const auto m = static_cast<double>(mantissa);
      const double d = scale >= 0 ? m * kExact[scale] : m / kExact[-scale];
      out.d = negative ? -d : d;
      return true;
    }
    double d;
    // Outside the fast path the whole token goes to from_chars for a correctly rounded value.
    const auto r = std::from_chars(start, p_, d);
    if (r.ec != std::errc() || r.ptr != p_) {
      // Out of range: the C library's conversion, as the reference reader
      // takes it (underflow gives a tiny or zero value, overflow infinity).
      const std::string token(start, p_);
      d = std::strtod(token.c_str(), nullptr);
    }
    // An infinity from strtod fails the whole document, so 1e400 is rejected while an underflowing
    // 1e-400 is kept as 0.
    if (!std::isfinite(d)) return false;
    out.d = d;
    return true;
  }

  const char* p_;
  const char* end_;
  int max_depth_;
};

}  // namespace

// Any failure, whether syntax, depth, UTF-8 or an infinite number, gives nullopt with no
// indication of where.
std::optional<nlohmann::ordered_json> read_json(std::string_view text, int max_depth) {
  ojson out;
  if (!Reader(text, max_depth).document(out)) return std::nullopt;
  return out;
}

}  // namespace platform::mcp
