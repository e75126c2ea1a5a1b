// The readout's transforms: a long one, run in steps, gives what one FFTW
// plan gives, in either direction and whatever its steps' size; a cancel
// stops it between steps.
#include "platform/razud/sim/fft.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <random>
#include <vector>

#include "base/cancel.hpp"
#include "base/errors.hpp"
#include "support/expect.hpp"

namespace sim = platform::razud::sim;
using cplx = std::complex<double>;

namespace {

std::vector<cplx> noise(std::size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> normal;
  std::vector<cplx> out(n);
  for (cplx& x : out) x = cplx(normal(gen), normal(gen));
  return out;
}

// The transform of `in` with the given limits.
std::vector<cplx> transformed(const std::vector<cplx>& in, bool forward, std::size_t whole, std::size_t step) {
  sim::Fft fft(in.size(), whole, step);
  std::copy(in.begin(), in.end(), fft.data());
  forward ? fft.forward() : fft.backward();
  return {fft.data(), fft.data() + in.size()};
}

}  // namespace

TEST(Fft, ALongTransformInStepsIsTheWholePlans) {
  // Square (32 x 32) and oblong (64 x 32) splits, steps of a few points (a
  // step's batch of one or four transforms), of a size that is no power of
  // two and of many points; against the same transform as one plan, to the
  // rounding of the points' sizes.
  struct Case {
    std::size_t n, step;
  };
  const Case cases[] = {{1024, 16}, {2048, 16}, {2048, 1000}, {4096, 1 << 18}, {16, 1}};
  for (const Case& c : cases) {
    const std::vector<cplx> in = noise(c.n, static_cast<unsigned>(c.n + c.step));
    for (const bool forward : {true, false}) {
      const std::vector<cplx> whole = transformed(in, forward, c.n, c.step);
      const std::vector<cplx> split = transformed(in, forward, 8, c.step);
      double most = 0, worst = 0;
      for (std::size_t k = 0; k < c.n; ++k) {
        most = std::max(most, std::abs(whole[k]));
        worst = std::max(worst, std::abs(split[k] - whole[k]));
      }
      EXPECT_LE(worst, 1e-13 * most) << c.n << " points, steps of " << c.step << (forward ? ", forward" : ", backward");
    }
  }
}

TEST(Fft, ACancelStopsALongTransformBetweenSteps) {
  // A split transform looks at the calling thread's cancel; one run whole
  // (too short to split) runs to its end.
  base::CancelSource source;
  source.cancel("the client gave up");
  const base::CancelScope scope(source.token());
  sim::Fft split(4096, 64, 256), whole(64, 64, 256);
  test_support::expect_error<base::CancelledError>([&] { split.forward(); }, "the client gave up");
  test_support::expect_error<base::CancelledError>([&] { split.clear(); }, "the client gave up");
  std::fill(whole.data(), whole.data() + 64, cplx(1));
  whole.forward();
  EXPECT_EQ(whole.data()[0], cplx(64));
}
