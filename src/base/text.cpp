#include "base/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "base/value.hpp"

namespace base {

namespace {

// Shortest round-trip digits of |d| and the position of the decimal point
// (Python's decpt: value = 0.DIGITS * 10^decpt).
void shortest_digits(double d, std::string& digits, int& decpt) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  digits.clear();
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  decpt = exp + 1;
}

void append_exponent(std::string& out, int exp) {
  out.push_back(exp < 0 ? '-' : '+');
  const int a = exp < 0 ? -exp : exp;
  if (a < 10) out.push_back('0');
  out += std::to_string(a);
}

// Python's float formatting in 'r' mode; add_dot_0 is set for float repr and
// clear inside complex repr.
void format_r(std::string& out, double d, bool add_dot_0) {
  if (std::isnan(d)) {
    out += "nan";
    return;
  }
  if (std::signbit(d)) out.push_back('-');
  if (std::isinf(d)) {
    out += "inf";
    return;
  }
  if (d == 0) {
    out += add_dot_0 ? "0.0" : "0";
    return;
  }
  std::string digits;
  int decpt = 0;
  shortest_digits(d, digits, decpt);
  const int n = static_cast<int>(digits.size());
  if (decpt <= -4 || decpt > 16) {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    out.push_back('e');
    append_exponent(out, decpt - 1);
    return;
  }
  if (decpt <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-decpt), '0');
    out += digits;
  } else if (decpt >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(decpt - n), '0');
    if (add_dot_0) out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(decpt));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(decpt), std::string::npos);
  }
}

// Code points that Python's str.isprintable() rejects beyond the ASCII
// controls: separators other than the space, format characters, surrogates,
// private use and non-characters.
bool printable(std::uint32_t c) {
  if (c < 0x20 || c == 0x7f) return false;
  if (c < 0x7f) return true;
  if (c <= 0xa0) return false;
  if (c == 0xad) return false;
  if ((c >= 0x600 && c <= 0x605) || c == 0x61c || c == 0x6dd || c == 0x70f || c == 0x890 ||
      c == 0x891 || c == 0x8e2 || c == 0x180e)
    return false;
  if (c == 0x1680 || (c >= 0x2000 && c <= 0x200f) || (c >= 0x2028 && c <= 0x202f) ||
      (c >= 0x205f && c <= 0x2064) || (c >= 0x2066 && c <= 0x206f) || c == 0x3000)
    return false;
  if (c >= 0xd800 && c <= 0xf8ff) return false;  // surrogates and private use
  if (c == 0xfeff || (c >= 0xfff9 && c <= 0xfffb) || c == 0xfffe || c == 0xffff) return false;
  if (c == 0x110bd || c == 0x110cd || (c >= 0x13430 && c <= 0x1343f) ||
      (c >= 0x1bca0 && c <= 0x1bca3) || (c >= 0x1d173 && c <= 0x1d17a) || c == 0xe0001 ||
      (c >= 0xe0020 && c <= 0xe007f))
    return false;
  if (c >= 0xf0000) return false;  // supplementary private use
  if ((c & 0xfffe) == 0xfffe) return false;
  return true;
}

const char kHex[] = "0123456789abcdef";

void append_hex(std::string& out, std::uint32_t c, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(kHex[(c >> (4 * i)) & 0xf]);
}

// Decodes one UTF-8 sequence; returns its length, or 0 for an invalid byte.
std::size_t decode_utf8(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  std::uint32_t min;
  if ((b0 & 0xe0) == 0xc0) {
    len = 2;
    cp = b0 & 0x1f;
    min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3;
    cp = b0 & 0x0f;
    min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  if (cp < min || cp > 0x10ffff) return 0;
  return len;
}

void repr_seq(std::string& out, const std::vector<Value>& items, char open, char close,
              bool tuple) {
  out.push_back(open);
  bool first = true;
  for (const auto& e : items) {
    if (!first) out += ", ";
    first = false;
    repr_to(out, e);
  }
  if (tuple && items.size() == 1) out.push_back(',');
  out.push_back(close);
}

void repr_array(std::string& out, const Array& a) {
  out += "array(";
  repr_to(out, a.to_list());
  if (a.dtype() == Array::Dtype::Complex && a.size() == 0) out += ", dtype=complex128";
  out.push_back(')');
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
  const double re = c.real(), im = c.imag();
  if (re == 0 && !std::signbit(re)) {
    format_r(out, im, false);
    out.push_back('j');
    return out;
  }
  out.push_back('(');
  format_r(out, re, false);
  if (std::isnan(im) || !std::signbit(im)) out.push_back('+');
  format_r(out, im, false);
  out += "j)";
  return out;
}

void repr_text_to(std::string& out, std::string_view s) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  const char quote = (has_single && !has_double) ? '"' : '\'';
  out.push_back(quote);
  std::size_t i = 0;
  while (i < s.size()) {
    const char ch = s[i];
    const auto uc = static_cast<unsigned char>(ch);
    if (uc < 0x80) {
      if (ch == quote || ch == '\\') {
        out.push_back('\\');
        out.push_back(ch);
      } else if (ch == '\t') {
        out += "\\t";
      } else if (ch == '\n') {
        out += "\\n";
      } else if (ch == '\r') {
        out += "\\r";
      } else if (uc < 0x20 || uc == 0x7f) {
        out += "\\x";
        append_hex(out, uc, 2);
      } else {
        out.push_back(ch);
      }
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    const std::size_t len = decode_utf8(s, i, cp);
    if (len == 0) {
      // Not UTF-8: show the byte as an escape rather than corrupting the text.
      out += "\\x";
      append_hex(out, uc, 2);
      ++i;
      continue;
    }
    if (printable(cp)) {
      out.append(s.substr(i, len));
    } else if (cp <= 0xff) {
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
  }
  out.push_back(quote);
}

std::string repr_text(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  repr_text_to(out, s);
  return out;
}

void repr_to(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::None: out += "None"; return;
    case Kind::Bool: out += v.as_bool() ? "True" : "False"; return;
    case Kind::Int: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.as_int());
      out.append(buf, r.ptr);
      return;
    }
    case Kind::Real: format_r(out, v.as_real(), true); return;
    case Kind::Complex: out += repr_complex(v.as_complex()); return;
    case Kind::Text: repr_text_to(out, v.as_text()); return;
    case Kind::List: repr_seq(out, v.as_list(), '[', ']', false); return;
    case Kind::Tuple: repr_seq(out, v.as_tuple(), '(', ')', true); return;
    case Kind::Dict: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, val] : v.as_dict()) {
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
      if (v.as_set().empty()) {
        out += "set()";
        return;
      }
      repr_seq(out, v.as_set().items(), '{', '}', false);
      return;
    }
    case Kind::Array: repr_array(out, v.as_array()); return;
    case Kind::Handle: {
      const auto& h = v.as_handle();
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

std::string format_exp(double d, int precision) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific, precision);
  return std::string(buf, r.ptr);
}

std::string format_fixed(double d, int precision) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, precision);
  if (r.ec != std::errc()) return repr_real(d);
  return std::string(buf, r.ptr);
}

std::string format_general(double d, int precision) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  if (precision == 0) precision = 1;
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, precision);
  return std::string(buf, r.ptr);
}

}  // namespace base
