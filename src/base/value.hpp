// Value: the dynamic value that configuration trees, parameters, template
// variables, tool arguments and records carry.
//
// Kinds: none, bool, int (int64), real (double), complex, text, list, tuple,
// dict (insertion-ordered, hashable keys), set (insertion-ordered), typed
// numeric arrays (real, complex, int; row-major with a shape), a shared
// handle to an object that is not data (a waveform, a callable), and the
// rest of Python's literals: bytes, an int beyond 64 bits (BigInt, Python's
// type "int"; only ever outside the int64 range) and Ellipsis.
//
// Bool, int and real stay distinct kinds; tuple and list stay distinct kinds.
// Equality, hashing and truthiness follow Python's rules (1 == 1.0 == True,
// [1] != (1,), NaN != NaN, dict equality ignores order).
#pragma once

#include <complex>
#include <concepts>
#include <limits>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/bigint.hpp"

namespace base {

class Value;

enum class Kind : std::uint8_t {
  None,
  Bool,
  Int,
  Real,
  Complex,
  Text,
  List,
  Tuple,
  Dict,
  Set,
  Array,
  Handle,
  Bytes,
  BigInt,
  Ellipsis,
};

// Python's name of a kind ("NoneType", "bool", "int", "float", "complex",
// "str", "list", "tuple", "dict", "set", "ndarray", "bytes", "int" for a
// BigInt, "ellipsis"); handles report their own.
const char* kind_name(Kind k);

using List = std::vector<Value>;

// Python's bytes: a byte string, distinct from text.
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// Python's Ellipsis (the literal "..."), a single value.
struct EllipsisType {
  friend bool operator==(EllipsisType, EllipsisType) { return true; }
};
inline constexpr EllipsisType kEllipsis{};

struct Tuple : std::vector<Value> {
  using std::vector<Value>::vector;
  Tuple() = default;
  explicit Tuple(std::vector<Value> v);
};

// An object that is not data. Subclasses give their Python-style text form and
// may take part in equality (identity by default). Objects that compare equal
// must hash alike: the default hash is that of the type name, which holds for
// any `equals` that only matches objects of the same type name; a subclass
// with a finer equality may give a finer hash.
class Object {
 public:
  virtual ~Object() = default;
  virtual std::string type_name() const = 0;
  virtual std::string repr() const;
  virtual bool equals(const Object& other) const { return this == &other; }
  virtual std::size_t hash() const;
  virtual bool truthy() const { return true; }
};

namespace detail {

// Open-addressing index from hashes to positions in an insertion-ordered
// vector (Dict entries, Set items). Slots keep 32 bits of the hash, so the
// index can grow and shift without hashing the keys again.
class OrderIndex {
 public:
  OrderIndex() = default;
  OrderIndex(const OrderIndex& o) : slots_(o.slots_ ? std::make_unique<std::vector<Slot>>(*o.slots_) : nullptr) {}
  OrderIndex(OrderIndex&&) noexcept = default;
  OrderIndex& operator=(const OrderIndex& o) {
    if (this != &o) slots_ = o.slots_ ? std::make_unique<std::vector<Slot>>(*o.slots_) : nullptr;
    return *this;
  }
  OrderIndex& operator=(OrderIndex&&) noexcept = default;

