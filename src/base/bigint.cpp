#include "base/bigint.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <functional>
#include <limits>

#include "base/int_text.hpp"
#include "base/value.hpp"

namespace base {

namespace {

using Limbs = std::vector<std::uint32_t>;

void trim(Limbs& m) {
  while (!m.empty() && m.back() == 0) m.pop_back();
}

// m = m * mul + add.
void mul_add(Limbs& m, std::uint32_t mul, std::uint32_t add) {
  std::uint64_t carry = add;
  for (auto& limb : m) {
    const std::uint64_t t = static_cast<std::uint64_t>(limb) * mul + carry;
    limb = static_cast<std::uint32_t>(t);
    carry = t >> 32;
  }
  if (carry) m.push_back(static_cast<std::uint32_t>(carry));
}

// m = m / div; returns the remainder.
std::uint32_t div_small(Limbs& m, std::uint32_t div) {
  std::uint64_t rem = 0;
  for (std::size_t i = m.size(); i-- > 0;) {
    const std::uint64_t cur = (rem << 32) | m[i];
    m[i] = static_cast<std::uint32_t>(cur / div);
    rem = cur % div;
  }
  trim(m);
  return static_cast<std::uint32_t>(rem);
}

int digit_value(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// The magnitude of digits in base 2^shift: each digit is `shift` bits,
// packed from the last one up, in time proportional to the text.
Limbs pack_bits(std::string_view digits, int shift) {
  Limbs m;
  m.reserve(digits.size() * static_cast<std::size_t>(shift) / 32 + 1);
  std::uint64_t acc = 0;
  int have = 0;
  for (std::size_t i = digits.size(); i-- > 0;) {
    if (digits[i] == '_') continue;
    const int d = digit_value(digits[i]);
    assert(d >= 0 && d < (1 << shift));
    acc |= static_cast<std::uint64_t>(d) << have;
    have += shift;
    if (have >= 32) {
      m.push_back(static_cast<std::uint32_t>(acc));
      acc >>= 32;
      have -= 32;
    }
  }
  if (have > 0) m.push_back(static_cast<std::uint32_t>(acc));
  return m;
}

// Two's complement negation of a little-endian byte string, in place.
void negate_bytes(std::string& b) {
  bool carry = true;
  for (auto& c : b) {
    unsigned v = static_cast<unsigned char>(~static_cast<unsigned char>(c));
    if (carry) {
      ++v;
      carry = v > 0xff;
    }
    c = static_cast<char>(v & 0xff);
  }
}

}  // namespace

Value BigInt::from_magnitude(bool negative, Limbs limbs) {
  trim(limbs);
  if (limbs.size() <= 2) {
    const std::uint64_t mag =
        (limbs.size() > 1 ? static_cast<std::uint64_t>(limbs[1]) << 32 : 0) | (limbs.empty() ? 0 : limbs[0]);
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (mag <= kMax) return Value(negative ? -static_cast<std::int64_t>(mag) : static_cast<std::int64_t>(mag));
    if (negative && mag == kMax + 1) return Value(std::numeric_limits<std::int64_t>::min());
  }
  BigInt b;
  b.negative_ = negative;
  b.limbs_ = std::move(limbs);
  return Value(std::move(b));
}

Value BigInt::from_digits(std::string_view digits, int base, bool negative) {
  const auto ubase = static_cast<unsigned>(base);
  if (std::has_single_bit(ubase)) return from_magnitude(negative, pack_bits(digits, std::countr_zero(ubase)));
  assert(base == 10);
  const auto count = digits.size() - static_cast<std::size_t>(std::count(digits.begin(), digits.end(), '_'));
  check_int_text_digits(count);
  // Nine digits at a time: one pass over the magnitude for each.
  Limbs m;
  m.reserve(count / 9 + 1);
  std::uint32_t chunk = 0;
  std::uint32_t scale = 1;
  for (char c : digits) {
    if (c == '_') continue;
    const int d = c - '0';
    assert(d >= 0 && d < 10);
    chunk = chunk * 10 + static_cast<std::uint32_t>(d);
    scale *= 10;
    if (scale == 1000000000u) {
      mul_add(m, scale, chunk);
      chunk = 0;
      scale = 1;
    }
  }
  if (scale != 1) mul_add(m, scale, chunk);
  return from_magnitude(negative, std::move(m));
}

Value BigInt::from_twos_complement(std::string_view bytes) {
  std::string b(bytes);
  const bool negative = !b.empty() && (static_cast<unsigned char>(b.back()) & 0x80);
  if (negative) negate_bytes(b);
  Limbs m((b.size() + 3) / 4, 0);
  for (std::size_t i = 0; i < b.size(); ++i)
    m[i / 4] |= static_cast<std::uint32_t>(static_cast<unsigned char>(b[i])) << (8 * (i % 4));
  return from_magnitude(negative, std::move(m));
}

BigInt BigInt::negated() const {
  BigInt b = *this;
  b.negative_ = !negative_;
  return b;
}

std::string BigInt::to_decimal() const {
  const std::int64_t limit = int_max_str_digits();
  if (limit > 0) {
    // A value of b bits has more than (b - 1) * log10(2) digits: one whose
    // least count (less one, for the rounding) is beyond the limit is
    // refused unconverted; the rest cost at most a few digits past the limit.
    const std::size_t bits = limbs_.size() * 32 - static_cast<std::size_t>(std::countl_zero(limbs_.back()));
    const double least = std::floor(static_cast<double>(bits - 1) * 0.30102999566398114) - 1;
    if (least >= static_cast<double>(limit)) int_too_long_to_write();
  }
  Limbs m = limbs_;
  std::string out;
  while (!m.empty()) {
    std::uint32_t chunk = div_small(m, 1000000000u);
    for (int i = 0; i < 9 && (chunk != 0 || !m.empty()); ++i) {
      out.push_back(static_cast<char>('0' + chunk % 10));
      chunk /= 10;
    }
  }
  if (out.empty()) out.push_back('0');
  if (limit > 0 && out.size() > static_cast<std::size_t>(limit)) int_too_long_to_write();
  if (negative_) out.push_back('-');
  std::reverse(out.begin(), out.end());
  return out;
}

std::string BigInt::to_hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = negative_ ? "-0x" : "0x";
  out.reserve(out.size() + limbs_.size() * 8);
  bool started = false;
  for (std::size_t i = limbs_.size(); i-- > 0;) {
    for (int shift = 28; shift >= 0; shift -= 4) {
      const unsigned d = (limbs_[i] >> shift) & 15u;
      if (!started && d == 0) continue;
      started = true;
      out.push_back(kDigits[d]);
    }
  }
  if (!started) out.push_back('0');
  return out;
}

std::string BigInt::to_twos_complement() const {
  std::string b;
  for (const auto limb : limbs_)
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((limb >> (8 * i)) & 0xff));
  while (!b.empty() && b.back() == 0) b.pop_back();
  // Room for the sign bit.
  b.push_back('\0');
  if (negative_) negate_bytes(b);
  // The shortest form: drop a top byte that only repeats the sign.
  while (b.size() > 1) {
    const auto top = static_cast<unsigned char>(b[b.size() - 1]);
    const auto next = static_cast<unsigned char>(b[b.size() - 2]);
    if ((top == 0 && !(next & 0x80)) || (top == 0xff && (next & 0x80))) b.pop_back();
    else break;
  }
  return b;
}

