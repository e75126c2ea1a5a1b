#include "base/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "base/shortest.hpp"
#include "base/unicode_tables.hpp"
#include "base/utf8.hpp"
#include "base/value.hpp"

namespace base {

namespace {

// Copies n <= 32 bytes without a library call, by two overlapping
// fixed-size moves.
inline void copy_small(char* dst, const char* src, std::size_t n) {
  if (n >= 16) {
    char a[16], b[16];
    std::memcpy(a, src, 16);
    std::memcpy(b, src + n - 16, 16);
    std::memcpy(dst, a, 16);
    std::memcpy(dst + n - 16, b, 16);
  } else if (n >= 8) {
    std::uint64_t a, b;
    std::memcpy(&a, src, 8);
    std::memcpy(&b, src + n - 8, 8);
    std::memcpy(dst, &a, 8);
    std::memcpy(dst + n - 8, &b, 8);
  } else if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, src, 4);
    std::memcpy(&b, src + n - 4, 4);
    std::memcpy(dst, &a, 4);
    std::memcpy(dst + n - 4, &b, 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
  }
}

// Copies n bytes; short runs (the usual keys and numbers) inline.
inline void copy(char* dst, const char* src, std::size_t n) {
  if (n <= 32) copy_small(dst, src, n);
  else std::memcpy(dst, src, n);
}

// Appends to a string through a raw cursor: room(n) makes space for n bytes,
// advance(n) keeps what was written. The string grows geometrically and is
// cut to the written length when the writer ends. Printing a big tree this
// way avoids a capacity check and a library call for every small piece.
class Writer {
 public:
  explicit Writer(std::string& s) : s_(s), start_(s.size()), len_(s.size()) {}
  // Ellipsis prints as "..." (the literal) instead of "Ellipsis".
  bool literal_ellipsis = false;
  ~Writer() { s_.resize(len_); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  char* room(std::size_t n) {
    if (s_.size() - len_ < n) grow(n);
    return s_.data() + len_;
  }
  void advance(std::size_t n) { len_ += n; }
  void put(char c) {
    *room(1) = c;
    ++len_;
  }
  void put2(char a, char b) {
    char* p = room(2);
    p[0] = a;
    p[1] = b;
    len_ += 2;
  }
  void put(std::string_view t) {
    copy(room(t.size()), t.data(), t.size());
    len_ += t.size();
  }

 private:
  // Grows by what this writer has written so far (at least n + 256 bytes):
  // geometric for one long print, and only a few hundred bytes for a writer
  // that appends one number to a long text (growing by the whole text there
  // would clear that much memory for every number appended).
  [[gnu::noinline]] void grow(std::size_t n) { s_.resize(len_ + std::max(n + 256, len_ - start_)); }

  std::string& s_;
  std::size_t start_;
  std::size_t len_;
};

// Python's float formatting in 'r' mode: the shortest digits that read back
// to the same double, in positional form when the decimal point falls within
// (-4, 16] digits of them and in exponent form otherwise; add_dot_0 is set
// for float repr ("20000000.0") and clear inside complex repr.
void format_r(Writer& w, double d, bool add_dot_0) {
  if (std::isnan(d)) return w.put("nan");
  if (std::isinf(d)) return w.put(d < 0 ? "-inf" : "inf");
  if (d == 0) {
    if (std::signbit(d)) w.put('-');
    return w.put(add_dot_0 ? "0.0" : "0");
  }
  char* p = w.room(32);
  char* const start = p;
  if (d < 0) {
    *p++ = '-';
    d = -d;
  }
  const ShortestDigits sd = shortest_digits(d);
  const char* digits = sd.data();
  const int n = sd.count;
  const int decpt = sd.decpt;
  if (decpt > -4 && decpt <= 16) {
    // Positional form: 0.000ddd, dd.ddd or ddd000(.0).
    if (decpt <= 0) {
      *p++ = '0';
      *p++ = '.';
      for (int i = decpt; i < 0; ++i) *p++ = '0';
      copy_small(p, digits, static_cast<std::size_t>(n));
      p += n;
    } else if (decpt < n) {
      copy_small(p, digits, static_cast<std::size_t>(decpt));
      p += decpt;
      *p++ = '.';
      copy_small(p, digits + decpt, static_cast<std::size_t>(n - decpt));
      p += n - decpt;
    } else {
      copy_small(p, digits, static_cast<std::size_t>(n));
      p += n;
      for (int i = n; i < decpt; ++i) *p++ = '0';
      if (add_dot_0) {
        *p++ = '.';
        *p++ = '0';
      }
    }
  } else {
    // Exponent form with at least two exponent digits: 1e-05, 1.5e+300.
    *p++ = digits[0];
    if (n > 1) {
      *p++ = '.';
      copy_small(p, digits + 1, static_cast<std::size_t>(n - 1));
      p += n - 1;
    }
    int exp = decpt - 1;
    *p++ = 'e';
    *p++ = exp < 0 ? '-' : '+';
    if (exp < 0) exp = -exp;
    if (exp >= 100) *p++ = static_cast<char>('0' + exp / 100);
    *p++ = static_cast<char>('0' + exp / 10 % 10);
    *p++ = static_cast<char>('0' + exp % 10);
  }
  w.advance(static_cast<std::size_t>(p - start));
}

void put_hex(Writer& w, char kind, std::uint32_t c, int width) {
  static const char digits[] = "0123456789abcdef";
  char* p = w.room(static_cast<std::size_t>(width) + 2);
  p[0] = '\\';
  p[1] = kind;
  for (int i = 0; i < width; ++i) p[2 + i] = digits[(c >> (4 * (width - 1 - i))) & 0xf];
  w.advance(static_cast<std::size_t>(width) + 2);
}

// Bytes that repr copies unchanged whatever the quote: printable ASCII other
// than the quotes and the backslash.
struct SafeTable {
  bool safe[256];
  constexpr SafeTable() : safe() {
    for (int c = 0x20; c < 0x7f; ++c) safe[c] = c != '\\' && c != '\'' && c != '"';
  }
};
constexpr SafeTable kSafe;

void text_slow(Writer& w, std::string_view s);

void text(Writer& w, std::string_view s) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n && kSafe.safe[b[i]]) ++i;
  if (i < n) return text_slow(w, s);
  char* p = w.room(n + 2);
  p[0] = '\'';
  copy(p + 1, s.data(), n);
  p[n + 1] = '\'';
  w.advance(n + 2);
}

