/*
 * Converts between Value and nlohmann JSON, written once as templates so that the plain and the
 * ordered JSON types share the code. convert walks a Value recursively: tuples and sets become
 * arrays, and dict keys that are not text become text through key_text. convert_back walks the
 * JSON back and widens unsigned numbers above INT64_MAX into a BigInt. Integers beyond 64 bits
 * read from JSON text travel as a binary value tagged with kBigIntSubtype; big_int_of makes that
 * value and big_int_text_of recognises it.
 */
#include "base/json.hpp"

#include <cmath>
#include <cstdint>

#include "base/errors.hpp"
#include "base/text.hpp"

namespace base {

namespace {

// The subtype that marks a binary value as an integer's decimal text.
constexpr std::uint8_t kBigIntSubtype = 0x69;

template <class J>
J big_int_of(std::string_view digits) {
  // The decimal text is stored byte for byte as the binary payload; the subtype marks it so that
  // other binary values are not taken for integers.
  return J::binary(typename J::binary_t::container_type(digits.begin(), digits.end()), kBigIntSubtype);
}

template <class J>
std::optional<std::string_view> big_int_text_of(const J& j) {
  if (!j.is_binary()) return std::nullopt;
  const auto& b = j.get_binary();
  if (!b.has_subtype() || b.subtype() != kBigIntSubtype) return std::nullopt;
  // The view points into j's own storage and is valid only while j lives unchanged.
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

template <class J>
std::string key_text(const Value& k) {
  switch (k.kind()) {
    case Kind::Text: return k.as_text();
    case Kind::Int: return std::to_string(k.as_int());
    case Kind::BigInt: return k.as_big_int().to_decimal();
    // Non-finite reals are refused here as in convert, so a key such as float('inf') raises
    // ValueError.
    case Kind::Real: {
      const double d = k.as_real();
      if (!std::isfinite(d)) {
        throw ValueError("Out of range float values are not JSON compliant: " + repr_real(d));
      }
      return repr_real(d);
    }
    case Kind::Bool: return k.as_bool() ? "true" : "false";
    case Kind::None: return "null";
    default:
      throw TypeError("keys must be str, int, float, bool or None, not " + k.type_name());
  }
}

template <class J>
J convert(const Value& v) {
  switch (v.kind()) {
    case Kind::None: return J(nullptr);
    case Kind::Bool: return J(v.as_bool());
    case Kind::Int: return J(v.as_int());
    case Kind::Real: {
      const double d = v.as_real();
      if (!std::isfinite(d)) {
        throw ValueError("Out of range float values are not JSON compliant: " + repr_real(d));
      }
      return J(d);
    }
    case Kind::Text: return J(v.as_text());
    case Kind::List:
    case Kind::Tuple: {
      J arr = J::array();
      for (const auto& e : v.items()) arr.push_back(convert<J>(e));
      return arr;
    }
    case Kind::Set: {
      J arr = J::array();
      for (const auto& e : v.as_set()) arr.push_back(convert<J>(e));
      return arr;
    }
    case Kind::Dict: {
      J obj = J::object();
      // Keys go through key_text, so {1: 'a'} becomes {"1": "a"}; two keys with the same text keep
      // only the later value, since the assignment overwrites.
      for (const auto& [k, val] : v.as_dict()) obj[key_text<J>(k)] = convert<J>(val);
      return obj;
    }
    // An array is first turned into nested lists and then converted as a list.
    case Kind::Array: return convert<J>(v.as_array().to_list());
    case Kind::BigInt: {
      // Up to 2^64 - 1 a JSON number here holds it exactly; beyond, it would
      // only be rounded.
      const BigInt& b = v.as_big_int();
      if (!b.negative() && b.limbs().size() <= 2) {
        return J((static_cast<std::uint64_t>(b.limbs()[1]) << 32) | b.limbs()[0]);
      }
      throw ValueError("int " + b.to_decimal() + " is too large for a JSON number (at most 64 bits)");
    }
    case Kind::Complex:
    case Kind::Handle:
    case Kind::Bytes:
    case Kind::Ellipsis:
      throw TypeError("Object of type " + v.type_name() + " is not JSON serializable");
  }
  return J(nullptr);
}

template <class J>
Value convert_back(const J& j) {
  switch (j.type()) {
    case J::value_t::null: return Value();
    case J::value_t::boolean: return Value(j.template get<bool>());
    case J::value_t::number_integer: return Value(j.template get<std::int64_t>());
    case J::value_t::number_unsigned: {
      const auto u = j.template get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) {
        // The two 32-bit halves are passed low half first; for example, u = 2^63 gives {0,
        // 0x80000000}, a positive BigInt.
        return BigInt::from_magnitude(false, {static_cast<std::uint32_t>(u), static_cast<std::uint32_t>(u >> 32)});
      }
      return Value(static_cast<std::int64_t>(u));
    }
    case J::value_t::number_float: return Value(j.template get<double>());
    case J::value_t::string: return Value(j.template get<std::string>());
    case J::value_t::array: {
      List l;
      l.reserve(j.size());
      for (const auto& e : j) l.push_back(convert_back<J>(e));
      return Value(std::move(l));
    }
    case J::value_t::object: {
      Dict d;
      d.reserve(j.size());
      // Keys are set into the Dict in the order the JSON object yields them, which for the ordered
      // type is insertion order.
      for (auto it = j.begin(); it != j.end(); ++it) d.set(Value(it.key()), convert_back<J>(it.value()));
      return Value(std::move(d));
    }
    case J::value_t::binary:
      if (const auto digits = big_int_text_of(j)) {
        const bool negative = digits->starts_with('-');
        // The leading '-' is stripped and passed as a flag, so "-12345678901234567890" becomes the
        // digits "12345678901234567890" with negative set to true.
        return BigInt::from_digits(digits->substr(negative ? 1 : 0), 10, negative);
      }
      // A binary value without the big-integer subtype cannot be converted.
      throw ValueError("unsupported JSON value");
    default: throw ValueError("unsupported JSON value");
  }
}

}  // namespace

nlohmann::json to_json(const Value& v) { return convert<nlohmann::json>(v); }
Value from_json(const nlohmann::json& j) { return convert_back<nlohmann::json>(j); }
ojson to_ojson(const Value& v) { return convert<ojson>(v); }
Value from_ojson(const ojson& j) { return convert_back<ojson>(j); }

ojson json_big_int(std::string_view digits) { return big_int_of<ojson>(digits); }
std::optional<std::string_view> json_big_int_text(const ojson& j) { return big_int_text_of(j); }

}  // namespace base
