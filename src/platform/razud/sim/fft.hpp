// In-place complex transforms of the readout chain, on FFTW, which a cancel
// reaches however long they are.
//
// A transform of up to kWholeTransform points runs as one FFTW plan. A
// longer one (of a power of two points, as the readout's are) runs in steps
// over n = rows x columns (rows = columns, or twice as many): the columns'
// transforms, a batch of them at a time; their twiddle factors; the rows'
// transforms, a batch at a time; and the transposition that puts the points
// in their order, a band of them at a time. Each step does about
// kStepPoints points' work, and between steps the calling thread's current
// cancel token (base/cancel.hpp) is looked at, so that a cancel stops a
// transform of any length within moments. It takes no memory beyond the
// points but a row's and its twiddle tables, and gives FFTW's values to
// their rounding (forward: exp(-2 pi i jk / n), backward: +, unscaled).
//
// FFTW plans are made under one lock and kept per size for the process;
// running a plan on other arrays of the same alignment (fftw_malloc's) is
// thread-safe, so several threads may transform at once, each its own
// points.
//
// Errors: std::bad_alloc when the points (or, before a new size is planned,
// room well beyond what its plan takes) cannot be had, rather than FFTW
// stopping the process; base::CancelledError between steps.
#pragma once

#include <complex>
#include <cstddef>

namespace platform::razud::sim {

inline constexpr std::size_t kWholeTransform = std::size_t{1} << 22;
inline constexpr std::size_t kStepPoints = std::size_t{1} << 20;

class Fft {
 public:
  using cplx = std::complex<double>;

  // n points (uninitialised). `whole` and `step` are a test interface: the
  // longest transform run as one plan and the points of one step.
  explicit Fft(std::size_t n, std::size_t whole = kWholeTransform, std::size_t step = kStepPoints);
  ~Fft();
  Fft(const Fft&) = delete;
  Fft& operator=(const Fft&) = delete;

  std::size_t size() const { return n_; }
  cplx* data() { return data_; }
  void clear();
  void forward();
  void backward();

 private:
  void run(int sign);
  std::size_t n_, whole_, step_;
  cplx* data_;
};

}  // namespace platform::razud::sim
