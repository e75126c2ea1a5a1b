#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "korvendal/task/vedez/tools/tools.hpp"

namespace korvendal::vedez::tools {

using base::Value;

namespace {

// The shortest round-trip digits of |x| (as an integer, n of them) and the
// decimal exponent of the first one.
struct Shortest {
  std::uint64_t digits = 0;
  int n = 0;
  int exponent = 0;
};

constexpr std::uint64_t kPow10[] = {1ull,
                                   10ull,
                                   100ull,
                                   1000ull,
                                   10000ull,
                                   100000ull,
                                   1000000ull,
                                   10000000ull,
                                   100000000ull,
                                   1000000000ull,
                                   10000000000ull,
                                   100000000000ull,
                                   1000000000000ull,
                                   10000000000000ull,
                                   100000000000000ull,
                                   1000000000000000ull,
                                   10000000000000000ull,
                                   100000000000000000ull,
                                   1000000000000000000ull,
                                   10000000000000000000ull};

std::uint64_t power_of_ten(int k) { return kPow10[k]; }

// The number of decimal digits of v (at least 1).
int digit_count(std::uint64_t v) {
  // bit_width * log10(2), then one correction.
  const int t = (std::bit_width(v | 1) * 1233) >> 12;
  return t + (v >= kPow10[t] ? 1 : 0);
}

Shortest shortest_of(double x) {
  Shortest s;
  const double a = std::fabs(x);
  if (a < 0x1p53 && a == std::trunc(a)) {
    // A whole number below 2^53: every whole number near it is a double of
    // its own and any fraction needs more digits, so its digits without the
    // trailing zeros are the shortest form.
    auto v = static_cast<std::uint64_t>(a);
    int zeros = 0;
    for (const int step : {8, 4, 2, 1}) {  // at most 15 zeros below 2^53
      if (v % kPow10[step] == 0) {
        v /= kPow10[step];
        zeros += step;
      }
    }
    s.digits = v;
    s.n = digit_count(v);
    s.exponent = s.n - 1 + zeros;
    return s;
  }
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  const char* c = buf;
  for (; c < res.ptr && *c != 'e'; ++c) {
    if (*c >= '0' && *c <= '9') {
      s.digits = s.digits * 10 + static_cast<std::uint64_t>(*c - '0');
      ++s.n;
    }
  }
  if (c < res.ptr) std::from_chars(c + (c[1] == '+' ? 2 : 1), res.ptr, s.exponent);
  return s;
}

// v / 10^j, with a constant divisor for each j (1 to 19), which the
// compiler turns into a multiplication.
std::uint64_t divided_by_power_of_ten(std::uint64_t v, int j) {
  switch (j) {
#define KV_CASE(J) \
  case J: return v / kPow10[J];
    KV_CASE(1) KV_CASE(2) KV_CASE(3) KV_CASE(4) KV_CASE(5) KV_CASE(6) KV_CASE(7) KV_CASE(8) KV_CASE(9) KV_CASE(10)
    KV_CASE(11) KV_CASE(12) KV_CASE(13) KV_CASE(14) KV_CASE(15) KV_CASE(16) KV_CASE(17) KV_CASE(18) KV_CASE(19)
#undef KV_CASE
    default: return v;
  }
}

// The fewest significant digits, at least three, whose rounding of x lies
// within 1e-12 relative of it. Found on the shortest round-trip digits of x
// (exact to far better than 1e-12) with integer arithmetic.
int significant_digits(const Shortest& s) {
  if (s.n <= 3) return 3;
  for (int k = 3; k < s.n; ++k) {
    // digits rounded to k digits (half to even), back at n digits.
    const std::uint64_t scale = power_of_ten(s.n - k);
    std::uint64_t q = divided_by_power_of_ten(s.digits, s.n - k);
    const std::uint64_t r = s.digits - q * scale;
    if (r * 2 > scale || (r * 2 == scale && (q & 1) != 0)) ++q;
    const std::uint64_t rounded = q * scale;
    const std::uint64_t diff = rounded > s.digits ? rounded - s.digits : s.digits - rounded;
    if (static_cast<double>(diff) <= 1e-12 * static_cast<double>(s.digits)) return k;
  }
  return s.n;
}

// x with k significant digits in exponent form, as printf's "%.*e" writes
// it, made from the shortest digits where they decide the rounding. With k
// at least n, those digits are the nearest k-digit number (x lies far closer
// to them than half a step of k digits, for k up to 15 and x not subnormal).
// With k below n, rounding them gives what rounding x exactly gives unless
// they end exactly half-way (a boundary between them and x would itself be
// a shorter or a closer round-trip form). Elsewhere the exact conversion
// decides.
// The longest form written: a sign, 17 digits, the point, "e", a sign and
// three exponent digits fit with room to spare.
constexpr std::size_t kMaxForm = 32;

char* copy_form(char* p, const std::string& text) {
  const std::size_t n = std::min(text.size(), kMaxForm);
  std::memcpy(p, text.data(), n);
  return p + n;
}

char* write_exponent_form(char* p, double x, const Shortest& s, int k) {
  std::uint64_t mantissa = s.digits;
  int exponent = s.exponent;
  if (k >= s.n) {
    if (k > 15 || std::fabs(x) < std::numeric_limits<double>::min()) return copy_form(p, base::format_exp(x, k - 1));
    mantissa *= power_of_ten(k - s.n);
  } else {
    const std::uint64_t scale = power_of_ten(s.n - k);
    const std::uint64_t whole = divided_by_power_of_ten(s.digits, s.n - k);
    const std::uint64_t r = s.digits - whole * scale;
    if (r * 2 == scale) return copy_form(p, base::format_exp(x, k - 1));
    mantissa = whole + (r * 2 > scale ? 1 : 0);
    if (mantissa == power_of_ten(k)) {
      mantissa /= 10;
      ++exponent;
    }
  }
  // Sign, k digits with the point after the first, "e", sign, at least two
  // exponent digits.
  if (std::signbit(x)) *p++ = '-';
  if (k > 1) {
    for (int i = k; i >= 2; --i) {
      p[i] = static_cast<char>('0' + mantissa % 10);
      mantissa /= 10;
    }
    p[1] = '.';
    p[0] = static_cast<char>('0' + mantissa);
    p += k + 1;
  } else {
    *p++ = static_cast<char>('0' + mantissa);
  }
  *p++ = 'e';
  *p++ = exponent < 0 ? '-' : '+';
  const int e = exponent < 0 ? -exponent : exponent;
  if (e >= 100) *p++ = static_cast<char>('0' + e / 100);
  p[0] = static_cast<char>('0' + e / 10 % 10);
  p[1] = static_cast<char>('0' + e % 10);
  return p + 2;
}

// x in exponent form at p (room for kMaxForm characters); the end.
char* write_exponent_form(char* p, double x) {
  auto put = [&p](std::string_view text) {
    std::memcpy(p, text.data(), text.size());
    return p + text.size();
  };
  if (std::isnan(x)) return put("nan");
  if (std::isinf(x)) return put(x < 0 ? "-inf" : "inf");
  if (x == 0) return put(std::signbit(x) ? "-0.00e+00" : "0.00e+00");
  const Shortest s = shortest_of(x);
  return write_exponent_form(p, x, s, significant_digits(s));
}

void append_exponent_form(std::string& out, double x) {
  char text[kMaxForm];
  out.append(text, write_exponent_form(text, x));
}

void append_element(std::string& out, const Value& v) {
  switch (v.kind()) {
    case base::Kind::Bool:
    case base::Kind::Int:
    case base::Kind::BigInt:
    case base::Kind::Real: append_exponent_form(out, v.to_real()); return;
    case base::Kind::Complex: {
      const auto c = v.as_complex();
      std::string im;
      append_exponent_form(im, c.imag());
      if (im[0] != '-') im = "+" + im;
      append_exponent_form(out, c.real());
      out += im;
      out += 'j';
      return;
    }
    case base::Kind::Text: throw base::ValueError("Unknown format code 'e' for object of type 'str'");
    default: throw base::TypeError("unsupported format string passed to " + v.type_name() + ".__format__");
  }
}

// Numbers joined by commas, written in place into one buffer.
template <class Number>
std::string joined_numbers(std::size_t n, Number number) {
  std::string out(n * (kMaxForm + 1), '\0');
  char* const begin = out.data();
  char* p = begin;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) *p++ = ',';
    p = write_exponent_form(p, number(i));
  }
  out.resize(static_cast<std::size_t>(p - begin));
  return out;
}

