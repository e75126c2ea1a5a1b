/*
 * Implements the DataRange kernels twice: a two-value SSE2 set used on every build, and a
 * four-value AVX2 set compiled with a per-function target and chosen once at run time. Each
 * extremes routine runs a vector pass over whole groups and then hands the remainder to
 * finish_extremes. That function also settles the NaN flag from the vector pass's running sum, so
 * the values are not tested one by one. move_up_blocks rewrites the arrays in place from the top
 * down and gathers the step-down flag and the block extremes during that same sweep.
 */
#include <algorithm>

#include "platform/plot/range_detail.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
// Set only for x86-64 builds with GCC-compatible compilers; the AVX2 kernels are then compiled,
// but they are used only after the run-time check in wide_range_kernels.
#define KV_PLOT_WIDE 1
#endif

namespace platform::plot::detail {

namespace {

constexpr std::size_t kBlock = DataRange::kBlock;

// The values from `i` on, one by one, after a vector pass that took those
// before `i`; `sum` is that pass's total, NaN when a value was NaN (or when
// infinities met, or sums overflowed both ways: then each value is asked).
Extremes finish_extremes(const double* v, std::size_t i, std::size_t n, Extremes out, double sum) {
  // A NaN sum is the only sign of NaN the vector pass leaves, so only then are its values
  // rescanned; a finite sum such as 1 + 2 + 3 = 6 proves none of them was NaN.
  if (sum != sum) {
    for (std::size_t k = 0; k < i; ++k) out.nan |= v[k] != v[k];
  }
  // With i == n this loop does nothing and out keeps the vector pass's lo and hi; with i == 0 it
  // scans the whole run, and an empty run leaves lo = +inf and hi = -inf.
  for (; i < n; ++i) {
    out.lo = v[i] < out.lo ? v[i] : out.lo;
    out.hi = v[i] > out.hi ? v[i] : out.hi;
    out.nan |= v[i] != v[i];
  }
  return out;
}

// Merges one block's extremes into its entry and into those of them all.
void merge_block(const Extremes& e, DataRange::Block& block, Extremes& all) {
  // The NaN flag is left alone here: callers set all.nan themselves, either per block or from the
  // final sum.
  block.lo = std::min(block.lo, e.lo);
  block.hi = std::max(block.hi, e.hi);
  all.lo = std::min(all.lo, e.lo);
  all.hi = std::max(all.hi, e.hi);
}

// ---- two values to a lane ----
// min and max keep the running extreme when the new value is unordered;
// independent lanes keep the loops from waiting on one another.

bool steps_down_narrow(const double* x, std::size_t n) {
  // Starting at 1 compares each x[i] with x[i - 1], so n of 0 or 1 has no pair and gives false;
  // for n = 7 the vector loop takes i = 1..4 and the tail takes 5 and 6.
  std::size_t i = 1;
  bool down = false;
#if defined(__SSE2__)
  __m128d d0 = _mm_setzero_pd(), d1 = _mm_setzero_pd();
  for (; i + 4 <= n; i += 4) {
    // NGE is true for a step down and whenever either value is NaN, matching the scalar !(x[i] >=
    // x[i - 1]) in the tail.
    d0 = _mm_or_pd(d0, _mm_cmpnge_pd(_mm_loadu_pd(x + i), _mm_loadu_pd(x + i - 1)));
    d1 = _mm_or_pd(d1, _mm_cmpnge_pd(_mm_loadu_pd(x + i + 2), _mm_loadu_pd(x + i + 1)));
  }
  down = _mm_movemask_pd(_mm_or_pd(d0, d1)) != 0;
#endif
  for (; i < n; ++i) down |= !(x[i] >= x[i - 1]);
  return down;
}

Extremes extremes_narrow(const double* v, std::size_t n) {
  Extremes out;
  std::size_t i = 0;
  double total = 0;
#if defined(__SSE2__)
  // Eight values per pass over four lo/hi pairs, so runs shorter than eight go wholly to
  // finish_extremes; for n = 20 the vector loop covers 0..15 and 16..19 are taken one by one.
  if (n >= 8) {
    const __m128d up = _mm_set1_pd(INFINITY), down = _mm_set1_pd(-INFINITY);
    __m128d lo[4] = {up, up, up, up}, hi[4] = {down, down, down, down};
    __m128d sum[2] = {_mm_setzero_pd(), _mm_setzero_pd()};
    for (; i + 8 <= n; i += 8) {
      for (int k = 0; k < 4; ++k) {
        const __m128d a = _mm_loadu_pd(v + i + 2 * k);
        lo[k] = _mm_min_pd(a, lo[k]);
        hi[k] = _mm_max_pd(a, hi[k]);
        sum[k % 2] = _mm_add_pd(sum[k % 2], a);
      }
    }
    const __m128d l = _mm_min_pd(_mm_min_pd(lo[0], lo[1]), _mm_min_pd(lo[2], lo[3]));
    const __m128d h = _mm_max_pd(_mm_max_pd(hi[0], hi[1]), _mm_max_pd(hi[2], hi[3]));
    const __m128d t = _mm_add_pd(sum[0], sum[1]);
    out.lo = _mm_cvtsd_f64(_mm_min_sd(l, _mm_unpackhi_pd(l, l)));
    out.hi = _mm_cvtsd_f64(_mm_max_sd(h, _mm_unpackhi_pd(h, h)));
    total = _mm_cvtsd_f64(_mm_add_sd(t, _mm_unpackhi_pd(t, t)));
  }
#endif
  return finish_extremes(v, i, n, out, total);
}

Extremes block_extremes_narrow(const double* v, std::size_t count, DataRange::Block* out) {
  Extremes all;
  for (std::size_t b = 0; b < count; ++b) {
    const Extremes e = extremes_narrow(v + b * kBlock, kBlock);
    all.nan |= e.nan;
    merge_block(e, out[b], all);
  }
  return all;
}

Extremes move_up_blocks_narrow(double* x, double* y, std::size_t count, double shift, double unit, double lift,
                               DataRange::Block* out, bool& down) {
  const std::size_t n = count * kBlock;
  // Walking from the top keeps each x[k - 1] at its old value until x[k] has been made from it;
  // walking upward would feed each new value into the next.
  for (std::size_t k = n; k-- > 0;) {
    double* const at_x = x + k;
    double* const at_y = y + k;
    at_x[0] = (at_x[-1] - shift) / unit;
    at_y[0] = lift + at_y[-1];
  }
  // The check starts at x[0], so x[0] is never compared with the old x[-1]; the wide kernel
  // behaves the same way.
  down = steps_down_narrow(x, n);
  return block_extremes_narrow(y, count, out);
}

#if defined(KV_PLOT_WIDE)
// ---- four values to a lane ----

__attribute__((target("avx2"))) bool steps_down_wide(const double* x, std::size_t n) {
  std::size_t i = 1;
  __m256d d0 = _mm256_setzero_pd(), d1 = _mm256_setzero_pd();
  // Eight values per pass: for n = 20, i runs 1 and then 9, which leaves pairs 17..19 for the
  // tail.
  for (; i + 8 <= n; i += 8) {
    d0 = _mm256_or_pd(d0, _mm256_cmp_pd(_mm256_loadu_pd(x + i), _mm256_loadu_pd(x + i - 1), _CMP_NGE_UQ));
    d1 = _mm256_or_pd(d1, _mm256_cmp_pd(_mm256_loadu_pd(x + i + 4), _mm256_loadu_pd(x + i + 3), _CMP_NGE_UQ));
  }
  bool down = _mm256_movemask_pd(_mm256_or_pd(d0, d1)) != 0;
  for (; i < n; ++i) down |= !(x[i] >= x[i - 1]);
  return down;
}

// Sixteen values from v into the lanes.
__attribute__((target("avx2"))) inline void take16(const double* v, __m256d (&lo)[2], __m256d (&hi)[2],
                                                    __m256d (&sum)[2]) {
  for (int k = 0; k < 4; ++k) {
    const __m256d a = _mm256_loadu_pd(v + 4 * k);
    lo[k % 2] = _mm256_min_pd(a, lo[k % 2]);
    hi[k % 2] = _mm256_max_pd(a, hi[k % 2]);
    sum[k % 2] = _mm256_add_pd(sum[k % 2], a);
  }
}

__attribute__((target("avx2"))) double lowest(__m256d a, __m256d b) {
  const __m256d m = _mm256_min_pd(a, b);
  __m128d l = _mm_min_pd(_mm256_castpd256_pd128(m), _mm256_extractf128_pd(m, 1));
  return _mm_cvtsd_f64(_mm_min_sd(l, _mm_unpackhi_pd(l, l)));
}

__attribute__((target("avx2"))) double highest(__m256d a, __m256d b) {
  const __m256d m = _mm256_max_pd(a, b);
  __m128d h = _mm_max_pd(_mm256_castpd256_pd128(m), _mm256_extractf128_pd(m, 1));
  return _mm_cvtsd_f64(_mm_max_sd(h, _mm_unpackhi_pd(h, h)));
}

__attribute__((target("avx2"))) double total_of(__m256d a, __m256d b) {
  const __m256d s = _mm256_add_pd(a, b);
  const __m128d t = _mm_add_pd(_mm256_castpd256_pd128(s), _mm256_extractf128_pd(s, 1));
  return _mm_cvtsd_f64(_mm_add_sd(t, _mm_unpackhi_pd(t, t)));
}

__attribute__((target("avx2"))) Extremes extremes_wide(const double* v, std::size_t n) {
  Extremes out;
  std::size_t i = 0;
  double total = 0;
  if (n >= 16) {
    const __m256d up = _mm256_set1_pd(INFINITY), down = _mm256_set1_pd(-INFINITY);
    __m256d lo[2] = {up, up}, hi[2] = {down, down}, sum[2] = {_mm256_setzero_pd(), _mm256_setzero_pd()};
    for (; i + 16 <= n; i += 16) take16(v + i, lo, hi, sum);
    out.lo = lowest(lo[0], lo[1]);
    out.hi = highest(hi[0], hi[1]);
    total = total_of(sum[0], sum[1]);
  }
  return finish_extremes(v, i, n, out, total);
}

__attribute__((target("avx2"))) Extremes block_extremes_wide(const double* v, std::size_t count,
                                                            DataRange::Block* out) {
  // Blocks go through take16 whole with no tail, so the final finish_extremes call gets i == n and
  // only checks the sum for NaN.
  static_assert(kBlock % 16 == 0);
  Extremes all;
  const __m256d up = _mm256_set1_pd(INFINITY), down = _mm256_set1_pd(-INFINITY);
  // The sum runs across all blocks while lo and hi restart for each block; a NaN anywhere makes
  // the one total NaN, and finish_extremes then rescans every value.
  __m256d sum[2] = {_mm256_setzero_pd(), _mm256_setzero_pd()};
  for (std::size_t b = 0; b < count; ++b) {
    __m256d lo[2] = {up, up}, hi[2] = {down, down};
    for (std::size_t i = 0; i < kBlock; i += 16) take16(v + b * kBlock + i, lo, hi, sum);
    merge_block(Extremes{lowest(lo[0], lo[1]), highest(hi[0], hi[1])}, out[b], all);
  }
  return finish_extremes(v, count * kBlock, count * kBlock, all, total_of(sum[0], sum[1]));
}

// Four values at a time from the top: values [k - 4, k) are made from
// [k - 5, k - 1), which the group below writes only after. Each new x is
// held against the next one up (the group above's first; +inf above the
// top, which only a NaN, a step down anyway, fails).
__attribute__((target("avx2"))) Extremes move_up_blocks_wide(double* x, double* y, std::size_t count, double shift,
                                                            double unit, double lift, DataRange::Block* out,
                                                            bool& down) {
  static_assert(kBlock % 4 == 0);
  const __m256d s = _mm256_set1_pd(shift), u = _mm256_set1_pd(unit), l = _mm256_set1_pd(lift);
  const __m256d up = _mm256_set1_pd(INFINITY), low = _mm256_set1_pd(-INFINITY);
  __m256d sum = _mm256_setzero_pd(), stepped = _mm256_setzero_pd(), above = up;
  Extremes all;
  for (std::size_t b = count; b-- > 0;) {
    double* const bx = x + b * kBlock;
    double* const by = y + b * kBlock;
    __m256d lo = up, hi = low;
    // k steps through kBlock, kBlock - 4, ..., 4; the group at k = 4 reads bx[-1], which for b > 0
    // is the top value of the block below, still unwritten, and for b = 0 is x[-1].
    for (std::size_t k = kBlock; k >= 4; k -= 4) {
      const __m256d nx = _mm256_div_pd(_mm256_sub_pd(_mm256_loadu_pd(bx + k - 5), s), u);
      const __m256d ny = _mm256_add_pd(l, _mm256_loadu_pd(by + k - 5));
      _mm256_storeu_pd(bx + k - 4, nx);
      _mm256_storeu_pd(by + k - 4, ny);
      // Builds each lane's next value up: with nx = [a0, a1, a2, a3] and above = [b0, b1, ...],
      // the permute gives [a2, a3, b0, b1] and the shuffle picks [a1, a2, a3, b0].
      const __m256d next = _mm256_shuffle_pd(nx, _mm256_permute2f128_pd(nx, above, 0x21), 0b0101);
      // Since above carries over from group to group and from block to block, this covers every
      // adjacent pair from x[0] to x[n - 1], plus the top value against +inf.
      stepped = _mm256_or_pd(stepped, _mm256_cmp_pd(next, nx, _CMP_NGE_UQ));
      above = nx;
      lo = _mm256_min_pd(ny, lo);
      hi = _mm256_max_pd(ny, hi);
      sum = _mm256_add_pd(sum, ny);
    }
    // lowest(lo, lo) reduces the single per-block vector to a scalar; the NaN flag is left to the
    // final sum.
    merge_block(Extremes{lowest(lo, lo), highest(hi, hi)}, out[b], all);
  }
  down = _mm256_movemask_pd(stepped) != 0;
  return finish_extremes(y, count * kBlock, count * kBlock, all, total_of(sum, _mm256_setzero_pd()));
}
#endif

}  // namespace

const RangeKernels& narrow_range_kernels() {
  static const RangeKernels kernels{steps_down_narrow, extremes_narrow, block_extremes_narrow, move_up_blocks_narrow};
  return kernels;
}

const RangeKernels* wide_range_kernels() {
#if defined(KV_PLOT_WIDE)
  static const RangeKernels kernels{steps_down_wide, extremes_wide, block_extremes_wide, move_up_blocks_wide};
  static const bool have = __builtin_cpu_supports("avx2");
  return have ? &kernels : nullptr;
#else
  return nullptr;
#endif
}

const RangeKernels& range_kernels() {
  // Initialised on first use and then fixed for the process, so every caller gets the same kernel
  // set.
  static const RangeKernels& chosen = wide_range_kernels() ? *wide_range_kernels() : narrow_range_kernels();
  return chosen;
}

}  // namespace platform::plot::detail
