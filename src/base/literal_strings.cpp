// Text tokens of the literal reader: prefixes, quotes, escapes, and the
// translation of line breaks that Python's source reader makes.
#include "base/errors.hpp"
#include "base/literal_lexer.hpp"
#include "base/unicode_names.hpp"
#include "base/utf8.hpp"

namespace base::literal_detail {

namespace {

bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
int hex_value(char c) {
  if (is_dec(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Offset of `pos` in a text body as Python's decoder of escapes counts it:
// the body's line breaks read as one "\n", and every other character beyond
// ASCII takes 10 bytes (Python hands such characters to the decoder as
// \UXXXXXXXX escapes).
std::size_t codec_position(std::string_view src, std::size_t body_start, std::size_t pos) {
  std::size_t out = 0;
  for (std::size_t j = body_start; j < pos;) {
    const auto c = static_cast<unsigned char>(src[j]);
    if (c == '\r' && j + 1 < pos && src[j + 1] == '\n') {
      j += 2;
      out += 1;
    } else if (c < 0x80) {
      j += 1;
      out += 1;
    } else {
      std::uint32_t cp;
      const std::size_t len = utf8::decode(src, j, cp);
      j += len == 0 ? 1 : len;
      out += 10;
    }
  }
  return out;
}

}  // namespace

void Lexer::escape_error(const Token& t, std::size_t start, std::size_t body_start, std::size_t first,
                         std::size_t last_excl, const char* what) const {
  const std::size_t a = codec_position(src_, body_start, first);
  if (t.bytes) {
    error(std::string("(value error) invalid \\") + what + " escape at position " + std::to_string(a), start);
  }
  const std::size_t b = codec_position(src_, body_start, last_excl) - 1;
  error("(unicode error) 'unicodeescape' codec can't decode bytes in position " + std::to_string(a) + "-" +
            std::to_string(b) + ": " + what,
        start);
}

void Lexer::decode_escape(Token& t, std::size_t& k, std::size_t start, std::size_t body_start, std::size_t body_end,
                          std::string& out) {
  // src_[k] is the backslash of a text that is neither raw nor an f-string.
  const std::size_t n = body_end;
  const std::size_t backslash = k;
  const char e = src_[k + 1];
  k += 2;
  switch (e) {
    case '\n': return;
    case '\r':
      if (k < n && src_[k] == '\n') ++k;
      return;
    case '\\': out.push_back('\\'); return;
    case '\'': out.push_back('\''); return;
    case '"': out.push_back('"'); return;
    case 'a': out.push_back('\a'); return;
    case 'b': out.push_back('\b'); return;
    case 'f': out.push_back('\f'); return;
    case 'n': out.push_back('\n'); return;
    case 'r': out.push_back('\r'); return;
    case 't': out.push_back('\t'); return;
    case 'v': out.push_back('\v'); return;
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
      std::uint32_t v = static_cast<std::uint32_t>(e - '0');
      for (int d = 0; d < 2 && k < n && is_oct(src_[k]); ++d, ++k)
        v = v * 8 + static_cast<std::uint32_t>(src_[k] - '0');
      if (t.bytes) out.push_back(static_cast<char>(v & 0xff));
      else utf8::append(out, v);
      return;
    }
    case 'x': case 'u': case 'U': {
      if (t.bytes && e != 'x') break;
      const int width = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      std::uint32_t v = 0;
      for (int d = 0; d < width; ++d, ++k) {
        if (k >= n || !is_hex(src_[k])) {
          escape_error(t, start, body_start, backslash, k,
                       t.bytes ? "x"
                       : e == 'x' ? "truncated \\xXX escape"
                       : e == 'u' ? "truncated \\uXXXX escape"
                                  : "truncated \\UXXXXXXXX escape");
        }
        v = v * 16 + static_cast<std::uint32_t>(hex_value(src_[k]));
      }
      if (v > 0x10ffff) escape_error(t, start, body_start, backslash, k, "illegal Unicode character");
      if (t.bytes) out.push_back(static_cast<char>(v));
      else utf8::append(out, v);
      return;
    }
    case 'N': {
      if (t.bytes) break;
      // \N{name}: the character of that name.
      if (k >= n || src_[k] != '{') escape_error(t, start, body_start, backslash, k, "malformed \\N character escape");
      const std::size_t name = k + 1;
      std::size_t close = name;
      while (close < n && src_[close] != '}') ++close;
      if (close == name || close >= n) {
        escape_error(t, start, body_start, backslash, close, "malformed \\N character escape");
      }
      const auto cp = unicode::lookup_name(src_.substr(name, close - name));
      if (!cp) escape_error(t, start, body_start, backslash, close + 1, "unknown Unicode character name");
      utf8::append(out, *cp);
      k = close + 1;
      return;
    }
    default: break;
  }
  // Not an escape: the backslash stays, the character is read normally.
  out.push_back('\\');
  k -= 1;
}

void Lexer::lex_string(Token& t, std::size_t quote_pos) {
  const std::size_t n = src_.size();
  const std::size_t start = i_;
  for (std::size_t k = i_; k < quote_pos; ++k) {
    const char ch = static_cast<char>(src_[k] | 0x20);
    t.raw |= ch == 'r';
    t.bytes |= ch == 'b';
    t.fstring |= ch == 'f';
  }
  const char q = src_[quote_pos];
  const bool triple = quote_pos + 2 < n && src_[quote_pos + 1] == q && src_[quote_pos + 2] == q;
  std::size_t k = quote_pos + (triple ? 3 : 1);
  const std::size_t body_start = k;
  // Find the end as Python's tokenizer does: a backslash protects the next
  // character; a line break ends a text in single quotes.
  bool plain = true;  // no backslash, no carriage return
  std::size_t body_end;
  for (;;) {
    if (k >= n) {
      error(triple ? "unterminated triple-quoted string literal" : "unterminated string literal",
            start);
    }
    const char c = src_[k];
    if (c == q) {
      if (!triple) {
        body_end = k++;
        break;
      }
      if (k + 2 < n && src_[k + 1] == q && src_[k + 2] == q) {
        body_end = k;
        k += 3;
        break;
      }
      ++k;
    } else if (c == '\\') {
      plain = false;
      if (k + 1 >= n) error("unterminated string literal", start);
      k += (src_[k + 1] == '\r' && k + 2 < n && src_[k + 2] == '\n') ? 3 : 2;
    } else if (c == '\n' || c == '\r') {
      if (!triple) error("unterminated string literal", start);
      plain &= c != '\r';
      ++k;
    } else {
      ++k;
    }
  }
  t.type = Tok::String;
  t.body = src_.substr(body_start, body_end - body_start);
  t.body_pos = body_start;
  t.end = i_ = k;
  std::string& out = t.str;
  out.clear();
  if (t.bytes) {
    for (std::size_t j = body_start; j < body_end; ++j) {
      if (static_cast<unsigned char>(src_[j]) >= 0x80) {
        error("bytes can only contain ASCII literal characters", start);
      }
    }
  }
  if (t.fstring) return;  // checked by the reader, never decoded
  if (plain) {
    out.assign(t.body);
    return;
  }
  out.reserve(t.body.size());
  for (std::size_t j = body_start; j < body_end;) {
    const char c = src_[j];
    if (c == '\r') {
      // Line breaks read as "\n", as Python's source reader translates them.
      out.push_back('\n');
      j += (j + 1 < body_end && src_[j + 1] == '\n') ? 2 : 1;
    } else if (c != '\\') {
      out.push_back(c);
      ++j;
    } else if (t.raw) {
      out.push_back('\\');
      ++j;
      if (src_[j] == '\r') {
        out.push_back('\n');
        j += (j + 1 < body_end && src_[j + 1] == '\n') ? 2 : 1;
      } else {
        out.push_back(src_[j]);
        ++j;
      }
    } else {
      decode_escape(t, j, start, body_start, body_end, out);
    }
  }
}

}  // namespace base::literal_detail
