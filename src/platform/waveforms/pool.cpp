#include "platform/waveforms/pool.hpp"

#include <new>
#include <vector>

namespace platform::waveforms::detail {

namespace {

constexpr std::size_t kGrain = 16;
constexpr std::size_t kSizes = 32;           // blocks of 16, 32, ... 512 bytes
constexpr std::size_t kKeptBytes = 1 << 20;  // kept per size and thread

// The free blocks of each size, as a stack of addresses: taking one does not
// read the block (a list threaded through the blocks would wait for each
// block's memory before the next could be taken).
struct Cache {
  std::vector<void*> free[kSizes];
  ~Cache();
};

// Set once the thread's cache is gone: blocks freed later (by objects that
// outlive it) go straight back to the heap.
thread_local bool t_gone = false;
thread_local Cache t_cache;

Cache::~Cache() {
  t_gone = true;
  for (auto& blocks : free)
    for (void* p : blocks) ::operator delete(p);
}

// The size class of a block of `bytes` (kSizes and up when it is too large).
std::size_t size_class(std::size_t bytes) { return bytes == 0 ? 0 : (bytes - 1) / kGrain; }

}  // namespace

void* pool_allocate(std::size_t bytes) {
  const std::size_t c = size_class(bytes);
  if (c >= kSizes || t_gone) return ::operator new(bytes);
  std::vector<void*>& blocks = t_cache.free[c];
  if (blocks.empty()) return ::operator new((c + 1) * kGrain);
  void* p = blocks.back();
  blocks.pop_back();
  if (!blocks.empty()) __builtin_prefetch(blocks.back(), 1);  // the next one asked for
  return p;
}

void pool_free(void* p, std::size_t bytes) noexcept {
  const std::size_t c = size_class(bytes);
  if (c >= kSizes || t_gone) {
    ::operator delete(p);
    return;
  }
  std::vector<void*>& blocks = t_cache.free[c];
  if ((blocks.size() + 1) * (c + 1) * kGrain > kKeptBytes) {
    ::operator delete(p);
    return;
  }
  try {
    blocks.push_back(p);
  } catch (...) {  // no room to note it: back to the heap
    ::operator delete(p);
  }
}

}  // namespace platform::waveforms::detail
