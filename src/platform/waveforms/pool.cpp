#include "platform/waveforms/pool.hpp"

namespace platform::waveforms::detail {

constinit thread_local PoolCache t_pool{};

namespace {

constexpr std::size_t kKeptBytes = 1 << 20;   // kept per size and thread
constexpr std::size_t kMostBlocks = 1 << 14;  // and at most this many

struct Reaper {
  bool armed = false;
  ~Reaper() {
    t_pool.gone = true;
    for (std::size_t c = 0; c < kPoolSizes; ++c) {
      for (std::uint32_t k = 0; k < t_pool.count[c]; ++k) ::operator delete(t_pool.slots[c][k]);
      delete[] t_pool.slots[c];
      t_pool.slots[c] = nullptr;
      t_pool.count[c] = t_pool.room[c] = 0;
    }
  }
};
thread_local Reaper t_reaper;

}  // namespace

void* pool_refill(std::size_t c) { return ::operator new((c + 1) * kPoolGrain); }

void pool_overflow(void* p, std::size_t c) noexcept {
  // Room for the free blocks of this size is made when the first one is kept;
  // full, or with the thread ending, the block goes back to the heap.
  if (t_pool.slots[c] || t_pool.gone) {
    ::operator delete(p);
    return;
  }
  if (!t_pool.reaper) {
    t_reaper.armed = true;  // its first use sets the thread's reaper up
    t_pool.reaper = true;
  }
  std::size_t n = kKeptBytes / ((c + 1) * kPoolGrain);
  if (n > kMostBlocks) n = kMostBlocks;
  t_pool.slots[c] = new (std::nothrow) void*[n];
  if (!t_pool.slots[c]) {
    ::operator delete(p);
    return;
  }
  t_pool.room[c] = static_cast<std::uint32_t>(n);
  t_pool.slots[c][t_pool.count[c]++] = p;
}

}  // namespace platform::waveforms::detail
