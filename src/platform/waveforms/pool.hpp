// Memory of waveform nodes and handles. Compiling one circuit makes and drops
// thousands of small nodes; the blocks they free are kept by the freeing
// thread, one list per size, and handed out again before the heap is asked.
// A thread keeps at most a fixed amount per size and gives the rest back to
// the heap; what it keeps is freed when it ends. Internal to the library (the
// handle header names the allocator of a stack's terms).
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

namespace platform::waveforms::detail {

void* pool_allocate(std::size_t bytes);
void pool_free(void* p, std::size_t bytes) noexcept;

template <class T>
struct PoolAllocator {
  using value_type = T;
  PoolAllocator() = default;
  template <class U>
  PoolAllocator(const PoolAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(pool_allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { pool_free(p, n * sizeof(T)); }
  friend bool operator==(const PoolAllocator&, const PoolAllocator&) { return true; }
};

// std::make_shared with the pooled memory.
template <class T, class... A>
std::shared_ptr<T> make_pooled(A&&... args) {
  return std::allocate_shared<T>(PoolAllocator<T>(), std::forward<A>(args)...);
}

}  // namespace platform::waveforms::detail
