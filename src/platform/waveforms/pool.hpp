// Memory of waveform nodes and handles. Compiling one circuit makes and drops
// thousands of small nodes; the blocks they free are kept by the freeing
// thread, one stack of addresses per size, and handed out again before the
// heap is asked. A thread keeps at most a fixed amount per size and gives the
// rest back to the heap; what it keeps is freed when it ends. Internal to the
// library (the handle header names the allocator of a stack's terms).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

namespace platform::waveforms::detail {

inline constexpr std::size_t kPoolGrain = 16;
inline constexpr std::size_t kPoolSizes = 32;  // blocks of 16, 32, ... 512 bytes

// The free blocks of each size, as a stack of addresses: taking one does not
// read the block (a list threaded through the blocks would wait for each
// block's memory before the next could be taken). Plain data, so that a
// thread reaches it without a guard; a reaper gives the blocks back when the
// thread ends.
struct PoolCache {
  void** slots[kPoolSizes];
  std::uint32_t count[kPoolSizes];
  std::uint32_t room[kPoolSizes];
  bool reaper;  // the thread's reaper is set up
  bool gone;    // the thread is ending: blocks go straight back to the heap
};
extern constinit thread_local PoolCache t_pool;

// The slow paths: a size with no free block, or no room to keep one.
void* pool_refill(std::size_t size_class);
void pool_overflow(void* p, std::size_t size_class) noexcept;

inline void* pool_allocate(std::size_t bytes) {
  const std::size_t c = bytes == 0 ? 0 : (bytes - 1) / kPoolGrain;
  if (c >= kPoolSizes) return ::operator new(bytes);
  PoolCache& cache = t_pool;
  std::uint32_t& n = cache.count[c];
  if (n == 0) return pool_refill(c);
  void* p = cache.slots[c][--n];
  if (n != 0) __builtin_prefetch(cache.slots[c][n - 1], 1);  // the next one asked for
  return p;
}

inline void pool_free(void* p, std::size_t bytes) noexcept {
  const std::size_t c = bytes == 0 ? 0 : (bytes - 1) / kPoolGrain;
  if (c >= kPoolSizes) {
    ::operator delete(p);
    return;
  }
  PoolCache& cache = t_pool;
  if (cache.count[c] == cache.room[c]) {
    pool_overflow(p, c);
    return;
  }
  cache.slots[c][cache.count[c]++] = p;
}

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
