// The simulated instruments' random draws, seeded per task and point so that
// a point's data can be reproduced.
#pragma once

#include <cstdint>
#include <random>

namespace platform::razud::sim {

class Rng {
 public:
  explicit Rng(std::uint64_t seed) : engine_(seed) {}
  // Uniform in [0, 1).
  double uniform() { return std::uniform_real_distribution<double>(0.0, 1.0)(engine_); }
  // Standard normal.
  double normal() { return normal_(engine_); }

 private:
  std::mt19937_64 engine_;
  std::normal_distribution<double> normal_{0.0, 1.0};
};

// A seed from a task and a point.
inline std::uint64_t point_seed(std::uint64_t task, std::uint64_t point) {
  std::uint64_t x = task * 0x9E3779B97F4A7C15ULL ^ (point + 0x632BE59BD9B4E019ULL);
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ULL;
  return x ^ (x >> 29);
}

}  // namespace platform::razud::sim