  bool active() const { return slots_ != nullptr; }
  // Position whose element satisfies eq(position), or -1.
  template <class Eq>
  std::ptrdiff_t find(std::size_t hash, Eq eq) const {
    const std::vector<Slot>& slots = *slots_;
    const std::size_t mask = slots.size() - 1;
    const auto h = static_cast<std::uint32_t>(hash);
    for (std::size_t s = hash & mask;; s = (s + 1) & mask) {
      const Slot& slot = slots[s];
      if (slot.pos1 == 0) return -1;
      if (slot.hash == h && eq(slot.pos1 - 1)) return static_cast<std::ptrdiff_t>(slot.pos1 - 1);
    }
  }
  // Builds the index for `count` elements whose hashes hash_of(i) gives.
  template <class HashOf>
  void build(std::size_t count, HashOf hash_of) {
    allocate(count);
    for (std::size_t i = 0; i < count; ++i) place(hash_of(i), i);
  }
  // Adds the element at position `pos` (== count - 1), growing as needed.
  void insert(std::size_t hash, std::size_t pos);
  // Drops position `pos`, of an element of hash `hash`; later positions
  // move down by one. The last position (count_after == pos) goes in the
  // time of a lookup, any other in the time of the index.
  void erase(std::size_t hash, std::size_t pos, std::size_t count_after);
  void clear() { slots_.reset(); }

 private:
  struct Slot {
    std::uint32_t pos1;  // 0 = empty, else position + 1
    std::uint32_t hash;
  };
  void allocate(std::size_t count);
  void place(std::size_t hash, std::size_t pos);
  // Held behind a pointer so that a Dict or Set stays small inside a Value.
  std::unique_ptr<std::vector<Slot>> slots_;
};

[[noreturn]] void throw_int_overflow(unsigned long long v);

}  // namespace detail

using Handle = std::shared_ptr<Object>;

// Insertion-ordered mapping with hashable keys. Small dicts are searched
// linearly; larger ones keep an open-addressing index of the entries.
class Dict {
 public:
  using Entry = std::pair<Value, Value>;
  using iterator = std::vector<Entry>::iterator;
  using const_iterator = std::vector<Entry>::const_iterator;

  Dict();
  Dict(std::initializer_list<Entry> entries);
  Dict(const Dict&);
  Dict(Dict&&) noexcept;
  Dict& operator=(const Dict&);
  Dict& operator=(Dict&&) noexcept;
  ~Dict();

  std::size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;
  iterator begin();
  iterator end();
  const std::vector<Entry>& entries() const { return entries_; }

  // Pointer to the stored value, or nullptr. Throws TypeError for an
  // unhashable key.
  const Value* find(const Value& key) const;
  Value* find(const Value& key);
  // The same for a text key, without making a Value of it (the lookups of
  // configuration trees by name).
  const Value* find_text(std::string_view key) const;
  Value* find_text(std::string_view key);
  bool contains(const Value& key) const;
  // The stored value; throws KeyError with the key's repr when absent.
  const Value& at(const Value& key) const;
  Value& at(const Value& key);
  // Inserts or replaces; a replaced key keeps its position (Python semantics).
  void set(Value key, Value value);
  // The same for a text key, without hashing or comparing it as a Value.
  void set_text(std::string_view key, Value value);
  // Reference to the value under key, inserting none when absent.
  Value& operator[](const Value& key);
  // Removes the key; returns whether it was present.
  bool erase(const Value& key);
  void clear();
  void reserve(std::size_t n);

 private:
  std::ptrdiff_t index_of(const Value& key, std::size_t hash) const;

  std::vector<Entry> entries_;
  detail::OrderIndex index_;  // built once the dict outgrows a linear search
};

// Insertion-ordered set of hashable values (Python's own set order follows
// hashes; ours keeps insertion order). A frozen set is Python's frozenset:
// the same kind and equality (a set equals a frozenset of the same items),
// but it prints as frozenset({...}), names its type "frozenset" and is
// hashable, so it can be a dict key or a set member.
class Set {
 public:
  Set() = default;
  Set(std::initializer_list<Value> items);
  // A frozenset of the items.
  static Set frozen_of(std::vector<Value> items);
  bool frozen() const { return frozen_; }
  void freeze() { frozen_ = true; }
  std::size_t size() const;
  bool empty() const;
  std::vector<Value>::const_iterator begin() const;
  std::vector<Value>::const_iterator end() const;
  const std::vector<Value>& items() const { return items_; }
  bool contains(const Value& v) const;
  // Adds when absent; returns whether it was added.
  bool add(Value v);
  bool erase(const Value& v);

