#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "korvendal/task/vedez/tools/tools.hpp"

namespace korvendal::vedez::tools {

using base::Value;

namespace {

// The fewest significant digits, at least three, whose rounding of x lies
// within 1e-12 relative of it. Found on the shortest round-trip digits of x
// (exact to far better than 1e-12) with integer arithmetic.
int significant_digits(double x) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  std::uint64_t digits = 0;
  int n = 0;
  for (const char* c = buf; c < res.ptr && *c != 'e'; ++c) {
    if (*c >= '0' && *c <= '9') {
      digits = digits * 10 + static_cast<std::uint64_t>(*c - '0');
      ++n;
    }
  }
  if (n <= 3) return 3;
  std::uint64_t scale = 1;
  for (int i = 0; i < n - 3; ++i) scale *= 10;
  for (int k = 3; k < n; ++k, scale /= 10) {
    // digits rounded to k digits (half to even), back at n digits.
    std::uint64_t q = digits / scale;
    const std::uint64_t r = digits % scale;
    if (r * 2 > scale || (r * 2 == scale && (q & 1) != 0)) ++q;
    const std::uint64_t rounded = q * scale;
    const std::uint64_t diff = rounded > digits ? rounded - digits : digits - rounded;
    if (static_cast<double>(diff) <= 1e-12 * static_cast<double>(digits)) return k;
  }
  return n;
}

std::string exponent_form(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  if (x == 0) return std::signbit(x) ? "-0.00e+00" : "0.00e+00";
  return base::format_exp(x, significant_digits(x) - 1);
}

std::string element(const Value& v) {
  switch (v.kind()) {
    case base::Kind::Bool:
    case base::Kind::Int:
    case base::Kind::Real: return exponent_form(v.to_real());
    case base::Kind::Complex: {
      const auto c = v.as_complex();
      std::string im = exponent_form(c.imag());
      if (im[0] != '-') im = "+" + im;
      return exponent_form(c.real()) + im + "j";
    }
    case base::Kind::Text: throw base::ValueError("Unknown format code 'e' for object of type 'str'");
    default: throw base::TypeError("unsupported format string passed to " + v.type_name() + ".__format__");
  }
}

}  // namespace

std::string joined(const Value& sequence) {
  std::vector<Value> items;
  switch (sequence.kind()) {
    case base::Kind::List:
    case base::Kind::Tuple: items = sequence.items(); break;
    case base::Kind::Set: items = sequence.as_set().items(); break;
    case base::Kind::Dict:
      for (const auto& [k, v] : sequence.as_dict()) items.push_back(k);
      break;
    case base::Kind::Text:
      for (std::size_t i = 0; i < sequence.as_text().size(); ++i) items.emplace_back(sequence.as_text().substr(i, 1));
      break;
    case base::Kind::Array: {
      const auto& a = sequence.as_array();
      if (a.ndim() == 0) throw base::TypeError("iteration over a 0-d array");
      if (a.ndim() > 1) throw base::TypeError("unsupported format string passed to numpy.ndarray.__format__");
      for (std::size_t i = 0; i < a.size(); ++i) items.push_back(a.element(i));
      break;
    }
    default: throw base::TypeError("'" + sequence.type_name() + "' object is not iterable");
  }
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += element(items[i]);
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
