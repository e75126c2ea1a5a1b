/*
 * Validates the body of an f-string by Python's rules without producing any value. FStringChecker
 * walks the body with one shared index: parse alternates literal parts and replacement fields, and
 * literal handles escapes and doubled braces. field scans an expression up to its '!', ':', '=' or
 * '}', hands the expression text to the compile callback, then reads the conversion and a format
 * spec parsed one level deeper. Every problem throws FStringError with an offset into the body.
 */
#include "base/literal_fstring.hpp"

#include <vector>

namespace base::literal_detail {

namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

class FStringChecker {
 public:
  FStringChecker(std::string_view body, bool raw,
                 const std::function<void(std::string_view)>& compile)
      : s_(body), raw_(raw), compile_(compile) {}

  void run() {
    std::size_t i = 0;
    parse(i, 0);
  }

 private:
  [[noreturn]] static void fail(const std::string& what, std::size_t at) {
    throw FStringError{what, at};
  }

  // A literal part, then a replacement field, until the end of the text or
  // (inside a format spec) the closing brace.
  void parse(std::size_t& i, int level) {
    for (;;) {
      literal(i, level);
      if (i >= s_.size() || s_[i] == '}') return;
      field(i, level);
    }
  }

  // Consumes text up to the next single brace. At level 0 a doubled brace is literal text and a
  // lone '}' is an error; inside a format spec either brace ends the part. On return, i sits at
  // that brace or at the end.
  void literal(std::size_t& i, int level) {
    const std::size_t n = s_.size();
    while (i < n) {
      char ch = s_[i++];
      if (!raw_ && ch == '\\' && i < n) {
        const std::size_t esc = i - 1;
        ch = s_[i++];
        if (ch == 'N') {
          // \N{name}: its braces are not a field.
          if (i < n && s_[i++] == '{') {
            while (i < n && s_[i++] != '}') {
            }
          }
          continue;
        }
        const int width = ch == 'x' ? 2 : ch == 'u' ? 4 : ch == 'U' ? 8 : 0;
        if (width) {
          unsigned long v = 0;
          for (int d = 0; d < width; ++d) {
            if (i + static_cast<std::size_t>(d) >= n || !is_hex(s_[i + static_cast<std::size_t>(d)])) {
              fail(std::string("(unicode error) truncated \\") + ch + " escape", esc);
            }
            const char h = s_[i + static_cast<std::size_t>(d)];
            v = v * 16 + static_cast<unsigned long>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
          }
          if (v > 0x10ffff) fail("(unicode error) illegal Unicode character", esc);
          i += static_cast<std::size_t>(width);
          continue;
        }
      }
      if (ch == '{' || ch == '}') {
        if (level == 0) {
          if (i < n && s_[i] == ch) {
            ++i;  // doubled brace
            continue;
          }
          if (ch == '}') fail("f-string: single '}' is not allowed", i - 1);
        }
        --i;
        return;
      }
    }
  }

  void field(std::size_t& i, int level) {
    const std::size_t n = s_.size();
    // Level 0 is the top and level 1 a field inside a format spec; a field inside that field's own
    // spec, as in f"{a:{b:{c}}}", is refused.
    if (level >= 2) fail("f-string: expressions nested too deeply", i);
    ++i;  // '{'
    const std::size_t expr_start = i;
    char quote = 0;
    bool triple = false;
    std::vector<char> parens;
    for (; i < n; ++i) {
      const char ch = s_[i];
      if (ch == '\\') fail("f-string expression part cannot include a backslash", i);
      if (quote) {
        if (ch == quote) {
          if (!triple) {
            quote = 0;
          } else if (i + 2 < n && s_[i + 1] == ch && s_[i + 2] == ch) {
            i += 2;
            quote = 0;
          }
        }
        continue;
      }
      if (ch == '\'' || ch == '"') {
        // A triple-quoted string inside the expression ends only at the same triple quote.
        triple = i + 2 < n && s_[i + 1] == ch && s_[i + 2] == ch;
        if (triple) i += 2;
        quote = ch;
      } else if (ch == '[' || ch == '{' || ch == '(') {
        // Open brackets are stacked so that ':' or '}' inside them does not end the expression.
        if (parens.size() >= 200) fail("f-string: too many nested parenthesis", i);
        parens.push_back(ch);
      } else if (ch == '#') {
        fail("f-string expression part cannot include '#'", i);
      } else if (parens.empty() && (ch == '!' || ch == ':' || ch == '}' || ch == '=' || ch == '>' || ch == '<')) {
        if (i + 1 < n && s_[i + 1] == '=' && ch != ':' && ch != '}') {
          ++i;  // !=, ==, <=, >=
          continue;
        }
        if (ch == '>' || ch == '<') continue;
        break;
      } else if (ch == ']' || ch == '}' || ch == ')') {
        if (parens.empty()) fail(std::string("f-string: unmatched '") + ch + "'", i);
        const char open = parens.back();
        parens.pop_back();
        if (!((open == '(' && ch == ')') || (open == '[' && ch == ']') || (open == '{' && ch == '}'))) {
          fail(std::string("f-string: closing parenthesis '") + ch +
                   "' does not match opening parenthesis '" + open + "'",
               i);
        }
      }
    }
    const std::size_t expr_end = i;
    if (quote) fail("f-string: unterminated string", i);
    if (!parens.empty()) fail(std::string("f-string: unmatched '") + parens.back() + "'", i);
    if (i >= n) fail("f-string: expecting '}'", i);
    const std::string_view expr = s_.substr(expr_start, expr_end - expr_start);
    if (expr.find_first_not_of(" \t\n\f\r") == std::string_view::npos) {
      fail("f-string: empty expression not allowed", expr_start);
    }
    compile_(expr);
    // A self-documenting '=' may be followed by whitespace before a conversion, spec or '}'.
    if (s_[i] == '=') {
      ++i;
      while (i < n && (s_[i] == ' ' || s_[i] == '\t' || s_[i] == '\n' || s_[i] == '\f' || s_[i] == '\r' || s_[i] == '\v')) ++i;
      if (i >= n) fail("f-string: expecting '}'", i);
    }
    if (s_[i] == '!') {
      ++i;
      if (i >= n) fail("f-string: expecting '}'", i);
      const char conv = s_[i++];
      if (conv != 's' && conv != 'r' && conv != 'a') {
        fail("f-string: invalid conversion character: expected 's', 'r', or 'a'", i - 1);
      }
    }
    if (i >= n) fail("f-string: expecting '}'", i);
    // The format spec is read as literal text and fields one level deeper, and it must stop at
    // this field's closing brace.
    if (s_[i] == ':') {
      ++i;
      if (i >= n) fail("f-string: expecting '}'", i);
      parse(i, level + 1);
    }
    if (i >= n || s_[i] != '}') fail("f-string: expecting '}'", i);
    ++i;
  }

  std::string_view s_;
  bool raw_;
  // Only a reference is held, so the checker must not outlive the callable; check_fstring keeps
  // both within one call.
  const std::function<void(std::string_view)>& compile_;
};

}  // namespace

void check_fstring(std::string_view body, bool raw,
                   const std::function<void(std::string_view)>& compile) {
  FStringChecker(body, raw, compile).run();
}

}  // namespace base::literal_detail