 private:
  std::ptrdiff_t index_of(const Value& v, std::size_t hash) const;

  std::vector<Value> items_;
  detail::OrderIndex index_;
  bool frozen_ = false;
};

// Typed numeric array, row-major with a shape (a 1-D array has one dimension).
struct Array {
  enum class Dtype : std::uint8_t { Real, Complex, Int };
  std::vector<std::size_t> shape;
  std::variant<std::vector<double>, std::vector<std::complex<double>>, std::vector<std::int64_t>>
      data;

  Array() : data(std::vector<double>{}) {}
  static Array real(std::vector<double> v);
  static Array real(std::vector<double> v, std::vector<std::size_t> shape);
  static Array complex(std::vector<std::complex<double>> v);
  static Array complex(std::vector<std::complex<double>> v, std::vector<std::size_t> shape);
  static Array integer(std::vector<std::int64_t> v);
  static Array integer(std::vector<std::int64_t> v, std::vector<std::size_t> shape);

  Dtype dtype() const { return static_cast<Dtype>(data.index()); }
  std::size_t size() const;  // number of elements
  std::size_t ndim() const { return shape.size(); }
  const std::vector<double>& reals() const { return std::get<0>(data); }
  const std::vector<std::complex<double>>& complexes() const { return std::get<1>(data); }
  const std::vector<std::int64_t>& ints() const { return std::get<2>(data); }
  // Element i (flat index) as a Value of the matching scalar kind.
  Value element(std::size_t i) const;
  // Nested lists of scalars, outermost dimension first. An array without
  // elements gives one empty list (its leading axes are not expanded).
  Value to_list() const;
  // The number of elements a shape describes, or nothing when the product
  // overflows. (The constructors refuse such shapes with ValueError.)
  static std::optional<std::size_t> element_count(const std::vector<std::size_t>& shape);
  bool operator==(const Array& o) const;
};

namespace detail {

// An Array held behind a pointer (copied deeply), so that arrays do not make
// every Value larger.
class BoxedArray {
 public:
  explicit BoxedArray(Array a) : p_(std::make_unique<Array>(std::move(a))) {}
  BoxedArray(const BoxedArray& o) : p_(std::make_unique<Array>(*o.p_)) {}
  BoxedArray(BoxedArray&&) noexcept = default;
  BoxedArray& operator=(const BoxedArray& o) {
    if (this != &o) p_ = std::make_unique<Array>(*o.p_);
    return *this;
  }
  BoxedArray& operator=(BoxedArray&&) noexcept = default;
  const Array& get() const { return *p_; }
  Array& get() { return *p_; }

