#include "platform/razud/wire.hpp"

#include <algorithm>
#include <bit>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "base/env.hpp"
#include "base/errors.hpp"
#include "base/int_text.hpp"
#include "base/json_scan.hpp"
#include "base/text.hpp"
#include "base/text_head.hpp"
#include "base/utf8.hpp"

namespace platform::razud::wire {

using base::Kind;
using base::Value;

namespace {

constexpr std::string_view kTag = "$t";

// An int beyond 64 bits travels as decimal text, bounded by the digit limit
// (base/int_text.hpp) in messages: a request or answer holding a longer one
// is refused before any costly work, and fails alone. Messages write it as a
// plain JSON number (what Python's json reads as its int); the document forms
// (encode, encode_to, decode: the stand-in's files, snapshots, the chip file)
// keep the tagged form that they have always held, and carry any int, so
// that what was stored reads back, also with an earlier version.
enum class Form { Message, Document };

void put_value(std::string& out, const Value& v, Form form);

// The length of the run at the start of `s` free of '"', '\\' and control
// characters (and, with `ascii`, of bytes beyond ASCII): eight bytes at a
// time, a byte per step only for the last few.
std::size_t plain_run(const char* s, std::size_t n, bool ascii) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= n; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, s + i, 8);
      const std::uint64_t quote = w ^ (ones * '"');
      const std::uint64_t slash = w ^ (ones * '\\');
      // (x - ones) & ~x sets the high bit of every byte of x that is zero,
      // (w - 0x20 in each byte) & ~w of every byte below 0x20; a borrow can
      // also mark bytes above a marked one, never below, so the lowest mark
      // is exact.
      std::uint64_t hit = ((quote - ones) & ~quote) | ((slash - ones) & ~slash) | ((w - ones * 0x20) & ~w);
      if (ascii) hit |= w;
      hit &= highs;
      if (hit) return i + static_cast<std::size_t>(std::countr_zero(hit) >> 3);
    }
  }
  for (; i < n; ++i) {
    const auto u = static_cast<unsigned char>(s[i]);
    if (u < 0x20 || u == '"' || u == '\\' || (ascii && u >= 0x80)) break;
  }
  return i;
}

void put_text(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // A run that needs no escape goes in at once.
    const std::size_t j = i + plain_run(s.data() + i, s.size() - i, false);
    out.append(s.data() + i, j - i);
    if (j == s.size()) break;
    const char c = s[j];
    i = j + 1;
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out.push_back(hex[u >> 4]);
          out.push_back(hex[u & 15]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

void put_real(std::string& out, double d) {
  if (!std::isfinite(d)) {
    throw base::ValueError("cannot send the non-finite real " + base::repr_real(d));
  }
  base::repr_real_to(out, d);
}

void put_items(std::string& out, const std::vector<Value>& items, Form form) {
  out.push_back('[');
  bool first = true;
  for (const auto& e : items) {
    if (!first) out.push_back(',');
    first = false;
    put_value(out, e, form);
  }
  out.push_back(']');
}

void open_tag(std::string& out, std::string_view tag) {
  out += "{\"$t\":\"";
  out += tag;
  out += "\",";
}

void put_array(std::string& out, const base::Array& a) {
  static constexpr const char* dtypes[] = {"real", "complex", "int"};
  open_tag(out, "array");
  out += "\"dtype\":\"";
  out += dtypes[static_cast<int>(a.dtype())];
  out += "\",\"shape\":[";
  for (std::size_t i = 0; i < a.shape.size(); ++i) {
    if (i) out.push_back(',');
    out += std::to_string(a.shape[i]);
  }
  out += "],\"v\":[";
  switch (a.dtype()) {
    case base::Array::Dtype::Real:
      for (std::size_t i = 0; i < a.reals().size(); ++i) {
        if (i) out.push_back(',');
        put_real(out, a.reals()[i]);
      }
      break;
    case base::Array::Dtype::Complex:
      for (std::size_t i = 0; i < a.complexes().size(); ++i) {
        if (i) out.push_back(',');
        put_real(out, a.complexes()[i].real());
        out.push_back(',');
        put_real(out, a.complexes()[i].imag());
      }
      break;
    case base::Array::Dtype::Int:
      for (std::size_t i = 0; i < a.ints().size(); ++i) {
        if (i) out.push_back(',');
        out += std::to_string(a.ints()[i]);
      }
      break;
  }
  out += "]}";
}

bool plain_dict(const base::Dict& d) {
  for (const auto& [k, v] : d) {
    if (!k.is_text() || k.as_text() == kTag) return false;
  }
  return true;
}

void put_dict(std::string& out, const base::Dict& d, Form form) {
  if (plain_dict(d)) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, v] : d) {
      if (!first) out.push_back(',');
      first = false;
      put_text(out, k.as_text());
      out.push_back(':');
      put_value(out, v, form);
    }
    out.push_back('}');
    return;
  }
  open_tag(out, "dict");
  out += "\"v\":[";
  bool first = true;
  for (const auto& [k, v] : d) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('[');
    put_value(out, k, form);
    out.push_back(',');
    put_value(out, v, form);
    out.push_back(']');
  }
  out += "]}";
}

