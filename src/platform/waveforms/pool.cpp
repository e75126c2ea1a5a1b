#include "platform/waveforms/pool.hpp"

#include <new>

namespace platform::waveforms::detail {

namespace {

constexpr std::size_t kGrain = 16;
constexpr std::size_t kSizes = 32;           // blocks of 16, 32, ... 512 bytes
constexpr std::size_t kKeptBytes = 1 << 20;  // kept per size and thread

struct FreeBlock {
  FreeBlock* next;
};

struct Cache {
  FreeBlock* head[kSizes] = {};
  std::size_t kept[kSizes] = {};
  ~Cache();
};

// Set once the thread's cache is gone: blocks freed later (by objects that
// outlive it) go straight back to the heap.
thread_local bool t_gone = false;
thread_local Cache t_cache;

Cache::~Cache() {
  t_gone = true;
  for (FreeBlock*& list : head) {
    while (list) {
      FreeBlock* next = list->next;
      ::operator delete(list);
      list = next;
    }
  }
}

// The size class of a block of `bytes`, or kSizes when it is too large.
std::size_t size_class(std::size_t bytes) { return bytes == 0 ? 0 : (bytes - 1) / kGrain; }

}  // namespace

void* pool_allocate(std::size_t bytes) {
  const std::size_t c = size_class(bytes);
  if (c >= kSizes || t_gone) return ::operator new(bytes);
  Cache& cache = t_cache;
  if (FreeBlock* block = cache.head[c]) {
    cache.head[c] = block->next;
    --cache.kept[c];
    return block;
  }
  return ::operator new((c + 1) * kGrain);
}

void pool_free(void* p, std::size_t bytes) noexcept {
  const std::size_t c = size_class(bytes);
  if (c >= kSizes || t_gone) {
    ::operator delete(p);
    return;
  }
  Cache& cache = t_cache;
  if ((cache.kept[c] + 1) * (c + 1) * kGrain > kKeptBytes) {
    ::operator delete(p);
    return;
  }
  auto* block = static_cast<FreeBlock*>(p);
  block->next = cache.head[c];
  cache.head[c] = block;
  ++cache.kept[c];
}

}  // namespace platform::waveforms::detail
