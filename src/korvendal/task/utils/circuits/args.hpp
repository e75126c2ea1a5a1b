// The arguments of an instruction: values in order, with the reading
// interface of a vector. A circuit holds thousands of statements, nearly all
// of whose arguments are numbers or short names, so each argument is held in
// a 16-byte cell: none, a boolean, an integer, a real or a text of up to 14
// bytes in place, any other value (a longer text, a complex number, a tuple
// ...) in a value of its own on the heap. Up to three cells are held in the
// arguments themselves (a setBias statement has three); longer lists move to
// the heap. Reading gives values (copies made from the cells): `a[k]`,
// iteration and comparison read alike whatever the cell.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/value.hpp"

namespace korvendal::circuits {

namespace detail {

// One argument (see Args).
class ArgCell {
 public:
  ArgCell() noexcept = default;
  explicit ArgCell(const base::Value& v) { set(v); }
  explicit ArgCell(base::Value&& v) { set(std::move(v)); }
  explicit ArgCell(double d) noexcept { number(kReal, d); }
  ArgCell(const ArgCell& other) {
    if (other.tag() == kBoxed) set(*other.boxed());
    else std::memcpy(raw_, other.raw_, sizeof raw_);
  }
  // Moves leave `other` holding none.
  ArgCell(ArgCell&& other) noexcept {
    std::memcpy(raw_, other.raw_, sizeof raw_);
    other.raw_[0] = kNone;
  }
  ArgCell& operator=(const ArgCell&) = delete;
  ~ArgCell() {
    if (tag() == kBoxed) delete boxed();
  }

  base::Value value() const {
    switch (tag()) {
      case kNone:
        return base::Value();
      case kBool:
        return base::Value(raw_[8] != 0);
      case kInt:
        return base::Value(payload<std::int64_t>());
      case kReal:
        return base::Value(payload<double>());
      case kText:
        return base::Value(std::string_view(reinterpret_cast<const char*>(raw_ + 2), raw_[1]));
      default:
        return *boxed();
    }
  }
  // Appends the value to `out`, made in its place there.
  void append_to(std::vector<base::Value>& out) const {
    switch (tag()) {
      case kNone:
        out.emplace_back();
        return;
      case kBool:
        out.emplace_back(raw_[8] != 0);
        return;
      case kInt:
        out.emplace_back(payload<std::int64_t>());
        return;
      case kReal:
        out.emplace_back(payload<double>());
        return;
      case kText:
        out.emplace_back(std::string_view(reinterpret_cast<const char*>(raw_ + 2), raw_[1]));
        return;
      default:
        out.push_back(*boxed());
    }
  }
  // Python's equality with a value, without a copy.
  bool equals(const base::Value& v) const {
    if (tag() == kBoxed) return *boxed() == v;
    if (tag() == kReal) {
      if (const double* d = std::get_if<double>(&v.storage())) return payload<double>() == *d;
    }
    return value() == v;
  }
  bool equals(const ArgCell& other) const {
    if (other.tag() == kBoxed) return equals(*other.boxed());
    if (tag() == kBoxed) return other.equals(*boxed());
    if (tag() == kReal && other.tag() == kReal) return payload<double>() == other.payload<double>();
    return value() == other.value();
  }

 private:
  enum Tag : unsigned char { kNone, kBool, kInt, kReal, kText, kBoxed };
  static constexpr std::size_t kTextRoom = 14;

  unsigned char tag() const { return raw_[0]; }
  template <class T>
  T payload() const {
    T t;
    std::memcpy(&t, raw_ + 8, sizeof t);
    return t;
  }
  base::Value* boxed() const { return payload<base::Value*>(); }
  template <class T>
  void number(Tag t, T x) noexcept {
    raw_[0] = t;
    std::memcpy(raw_ + 8, &x, sizeof x);
  }
  template <class V>
  void set(V&& v) {
    const auto& s = v.storage();
    if (const double* d = std::get_if<double>(&s)) return number(kReal, *d);
    if (const std::int64_t* i = std::get_if<std::int64_t>(&s)) return number(kInt, *i);
    if (const bool* b = std::get_if<bool>(&s)) return number(kBool, static_cast<std::int64_t>(*b));
    if (std::holds_alternative<std::monostate>(s)) {
      raw_[0] = kNone;
      return;
    }
    if (const std::string* t = std::get_if<std::string>(&s); t && t->size() <= kTextRoom) {
      raw_[0] = kText;
      raw_[1] = static_cast<unsigned char>(t->size());
      std::memcpy(raw_ + 2, t->data(), t->size());
      return;
    }
    base::Value* box = new base::Value(std::forward<V>(v));
    number(kBoxed, box);
  }