// ---- decoding -------------------------------------------------------------

[[noreturn]] void bad_tag(std::string_view what) {
  throw base::ValueError("malformed tagged value: " + std::string(what));
}

const Value& member(const base::Dict& d, std::string_view name, std::string_view tag) {
  const Value* v = d.find(Value(name));
  if (!v) bad_tag(std::string(tag) + " lacks \"" + std::string(name) + "\"");
  return *v;
}

std::vector<double> reals_of(const base::List& items, std::string_view tag) {
  std::vector<double> out;
  out.reserve(items.size());
  for (const auto& e : items) {
    if (!e.is_number()) bad_tag(std::string(tag) + " holds a " + e.type_name());
    out.push_back(e.to_real());
  }
  return out;
}

Value untag_array(const base::Dict& d) {
  const Value& dtype = member(d, "dtype", "array");
  const Value& shape_v = member(d, "shape", "array");
  const Value& data = member(d, "v", "array");
  if (!dtype.is_text() || !shape_v.is_list() || !data.is_list()) bad_tag("array fields");
  std::vector<std::size_t> shape;
  std::size_t n = 1;
  // Every axis counts, an empty one as one: a shape such as [20000000, 0]
  // describes no element but is no smaller a request for that.
  std::size_t extent = 1;
  const std::size_t limit = max_array_elements();
  bool too_large = false;
  for (const auto& e : shape_v.as_list()) {
    if (!e.is_int() || e.as_int() < 0) bad_tag("array shape");
    const auto d = static_cast<std::size_t>(e.as_int());
    shape.push_back(d);
    too_large = too_large || __builtin_mul_overflow(n, d, &n) ||
                __builtin_mul_overflow(extent, std::max<std::size_t>(d, 1), &extent) ||
                extent > limit;
  }
  if (too_large) {
    bad_tag("array shape " + base::text_head(shape_v.repr()) + " exceeds the limit of " + std::to_string(limit) +
            " elements");
  }
  const auto& items = data.as_list();
  const std::string& t = dtype.as_text();
  if (t == "real") {
    if (items.size() != n) bad_tag("array size does not match its shape");
    return base::Array::real(reals_of(items, "array"), std::move(shape));
  }
  if (t == "int") {
    if (items.size() != n) bad_tag("array size does not match its shape");
    std::vector<std::int64_t> v;
    v.reserve(n);
    for (const auto& e : items) {
      if (e.is_big_int()) bad_tag("int array holds an int beyond 64 bits");
      if (!e.is_int()) bad_tag("int array holds a " + e.type_name());
      v.push_back(e.as_int());
    }
    return base::Array::integer(std::move(v), std::move(shape));
  }
  if (t == "complex") {
    if (items.size() != 2 * n) bad_tag("array size does not match its shape");
    const auto flat = reals_of(items, "array");
    std::vector<std::complex<double>> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = {flat[2 * i], flat[2 * i + 1]};
    return base::Array::complex(std::move(v), std::move(shape));
  }
  bad_tag("array dtype " + base::text_head(base::repr_text(t)));
}

