/*
 * Implements Value's Python-style behaviour: type names, hashing, equality, kind-checked access,
 * truthiness, length and indexing. Hashing and equality are kept in step: the mixed-kind
 * equalities of operator== (bool, int, real, a complex with zero imaginary part, a BigInt with a
 * real of the same value) are matched in hash by routing those values through hash_real and
 * hash_int, so equal values can share a Dict or Set slot. Wrong kinds and overflow raise Python's
 * exceptions through the detail helpers, which the header's inline accessors call too.
 */
#include "base/value.hpp"

#include <cmath>
#include <cstring>
#include <functional>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace base {

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::None: return "NoneType";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Real: return "float";
    case Kind::Complex: return "complex";
    case Kind::Text: return "str";
    case Kind::List: return "list";
    case Kind::Tuple: return "tuple";
    case Kind::Dict: return "dict";
    case Kind::Set: return "set";
    case Kind::Array: return "ndarray";
    case Kind::Handle: return "object";
    case Kind::Bytes: return "bytes";
    case Kind::BigInt: return "int";
    case Kind::Ellipsis: return "ellipsis";
  }
  // Reached only by a Kind value outside the enumerators, since every enumerator returns inside
  // the switch.
  return "object";
}

// Gives "<" + type name + " object>", e.g. "<foo object>".
std::string Object::repr() const {
  std::string out = type_name();
  out.insert(out.begin(), '<');
  out += " object>";
  return out;
}

std::size_t Object::hash() const { return std::hash<std::string>{}(type_name()); }

namespace detail {

void throw_int_overflow(unsigned long long v) {
  throw OverflowError("integer " + std::to_string(v) + " does not fit in 64 bits");
}

}  // namespace detail

// ---------------------------------------------------------------- hashing

namespace {

// Spreads the input bits across the whole word, so that nearby inputs such as consecutive ints do
// not crowd the same slots of an OrderIndex, which masks off the low bits of a hash.
std::size_t mix(std::size_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

std::size_t hash_int(std::int64_t i) { return mix(static_cast<std::size_t>(i)); }

// Reals equal to an int64 hash like that int, so 1 == 1.0 == True hash alike.
std::size_t hash_real(double d) {
  // The upper bound is exclusive because 2^63 is not an int64. 3.0 hashes as hash_int(3); 3.5
  // falls through and is hashed by its bits.
  if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 &&
      d < 9223372036854775808.0) {
    return hash_int(static_cast<std::int64_t>(d));
  }
  // Every NaN hashes alike whatever its payload bits are.
  if (std::isnan(d)) return 0x7ff8000000000000ULL;
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return mix(bits);
}

[[noreturn]] void unhashable(const Value& v) {
  throw TypeError("unhashable type: '" + v.type_name() + "'");
}

// Exact comparison of an int64 with a double, as Python does.
bool int_equals_real(std::int64_t i, double d) {
  if (!std::isfinite(d) || d != std::trunc(d)) return false;
  // The range test must precede the cast, which would be undefined for 1e19. Comparing exactly
  // matters: i = 2^53 + 1 and d = 2^53 give false here, while converting i to double would round
  // it to d.
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
  return static_cast<std::int64_t>(d) == i;
}

}  // namespace

namespace detail {

void wrong_kind(const char* expected, const Value& v) {
  throw TypeError(std::string("expected ") + expected + ", got " + v.type_name());
}

[[noreturn]] void int_too_large() { throw OverflowError("Python int too large to convert to C long"); }

void not_an_int(const Value& v) {
  // A BigInt is an int too large for int64, so this raises OverflowError rather than TypeError.
  if (v.is_big_int()) int_too_large();
  wrong_kind("int", v);
}

void not_a_sequence(const Value& v) { throw TypeError("'" + v.type_name() + "' object is not a list or tuple"); }

double other_to_real(const Value& v) {
  if (v.is_big_int()) {
    const auto d = v.as_big_int().to_double();
    // to_double gives nothing when the value lies beyond the double range.
    if (!d) throw OverflowError("int too large to convert to float");
    return *d;
  }
  throw TypeError("must be real number, not " + v.type_name());
}

}  // namespace detail

using detail::int_too_large;
using detail::wrong_kind;

