#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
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

Shortest shortest_of(double x) {
  Shortest s;
  const double a = std::fabs(x);
  if (a < 0x1p53 && a == std::trunc(a)) {
    // A whole number below 2^53: every whole number near it is a double of
    // its own and any fraction needs more digits, so its digits without the
    // trailing zeros are the shortest form.
    auto v = static_cast<std::uint64_t>(a);
    int zeros = 0;
    while (v % 10 == 0) {
      v /= 10;
      ++zeros;
    }
    s.digits = v;
    for (std::uint64_t t = v; t != 0; t /= 10) ++s.n;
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

std::uint64_t power_of_ten(int k) {
  std::uint64_t p = 1;
  for (int i = 0; i < k; ++i) p *= 10;
  return p;
}

// The fewest significant digits, at least three, whose rounding of x lies
// within 1e-12 relative of it. Found on the shortest round-trip digits of x
// (exact to far better than 1e-12) with integer arithmetic.
int significant_digits(const Shortest& s) {
  if (s.n <= 3) return 3;
  std::uint64_t scale = power_of_ten(s.n - 3);
  for (int k = 3; k < s.n; ++k, scale /= 10) {
    // digits rounded to k digits (half to even), back at n digits.
    std::uint64_t q = s.digits / scale;
    const std::uint64_t r = s.digits % scale;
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
void append_exponent_form(std::string& out, double x, const Shortest& s, int k) {
  std::uint64_t mantissa = s.digits;
  int exponent = s.exponent;
  if (k >= s.n) {
    if (k > 15 || std::fabs(x) < std::numeric_limits<double>::min()) {
      out += base::format_exp(x, k - 1);
      return;
    }
    mantissa *= power_of_ten(k - s.n);
  } else {
    const std::uint64_t scale = power_of_ten(s.n - k);
    const std::uint64_t r = s.digits % scale;
    if (r * 2 == scale) {
      out += base::format_exp(x, k - 1);
      return;
    }
    mantissa = s.digits / scale + (r * 2 > scale ? 1 : 0);
    if (mantissa == power_of_ten(k)) {
      mantissa /= 10;
      ++exponent;
    }
  }
  // Sign, k digits with the point after the first, "e", sign, at least two
  // exponent digits.
  char text[48];
  char* p = text;
  if (std::signbit(x)) *p++ = '-';
  char digits[24] = {};
  const char* end = std::to_chars(digits, digits + sizeof digits, mantissa).ptr;
  *p++ = digits[0];
  if (end - digits > 1) {
    *p++ = '.';
    for (const char* d = digits + 1; d < end; ++d) *p++ = *d;
  }
  *p++ = 'e';
  *p++ = exponent < 0 ? '-' : '+';
  const int e = exponent < 0 ? -exponent : exponent;
  if (e < 10) *p++ = '0';
  p = std::to_chars(p, text + sizeof text, e).ptr;
  out.append(text, p);
}

void append_exponent_form(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "nan";
  } else if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
  } else if (x == 0) {
    out += std::signbit(x) ? "-0.00e+00" : "0.00e+00";
  } else {
    const Shortest s = shortest_of(x);
    append_exponent_form(out, x, s, significant_digits(s));
  }
}

void append_element(std::string& out, const Value& v) {
  switch (v.kind()) {
    case base::Kind::Bool:
    case base::Kind::Int:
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
        std::string out;
        out.reserve(a.size() * 10);
        for (const double x : a.reals()) {
          if (!out.empty()) out += ',';
          append_exponent_form(out, x);
        }
        return out;
      }
      made.reserve(a.size());
      for (std::size_t i = 0; i < a.size(); ++i) made.push_back(a.element(i));
      break;
    }
    default: throw base::TypeError("'" + sequence.type_name() + "' object is not iterable");
  }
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