std::optional<double> BigInt::to_double() const {
  // The top 64 bits and whether any bit below them is set decide the
  // rounding; the bits are then scaled by the exponent.
  const std::size_t n = limbs_.size();
  int bits = static_cast<int>(n * 32) - std::countl_zero(limbs_.back());
  // 96 bits from the top three limbs, shifted so the top bit is bit 95.
  std::uint64_t top = 0;
  bool sticky = false;
  const int shift = bits - 64;  // >= 0, since a BigInt has at least 64 bits
  // Extract bits [shift, shift + 64).
  for (int i = 0; i < 64; ++i) {
    const int bit = shift + i;
    if (limbs_[static_cast<std::size_t>(bit / 32)] >> (bit % 32) & 1u) top |= std::uint64_t{1} << i;
  }
  for (int bit = 0; bit < shift && !sticky; ++bit)
    sticky = limbs_[static_cast<std::size_t>(bit / 32)] >> (bit % 32) & 1u;
  // Round the 64 bits to 53, ties to even.
  const std::uint64_t rest = top & 0x7ff;
  std::uint64_t mant = top >> 11;
  const bool half = rest & 0x400;
  const bool above = (rest & 0x3ff) != 0 || sticky;
  if (half && (above || (mant & 1))) ++mant;
  const double d = std::ldexp(static_cast<double>(mant), shift + 11);
  if (std::isinf(d)) return std::nullopt;
  return negative_ ? -d : d;
}

bool BigInt::equals_real(double d) const {
  if (!std::isfinite(d) || d != std::trunc(d) || (d < 0) != negative_) return false;
  const auto mine = to_double();
  if (!mine || *mine != d) return false;
  // d is an integer of at most 53 significant bits: it equals this exactly
  // when this has no bits below d's lowest set bit.
  int exp;
  std::frexp(d, &exp);
  const int low = exp - 53;  // d is a multiple of 2^low
  for (int bit = 0; bit < low; ++bit)
    if (limbs_[static_cast<std::size_t>(bit / 32)] >> (bit % 32) & 1u) return false;
  return true;
}

std::size_t BigInt::hash() const {
  std::size_t h = negative_ ? 0x51ed27u : 0x2545f491u;
  for (const auto limb : limbs_) h = (h ^ limb) * 0x100000001b3ULL;
  return h;
}

}  // namespace base