namespace {

// A BigInt equals a real or a complex of the same exact value (never an int
// or a bool, which lie in the int64 range).
bool big_int_equals(const BigInt& b, const Value& other) {
  switch (other.kind()) {
    case Kind::BigInt: return b == other.as_big_int();
    case Kind::Real: return b.equals_real(other.as_real());
    case Kind::Complex: {
      const auto c = other.as_complex();
      return c.imag() == 0 && b.equals_real(c.real());
    }
    // Bool and Int land here: a BigInt always lies outside the int64 range, so it cannot equal
    // them.
    default: return false;
  }
}

}  // namespace

std::size_t Value::hash() const {
  switch (kind()) {
    // None and a null handle share this hash.
    case Kind::None: return 0x9e3779b97f4a7c15ULL;
    case Kind::Bool: return hash_int(std::get<bool>(v_) ? 1 : 0);
    case Kind::Int: return hash_int(std::get<std::int64_t>(v_));
    case Kind::Real: return hash_real(std::get<double>(v_));
    case Kind::Complex: {
      auto c = std::get<std::complex<double>>(v_);
      // A zero imaginary part hashes like the real alone, matching complex(2, 0) == 2.0 == 2.
      if (c.imag() == 0) return hash_real(c.real());
      return mix(hash_real(c.real()) * 1000003ULL ^ hash_real(c.imag()));
    }
    case Kind::Text: return std::hash<std::string_view>{}(std::get<std::string>(v_));
    case Kind::Tuple: {
      std::size_t h = 0x345678;
      // Multiplying before folding in each item makes the hash depend on item order, as tuple
      // equality does.
      for (const auto& e : std::get<Tuple>(v_)) h = mix(h * 1000003ULL ^ e.hash());
      return h;
    }
    case Kind::Handle: {
      const auto& h = std::get<Handle>(v_);
      return h ? h->hash() : 0x9e3779b97f4a7c15ULL;
    }
    // The constant separates bytes from text of the same content; the two never compare equal.
    case Kind::Bytes: return mix(std::hash<std::string_view>{}(std::get<Bytes>(v_).data) ^ 0x62797465ULL);
    case Kind::BigInt: {
      // Like the real of the same value, when there is one.
      const BigInt& b = std::get<BigInt>(v_);
      const auto d = b.to_double();
      // 2**64 is exactly a double, so it hashes like 1.8446744073709552e19, which it equals; 2**64
      // + 1 rounds, fails equals_real and uses BigInt's own hash.
      return d && b.equals_real(*d) ? hash_real(*d) : mix(b.hash());
    }
    case Kind::Ellipsis: return 0x456c6c6970736973ULL;
    case Kind::Set: {
      const Set& set = std::get<Set>(v_);
      // Only a frozenset is hashable; a plain set raises TypeError.
      if (!set.frozen()) unhashable(*this);
      // Independent of the order of the items, as equality is.
      std::size_t h = 0x1f0e5e7ULL + set.size();
      // A sum of mixed item hashes does not depend on insertion order, so frozenset({1, 2}) and
      // frozenset({2, 1}) hash alike.
      for (const auto& e : set) h += mix(e.hash() ^ 0x5bd1e995ULL);
      return mix(h);
    }
    // List, dict and array raise TypeError here.
    default: unhashable(*this);
  }
}

// ---------------------------------------------------------------- equality

