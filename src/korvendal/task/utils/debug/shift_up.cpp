#include "korvendal/task/utils/debug/shift_up.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KV_DEBUG_WIDE 1
#endif

namespace korvendal::debug::detail {

namespace {

// The compiler makes two values to a lane of this on any x86-64 processor.
void shift_up_narrow(double* x, double* y, std::size_t from, std::size_t to, double shift, double unit,
                     double lift) {
  for (std::size_t k = to; k-- > from;) {
    x[k] = (x[k - 1] - shift) / unit;
    y[k] = lift + y[k - 1];
  }
}

#if defined(KV_DEBUG_WIDE)
// Four values at a time from the top: values [k - 4, k) are made from
// [k - 5, k - 1), which the group below writes only after.
__attribute__((target("avx2"))) void shift_up_wide(double* x, double* y, std::size_t from, std::size_t to,
                                                   double shift, double unit, double lift) {
  const __m256d s = _mm256_set1_pd(shift), u = _mm256_set1_pd(unit), l = _mm256_set1_pd(lift);
  std::size_t k = to;
  for (; k >= from + 4; k -= 4) {
    const __m256d a = _mm256_loadu_pd(x + k - 5), b = _mm256_loadu_pd(y + k - 5);
    _mm256_storeu_pd(x + k - 4, _mm256_div_pd(_mm256_sub_pd(a, s), u));
    _mm256_storeu_pd(y + k - 4, _mm256_add_pd(l, b));
  }
  shift_up_narrow(x, y, from, k, shift, unit, lift);
}
#endif

}  // namespace

ShiftUp narrow_shift_up() { return shift_up_narrow; }

ShiftUp wide_shift_up() {
#if defined(KV_DEBUG_WIDE)
  static const bool have = __builtin_cpu_supports("avx2");
  return have ? shift_up_wide : nullptr;
#else
  return nullptr;
#endif
}

ShiftUp shift_up() {
  static const ShiftUp chosen = wide_shift_up() ? wide_shift_up() : narrow_shift_up();
  return chosen;
}

}  // namespace korvendal::debug::detail
