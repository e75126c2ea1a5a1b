#include "base/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "base/unicode_tables.hpp"
#include "base/utf8.hpp"
#include "base/value.hpp"

namespace base {

namespace {

// Python's float formatting in 'r' mode (shortest text that reads back to the
// same double); add_dot_0 is set for float repr and clear inside complex repr.
void format_r(std::string& out, double d, bool add_dot_0) {
  if (std::isnan(d)) {
    out += "nan";
    return;
  }
  if (std::signbit(d)) {
    out.push_back('-');
    d = -d;
  }
  if (std::isinf(d)) {
    out += "inf";
    return;
  }
  if (d == 0) {
    out += add_dot_0 ? "0.0" : "0";
    return;
  }
  // Shortest round-trip digits in scientific form: D[.DDD]e(+|-)XX[X].
  char buf[40];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  char digits[24];
  int n = 0;
  const char* p = buf;
  digits[n++] = *p++;
  if (*p == '.') {
    ++p;
    while (*p != 'e') digits[n++] = *p++;
  }
  ++p;  // 'e'
  const bool neg_exp = *p++ == '-';
  int exp = 0;
  while (p < res.ptr) exp = exp * 10 + (*p++ - '0');
  if (neg_exp) exp = -exp;
  while (n > 1 && digits[n - 1] == '0') --n;
  // Python's decpt: value = 0.DIGITS * 10^decpt.
  const int decpt = exp + 1;

  if (decpt <= -4 || decpt > 16) {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<std::size_t>(n - 1));
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    const int a = exp < 0 ? -exp : exp;
    if (a >= 100) out.push_back(static_cast<char>('0' + a / 100));
    out.push_back(static_cast<char>('0' + a / 10 % 10));
    out.push_back(static_cast<char>('0' + a % 10));
    return;
  }
  if (decpt <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-decpt), '0');
    out.append(digits, static_cast<std::size_t>(n));
  } else if (decpt >= n) {
    out.append(digits, static_cast<std::size_t>(n));
    out.append(static_cast<std::size_t>(decpt - n), '0');
    if (add_dot_0) out += ".0";
  } else {
    out.append(digits, static_cast<std::size_t>(decpt));
    out.push_back('.');
    out.append(digits + decpt, static_cast<std::size_t>(n - decpt));
  }
}

const char kHex[] = "0123456789abcdef";

void append_hex(std::string& out, std::uint32_t c, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(kHex[(c >> (4 * i)) & 0xf]);
}

// ASCII bytes that repr copies unchanged (the quote is checked separately).
struct PlainTable {
  bool plain[128];
  constexpr PlainTable() : plain() {
    for (int c = 0x20; c < 0x7f; ++c) plain[c] = c != '\\';
  }
};
constexpr PlainTable kPlain;

void repr_items(std::string& out, const std::vector<Value>& items) {
  bool first = true;
  for (const auto& e : items) {
    if (!first) out += ", ";
    first = false;
    repr_to(out, e);
  }
}

void repr_array(std::string& out, const Array& a) {
  out += "array(";
  repr_to(out, a.to_list());
  if (a.dtype() == Array::Dtype::Complex && a.size() == 0) out += ", dtype=complex128";
  out.push_back(')');
}

void repr_complex_to(std::string& out, std::complex<double> c) {
  const double re = c.real(), im = c.imag();
  if (re == 0 && !std::signbit(re)) {
    format_r(out, im, false);
    out.push_back('j');
    return;
  }
  out.push_back('(');
  format_r(out, re, false);
  // The imaginary part always carries a sign; a NaN's own sign is ignored.
  if (std::isnan(im) || !std::signbit(im)) out.push_back('+');
  format_r(out, im, false);
  out += "j)";
}

}  // namespace

void repr_real_to(std::string& out, double d) { format_r(out, d, true); }

std::string repr_real(double d) {
  std::string out;
  format_r(out, d, true);
  return out;
}

std::string repr_complex(std::complex<double> c) {
  std::string out;
  repr_complex_to(out, c);
  return out;
}

