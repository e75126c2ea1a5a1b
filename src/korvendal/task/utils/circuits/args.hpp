// The arguments of an instruction: Values in order, with the interface of a
// vector. Up to three are held in place (a setBias statement has three), so
// that the hundreds of statements of a circuit do not each need a heap
// allocation; longer lists move to the heap.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/value.hpp"

namespace korvendal::circuits {

namespace detail {
// Whether the value kinds I... own nothing (need no destructor call).
template <std::size_t... I>
constexpr bool own_nothing(std::index_sequence<I...>) {
  return (std::is_trivially_destructible_v<std::variant_alternative_t<I, base::Value::Storage>> && ...);
}
}  // namespace detail

class Args {
 public:
  using value_type = base::Value;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = base::Value&;
  using const_reference = const base::Value&;
  using pointer = base::Value*;
  using const_pointer = const base::Value*;
  using iterator = base::Value*;
  using const_iterator = const base::Value*;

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
  Args(const Args& other) : Args(other.begin(), other.end()) {}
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
  base::Value* data() noexcept { return heap_ ? heap_ : local(); }
  const base::Value* data() const noexcept { return heap_ ? heap_ : local(); }
  iterator begin() noexcept { return data(); }
  iterator end() noexcept { return data() + size_; }
  const_iterator begin() const noexcept { return data(); }
  const_iterator end() const noexcept { return data() + size_; }
  const_iterator cbegin() const noexcept { return begin(); }
  const_iterator cend() const noexcept { return end(); }
  reference operator[](size_type i) { return data()[i]; }
  const_reference operator[](size_type i) const { return data()[i]; }
  const_reference at(size_type i) const {
    if (i >= size_) throw std::out_of_range("instruction argument index out of range");
    return data()[i];
  }
  reference front() { return data()[0]; }
  const_reference front() const { return data()[0]; }
  reference back() { return data()[size_ - 1]; }
  const_reference back() const { return data()[size_ - 1]; }

  void reserve(size_type n) {
    if (n > capacity_) relocate(n);
  }
  template <class... A>
  base::Value& emplace_back(A&&... args) {
    if (size_ < capacity_) [[likely]] {
      base::Value* p = make(data() + size_, std::forward<A>(args)...);
      ++size_;
      return *p;
    }
    return grow_and_emplace(std::forward<A>(args)...);
  }
  void push_back(const base::Value& v) { emplace_back(v); }
  void push_back(base::Value&& v) { emplace_back(std::move(v)); }
  void pop_back() noexcept { destroy(data()[--size_]); }
  void clear() noexcept {
    base::Value* p = data();
    for (size_type i = 0; i < size_; ++i) destroy(p[i]);
    size_ = 0;
  }

  friend bool operator==(const Args& a, const Args& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

 private:
  static constexpr size_type kInPlace = 3;
  static_assert(std::is_nothrow_move_constructible_v<base::Value>);

  // A value made in place; a copied number skips the general copy, which
  // visits every kind a value can have.
  template <class... A>
  static base::Value* make(void* p, A&&... args) {
    return ::new (p) base::Value(std::forward<A>(args)...);
  }
  static base::Value* make(void* p, const base::Value& v) {
    if (const double* d = std::get_if<double>(&v.storage())) return ::new (p) base::Value(*d);
    return ::new (p) base::Value(v);
  }
  static base::Value* make(void* p, base::Value& v) { return make(p, static_cast<const base::Value&>(v)); }
  // Ends a value's life; none, booleans and numbers (the kinds before text)
  // own nothing and need no destructor call.
  static constexpr std::size_t kFirstOwning = static_cast<std::size_t>(base::Kind::Text);
  static_assert(detail::own_nothing(std::make_index_sequence<kFirstOwning>{}));
  static void destroy(base::Value& v) noexcept {
    if (v.storage().index() >= kFirstOwning) std::destroy_at(&v);
  }

  // emplace_back with no room left, apart so that the common case stays
  // small enough to be inlined.
  template <class... A>
  [[gnu::noinline]] base::Value& grow_and_emplace(A&&... args) {
    // The new value first: the arguments may refer to a value held here.
    const size_type n = std::max<size_type>(2 * capacity_, size_ + 1);
    base::Value* fresh = std::allocator<base::Value>().allocate(n);
    try {
      make(fresh + size_, std::forward<A>(args)...);
    } catch (...) {
      std::allocator<base::Value>().deallocate(fresh, n);
      throw;
    }
    adopt(fresh, n);
    ++size_;
    return fresh[size_ - 1];
  }

  base::Value* local() noexcept { return std::launder(reinterpret_cast<base::Value*>(local_)); }
  const base::Value* local() const noexcept { return std::launder(reinterpret_cast<const base::Value*>(local_)); }

  // Moves the values to a heap block of n places.
  void relocate(size_type n) { adopt(std::allocator<base::Value>().allocate(n), n); }
  // Moves the values into `fresh` (n places) and frees the old block.
  void adopt(base::Value* fresh, size_type n) noexcept {
    base::Value* old = data();
    for (size_type i = 0; i < size_; ++i) {
      ::new (static_cast<void*>(fresh + i)) base::Value(std::move(old[i]));
      destroy(old[i]);
    }
    if (heap_) std::allocator<base::Value>().deallocate(heap_, capacity_);
    heap_ = fresh;
    capacity_ = static_cast<std::uint32_t>(n);
  }
  // Takes the other's values, leaving it empty.
  void take(Args& other) noexcept {
    if (other.heap_) {
      heap_ = std::exchange(other.heap_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, static_cast<std::uint32_t>(kInPlace));
      return;
    }
    for (size_type i = 0; i < other.size_; ++i) {
      ::new (static_cast<void*>(local() + i)) base::Value(std::move(other.local()[i]));
      destroy(other.local()[i]);
    }
    size_ = std::exchange(other.size_, 0);
  }
  // Destroys the values and frees the heap block; empty and in place after.
  void release() noexcept {
    clear();
    if (heap_) std::allocator<base::Value>().deallocate(heap_, capacity_);
    heap_ = nullptr;
    capacity_ = kInPlace;
  }

  base::Value* heap_ = nullptr;
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = kInPlace;
  alignas(base::Value) unsigned char local_[kInPlace * sizeof(base::Value)];
};

}  // namespace korvendal::circuits
