// The simulated instruments' random draws, seeded per task and point so that
// a point's data can be reproduced.
//
// The engine is xoshiro256++ (its state filled from the seed by splitmix64);
// normal draws use the 256-layer ziggurat (Marsaglia and Tsang, in Doornik's
// form with an exact tail), which costs a few nanoseconds a draw: the
// instruments draw two per demodulated value and shot.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>

namespace platform::razud::sim {

class Rng {
 public:
  explicit Rng(std::uint64_t seed) : z_(&table()) {
    for (std::uint64_t& word : s_) {
      seed += 0x9E3779B97F4A7C15ULL;
      std::uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
      word = z ^ (z >> 31);
    }
  }

  std::uint64_t next() {
    const std::uint64_t out = rotl(s_[0] + s_[3], 23) + s_[0];
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return out;
  }

  // Uniform in [0, 1), 53 random bits.
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

  // Standard normal. A draw inside its layer's rectangle (nearly all of
  // them) is made here, inline; the rest of the ziggurat lies out of line.
  [[gnu::always_inline]] double normal() {
    const Table& z = *z_;
    const std::uint64_t bits = next();
    const std::size_t i = bits & 0xFF;
    const double u = centred(bits);
    if (std::abs(u) < z.ratio[i]) [[likely]] return u * z.x[i];  // inside the layer's rectangle
    // The rest on a copy of the state, so that the address of this one is
    // never taken: a loop that draws keeps it in registers.
    Rng spill = *this;
    const double x = spill.beyond_rectangle(i, u);
    *this = spill;
    return x;
  }

 private:
  static constexpr int kLayers = 256;
  static constexpr double kR = 3.6541528853610088;   // start of the tail
  static constexpr double kV = 4.92867323399e-3;     // area of each layer

  struct Table {
    std::array<double, kLayers + 1> x{};
    std::array<double, kLayers> ratio{};
    Table() {
      const auto f = [](double v) { return std::exp(-0.5 * v * v); };
      x[0] = kV / f(kR);
      x[1] = kR;
      x[kLayers] = 0;
      for (int i = 2; i < kLayers; ++i) x[i] = std::sqrt(-2 * std::log(kV / x[i - 1] + f(x[i - 1])));
      for (int i = 0; i < kLayers; ++i) ratio[i] = x[i + 1] / x[i];
    }
  };
  static const Table& table() {
    static const Table t;
    return t;
  }

  // Uniform in (-1, 1) from the top 53 bits.
  static double centred(std::uint64_t bits) {
    return static_cast<double>(static_cast<std::int64_t>(bits >> 11) - (std::int64_t{1} << 52)) * 0x1.0p-52;
  }

  // The rest of a normal draw whose first try (layer i, u) fell outside its
  // layer's rectangle: the wedge's test, the tail, and further tries.
  [[gnu::noinline]] double beyond_rectangle(std::size_t i, double u) {
    const Table& z = table();
    for (;;) {
      if (i == 0) return tail(u < 0);
      const double x = u * z.x[i];
      const double f0 = std::exp(-0.5 * (z.x[i] * z.x[i] - x * x));
      const double f1 = std::exp(-0.5 * (z.x[i + 1] * z.x[i + 1] - x * x));
      if (f1 + uniform() * (f0 - f1) < 1.0) return x;
      const std::uint64_t bits = next();
      i = bits & 0xFF;
      u = centred(bits);
      if (std::abs(u) < z.ratio[i]) return u * z.x[i];
    }
  }

  // A draw beyond kR (Marsaglia's tail method), negative when asked.
  double tail(bool negative) {
    double x, y;
    do {
      x = -std::log(1.0 - uniform()) / kR;
      y = -std::log(1.0 - uniform());
    } while (y + y < x * x);
    return negative ? -x - kR : x + kR;
  }

  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

  const Table* z_;  // the ziggurat's table, found once per stream
  std::array<std::uint64_t, 4> s_{};
};

// A seed from a task and a point.
inline std::uint64_t point_seed(std::uint64_t task, std::uint64_t point) {
  std::uint64_t x = task * 0x9E3779B97F4A7C15ULL ^ (point + 0x632BE59BD9B4E019ULL);
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ULL;
  return x ^ (x >> 29);
}

}  // namespace platform::razud::sim