void repr_text_to(std::string& out, std::string_view s) {
  const bool has_single = std::memchr(s.data(), '\'', s.size()) != nullptr;
  const bool has_double = has_single && std::memchr(s.data(), '"', s.size()) != nullptr;
  const char quote = (has_single && !has_double) ? '"' : '\'';
  out.reserve(out.size() + s.size() + 2);
  out.push_back(quote);
  std::size_t i = 0, run = 0;  // s[run, i) is copied unchanged
  const std::size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (kPlain.plain[c] && c != static_cast<unsigned char>(quote)) {
        ++i;
        continue;
      }
      out.append(s.data() + run, i - run);
      switch (c) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\\': out += "\\\\"; break;
        default:
          if (c == static_cast<unsigned char>(quote)) {
            out.push_back('\\');
            out.push_back(quote);
          } else {
            out += "\\x";
            append_hex(out, c, 2);
          }
      }
      run = ++i;
      continue;
    }
    std::uint32_t cp = 0;
    const std::size_t len = utf8::decode(s, i, cp);
    if (len != 0 && unicode::printable(cp)) {
      i += len;
      continue;
    }
    out.append(s.data() + run, i - run);
    if (len == 0) {
      // Not UTF-8: show the byte as an escape rather than corrupting the text.
      out += "\\x";
      append_hex(out, c, 2);
      run = ++i;
      continue;
    }
    if (cp <= 0xff) {
      out += "\\x";
      append_hex(out, cp, 2);
    } else if (cp <= 0xffff) {
      out += "\\u";
      append_hex(out, cp, 4);
    } else {
      out += "\\U";
      append_hex(out, cp, 8);
    }
    i += len;
    run = i;
  }
  out.append(s.data() + run, n - run);
  out.push_back(quote);
}

std::string repr_text(std::string_view s) {
  std::string out;
  repr_text_to(out, s);
  return out;
}

void repr_to(std::string& out, const Value& v) {
  const auto& st = v.storage();
  switch (v.kind()) {
    case Kind::None: out += "None"; return;
    case Kind::Bool: out += *std::get_if<bool>(&st) ? "True" : "False"; return;
    case Kind::Int: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, *std::get_if<std::int64_t>(&st));
      out.append(buf, r.ptr);
      return;
    }
    case Kind::Real: format_r(out, *std::get_if<double>(&st), true); return;
    case Kind::Complex: repr_complex_to(out, *std::get_if<std::complex<double>>(&st)); return;
    case Kind::Text: repr_text_to(out, *std::get_if<std::string>(&st)); return;
    case Kind::List:
      out.push_back('[');
      repr_items(out, *std::get_if<List>(&st));
      out.push_back(']');
      return;
    case Kind::Tuple: {
      const Tuple& t = *std::get_if<Tuple>(&st);
      out.push_back('(');
      repr_items(out, t);
      if (t.size() == 1) out.push_back(',');
      out.push_back(')');
      return;
    }
    case Kind::Dict: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, val] : *std::get_if<Dict>(&st)) {
        if (!first) out += ", ";
        first = false;
        repr_to(out, k);
        out += ": ";
        repr_to(out, val);
      }
      out.push_back('}');
      return;
    }
    case Kind::Set: {
      const Set& s = *std::get_if<Set>(&st);
      if (s.empty()) {
        out += "set()";
        return;
      }
      out.push_back('{');
      repr_items(out, s.items());
      out.push_back('}');
      return;
    }
    case Kind::Array: repr_array(out, *std::get_if<Array>(&st)); return;
    case Kind::Handle: {
      const auto& h = *std::get_if<Handle>(&st);
      out += h ? h->repr() : "None";
      return;
    }
  }
}

std::string repr(const Value& v) {
  std::string out;
  repr_to(out, v);
  return out;
}

std::string str(const Value& v) {
  if (v.is_text()) return v.as_text();
  return repr(v);
}

namespace {

// Runs std::to_chars with a buffer large enough for any double in the
// requested form; non-finite values print as Python does.
template <class... Fmt>
std::string format_with(double d, Fmt... fmt) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string buf(400, '\0');
  for (;;) {
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), d, fmt...);
    if (r.ec == std::errc()) {
      buf.resize(static_cast<std::size_t>(r.ptr - buf.data()));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

std::string format_exp(double d, int precision) {
  return format_with(d, std::chars_format::scientific, precision < 0 ? 0 : precision);
}

std::string format_fixed(double d, int precision) {
  return format_with(d, std::chars_format::fixed, precision < 0 ? 0 : precision);
}

std::string format_general(double d, int precision) {
  return format_with(d, std::chars_format::general, precision < 1 ? 1 : precision);
}

}  // namespace base
