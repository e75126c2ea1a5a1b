// Times our side the way the numpy peers are timed (Python's timeit, as
// tests/support/oracle/numerics_ref.py's best_seconds uses it): a number of
// calls per batch chosen as timeit.autorange chooses it (1, 2, 5, 10, 20,
// 50, ... until one batch takes at least `min_time` seconds; with min_time 0,
// one call), then the best of `repeat` batches, per call. So on a busy
// machine both sides lose the same share to the others' work: a best single
// iteration out of thousands would not.
//
//   const double seconds = bench_support::like_timeit([&] { run(); }, 5);
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace bench_support {

template <class F>
double like_timeit(F&& call, int repeat, double min_time = 0.2) {
  using Clock = std::chrono::steady_clock;
  const auto batch = [&](std::size_t number) {
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < number; ++i) call();
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  std::size_t number = 1;
  if (min_time > 0) {
    for (std::size_t base = 1;; base *= 10) {
      bool enough = false;
      for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{5}}) {
        number = base * step;
        if (batch(number) >= min_time) {
          enough = true;
          break;
        }
      }
      if (enough) break;
    }
  }
  double best = 1e300;
  for (int r = 0; r < repeat; ++r) best = std::min(best, batch(number));
  return best / static_cast<double>(number);
}

}  // namespace bench_support