// Quoted with ' unless the text holds ' and no "; escapes as Python's repr.
void text_slow(Writer& w, std::string_view s) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = has_single && s.find('"') != std::string_view::npos;
  const char quote = (has_single && !has_double) ? '"' : '\'';
  w.put(quote);
  std::size_t i = 0, run = 0;  // s[run, i) is copied unchanged
  const std::size_t n = s.size();
  auto flush = [&] { w.put(s.substr(run, i - run)); };
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (kSafe.safe[c] || (c == '\'' && quote == '"') || (c == '"' && quote == '\'')) {
        ++i;
        continue;
      }
      flush();
      switch (c) {
        case '\t': w.put2('\\', 't'); break;
        case '\n': w.put2('\\', 'n'); break;
        case '\r': w.put2('\\', 'r'); break;
        case '\\': w.put2('\\', '\\'); break;
        case '\'':
        case '"': w.put2('\\', static_cast<char>(c)); break;
        default: put_hex(w, 'x', c, 2);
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
    flush();
    if (len == 0) {
      // Not UTF-8: show the byte as an escape rather than corrupting the text.
      put_hex(w, 'x', c, 2);
      run = ++i;
      continue;
    }
    if (cp <= 0xff) put_hex(w, 'x', cp, 2);
    else if (cp <= 0xffff) put_hex(w, 'u', cp, 4);
    else put_hex(w, 'U', cp, 8);
    i += len;
    run = i;
  }
  flush();
  w.put(quote);
}

void complex_repr(Writer& w, std::complex<double> c) {
  const double re = c.real(), im = c.imag();
  if (re == 0 && !std::signbit(re)) {
    format_r(w, im, false);
    return w.put('j');
  }
  w.put('(');
  format_r(w, re, false);
  // The imaginary part always carries a sign; a NaN's own sign is ignored.
  if (std::isnan(im) || !std::signbit(im)) w.put('+');
  format_r(w, im, false);
  w.put2('j', ')');
}

void value(Writer& w, const Value& v);

// Python's repr of bytes: b'...' (double quotes when it holds ' and no "),
// printable ASCII as it is, \t \n \r and \\, the rest as \xNN.
void bytes_repr(Writer& w, std::string_view b) {
  const bool dq = b.find('\'') != std::string_view::npos && b.find('"') == std::string_view::npos;
  const char quote = dq ? '"' : '\'';
  static const char hex[] = "0123456789abcdef";
  w.put2('b', quote);
  for (const char ch : b) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == static_cast<unsigned char>(quote) || c == '\\') w.put2('\\', ch);
    else if (c == '\t') w.put2('\\', 't');
    else if (c == '\n') w.put2('\\', 'n');
    else if (c == '\r') w.put2('\\', 'r');
    else if (c < 0x20 || c >= 0x7f) {
      w.put2('\\', 'x');
      w.put2(hex[c >> 4], hex[c & 0xf]);
    } else {
      w.put(ch);
    }
  }
  w.put(quote);
}

// Asks the memory system early for the heap block of a value that will be
// printed soon (a nested container or a long text); printing a big tree is
// otherwise dominated by waiting for such blocks.
inline void prefetch(const Value& v) {
  switch (v.kind()) {
    case Kind::List:
    case Kind::Tuple: __builtin_prefetch(v.items().data()); break;
    case Kind::Dict: __builtin_prefetch(v.as_dict().entries().data()); break;
    case Kind::Text: __builtin_prefetch(v.as_text().data()); break;
    default: break;
  }
}

