/*
 * Keeps one lazily built mt19937_64 behind a mutex; seed, reseed and bits lock it, and real and
 * integer build their results only from bits. A fresh seed comes from two random_device outputs.
 */
#include "base/random.hpp"

#include <mutex>
#include <random>
#include <string>

#include "base/errors.hpp"

namespace base::random {

namespace {

struct Source {
  std::mutex mutex;
  std::mt19937_64 engine;
  Source() { engine.seed(fresh_seed()); }
  static std::uint64_t fresh_seed() {
    std::random_device device;
    // The first output is shifted into the high bits and the second is XORed in.
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }
};

Source& source() {
  static Source s;
  return s;
}

}  // namespace

void seed(std::uint64_t n) {
  Source& s = source();
  std::lock_guard lock(s.mutex);
  s.engine.seed(n);
}

void reseed() {
  Source& s = source();
  // The seed is drawn before the lock is taken, so random_device is not called while other threads
  // wait on the engine.
  const std::uint64_t n = Source::fresh_seed();
  std::lock_guard lock(s.mutex);
  s.engine.seed(n);
}

std::uint64_t bits() {
  Source& s = source();
  std::lock_guard lock(s.mutex);
  return s.engine();
}

// The top 53 bits times 2^-53 give multiples of 2^-53 from 0 up to 1 - 2^-53, never 1.
double real() { return static_cast<double>(bits() >> 11) * 0x1.0p-53; }

std::int64_t integer(std::int64_t lo, std::int64_t hi) {
  if (lo > hi)
    throw ValueError("random integer: empty range [" + std::to_string(lo) + ", " + std::to_string(hi) + "]");
  const std::uint64_t span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
  // The full int64 range has 2^64 values, so span + 1 would wrap to zero; any 64 bits are then
  // uniform.
  if (span == UINT64_MAX) return static_cast<std::int64_t>(bits());
  const std::uint64_t n = span + 1;
  // Rejection sampling: draws at or above the largest multiple of n are
  // redrawn, so every value is equally likely.
  const std::uint64_t limit = UINT64_MAX - (UINT64_MAX % n + 1) % n;
  // limit is UINT64_MAX minus (2^64 mod n), so [0, limit] holds a whole multiple of n values, e.g.
  // n = 3 gives limit UINT64_MAX - 1.
  std::uint64_t x = bits();
  while (x > limit) x = bits();
  // Unsigned addition wraps back to the right signed value for negative lo, e.g. lo = -5 and x % n
  // = 2 give -3.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(lo) + x % n);
}

}  // namespace base::random