 private:
  std::unique_ptr<Array> p_;
};

// The errors of Value's typed access, out of line.
[[noreturn]] void wrong_kind(const char* expected, const Value& v);
[[noreturn]] void not_an_int(const Value& v);
[[noreturn]] void not_a_sequence(const Value& v);
// to_real of the kinds other than bool, int and real.
double other_to_real(const Value& v);

}  // namespace detail

class Value {
 public:
  using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::complex<double>,
                               std::string, List, Tuple, Dict, Set, detail::BoxedArray, Handle, Bytes, BigInt,
                               EllipsisType>;

  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) : v_(std::in_place_type<bool>, b) {}
  // An unsigned value above the int64 range throws OverflowError.
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T i) : v_(std::in_place_type<std::int64_t>, static_cast<std::int64_t>(i)) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (i > static_cast<T>(std::numeric_limits<std::int64_t>::max())) {
        detail::throw_int_overflow(static_cast<unsigned long long>(i));
      }
    }
  }
  template <std::floating_point T>
  Value(T d) : v_(std::in_place_type<double>, static_cast<double>(d)) {}
  Value(std::complex<double> c) : v_(std::in_place_type<std::complex<double>>, c) {}
  Value(const char* s) : v_(std::in_place_type<std::string>, s) {}
  Value(std::string s) : v_(std::in_place_type<std::string>, std::move(s)) {}
  Value(std::string_view s) : v_(std::in_place_type<std::string>, s) {}
  Value(List l) : v_(std::in_place_type<List>, std::move(l)) {}
  Value(Tuple t) : v_(std::in_place_type<Tuple>, std::move(t)) {}
  Value(Dict d) : v_(std::in_place_type<Dict>, std::move(d)) {}
  Value(Set s) : v_(std::in_place_type<Set>, std::move(s)) {}
  Value(Array a) : v_(std::in_place_type<detail::BoxedArray>, std::move(a)) {}
  Value(Handle h) : v_(std::in_place_type<Handle>, std::move(h)) {}
  Value(Bytes b) : v_(std::in_place_type<Bytes>, std::move(b)) {}
  // Use BigInt's makers: they keep an integer in the int64 range an int.
  Value(BigInt b) : v_(std::in_place_type<BigInt>, std::move(b)) {}
  Value(EllipsisType) : v_(std::in_place_type<EllipsisType>) {}
  template <class T>
    requires std::derived_from<T, Object>
  Value(std::shared_ptr<T> h) : v_(std::in_place_type<Handle>, std::move(h)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  // Python's type name of the value ("int", "str", a handle's own name).
  std::string type_name() const;

  bool is_none() const { return kind() == Kind::None; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_int() const { return kind() == Kind::Int; }
  bool is_real() const { return kind() == Kind::Real; }
  bool is_complex() const { return kind() == Kind::Complex; }
  bool is_text() const { return kind() == Kind::Text; }
  bool is_list() const { return kind() == Kind::List; }
  bool is_tuple() const { return kind() == Kind::Tuple; }
  bool is_dict() const { return kind() == Kind::Dict; }
  bool is_set() const { return kind() == Kind::Set; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_handle() const { return kind() == Kind::Handle; }
  bool is_bytes() const { return kind() == Kind::Bytes; }
  bool is_big_int() const { return kind() == Kind::BigInt; }
  bool is_ellipsis() const { return kind() == Kind::Ellipsis; }
  // int (of any size) or real (bool excluded).
  bool is_number() const { return is_int() || is_real() || is_big_int(); }
  // bool, int (of any size) or real: what Python accepts where a real number
  // is asked.
  bool is_real_like() const { return is_bool() || is_number(); }
  // list or tuple.
  bool is_sequence() const { return is_list() || is_tuple(); }

  // Typed access; a wrong kind throws TypeError naming the expected and the
  // actual kind (as_int of a BigInt: OverflowError "Python int too large to
  // convert to C long").
  bool as_bool() const;
  std::int64_t as_int() const {
    if (const auto* i = std::get_if<std::int64_t>(&v_)) return *i;
    detail::not_an_int(*this);
  }
  double as_real() const {
    if (const auto* d = std::get_if<double>(&v_)) return *d;
    detail::wrong_kind("float", *this);
  }
  std::complex<double> as_complex() const;
  const std::string& as_text() const {
    if (const auto* t = std::get_if<std::string>(&v_)) return *t;
    detail::wrong_kind("str", *this);
  }
  const List& as_list() const {
    if (const auto* l = std::get_if<List>(&v_)) return *l;
    detail::wrong_kind("list", *this);
  }
  List& as_list() {
    if (auto* l = std::get_if<List>(&v_)) return *l;
    detail::wrong_kind("list", *this);
  }
  const Tuple& as_tuple() const {
    if (const auto* t = std::get_if<Tuple>(&v_)) return *t;
    detail::wrong_kind("tuple", *this);
  }
  Tuple& as_tuple() {
    if (auto* t = std::get_if<Tuple>(&v_)) return *t;
    detail::wrong_kind("tuple", *this);
  }
  const Dict& as_dict() const;
  Dict& as_dict();
  const Set& as_set() const;
  const Array& as_array() const;
  Array& as_array();
  const Handle& as_handle() const;
  const std::string& as_bytes() const;
  const BigInt& as_big_int() const;
  template <class T>
  std::shared_ptr<T> as() const {
    return is_handle() ? std::dynamic_pointer_cast<T>(std::get<Handle>(v_)) : nullptr;
  }

  // Numeric conversions in Python's spirit: bool, int and real give a double
  // (a BigInt beyond the double range throws OverflowError "int too large to
  // convert to float"); anything else throws TypeError.
  double to_real() const {
    switch (kind()) {
      case Kind::Real: return std::get<double>(v_);
      case Kind::Int: return static_cast<double>(std::get<std::int64_t>(v_));
      case Kind::Bool: return std::get<bool>(v_) ? 1.0 : 0.0;
      default: return detail::other_to_real(*this);
    }
  }
  // bool and int give an int64; a real throws TypeError (no silent
  // truncation); a BigInt throws OverflowError.
  std::int64_t to_int() const;
  // Items of a list or tuple (TypeError otherwise).
  const std::vector<Value>& items() const {
    if (const auto* l = std::get_if<List>(&v_)) return *l;
    if (const auto* t = std::get_if<Tuple>(&v_)) return *t;
    detail::not_a_sequence(*this);
  }

  bool truthy() const;
  explicit operator bool() const = delete;  // use truthy(); avoids accidental tests

  // Length of text (in code points, as Python counts), bytes, list, tuple,
  // dict, set or array (first dimension); TypeError otherwise.
  std::size_t size() const;

  // Dict lookup by text key (KeyError when absent, TypeError for a non-dict).
  const Value& operator[](std::string_view key) const;
  Value& operator[](std::string_view key);
  // Sequence element (IndexError when out of range; negative counts from the end).
  const Value& at(std::ptrdiff_t index) const;
  // Dict lookup returning nullptr when absent or when this is not a dict.
  const Value* get(std::string_view key) const;

  // Python's hash; TypeError "unhashable type: 'list'" for list, dict, set
  // (not frozenset), array. Values that compare equal hash alike.
  std::size_t hash() const;

  std::string repr() const;
  std::string str() const;

  const Storage& storage() const { return v_; }
  Storage& storage() { return v_; }

  friend bool operator==(const Value& a, const Value& b);
  friend bool operator!=(const Value& a, const Value& b) { return !(a == b); }

 private:
  Storage v_;
};

// The same keys with equal values, in any order (as Value's == compares two
// mappings).
bool operator==(const Dict& a, const Dict& b);

// Construction helpers that read well at call sites.
inline Value list(std::initializer_list<Value> items) { return Value(List(items)); }
inline Value tuple(std::initializer_list<Value> items) { return Value(Tuple(items)); }
Value dict(std::initializer_list<std::pair<Value, Value>> entries);

// Members of the containers that need Value complete.
inline Tuple::Tuple(std::vector<Value> v) : std::vector<Value>(std::move(v)) {}
inline std::size_t Dict::size() const { return entries_.size(); }
inline bool Dict::empty() const { return entries_.empty(); }
inline Dict::const_iterator Dict::begin() const { return entries_.begin(); }
inline Dict::const_iterator Dict::end() const { return entries_.end(); }
inline Dict::iterator Dict::begin() { return entries_.begin(); }
inline Dict::iterator Dict::end() { return entries_.end(); }
inline bool Dict::contains(const Value& key) const { return find(key) != nullptr; }
inline std::size_t Set::size() const { return items_.size(); }
inline bool Set::empty() const { return items_.empty(); }
inline std::vector<Value>::const_iterator Set::begin() const { return items_.begin(); }
inline std::vector<Value>::const_iterator Set::end() const { return items_.end(); }

struct ValueHash {
  std::size_t operator()(const Value& v) const { return v.hash(); }
};

}  // namespace base
