#include "platform/waveforms/pool.hpp"

#include <cstdint>
#include <new>

namespace platform::waveforms::detail {

namespace {

constexpr std::size_t kGrain = 16;
constexpr std::size_t kSizes = 32;            // blocks of 16, 32, ... 512 bytes
constexpr std::size_t kKeptBytes = 1 << 20;   // kept per size and thread
constexpr std::size_t kMostBlocks = 1 << 14;  // and at most this many

// The free blocks of each size, as a stack of addresses: taking one does not
// read the block (a list threaded through the blocks would wait for each
// block's memory before the next could be taken). Plain data, so that a
// thread reaches it without a guard; the Reaper gives the blocks back when
// the thread ends.
struct Cache {
  void** slots[kSizes];
  std::uint32_t count[kSizes];
  std::uint32_t room[kSizes];
  bool reaper;  // the thread's reaper is set up
  bool gone;    // the thread is ending: blocks go straight back to the heap
};
thread_local Cache t_cache;  // zero-initialised

struct Reaper {
  bool armed = false;
  ~Reaper() {
    t_cache.gone = true;
    for (std::size_t c = 0; c < kSizes; ++c) {
      for (std::uint32_t k = 0; k < t_cache.count[c]; ++k) ::operator delete(t_cache.slots[c][k]);
      delete[] t_cache.slots[c];
      t_cache.slots[c] = nullptr;
      t_cache.count[c] = t_cache.room[c] = 0;
    }
  }
};
thread_local Reaper t_reaper;

// The size class of a block of `bytes` (kSizes and up when it is too large).
std::size_t size_class(std::size_t bytes) { return bytes == 0 ? 0 : (bytes - 1) / kGrain; }

// Room for the free blocks of class c, made when the first one is kept.
bool make_room(std::size_t c) noexcept {
  if (t_cache.gone) return false;
  if (!t_cache.reaper) {
    t_reaper.armed = true;  // its first use sets the thread's reaper up
    t_cache.reaper = true;
  }
  std::size_t n = kKeptBytes / ((c + 1) * kGrain);
  if (n > kMostBlocks) n = kMostBlocks;
  t_cache.slots[c] = new (std::nothrow) void*[n];
  if (!t_cache.slots[c]) return false;
  t_cache.room[c] = static_cast<std::uint32_t>(n);
  return true;
}

}  // namespace

void* pool_allocate(std::size_t bytes) {
  const std::size_t c = size_class(bytes);
  if (c >= kSizes) return ::operator new(bytes);
  Cache& cache = t_cache;
  std::uint32_t& n = cache.count[c];
  if (n == 0) return ::operator new((c + 1) * kGrain);
  void* p = cache.slots[c][--n];
  if (n != 0) __builtin_prefetch(cache.slots[c][n - 1], 1);  // the next one asked for
  return p;
}

void pool_free(void* p, std::size_t bytes) noexcept {
  const std::size_t c = size_class(bytes);
  if (c >= kSizes) {
    ::operator delete(p);
    return;
  }
  Cache& cache = t_cache;
  if (cache.count[c] == cache.room[c] && (cache.slots[c] || !make_room(c))) {
    ::operator delete(p);  // full, or the thread is ending
    return;
  }
  cache.slots[c][cache.count[c]++] = p;
}

}  // namespace platform::waveforms::detail