bool operator==(const Value& a, const Value& b) {
  const Kind ka = a.kind(), kb = b.kind();
  auto numeric = [](Kind k) {
    return k == Kind::Bool || k == Kind::Int || k == Kind::Real || k == Kind::Complex;
  };
  // BigInt is handled before the kind test because it can equal a Real or a Complex of another
  // kind.
  if (ka == Kind::BigInt) return big_int_equals(a.as_big_int(), b);
  if (kb == Kind::BigInt) return big_int_equals(b.as_big_int(), a);
  if (ka != kb) {
    // Differing non-numeric kinds are never equal, so [1] != (1,) and a str never equals bytes.
    if (!numeric(ka) || !numeric(kb)) return false;
    // Mixed numeric kinds compare by value.
    if (ka == Kind::Complex || kb == Kind::Complex) {
      auto ca = ka == Kind::Complex ? a.as_complex() : std::complex<double>(a.to_real(), 0);
      auto cb = kb == Kind::Complex ? b.as_complex() : std::complex<double>(b.to_real(), 0);
      // A bool or int side is compared exactly through int_equals_real instead of being converted
      // to double, so 2**53 + 1 does not equal complex(2**53, 0).
      if (ka != Kind::Complex && ka != Kind::Real) {
        return cb.imag() == 0 && int_equals_real(a.to_int(), cb.real());
      }
      if (kb != Kind::Complex && kb != Kind::Real) {
        return ca.imag() == 0 && int_equals_real(b.to_int(), ca.real());
      }
      // Only real against complex remains; NaN parts never compare equal.
      return ca == cb;
    }
    if (ka == Kind::Real) return int_equals_real(b.to_int(), a.as_real());
    if (kb == Kind::Real) return int_equals_real(a.to_int(), b.as_real());
    // Only bool against int remains here, so True == 1.
    return a.to_int() == b.to_int();
  }
  switch (ka) {
    case Kind::None: return true;
    case Kind::Bool: return a.as_bool() == b.as_bool();
    case Kind::Int: return a.as_int() == b.as_int();
    case Kind::Real: return a.as_real() == b.as_real();
    case Kind::Complex: return a.as_complex() == b.as_complex();
    case Kind::Text: return a.as_text() == b.as_text();
    // Element comparison uses Value's ==, so [1] == [1.0].
    case Kind::List: return a.as_list() == b.as_list();
    case Kind::Tuple:
      return static_cast<const std::vector<Value>&>(a.as_tuple()) ==
             static_cast<const std::vector<Value>&>(b.as_tuple());
    case Kind::Dict:
      return a.as_dict() == b.as_dict();
    case Kind::Set: {
      const Set& sa = a.as_set();
      const Set& sb = b.as_set();
      // Equal sizes plus membership ignore order and the frozen flag, so a set equals a frozenset
      // of the same items.
      if (sa.size() != sb.size()) return false;
      for (const auto& v : sa)
        if (!sb.contains(v)) return false;
      return true;
    }
    case Kind::Array: return a.as_array() == b.as_array();
    case Kind::Handle: {
      const auto& ha = a.as_handle();
      const auto& hb = b.as_handle();
      // The same pointer, both null included, is equal; exactly one null is not; otherwise the
      // object's equals decides.
      if (ha == hb) return true;
      if (!ha || !hb) return false;
      return ha->equals(*hb);
    }
    case Kind::Bytes: return a.as_bytes() == b.as_bytes();
    case Kind::BigInt: return a.as_big_int() == b.as_big_int();
    case Kind::Ellipsis: return true;
  }
  return false;
}

bool operator==(const Dict& a, const Dict& b) {
  if (a.size() != b.size()) return false;
  // Each key of a is looked up in b, so insertion order does not matter; with equal sizes and
  // distinct keys this covers every key of b.
  for (const auto& [k, v] : a) {
    const Value* other = b.find(k);
    if (!other || !(*other == v)) return false;
  }
  return true;
}

// ---------------------------------------------------------------- access

std::string Value::type_name() const {
  if (is_handle()) {
    const auto& h = std::get<Handle>(v_);
    // A null handle reports "NoneType", as None itself does.
    return h ? h->type_name() : "NoneType";
  }
  if (is_set() && std::get<Set>(v_).frozen()) return "frozenset";
  return kind_name(kind());
}

bool Value::as_bool() const {
  // Each accessor checks the kind before std::get, so a wrong kind raises wrong_kind's TypeError
  // rather than std::bad_variant_access.
  if (!is_bool()) wrong_kind("bool", *this);
  return std::get<bool>(v_);
}
std::complex<double> Value::as_complex() const {
  if (!is_complex()) wrong_kind("complex", *this);
  return std::get<std::complex<double>>(v_);
}
const Dict& Value::as_dict() const {
  if (!is_dict()) wrong_kind("dict", *this);
  return std::get<Dict>(v_);
}
Dict& Value::as_dict() {
  if (!is_dict()) wrong_kind("dict", *this);
  return std::get<Dict>(v_);
}
const Set& Value::as_set() const {
  if (!is_set()) wrong_kind("set", *this);
  return std::get<Set>(v_);
}
const Array& Value::as_array() const {
  if (!is_array()) wrong_kind("ndarray", *this);
  // Arrays are stored boxed; this returns the Array behind the box.
  return std::get<detail::BoxedArray>(v_).get();
}
Array& Value::as_array() {
  if (!is_array()) wrong_kind("ndarray", *this);
  return std::get<detail::BoxedArray>(v_).get();
}
const Handle& Value::as_handle() const {
  if (!is_handle()) wrong_kind("object", *this);
  return std::get<Handle>(v_);
}
const std::string& Value::as_bytes() const {
  if (!is_bytes()) wrong_kind("bytes", *this);
  return std::get<Bytes>(v_).data;
}
const BigInt& Value::as_big_int() const {
  if (!is_big_int()) wrong_kind("int", *this);
  return std::get<BigInt>(v_);
}