Value untag(base::Dict d) {
  const Value& tag_v = member(d, kTag, "value");
  if (!tag_v.is_text()) bad_tag("tag is not a text");
  const std::string tag = tag_v.as_text();
  if (tag == "array") return untag_array(d);
  const Value& v = member(d, "v", tag);
  if (!v.is_list()) bad_tag(tag + " payload is not a list");
  const auto& items = v.as_list();
  if (tag == "tuple") return base::Tuple(items);
  if (tag == "set" || tag == "frozenset") {
    base::Set s;
    for (const auto& e : items) s.add(e);
    if (tag == "frozenset") s.freeze();
    return s;
  }
  if (tag == "complex") {
    if (items.size() != 2) bad_tag("complex needs two parts");
    const auto parts = reals_of(items, "complex");
    return std::complex<double>(parts[0], parts[1]);
  }
  if (tag == "bytes" || tag == "int") {
    if (items.size() != 1 || !items[0].is_text()) bad_tag(tag + " needs one text");
    const std::string& t = items[0].as_text();
    if (tag == "bytes") {
      if (t.size() % 2 != 0 || t.find_first_not_of("0123456789abcdef") != std::string::npos) bad_tag("bytes text");
      std::string b;
      for (std::size_t i = 0; i < t.size(); i += 2) {
        b.push_back(static_cast<char>(std::stoi(t.substr(i, 2), nullptr, 16)));
      }
      return base::Bytes{std::move(b)};
    }
    const bool negative = t.starts_with('-');
    const std::string_view digits = std::string_view(t).substr(negative ? 1 : 0);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) bad_tag("int text");
    return base::BigInt::from_digits(digits, 10, negative);
  }
  if (tag == "ellipsis") {
    if (!items.empty()) bad_tag("ellipsis holds nothing");
    return base::kEllipsis;
  }
  if (tag == "dict") {
    base::Dict out;
    out.reserve(items.size());
    for (const auto& e : items) {
      if (!e.is_list() || e.as_list().size() != 2) bad_tag("dict entry is not a pair");
      out.set(e.as_list()[0], e.as_list()[1]);
    }
    return out;
  }
  bad_tag("unknown tag " + base::text_head(base::repr_text(tag)));
}

