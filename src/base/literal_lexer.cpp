/*
 * Splits literal-reader source into tokens, one per call to next(), which the parser pulls as it
 * goes. The Lexer keeps its position, the open-bracket level and whether a logical line is
 * starting. Together these decide when line breaks are tokens, when indentation is checked and
 * when nesting is too deep. Numbers are checked against Python's digit and underscore rules and
 * carry a 64-bit magnitude with a big flag or a double. Every error throws SyntaxError with a
 * 1-based line and column, and peek_op looks ahead by saving and restoring that state.
 */
#include "base/literal_lexer.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "base/errors.hpp"
#include "base/int_text.hpp"
#include "base/unicode_tables.hpp"
#include "base/utf8.hpp"

namespace base::literal_detail {

namespace {

bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_bin(char c) { return c == '0' || c == '1'; }
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_dec(c) || c == '_';
}
// A byte that may belong to a name: Python's tokenizer first gathers these,
// then checks the name against the identifier rules.
bool name_byte(char c) { return is_ascii_alnum(c) || static_cast<unsigned char>(c) >= 0x80; }
int hex_value(char c) {
  if (is_dec(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Upper-case hex digits, at least `width` of them (Python's "%04X").
std::string hex_upper(std::uint32_t c, int width = 4) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (; c != 0 || width > 0; c >>= 4, --width) s.insert(s.begin(), digits[c & 0xf]);
  return s;
}

// Only keywords the parser tells apart get their own Kw; the other keywords map to Kw::Other and
// so are never read as names. Words outside 2..8 bytes cannot be keywords and skip the table.
Kw classify(std::string_view w) {
  struct Entry {
    std::string_view word;
    Kw kw;
  };
  static constexpr Entry kWords[] = {
      {"None", Kw::None},     {"True", Kw::True},     {"False", Kw::False},   {"and", Kw::And},
      {"or", Kw::Or},         {"not", Kw::Not},       {"if", Kw::If},         {"else", Kw::Else},
      {"lambda", Kw::Lambda}, {"for", Kw::For},       {"async", Kw::Async},   {"in", Kw::In},
      {"is", Kw::Is},         {"await", Kw::Await},   {"yield", Kw::Yield},   {"from", Kw::From},
      {"as", Kw::Other},      {"assert", Kw::Other},  {"break", Kw::Other},   {"class", Kw::Other},
      {"continue", Kw::Other}, {"def", Kw::Other},    {"del", Kw::Other},     {"elif", Kw::Other},
      {"except", Kw::Other},  {"finally", Kw::Other}, {"global", Kw::Other},  {"import", Kw::Other},
      {"nonlocal", Kw::Other}, {"pass", Kw::Other},   {"raise", Kw::Other},   {"return", Kw::Other},
      {"try", Kw::Other},     {"while", Kw::Other},   {"with", Kw::Other},
  };
  if (w.size() < 2 || w.size() > 8) return Kw::Ident;
  for (const auto& e : kWords)
    if (e.word == w) return e.kw;
  return Kw::Ident;
}

// Prefixes match case-insensitively and in either order: one of r, u, b, f, or the pairs br and
// fr. So "Rb" and "fR" pass, but "ub" and "bf" do not.
bool string_prefix(std::string_view w) {
  if (w.empty() || w.size() > 2) return false;
  char a = static_cast<char>(w[0] | 0x20);
  if (w.size() == 1) return a == 'r' || a == 'u' || a == 'b' || a == 'f';
  char b = static_cast<char>(w[1] | 0x20);
  if (a > b) std::swap(a, b);
  return (a == 'b' && b == 'r') || (a == 'f' && b == 'r');
}

// Reads a float from cleaned digits ("12.5e-3"); values beyond the double
// range become inf or 0.0 as Python's float() does.
double read_float(const std::string& s) {
  double d = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), d);
  // Only an out-of-range result needs the fallback below; every other result comes straight from
  // from_chars.
  if (r.ec != std::errc::result_out_of_range) return d;
  // Decimal exponent of the first non-zero digit decides overflow or underflow.
  long long lead = 0;
  bool seen_point = false, found = false;
  long long int_digits = 0, frac_zeros = 0;
  std::size_t k = 0;
  for (; k < s.size() && s[k] != 'e'; ++k) {
    if (s[k] == '.') {
      seen_point = true;
    } else if (!found && s[k] == '0') {
      if (seen_point) ++frac_zeros;
    } else if (!found) {
      found = true;
      if (seen_point) lead = -(frac_zeros + 1);
      else int_digits = 1;
    } else if (!seen_point) {
      ++int_digits;
    }
  }
  if (found && int_digits > 0) lead = int_digits - 1;
  long long exp = 0;
  bool neg = false;
  if (k < s.size()) {
    ++k;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) neg = s[k++] == '-';
    // The exponent is capped at 1e9 so that very long exponents cannot overflow the accumulator.
    for (; k < s.size(); ++k) exp = std::min(exp * 10 + (s[k] - '0'), 1000000000LL);
  }
  // For "12.5e400", 1 + 400 > 0 gives inf; for "0.001e-400", -3 - 400 gives 0.0.
  return lead + (neg ? -exp : exp) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

}  // namespace

Lexer::Lexer(std::string_view src, std::size_t start, int max_depth)
    : src_(src), i_(start), max_depth_(max_depth) {}

// Columns count UTF-8 code points by skipping continuation bytes, and CR LF ends a line once. The
// message always ends in "(line L, column C)".
void Lexer::error(const std::string& what, std::size_t pos) const {
  std::size_t line = 1, col = 1;
  for (std::size_t k = 0; k < pos && k < src_.size(); ++k) {
    if (src_[k] == '\n' || (src_[k] == '\r' && (k + 1 >= src_.size() || src_[k + 1] != '\n'))) {
      ++line;
      col = 1;
    } else if ((static_cast<unsigned char>(src_[k]) & 0xc0) != 0x80) {
      ++col;
    }
  }
  throw SyntaxError(what + " (line " + std::to_string(line) + ", column " + std::to_string(col) +
                    ")");
}

// Builds the same message as error() and rethrows it as IndentationError.
void Lexer::indentation_error(std::size_t pos) const {
  try {
    error("unexpected indent", pos);
  } catch (const SyntaxError& e) {
    throw IndentationError(e.message());
  }
}

void Lexer::skip_blank() {
  const std::size_t n = src_.size();
  for (;;) {
    // Indentation is measured only at the start of a logical line outside brackets. A tab advances
    // to the next multiple of 8 (3 spaces then a tab give column 8), and a form feed resets the
    // column.
    if (line_start_ && level_ == 0) {
      // Indentation of a new logical line; blank and comment lines do not count.
      int col = 0;
      while (i_ < n) {
        const char c = src_[i_];
        if (c == ' ') ++col;
        else if (c == '\t') col = (col / 8 + 1) * 8;
        else if (c == '\f') col = 0;
        else break;
        ++i_;
      }
      // Blanks up to the end of the text are an indented line, not a blank one.
      if (i_ >= n) {
        if (col != 0) indentation_error(i_);
        return;
      }
      const char c = src_[i_];
      // A comment-only or blank line returns with line_start_ still set, so next() yields a
      // Newline and the following line is measured afresh.
      if (c == '#') {
        while (i_ < n && src_[i_] != '\n' && src_[i_] != '\r') ++i_;
        return;
      }
      if (c == '\n' || c == '\r') return;
      // Any indented logical line at bracket level 0 is an IndentationError.
      if (col != 0) indentation_error(i_);
      line_start_ = false;
    }
    if (i_ >= n) return;
    const char c = src_[i_];
    if (c == ' ' || c == '\t' || c == '\f') {
      ++i_;
    } else if (c == '#') {
      while (i_ < n && src_[i_] != '\n' && src_[i_] != '\r') ++i_;
    } else if (c == '\\') {
      // A backslash must be followed at once by LF, CR or CR LF, and further text must follow the
      // continuation.
      std::size_t k = i_ + 1;
      if (k < n && src_[k] == '\r') {
        ++k;
        if (k < n && src_[k] == '\n') ++k;
      } else if (k < n && src_[k] == '\n') {
        ++k;
      } else {
        error("unexpected character after line continuation character", i_);
      }
      if (k >= n) error("unexpected EOF while parsing", i_);
      i_ = k;
    } else if ((c == '\n' || c == '\r') && level_ > 0) {
      ++i_;
    } else {
      return;
    }
  }
}

void Lexer::next(Token& t) {
  skip_blank();
  t.type = Tok::End;
  t.op = Op::None;
  t.kw = Kw::Ident;
  t.pos = t.end = i_;
  // Flags are reset so that none carries over from the previous token.
  t.bytes = t.fstring = t.raw = t.big = false;
  if (i_ >= src_.size()) return;
  const char c = src_[i_];
  if (c == '\n' || c == '\r') {
    ++i_;
    if (c == '\r' && i_ < src_.size() && src_[i_] == '\n') ++i_;
    t.type = Tok::Newline;
    t.end = i_;
    line_start_ = true;
    return;
  }
  // A '.' starts a number only before a digit, so ".5" is a number while "..." goes to lex_op.
  if (is_dec(c) || (c == '.' && i_ + 1 < src_.size() && is_dec(src_[i_ + 1]))) {
    lex_number(t);
  } else if (c == '\'' || c == '"') {
    lex_string(t, i_);
  } else if (name_byte(c)) {
    lex_name(t);
  } else {
    lex_op(t);
  }
}

// next() can move the position, bracket level and line-start flag, so all three are restored. A
// lexing error during the peek reads as no operator and is raised again when the token is really
// read.
Op Lexer::peek_op() {
  const std::size_t i = i_;
  const int level = level_;
  const bool line_start = line_start_;
  Token tmp;
  try {
    next(tmp);
  } catch (const Error&) {
    tmp.type = Tok::End;
  }
  i_ = i;
  level_ = level;
  line_start_ = line_start;
  return tmp.type == Tok::Op ? tmp.op : Op::None;
}

void Lexer::lex_name(Token& t) {
  const std::size_t n = src_.size();
  std::size_t k = i_;
  bool ascii = true;
  while (k < n && name_byte(src_[k])) {
    ascii &= static_cast<unsigned char>(src_[k]) < 0x80;
    ++k;
  }
  const std::string_view word = src_.substr(i_, k - i_);
  // A valid prefix right before a quote makes a prefixed string, read from the quote while the
  // token still starts at the prefix.
  if (k < n && (src_[k] == '\'' || src_[k] == '"') && string_prefix(word)) {
    lex_string(t, k);
    return;
  }
  // Non-ASCII names are decoded and checked code point by code point: the first must be an
  // identifier start and the rest identifier continuations. Such names never become keywords.
  if (!ascii) {
    for (std::size_t j = i_; j < k;) {
      std::uint32_t cp = static_cast<unsigned char>(src_[j]);
      std::size_t len = 1;
      if (cp >= 0x80) {
        len = utf8::decode(src_, j, cp);
        if (len == 0) {
          error("invalid UTF-8 byte 0x" + hex_upper(static_cast<unsigned char>(src_[j]), 2), j);
        }
      }
      const bool ok = j == i_ ? unicode::id_start(cp) : unicode::id_continue(cp);
      if (!ok) {
        // An unprintable code point is reported by its number only; a printable one is also
        // quoted.
        if (!unicode::printable(cp)) error("invalid non-printable character U+" + hex_upper(cp), j);
        error("invalid character '" + std::string(src_.substr(j, len)) + "' (U+" + hex_upper(cp) + ")", j);
      }
      j += len;
    }
  }
  t.type = Tok::Name;
  t.kw = ascii ? classify(word) : Kw::Ident;
  t.end = i_ = k;
}

void Lexer::lex_op(Token& t) {
  const std::size_t n = src_.size();
  const char c = src_[i_];
  const char c1 = i_ + 1 < n ? src_[i_ + 1] : '\0';
  const char c2 = i_ + 2 < n ? src_[i_ + 2] : '\0';
  std::size_t len = 1;
  Op op = Op::None;
  switch (c) {
    case '(': op = Op::LPar; break;
    case '[': op = Op::LSqb; break;
    case '{': op = Op::LBrace; break;
    case ')': op = Op::RPar; break;
    case ']': op = Op::RSqb; break;
    case '}': op = Op::RBrace; break;
    case ',': op = Op::Comma; break;
    case ';': op = Op::Semi; break;
    case '~': op = Op::Tilde; break;
    case ':':
      if (c1 == '=') op = Op::Walrus, len = 2;
      else op = Op::Colon;
      break;
    case '.':
      if (c1 == '.' && c2 == '.') op = Op::Ellipsis, len = 3;
      else op = Op::Dot;
      break;
    case '+': op = c1 == '=' ? (len = 2, Op::AugAssign) : Op::Plus; break;
    case '-':
      if (c1 == '=') op = Op::AugAssign, len = 2;
      else if (c1 == '>') op = Op::Arrow, len = 2;
      else op = Op::Minus;
      break;
    case '*':
      if (c1 == '*') op = c2 == '=' ? (len = 3, Op::AugAssign) : (len = 2, Op::DoubleStar);
      else op = c1 == '=' ? (len = 2, Op::AugAssign) : Op::Star;
      break;
    case '/':
      if (c1 == '/') op = c2 == '=' ? (len = 3, Op::AugAssign) : (len = 2, Op::DoubleSlash);
      else op = c1 == '=' ? (len = 2, Op::AugAssign) : Op::Slash;
      break;
    case '%': op = c1 == '=' ? (len = 2, Op::AugAssign) : Op::Percent; break;
    case '@': op = c1 == '=' ? (len = 2, Op::AugAssign) : Op::At; break;
    case '&': op = c1 == '=' ? (len = 2, Op::AugAssign) : Op::Amper; break;
    case '|': op = c1 == '=' ? (len = 2, Op::AugAssign) : Op::VBar; break;
    case '^': op = c1 == '=' ? (len = 2, Op::AugAssign) : Op::Caret; break;
    case '<':
      if (c1 == '<') op = c2 == '=' ? (len = 3, Op::AugAssign) : (len = 2, Op::LShift);
      else op = c1 == '=' ? (len = 2, Op::LessEq) : Op::Less;
      break;
    case '>':
      if (c1 == '>') op = c2 == '=' ? (len = 3, Op::AugAssign) : (len = 2, Op::RShift);
      else op = c1 == '=' ? (len = 2, Op::GreaterEq) : Op::Greater;
      break;
    case '=': op = c1 == '=' ? (len = 2, Op::EqEq) : Op::Assign; break;
    case '!':
      if (c1 == '=') op = Op::NotEq, len = 2;
      break;
    default: break;
  }
  // A byte matching no operator, such as '$', '?' or a lone '!', is invalid syntax; control bytes
  // are named as non-printable, e.g. U+0001.
  if (op == Op::None) {
    const auto uc = static_cast<unsigned char>(c);
    if (uc < 0x20 || uc == 0x7f) error("invalid non-printable character U+" + hex_upper(uc), i_);
    error("invalid syntax", i_);
  }
  // With max_depth 200, the 201st unclosed opening bracket fails. A closing bracket at level 0
  // leaves the level at 0 for the parser to reject.
  if (op == Op::LPar || op == Op::LSqb || op == Op::LBrace) {
    if (++level_ > max_depth_) error("too many nested parentheses", i_);
  } else if ((op == Op::RPar || op == Op::RSqb || op == Op::RBrace) && level_ > 0) {
    --level_;
  }
  t.type = Tok::Op;
  t.op = op;
  t.end = i_ = i_ + len;
}

// Python's check after a number: a letter or digit straight after it is an
// error, except the keywords that valid code may put there ("1if x else y").
void Lexer::end_of_number(std::size_t k, const char* kind, bool& stop_at_keyword) const {
  stop_at_keyword = false;
  if (k >= src_.size()) return;
  const std::string_view rest = src_.substr(k);
  bool keyword = false;
  // A letter right after the number may start a keyword: "and", "else", "for", "or", "not", or for
  // 'i' a second letter f, n or s.
  switch (rest[0]) {
    case 'a': keyword = rest.starts_with("and"); break;
    case 'e': keyword = rest.starts_with("else"); break;
    case 'f': keyword = rest.starts_with("for"); break;
    case 'i': keyword = rest.size() > 1 && (rest[1] == 'f' || rest[1] == 'n' || rest[1] == 's'); break;
    case 'o': keyword = rest.starts_with("or"); break;
    case 'n': keyword = rest.starts_with("not"); break;
    default: break;
  }
  if (keyword) {
    stop_at_keyword = true;
    return;
  }
  // Any other letter, underscore or non-ASCII byte right after the number is an error, as in
  // "12abc".
  if (name_byte(rest[0])) error(std::string("invalid ") + kind + " literal", k);
}

// Digits with single underscores between them, appended to out without the
// underscores; k points at a digit. Returns the end position.
std::size_t Lexer::digits(std::size_t k, bool (*ok)(char), std::string& out, const char* kind) {
  const std::size_t n = src_.size();
  while (k < n) {
    const char c = src_[k];
    if (ok(c)) {
      out.push_back(c);
      ++k;
    } else if (c == '_') {
      // An underscore must sit between two valid digits: "1__0" fails at the first underscore and
      // "1_" at its end.
      if (k + 1 >= n || !ok(src_[k + 1])) error(std::string("invalid ") + kind + " literal", k);
      ++k;
    } else {
      break;
    }
  }
  return k;
}

void Lexer::lex_number(Token& t) {
  const std::size_t n = src_.size();
  const std::size_t start = i_;
  std::size_t k = i_;
  bool stop = false;
  t.type = Tok::Number;
  t.num = Token::Num::Int;
  t.mag = 0;
  t.real = 0;
  if (src_[k] == '0' && k + 1 < n && std::string_view("xXoObB").find(src_[k + 1]) != std::string_view::npos) {
    const char base_ch = static_cast<char>(src_[k + 1] | 0x20);
    const int shift = base_ch == 'x' ? 4 : base_ch == 'o' ? 3 : 1;
    bool (*ok)(char) = base_ch == 'x' ? is_hex : base_ch == 'o' ? is_oct : is_bin;
    const char* kind = base_ch == 'x' ? "hexadecimal" : base_ch == 'o' ? "octal" : "binary";
    k += 2;
    for (;;) {
      // One underscore is allowed right after the prefix and between digit groups, so "0x_1f" and
      // "0b1_0" are valid.
      if (k < n && src_[k] == '_') ++k;
      if (k >= n || !ok(src_[k])) {
        if (k < n && is_dec(src_[k])) {
          error(std::string("invalid digit '") + src_[k] + "' in " + kind + " literal", k);
        }
        error(std::string("invalid ") + kind + " literal", k);
      }
      while (k < n && ok(src_[k])) {
        // big is set once bits would be shifted out of 64; the parser then ignores mag and keeps
        // the token text.
        if (t.mag >> (64 - shift)) t.big = true;
        t.mag = (t.mag << shift) | static_cast<std::uint64_t>(hex_value(src_[k]));
        ++k;
      }
      if (k >= n || src_[k] != '_') break;
    }
    // A decimal digit after an octal or binary run is named in the error: "0b102" gives "invalid
    // digit '2' in binary literal".
    if (k < n && is_dec(src_[k])) {
      error(std::string("invalid digit '") + src_[k] + "' in " + kind + " literal", k);
    }
    end_of_number(k, kind, stop);
    t.end = i_ = k;
    return;
  }

  std::string& s = scratch_;
  s.clear();
  bool is_float = false;
  if (is_dec(src_[k])) k = digits(k, is_dec, s, "decimal");
  // Missing parts are filled in, so ".5" is read as "0.5" and "1." as "1.0".
  if (s.empty()) s.push_back('0');
  if (k < n && src_[k] == '.') {
    is_float = true;
    s.push_back('.');
    ++k;
    if (k < n && is_dec(src_[k])) k = digits(k, is_dec, s, "decimal");
    else s.push_back('0');
  }
  if (k < n && (src_[k] == 'e' || src_[k] == 'E')) {
    std::size_t e = k + 1;
    const bool sign = e < n && (src_[e] == '+' || src_[e] == '-');
    if (sign) ++e;
    if (e < n && is_dec(src_[e])) {
      s.push_back('e');
      if (sign) s.push_back(src_[e - 1]);
      k = digits(e, is_dec, s, "decimal");
      is_float = true;
    } else if (sign || !src_.substr(k).starts_with("else")) {
      error("invalid decimal literal", sign ? e : k);
    }
  }
  if (k < n && (src_[k] == 'j' || src_[k] == 'J')) {
    ++k;
    end_of_number(k, "imaginary", stop);
    t.num = Token::Num::Imag;
    t.real = read_float(s);
  } else if (is_float) {
    end_of_number(k, "decimal", stop);
    t.num = Token::Num::Float;
    t.real = read_float(s);
  } else {
    // A decimal integer with a leading zero fails when any digit is non-zero, as "007" does;
    // all-zero forms such as "000" are allowed.
    if (s.size() > 1 && s[0] == '0' && s.find_first_not_of('0') != std::string::npos) {
      error("leading zeros in decimal integer literals are not permitted; use an 0o prefix for "
            "octal integers",
            start);
    }
    end_of_number(k, "decimal", stop);
    for (char c : s) {
      const auto d = static_cast<std::uint64_t>(c - '0');
      // big is set before mag * 10 + d could exceed the 64-bit range, so the magnitude stays exact
      // until then.
      if (t.mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) t.big = true;
      t.mag = t.mag * 10 + d;
    }
    // As Python, a literal beyond 64 bits is read as decimal text: bounded
    // by the digit limit, before any costly work.
    if (t.big && int_max_str_digits() > 0 && s.size() > static_cast<std::uint64_t>(int_max_str_digits())) {
      error(int_text_too_long_to_read(s.size()) +
                " - Consider hexadecimal for huge integer literals to avoid decimal conversion limits.",
            start);
    }
  }
  t.end = i_ = k;
}

}  // namespace base::literal_detail