  alignas(8) unsigned char raw_[16] = {kNone};
};

static_assert(sizeof(ArgCell) == 16);

}  // namespace detail

class Args {
 public:
  using value_type = base::Value;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  // Reading gives values, not references into the cells.
  using reference = base::Value;
  using const_reference = base::Value;

  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using iterator_concept = std::random_access_iterator_tag;
    using value_type = base::Value;
    using difference_type = std::ptrdiff_t;
    using reference = base::Value;
    using pointer = void;

    const_iterator() = default;
    explicit const_iterator(const detail::ArgCell* c) : c_(c) {}
    base::Value operator*() const { return c_->value(); }
    base::Value operator[](difference_type n) const { return c_[n].value(); }
    const_iterator& operator++() {
      ++c_;
      return *this;
    }
    const_iterator operator++(int) { return const_iterator(c_++); }
    const_iterator& operator--() {
      --c_;
      return *this;
    }
    const_iterator operator--(int) { return const_iterator(c_--); }
    const_iterator& operator+=(difference_type n) {
      c_ += n;
      return *this;
    }
    const_iterator& operator-=(difference_type n) {
      c_ -= n;
      return *this;
    }
    friend const_iterator operator+(const_iterator i, difference_type n) { return i += n; }
    friend const_iterator operator+(difference_type n, const_iterator i) { return i += n; }
    friend const_iterator operator-(const_iterator i, difference_type n) { return i -= n; }
    friend difference_type operator-(const_iterator a, const_iterator b) { return a.c_ - b.c_; }
    friend bool operator==(const_iterator a, const_iterator b) { return a.c_ == b.c_; }
    friend auto operator<=>(const_iterator a, const_iterator b) { return a.c_ <=> b.c_; }

   private:
    const detail::ArgCell* c_ = nullptr;
  };
  using iterator = const_iterator;