void items(Writer& w, const std::vector<Value>& xs) {
  const std::size_t n = xs.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 1 < n) prefetch(xs[i + 1]);
    if (i) w.put2(',', ' ');
    value(w, xs[i]);
  }
}

void value(Writer& w, const Value& v) {
  const auto& st = v.storage();
  switch (v.kind()) {
    case Kind::None: return w.put("None");
    case Kind::Bool: return w.put(*std::get_if<bool>(&st) ? "True" : "False");
    case Kind::Int: {
      char* p = w.room(24);
      return w.advance(static_cast<std::size_t>(std::to_chars(p, p + 24, *std::get_if<std::int64_t>(&st)).ptr - p));
    }
    case Kind::Real: return format_r(w, *std::get_if<double>(&st), true);
    case Kind::Complex: return complex_repr(w, *std::get_if<std::complex<double>>(&st));
    case Kind::Text: return text(w, *std::get_if<std::string>(&st));
    case Kind::List:
      w.put('[');
      items(w, *std::get_if<List>(&st));
      return w.put(']');
    case Kind::Tuple: {
      const Tuple& t = *std::get_if<Tuple>(&st);
      w.put('(');
      items(w, t);
      if (t.size() == 1) w.put(',');
      return w.put(')');
    }
    case Kind::Dict: {
      const auto& entries = std::get_if<Dict>(&st)->entries();
      const std::size_t n = entries.size();
      w.put('{');
      for (std::size_t i = 0; i < n; ++i) {
        if (i + 1 < n) prefetch(entries[i + 1].second);
        if (i) w.put2(',', ' ');
        const Value& key = entries[i].first;
        if (key.is_text()) text(w, *std::get_if<std::string>(&key.storage()));
        else value(w, key);
        w.put2(':', ' ');
        value(w, entries[i].second);
      }
      return w.put('}');
    }
    case Kind::Set: {
      const Set& s = *std::get_if<Set>(&st);
      if (s.frozen()) {
        if (s.empty()) return w.put("frozenset()");
        w.put("frozenset({");
        items(w, s.items());
        return w.put("})");
      }
      if (s.empty()) return w.put("set()");
      w.put('{');
      items(w, s.items());
      return w.put('}');
    }
    case Kind::Array: {
      const Array& a = std::get_if<detail::BoxedArray>(&st)->get();
      w.put("array(");
      value(w, a.to_list());
      if (a.dtype() == Array::Dtype::Complex && a.size() == 0) w.put(", dtype=complex128");
      return w.put(')');
    }
    case Kind::Handle: {
      const auto& h = *std::get_if<Handle>(&st);
      return w.put(h ? h->repr() : std::string("None"));
    }
    case Kind::Bytes: return bytes_repr(w, std::get_if<Bytes>(&st)->data);
    case Kind::BigInt: return w.put(std::get_if<BigInt>(&st)->to_decimal());
    case Kind::Ellipsis: return w.put(w.literal_ellipsis ? "..." : "Ellipsis");
  }
}

}  // namespace

void repr_real_to(std::string& out, double d) {
  Writer w(out);
  format_r(w, d, true);
}

std::string repr_real(double d) {
  std::string out;
  repr_real_to(out, d);
  return out;
}

std::string repr_complex(std::complex<double> c) {
  std::string out;
  Writer w(out);
  complex_repr(w, c);
  return out;
}

void repr_text_to(std::string& out, std::string_view s) {
  Writer w(out);
  text(w, s);
}

std::string repr_text(std::string_view s) {
  std::string out;
  repr_text_to(out, s);
  return out;
}

void repr_to(std::string& out, const Value& v) {
  Writer w(out);
  value(w, v);
}

std::string repr(const Value& v) {
  // Small texts go straight into their string. A big one is written into a
  // per-thread buffer that keeps its pages between calls and is copied out
  // once, instead of growing a fresh string step by step (each step touches
  // new memory, which costs far more than the copy).
  thread_local std::string scratch;
  thread_local bool busy = false;  // a handle's repr may print values too
  constexpr std::size_t kKeep = std::size_t{16} << 20;
  const Kind k = v.kind();
  if (busy || (k != Kind::Dict && k != Kind::List && k != Kind::Tuple && k != Kind::Set)) {
    std::string out;
    repr_to(out, v);
    return out;
  }
  struct Busy {
    bool& b;
    explicit Busy(bool& flag) : b(flag) { b = true; }
    ~Busy() { b = false; }
  } in_use(busy);
  scratch.clear();
  repr_to(scratch, v);
  std::string out(scratch);
  if (scratch.capacity() > kKeep) std::string().swap(scratch);
  return out;
}

std::string literal_repr(const Value& v) {
  std::string out;
  Writer w(out);
  w.literal_ellipsis = true;
  value(w, v);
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
