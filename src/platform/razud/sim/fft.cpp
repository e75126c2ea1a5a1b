#include "platform/razud/sim/fft.hpp"

#include <fftw3.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <numbers>
#include <utility>
#include <vector>

#include "base/cancel.hpp"

namespace platform::razud::sim {

namespace {

using cplx = Fft::cplx;

// FFTW plans are made under one lock (their planner is not thread-safe) and
// kept for the process (the tables are never destroyed: a thread may still
// run a plan while the process ends).
std::mutex& planner_mutex() {
  static std::mutex m;
  return m;
}

// n points of a transform, or std::bad_alloc.
cplx* allocate(std::size_t n) {
  if (n > static_cast<std::size_t>(INT_MAX)) throw std::bad_alloc();
  auto* p = static_cast<cplx*>(fftw_malloc(sizeof(fftw_complex) * n));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

fftw_complex* raw(cplx* p) { return reinterpret_cast<fftw_complex*>(p); }

// The plans of a transform run whole, per size.
struct WholePlans {
  fftw_plan forward = nullptr, backward = nullptr;
};

// FFTW does not check the allocations of its planner (one that fails stops
// the process): a plan of a size not planned before is made only once a
// block well beyond what its tables take has been had and given back, so
// that a process short of memory fails in words here instead.
const WholePlans& whole_plans(std::size_t n) {
  static auto& plans = *new std::map<std::size_t, WholePlans>;
  std::lock_guard lock(planner_mutex());
  auto it = plans.find(n);
  if (it != plans.end()) return it->second;
  if (n > static_cast<std::size_t>(INT_MAX) / 8) throw std::bad_alloc();
  void* room = std::malloc(4 * sizeof(fftw_complex) * n);
  if (room == nullptr) throw std::bad_alloc();
  std::free(room);
  cplx* scratch = allocate(n);
  WholePlans p;
  p.forward = fftw_plan_dft_1d(static_cast<int>(n), raw(scratch), raw(scratch), FFTW_FORWARD, FFTW_ESTIMATE);
  p.backward = fftw_plan_dft_1d(static_cast<int>(n), raw(scratch), raw(scratch), FFTW_BACKWARD, FFTW_ESTIMATE);
  fftw_free(scratch);
  if (p.forward == nullptr || p.backward == nullptr) {
    if (p.forward) fftw_destroy_plan(p.forward);
    if (p.backward) fftw_destroy_plan(p.backward);
    throw std::bad_alloc();
  }
  return plans.emplace(n, p).first->second;
}

// The steps of a long transform: n = rows x columns (a power of two; rows
// = columns or twice as many), the points held row after row, and batches
// of column and row transforms (index 0 forward, 1 backward). The columns
// of a batch are gathered into a scratch of their own, one after another
// and kPad points apart (a transform down columns in place, with a stride
// of a row, is several times slower, and so is a scratch whose columns lie
// a power of two apart, which all fall into the same sets of the caches);
// a batch of rows starts at a multiple of a row, so that it has the
// alignment of the points' start, which its plan was made for.
constexpr std::size_t kPad = 8;

struct Split {
  std::size_t rows = 0, columns = 0;
  std::size_t column_batch = 0, row_batch = 0;
  fftw_plan down_columns[2]{}, along_rows[2]{};
};

// Planned on the points to transform and a scratch of the column batch
// (fftw_malloc's, as every scratch of it will be) themselves: planning by
// estimate neither reads nor writes them.
const Split& split_for(std::size_t n, std::size_t step, cplx* data, cplx* scratch) {
  static auto& kept = *new std::map<std::pair<std::size_t, std::size_t>, Split>;
  std::lock_guard lock(planner_mutex());
  const auto key = std::make_pair(n, step);
  if (auto it = kept.find(key); it != kept.end()) return it->second;
  Split s;
  s.columns = std::size_t{1} << (std::countr_zero(n) / 2);
  s.rows = n / s.columns;
  s.column_batch = std::bit_floor(std::clamp<std::size_t>(step / s.rows, 1, s.columns));
  s.row_batch = std::bit_floor(std::clamp<std::size_t>(step / s.columns, 1, s.rows));
  const int rows = static_cast<int>(s.rows), columns = static_cast<int>(s.columns);
  bool made = true;
  for (int d = 0; d < 2; ++d) {
    const int sign = d == 0 ? FFTW_FORWARD : FFTW_BACKWARD;
    const int apart = rows + static_cast<int>(kPad);
    s.down_columns[d] = fftw_plan_many_dft(1, &rows, static_cast<int>(s.column_batch), raw(scratch), nullptr, 1, apart,
                                           raw(scratch), nullptr, 1, apart, sign, FFTW_ESTIMATE);
    s.along_rows[d] = fftw_plan_many_dft(1, &columns, static_cast<int>(s.row_batch), raw(data), nullptr, 1, columns,
                                         raw(data), nullptr, 1, columns, sign, FFTW_ESTIMATE);
    made = made && s.down_columns[d] != nullptr && s.along_rows[d] != nullptr;
  }
  if (!made) {
    for (fftw_plan p : {s.down_columns[0], s.down_columns[1], s.along_rows[0], s.along_rows[1]})
      if (p) fftw_destroy_plan(p);
    throw std::bad_alloc();
  }
  return kept.emplace(key, s).first->second;
}

// x = x * w, written out on the parts (no checks for infinities).
inline void multiply(cplx& x, cplx w) {
  const double xr = x.real(), xi = x.imag();
  x = cplx(xr * w.real() - xi * w.imag(), xr * w.imag() + xi * w.real());
}

// The points of an s x s block whose rows lie `stride` apart, transposed in
// place, a band of 8 rows at a time, in tiles of 8 x 8 (small: the rows of
// a tile lie a power of two apart, in the same sets of the caches).
void transpose_square(cplx* a, std::size_t s, std::size_t stride, const base::CancelToken& cancel) {
  constexpr std::size_t kTile = 8;
  for (std::size_t bi = 0; bi < s; bi += kTile) {
    cancel.throw_if_cancelled();
    const std::size_t ei = std::min(s, bi + kTile);
    for (std::size_t bj = bi; bj < s; bj += kTile) {
      const std::size_t ej = std::min(s, bj + kTile);
      for (std::size_t i = bi; i < ei; ++i) {
        for (std::size_t j = std::max(bj, i + 1); j < ej; ++j) std::swap(a[i * stride + j], a[j * stride + i]);
      }
    }
  }
}

// A column batch's scratch, fftw_malloc's.
struct Scratch {
  explicit Scratch(std::size_t n) : p(allocate(n)) {}
  ~Scratch() { fftw_free(p); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  cplx* p;
};

// The transform of the n points at `x` in the steps of `Split`.
void split_transform(cplx* x, std::size_t n, int sign, std::size_t step) {
  const base::CancelToken cancel = base::current_cancel_token();
  const int d = sign == FFTW_FORWARD ? 0 : 1;
  const std::size_t columns = std::size_t{1} << (std::countr_zero(n) / 2), rows = n / columns;
  const std::size_t batch = std::bit_floor(std::clamp<std::size_t>(step / rows, 1, columns));
  const std::size_t apart = rows + kPad;
  const Scratch scratch(batch * apart);
  const Split& s = split_for(n, step, x, scratch.p);
  // Twiddle factors w^(k1 j2), w = exp(sign 2 pi i / n), each the product
  // of two exact table entries: e = k1 j2 < n split at `low_bits`.
  const int bits = std::countr_zero(n), low_bits = (bits + 1) / 2;
  const std::size_t low_mask = (std::size_t{1} << low_bits) - 1;
  const double turn = (sign == FFTW_FORWARD ? -2.0 : 2.0) * std::numbers::pi / static_cast<double>(n);
  std::vector<cplx> low(std::size_t{1} << low_bits), high(n >> low_bits);
  for (std::size_t e = 0; e < low.size(); ++e) low[e] = std::polar(1.0, turn * static_cast<double>(e));
  for (std::size_t e = 0; e < high.size(); ++e) high[e] = std::polar(1.0, turn * static_cast<double>(e << low_bits));
  // Point (j1, j2) is x[j1 columns + j2], the input's point j1 columns + j2.
  // The columns' transforms make it the sum over j1 at frequency k1 (in
  // place of j1), which then takes its twiddle factor.
  cplx* y = scratch.p;
  for (std::size_t c = 0; c < columns; c += batch) {
    cancel.throw_if_cancelled();
    for (std::size_t j1 = 0; j1 < rows; ++j1) {
      const cplx* from = x + j1 * columns + c;
      for (std::size_t b = 0; b < batch; ++b) y[b * apart + j1] = from[b];
    }
    fftw_execute_dft(s.down_columns[d], raw(y), raw(y));
    for (std::size_t k1 = 0; k1 < rows; ++k1) {
      cplx* to = x + k1 * columns + c;
      for (std::size_t b = 0; b < batch; ++b) {
        const std::size_t e = k1 * (c + b);
        cplx w = high[e >> low_bits];
        multiply(w, low[e & low_mask]);
        cplx v = y[b * apart + k1];
        multiply(v, w);
        to[b] = v;
      }
    }
  }
  // The rows' transforms: (k1, k2) holds output point k1 + rows k2.
  for (std::size_t r = 0; r < rows; r += s.row_batch) {
    cancel.throw_if_cancelled();
    fftw_execute_dft(s.along_rows[d], raw(x + r * columns), raw(x + r * columns));
  }
  // In order: the rows x columns points transposed. With rows = columns
  // at once; with twice as many rows, each half's square transposed, which
  // leaves row k2 of the first half's then of the second's where the first
  // k2 rows of each lie: the rows are then interleaved (row p of 2 columns
  // goes to 2p, row columns + p to 2p + 1), cycle by cycle through one
  // row of scratch.
  transpose_square(x, columns, columns, cancel);
  if (rows == columns) return;
  transpose_square(x + columns * columns, columns, columns, cancel);
  const std::size_t blocks = 2 * columns;
  const auto to = [&](std::size_t p) { return p < columns ? 2 * p : 2 * (p - columns) + 1; };
  std::vector<char> moved(blocks, 0);
  std::vector<cplx> carry(columns);
  const std::size_t blocks_per_step = std::max<std::size_t>(1, step / columns);
  std::size_t done = 0;
  for (std::size_t first = 1; first + 1 < blocks; ++first) {
    if (moved[first]) continue;
    std::copy(x + first * columns, x + (first + 1) * columns, carry.begin());
    for (std::size_t p = to(first);; p = to(p)) {
      if (++done % blocks_per_step == 0) cancel.throw_if_cancelled();
      std::swap_ranges(carry.begin(), carry.end(), x + p * columns);
      moved[p] = 1;
      if (p == first) break;
    }
  }
}

bool splits(std::size_t n, std::size_t whole) { return n > whole && n >= 16 && std::has_single_bit(n); }

}  // namespace

Fft::Fft(std::size_t n, std::size_t whole, std::size_t step)
    : n_(n), whole_(whole), step_(std::max<std::size_t>(step, 1)), data_(nullptr) {
  if (!splits(n_, whole_)) whole_plans(n_);
  data_ = allocate(n_);
}

Fft::~Fft() { fftw_free(data_); }

void Fft::clear() {
  const base::CancelToken cancel = base::current_cancel_token();
  for (std::size_t from = 0; from < n_; from += step_) {
    cancel.throw_if_cancelled();
    std::fill(data_ + from, data_ + std::min(n_, from + step_), cplx(0));
  }
}

void Fft::forward() { run(FFTW_FORWARD); }
void Fft::backward() { run(FFTW_BACKWARD); }

void Fft::run(int sign) {
  if (splits(n_, whole_)) {
    split_transform(data_, n_, sign, step_);
    return;
  }
  const WholePlans& p = whole_plans(n_);
  fftw_execute_dft(sign == FFTW_FORWARD ? p.forward : p.backward, raw(data_), raw(data_));
}

}  // namespace platform::razud::sim