// Reads a message's JSON text into Values (RFC 8259, as strictly as the
// general JSON reader it replaces: one value, no comments, texts in
// well-formed UTF-8, a byte order mark at the start skipped). Messages are
// small and many: each value is built where it is read (no event layer, no
// stack of half-built containers), plain runs of a text are copied at once,
// integers read with from_chars (beyond 64 bits, as a BigInt of the digit
// limit in force).
class Reader {
 public:
  explicit Reader(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  Value document() {
    if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
    skip();
    Value v = value(0);
    skip();
    if (p_ != end_) fail("expected the end of the message");
    return v;
  }

 private:
  static constexpr std::size_t kMaxDepth = 256;

  [[noreturn]] void fail(const std::string& what) const {
    throw base::ValueError("malformed message at byte " + std::to_string(p_ - begin_) + ": " + what);
  }

  void skip() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // `open`: the containers this value is inside.
  Value value(std::size_t open) {
    if (p_ == end_) fail("unexpected end of the message");
    switch (*p_) {
      case '{': return object(open);
      case '[': return array(open);
      case '"': {
        std::string s;
        text(s);
        return Value(std::move(s));
      }
      case 't': word("true"); return Value(true);
      case 'f': word("false"); return Value(false);
      case 'n': word("null"); return Value();
      default:
        if (*p_ == '-' || digit(*p_)) return number();
        fail("unexpected character");
    }
  }

  static void deeper(std::size_t open) {
    if (open >= kMaxDepth) {
      throw base::ValueError("message nested deeper than " + std::to_string(kMaxDepth) + " levels");
    }
  }

  Value object(std::size_t open) {
    ++p_;
    deeper(open);
    base::Dict d;
    bool tagged = false;
    skip();
    if (!take('}')) {
      d.reserve(4);  // as for arrays
      std::string k;
      do {
        skip();
        if (p_ == end_ || *p_ != '"') fail("expected a member name");
        k.clear();
        text(k);
        skip();
        if (!take(':')) fail("expected ':'");
        skip();
        Value v = value(open + 1);
        if (k == kTag) tagged = true;
        d.set(Value(std::move(k)), std::move(v));
        skip();
      } while (another('}'));
    }
    if (tagged) return untag(std::move(d));
    return Value(std::move(d));
  }

  Value array(std::size_t open) {
    ++p_;
    deeper(open);
    base::List items;
    skip();
    if (!take(']')) {
      // Most arrays of messages are short (pairs, complex parts, shapes):
      // room for a few from the start spares the first steps of growth.
      items.reserve(4);
      do {
        skip();
        items.push_back(value(open + 1));
        skip();
      } while (another(']'));
    }
    return Value(std::move(items));
  }

  // Takes `c` when it comes next.
  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // After an item of a container closed by `close`: whether another follows.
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

  Value number() {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ < end_ && *p_ == '0') {
      ++p_;
    } else {
      digits();
    }
    bool integer = true;
    if (p_ < end_ && *p_ == '.') {
      integer = false;
      ++p_;
      digits();
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      digits();
    }
    if (integer) {
      std::int64_t v = 0;
      if (std::from_chars(start, p_, v).ec == std::errc()) return Value(v);
      // Beyond 64 bits: an int all the same, as Python's json reads it (the
      // digits counted against the limit before they are converted).
      const char* first = start + (negative ? 1 : 0);
      return base::BigInt::from_digits(std::string_view(first, static_cast<std::size_t>(p_ - first)), 10, negative);
    }
    double d = 0;
    const auto read = std::from_chars(start, p_, d);
    if (read.ec == std::errc::result_out_of_range) {
      const std::string token(start, p_);
      d = std::strtod(token.c_str(), nullptr);  // inf, or a tiny value
      if (!std::isfinite(d)) throw base::ValueError("non-finite number in message: " + base::text_head(token));
    }
    return Value(d);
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

const base::Dict& as_message(const Value& v) {
  if (!v.is_dict()) throw base::ValueError("a message must be a JSON object");
  return v.as_dict();
}

std::atomic<std::size_t>& array_limit() {
  static std::atomic<std::size_t> limit{base::env_count("RAZUD_MAX_ARRAY_ELEMENTS", kDefaultMaxArrayElements)};
  return limit;
}

}  // namespace

std::size_t max_array_elements() { return array_limit().load(); }

void set_max_array_elements(std::size_t n) { array_limit().store(n); }

namespace {

void put_value(std::string& out, const Value& v, Form form) {
  switch (v.kind()) {
    case Kind::None: out += "null"; return;
    case Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case Kind::Int: {
      char digits[24];
      const auto end = std::to_chars(digits, digits + sizeof digits, v.as_int()).ptr;
      out.append(digits, end);
      return;
    }
    case Kind::Real: put_real(out, v.as_real()); return;
    case Kind::Complex:
      open_tag(out, "complex");
      out += "\"v\":[";
      put_real(out, v.as_complex().real());
      out.push_back(',');
      put_real(out, v.as_complex().imag());
      out += "]}";
      return;
    case Kind::Text: put_text(out, v.as_text()); return;
    case Kind::List: put_items(out, v.as_list(), form); return;
    case Kind::Tuple:
      open_tag(out, "tuple");
      out += "\"v\":";
      put_items(out, v.as_tuple(), form);
      out.push_back('}');
      return;
    case Kind::Set:
      open_tag(out, v.as_set().frozen() ? "frozenset" : "set");
      out += "\"v\":";
      put_items(out, v.as_set().items(), form);
      out.push_back('}');
      return;
    case Kind::Dict: put_dict(out, v.as_dict(), form); return;
    case Kind::Array: put_array(out, v.as_array()); return;
    case Kind::Bytes: {
      static constexpr char digits[] = "0123456789abcdef";
      open_tag(out, "bytes");
      out += "\"v\":[\"";
      for (const char c : v.as_bytes()) {
        out.push_back(digits[static_cast<unsigned char>(c) >> 4]);
        out.push_back(digits[static_cast<unsigned char>(c) & 15]);
      }
      out += "\"]}";
      return;
    }
    case Kind::BigInt:
      if (form == Form::Message) {
        out += v.as_big_int().to_decimal();
        return;
      }
      open_tag(out, "int");
      out += "\"v\":[\"" + v.as_big_int().to_decimal() + "\"]}";
      return;
    case Kind::Ellipsis:
      open_tag(out, "ellipsis");
      out += "\"v\":[]}";
      return;
    case Kind::Handle:
      throw base::TypeError("cannot send an object of type " + v.type_name() + " to the server");
  }
}

}  // namespace

void encode_to(std::string& out, const Value& v) {
  const base::IntMaxStrDigitsScope unbounded(0);
  put_value(out, v, Form::Document);
}

void encode_to(std::string& out, const base::Dict& d) {
  const base::IntMaxStrDigitsScope unbounded(0);
  put_dict(out, d, Form::Document);
}

std::string encode(const Value& v) {
  std::string out;
  encode_to(out, v);
  return out;
}

Value decode(std::string_view text) {
  const base::IntMaxStrDigitsScope unbounded(0);
  return Reader(text).document();
}

Request decode_request(std::string_view line) {
  Request r;
  Value msg = Reader(line).document();
  as_message(msg);
  // The message is taken apart: its arguments move into the request.
  base::Dict& d = msg.as_dict();
  if (const Value* id = d.find(Value("id"))) {
    if (!id->is_int() && !id->is_big_int() && !id->is_none()) throw base::ValueError("request id must be an integer");
    r.id = *id;
  }
  const Value* method = d.find(Value("method"));
  if (!method || !method->is_text()) throw base::ValueError("request lacks a method name");
  r.method = method->as_text();
  if (Value* args = d.find(Value("args"))) {
    if (!args->is_list()) throw base::ValueError("request args must be a list");
    r.args = std::move(args->as_list());
  }
  if (Value* kwargs = d.find(Value("kwargs"))) {
    if (!kwargs->is_dict()) throw base::ValueError("request kwargs must be a mapping");
    r.kwargs = std::move(kwargs->as_dict());
  }
  return r;
}

std::string encode_request(std::int64_t id, std::string_view method, const base::List& args,
                           const base::Dict& kwargs) {
  std::string out = "{\"id\":" + std::to_string(id) + ",\"method\":";
  put_text(out, method);
  out += ",\"args\":";
  put_items(out, args, Form::Message);
  if (!kwargs.empty()) {
    out += ",\"kwargs\":";
    put_dict(out, kwargs, Form::Message);
  }
  out.push_back('}');
  return out;
}

std::string encode_result(const Value& id, const Value& result) {
  std::string out = "{\"id\":";
  put_value(out, id, Form::Message);
  out += ",\"result\":";
  put_value(out, result, Form::Message);
  out.push_back('}');
  return out;
}

std::string encode_error(const Value& id, std::string_view kind, std::string_view message) {
  std::string out = "{\"id\":";
  put_value(out, id, Form::Message);
  out += ",\"error\":{\"kind\":";
  put_text(out, kind);
  out += ",\"message\":";
  put_text(out, base::text_head(message, kErrorMessageHeadChars));
  out += "}}";
  return out;
}

Value request_id(std::string_view line) {
  const auto text = base::json_member_text(line, "id");
  if (!text) return Value();
  try {
    Value id = Reader(*text).document();
    if (id.is_int() || id.is_big_int()) return id;
  } catch (const base::ValueError&) {
    // An id that cannot be read is none.
  }
  return Value();
}

Answer decode_answer(std::string_view line) {
  Answer a;
  Value msg = Reader(line).document();
  as_message(msg);
  // The message is taken apart: its result moves into the answer.
  base::Dict& d = msg.as_dict();
  if (const Value* id = d.find(Value("id"))) a.id = *id;
  if (const Value* err = d.find(Value("error"))) {
    a.ok = false;
    const Value* kind = err->is_dict() ? err->get("kind") : nullptr;
    const Value* message = err->is_dict() ? err->get("message") : nullptr;
    if (!kind || !kind->is_text() || !message || !message->is_text()) {
      throw base::ValueError("malformed error answer");
    }
    a.kind = kind->as_text();
    a.message = message->as_text();
    return a;
  }
  Value* result = d.find(Value("result"));
  if (!result) throw base::ValueError("answer holds neither a result nor an error");
  a.result = std::move(*result);
  return a;
}

void throw_error(std::string_view kind, const std::string& message) {
  using Thrower = void (*)(const std::string&);
#define KIND(Name) {#Name, [](const std::string& m) { throw base::Name(m); }}
  static const std::pair<std::string_view, Thrower> table[] = {
      KIND(KeyError),          KIND(IndexError),        KIND(LookupError),
      KIND(ValueError),        KIND(UnicodeError),      KIND(TypeError),
      KIND(AttributeError),    KIND(RuntimeError),      KIND(NotImplementedError),
      KIND(RecursionError),    KIND(OSError),           KIND(FileNotFoundError),
      KIND(FileExistsError),   KIND(PermissionError),   KIND(IsADirectoryError),
      KIND(ConnectionError),   KIND(ConnectionRefusedError), KIND(TimeoutError),
      KIND(ArithmeticError),   KIND(ZeroDivisionError), KIND(OverflowError),
      KIND(SyntaxError),       KIND(AssertionError),    KIND(ImportError),
      KIND(ModuleNotFoundError), KIND(NotALiteralError),
  };
#undef KIND
  for (const auto& [name, thrower] : table) {
    if (name == kind) thrower(message);
  }
  throw base::RuntimeError(std::string(kind) + ": " + message);
}

}  // namespace platform::razud::wire