std::int64_t Value::to_int() const {
  switch (kind()) {
    case Kind::Bool: return std::get<bool>(v_) ? 1 : 0;
    case Kind::Int: return std::get<std::int64_t>(v_);
    // int_too_large never returns, so this case does not fall into the TypeError below.
    case Kind::BigInt: int_too_large();
    default:
      // A real lands here: 2.0 raises "'float' object cannot be interpreted as an integer".
      throw TypeError("'" + type_name() + "' object cannot be interpreted as an integer");
  }
}


bool Value::truthy() const {
  switch (kind()) {
    case Kind::None: return false;
    case Kind::Bool: return std::get<bool>(v_);
    case Kind::Int: return std::get<std::int64_t>(v_) != 0;
    case Kind::Real: return std::get<double>(v_) != 0.0;
    case Kind::Complex: return std::get<std::complex<double>>(v_) != std::complex<double>(0, 0);
    case Kind::Text: return !std::get<std::string>(v_).empty();
    case Kind::List: return !std::get<List>(v_).empty();
    case Kind::Tuple: return !std::get<Tuple>(v_).empty();
    case Kind::Dict: return !std::get<Dict>(v_).empty();
    case Kind::Set: return !std::get<Set>(v_).empty();
    case Kind::Array: {
      const Array& a = std::get<detail::BoxedArray>(v_).get();
      // An empty array is false, a one-element array takes that element's truth, and a larger one
      // raises ValueError with numpy's message.
      if (a.size() == 0) return false;
      if (a.size() != 1) {
        throw ValueError(
            "The truth value of an array with more than one element is ambiguous. Use a.any() or "
            "a.all()");
      }
      return a.element(0).truthy();
    }
    case Kind::Handle: {
      const auto& h = std::get<Handle>(v_);
      // A null handle is false; otherwise the object decides.
      return h && h->truthy();
    }
    case Kind::Bytes: return !std::get<Bytes>(v_).data.empty();
    case Kind::BigInt:
    // A BigInt is never zero, since it lies outside the int64 range, so it is always true.
    case Kind::Ellipsis: return true;
  }
  return false;
}

std::size_t Value::size() const {
  switch (kind()) {
    // Text counts code points: "é", two bytes in UTF-8, has size 1.
    case Kind::Text: return utf8::length(std::get<std::string>(v_));
    case Kind::Bytes: return std::get<Bytes>(v_).data.size();
    case Kind::List: return std::get<List>(v_).size();
    case Kind::Tuple: return std::get<Tuple>(v_).size();
    case Kind::Dict: return std::get<Dict>(v_).size();
    case Kind::Set: return std::get<Set>(v_).size();
    case Kind::Array: {
      const Array& a = std::get<detail::BoxedArray>(v_).get();
      // An array reports its first dimension; an array with an empty shape reports 0.
      return a.shape.empty() ? 0 : a.shape[0];
    }
    default: throw TypeError("object of type '" + type_name() + "' has no len()");
  }
}

const Value& Value::operator[](std::string_view key) const {
  // as_dict raises TypeError for a non-dict and Dict::at raises KeyError when the text key is
  // absent.
  return as_dict().at(Value(key));
}
Value& Value::operator[](std::string_view key) { return as_dict().at(Value(key)); }

const Value* Value::get(std::string_view key) const {
  // Unlike operator[], a non-dict gives nullptr instead of raising.
  if (!is_dict()) return nullptr;
  return std::get<Dict>(v_).find(Value(key));
}

const Value& Value::at(std::ptrdiff_t index) const {
  const auto& v = items();
  const auto n = static_cast<std::ptrdiff_t>(v.size());
  // A negative index counts from the end: with 3 items, -1 gives 2 and -4 gives -1, which raises
  // IndexError. items() raises TypeError for anything but a list or tuple.
  const auto i = index < 0 ? index + n : index;
  if (i < 0 || i >= n) throw IndexError(std::string(type_name()) + " index out of range");
  return v[static_cast<std::size_t>(i)];
}

std::string Value::repr() const { return base::repr(*this); }
std::string Value::str() const { return base::str(*this); }

Value dict(std::initializer_list<std::pair<Value, Value>> entries) {
  Dict d;
  // Dict::set replaces in place, so a repeated key keeps its first position and its last value.
  for (const auto& [k, v] : entries) d.set(k, v);
  return Value(std::move(d));
}

}  // namespace base