  Args() noexcept {}
  Args(std::initializer_list<base::Value> values) : Args(values.begin(), values.end()) {}
  template <std::input_iterator It>
  Args(It first, It last) {
    try {
      if constexpr (std::forward_iterator<It>) reserve(static_cast<size_type>(std::distance(first, last)));
      for (; first != last; ++first) emplace_back(*first);
    } catch (...) {
      release();  // no destructor runs for an object whose constructor throws
      throw;
    }
  }
  Args(const std::vector<base::Value>& values) : Args(values.begin(), values.end()) {}
  Args(std::vector<base::Value>&& values)
      : Args(std::make_move_iterator(values.begin()), std::make_move_iterator(values.end())) {}
  Args(const Args& other) {
    try {
      reserve(other.size_);
      for (const detail::ArgCell& c : other.cells()) {
        ::new (static_cast<void*>(data() + size_)) detail::ArgCell(c);
        ++size_;
      }
    } catch (...) {
      release();
      throw;
    }
  }
  Args(Args&& other) noexcept { take(other); }
  Args& operator=(const Args& other) {
    if (this != &other) {
      Args copy(other);
      release();
      take(copy);
    }
    return *this;
  }
  Args& operator=(Args&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ~Args() { release(); }

  size_type size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  size_type capacity() const noexcept { return capacity_; }
  const_iterator begin() const noexcept { return const_iterator(data()); }
  const_iterator end() const noexcept { return const_iterator(data() + size_); }
  const_iterator cbegin() const noexcept { return begin(); }
  const_iterator cend() const noexcept { return end(); }
  base::Value operator[](size_type i) const { return data()[i].value(); }
  base::Value at(size_type i) const {
    if (i >= size_) throw std::out_of_range("instruction argument index out of range");
    return data()[i].value();
  }
  base::Value front() const { return data()[0].value(); }
  base::Value back() const { return data()[size_ - 1].value(); }
  // Python's equality of argument i with `v`, without a copy.
  bool equals(size_type i, const base::Value& v) const { return data()[i].equals(v); }
  // Appends every argument to `out` (each value made in its place there).
  void append_to(std::vector<base::Value>& out) const {
    for (const detail::ArgCell& c : cells()) c.append_to(out);
  }

  void reserve(size_type n) {
    if (n > capacity_) relocate(n);
  }
  template <class... A>
  void emplace_back(A&&... args) {
    if (size_ < capacity_) [[likely]] {
      make(data() + size_, std::forward<A>(args)...);
      ++size_;
      return;
    }
    grow_and_emplace(std::forward<A>(args)...);
  }
  void push_back(const base::Value& v) { emplace_back(v); }
  void push_back(base::Value&& v) { emplace_back(std::move(v)); }
  void pop_back() noexcept { std::destroy_at(data() + --size_); }
  void clear() noexcept {
    std::destroy(data(), data() + size_);
    size_ = 0;
  }

  friend bool operator==(const Args& a, const Args& b) {
    if (a.size_ != b.size_) return false;
    for (size_type i = 0; i < a.size_; ++i)
      if (!a.data()[i].equals(b.data()[i])) return false;
    return true;
  }

 private:
  using Cell = detail::ArgCell;
  static constexpr size_type kInPlace = 3;

  // A cell made in place: a real directly, anything else through a value.
  static void make(Cell* p, double d) { ::new (static_cast<void*>(p)) Cell(d); }
  static void make(Cell* p, const base::Value& v) { ::new (static_cast<void*>(p)) Cell(v); }
  static void make(Cell* p, base::Value& v) { ::new (static_cast<void*>(p)) Cell(static_cast<const base::Value&>(v)); }
  static void make(Cell* p, base::Value&& v) { ::new (static_cast<void*>(p)) Cell(std::move(v)); }
  template <class... A>
    requires(!(sizeof...(A) == 1 && (std::is_same_v<std::remove_cvref_t<A>, base::Value> && ...)) &&
             !(sizeof...(A) == 1 && (std::is_same_v<std::remove_cvref_t<A>, double> && ...)))
  static void make(Cell* p, A&&... args) {
    ::new (static_cast<void*>(p)) Cell(base::Value(std::forward<A>(args)...));
  }

  // emplace_back with no room left, apart so that the common case stays
  // small enough to be inlined.
  template <class... A>
  [[gnu::noinline]] void grow_and_emplace(A&&... args) {
    // The new cell first: the arguments may refer to a value read from here.
    const size_type n = std::max<size_type>(2 * capacity_, size_ + 1);
    Cell* fresh = std::allocator<Cell>().allocate(n);
    try {
      make(fresh + size_, std::forward<A>(args)...);
    } catch (...) {
      std::allocator<Cell>().deallocate(fresh, n);
      throw;
    }
    adopt(fresh, n);
    ++size_;
  }

  Cell* local() noexcept { return std::launder(reinterpret_cast<Cell*>(local_)); }
  const Cell* local() const noexcept { return std::launder(reinterpret_cast<const Cell*>(local_)); }
  Cell* data() noexcept { return heap_ ? heap_ : local(); }
  const Cell* data() const noexcept { return heap_ ? heap_ : local(); }
  std::span<const Cell> cells() const noexcept { return {data(), size_}; }

  // Moves the cells to a heap block of n places.
  void relocate(size_type n) { adopt(std::allocator<Cell>().allocate(n), n); }
  // Moves the cells into `fresh` (n places) and frees the old block.
  void adopt(Cell* fresh, size_type n) noexcept {
    Cell* old = data();
    for (size_type i = 0; i < size_; ++i) {
      ::new (static_cast<void*>(fresh + i)) Cell(std::move(old[i]));
      std::destroy_at(old + i);
    }
    if (heap_) std::allocator<Cell>().deallocate(heap_, capacity_);
    heap_ = fresh;
    capacity_ = static_cast<std::uint32_t>(n);
  }
  // Takes the other's cells, leaving it empty.
  void take(Args& other) noexcept {
    if (other.heap_) {
      heap_ = std::exchange(other.heap_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, static_cast<std::uint32_t>(kInPlace));
      return;
    }
    for (size_type i = 0; i < other.size_; ++i) {
      ::new (static_cast<void*>(local() + i)) Cell(std::move(other.local()[i]));
      std::destroy_at(other.local() + i);
    }
    size_ = std::exchange(other.size_, 0);
  }
  // Destroys the cells and frees the heap block; empty and in place after.
  void release() noexcept {
    clear();
    if (heap_) std::allocator<Cell>().deallocate(heap_, capacity_);
    heap_ = nullptr;
    capacity_ = kInPlace;
  }

  Cell* heap_ = nullptr;
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = kInPlace;
  alignas(Cell) unsigned char local_[kInPlace * sizeof(Cell)];
};

}  // namespace korvendal::circuits