bool plain_number(const Value& v) {
  const auto k = v.kind();
  return k == base::Kind::Real || k == base::Kind::Int || k == base::Kind::Bool;
}

}  // namespace

std::string joined(const Value& sequence) {
  std::vector<Value> made;
  const std::vector<Value>* items = &made;
  switch (sequence.kind()) {
    case base::Kind::List:
    case base::Kind::Tuple: items = &sequence.items(); break;
    case base::Kind::Set: made = sequence.as_set().items(); break;
    case base::Kind::Dict:
      for (const auto& [k, v] : sequence.as_dict()) made.push_back(k);
      break;
    case base::Kind::Text:
      for (std::size_t i = 0; i < sequence.as_text().size(); ++i) made.emplace_back(sequence.as_text().substr(i, 1));
      break;
    case base::Kind::Array: {
      const auto& a = sequence.as_array();
      if (a.ndim() == 0) throw base::TypeError("iteration over a 0-d array");
      if (a.ndim() > 1) throw base::TypeError("unsupported format string passed to numpy.ndarray.__format__");
      if (a.dtype() == base::Array::Dtype::Real) {
        const auto& xs = a.reals();
        return joined_numbers(xs.size(), [&xs](std::size_t i) { return xs[i]; });
      }
      made.reserve(a.size());
      for (std::size_t i = 0; i < a.size(); ++i) made.push_back(a.element(i));
      break;
    }
    default: throw base::TypeError("'" + sequence.type_name() + "' object is not iterable");
  }
  if (std::all_of(items->begin(), items->end(), plain_number))
    return joined_numbers(items->size(), [items](std::size_t i) { return (*items)[i].to_real(); });
  std::string out;
  out.reserve(items->size() * 10);
  for (std::size_t i = 0; i < items->size(); ++i) {
    if (i > 0) out += ',';
    append_element(out, (*items)[i]);
  }
  return out;
}

Value linspace(double start, double stop, int count) {
  std::vector<double> v(static_cast<std::size_t>(count));
  const double step = (stop - start) / (count - 1);
  for (int i = 0; i < count; ++i) v[static_cast<std::size_t>(i)] = i * step + start;
  if (count > 1) v.back() = stop;
  return Value(base::Array::real(std::move(v)));
}

Value stepped(double start, double step, double stop) {
  const auto n = static_cast<std::size_t>(std::ceil((stop - start) / step));
  std::vector<double> v(n);
  const double d = (start + step) - start;
  for (std::size_t i = 0; i < n; ++i) v[i] = i == 0 ? start : i == 1 ? start + step : start + static_cast<double>(i) * d;
  return Value(base::Array::real(std::move(v)));
}

Value scaled(const Value& array, double factor) {
  std::vector<double> v = array.as_array().reals();
  for (auto& x : v) x *= factor;
  return Value(base::Array::real(std::move(v)));
}

}  // namespace korvendal::vedez::tools
