// BigInt: an integer beyond the 64-bit range, as Python's int holds it (a
// sign and a magnitude of any size). A Value holds one only outside
// [-2^63, 2^63 - 1]; the makers below give an int Value inside that range,
// so an integer has one form only.
//
// Errors: from_digits takes digits the caller has checked (a digit outside
// the base is a broken invariant). Decimal text is bounded by the digit limit
// of base/int_text.hpp: from_digits in base 10 and to_decimal refuse a longer
// one with its ValueError before any work. Power-of-two bases cost time in
// proportion to their length and are never limited. Nothing else throws but
// std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class Value;

class BigInt {
 public:
  // The integer of `digits` (0-9, a-f or A-F; underscores are skipped) in
  // base 2, 4, 8, 10, 16 or 32 (digits up to v), negated when `negative`,
  // as an int or a BigInt.
  static Value from_digits(std::string_view digits, int base, bool negative);
  // The integer of a little-endian two's complement byte string (Python's
  // int.from_bytes(b, 'little', signed=True)); empty is 0.
  static Value from_twos_complement(std::string_view bytes);
  // Sign and magnitude (32-bit limbs, least significant first), normalised.
  static Value from_magnitude(bool negative, std::vector<std::uint32_t> limbs);

  bool negative() const { return negative_; }
  const std::vector<std::uint32_t>& limbs() const { return limbs_; }
  BigInt negated() const;

  // Decimal digits with a leading '-' when negative (Python's str). The
  // value's size is checked against the limit before it is converted.
  std::string to_decimal() const;
  // Python's hex(): "0x1f", "-0x1f".
  std::string to_hex() const;
  // The shortest little-endian two's complement form (Python's pickle
  // LONG1/LONG4 payload).
  std::string to_twos_complement() const;
  // The nearest double (ties to even, as Python's float(int)); nothing when
  // it is beyond the double range.
  std::optional<double> to_double() const;
  // Exact comparison with a double (false for NaN, infinities, fractions).
  bool equals_real(double d) const;
  std::size_t hash() const;

  friend bool operator==(const BigInt&, const BigInt&) = default;

 private:
  bool negative_ = false;
  std::vector<std::uint32_t> limbs_;
};

}  // namespace base
