#include "korvendal/task/utils/sample_waveform/fft.hpp"

#include <fftw3.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "base/errors.hpp"
#include "base/lru_memo.hpp"

namespace korvendal::sample_waveform {

namespace {

std::mutex& planner_mutex() {
  static std::mutex m;
  return m;
}

// Both plans of one length, made on scratch arrays and run on the caller's
// (FFTW_UNALIGNED lets them run on any arrays of the length).
struct Plans {
  fftw_plan forward = nullptr;
  fftw_plan backward = nullptr;
  ~Plans() {
    std::lock_guard lock(planner_mutex());
    if (forward) fftw_destroy_plan(forward);
    if (backward) fftw_destroy_plan(backward);
  }
};

std::shared_ptr<const Plans> plans(std::size_t n) {
  static base::LruMemo<std::size_t, std::shared_ptr<const Plans>> memo(64);
  return memo.get_or_compute(n, [n] {
    std::lock_guard lock(planner_mutex());
    // (FFTW's planner does not check its own allocations, and stops the
    // process when one fails: a plan is made only once a block well beyond
    // its tables has been had and given back.)
    if (n > static_cast<std::size_t>(INT_MAX) / 8) throw std::bad_alloc();
    void* room = std::malloc(8 * sizeof(double) * n);
    if (room == nullptr) throw std::bad_alloc();
    std::free(room);
    auto p = std::make_shared<Plans>();
    const int len = static_cast<int>(n);
    double* real = fftw_alloc_real(n);
    fftw_complex* spec = fftw_alloc_complex(n / 2 + 1);
    if (real == nullptr || spec == nullptr) {
      fftw_free(real);
      fftw_free(spec);
      throw std::bad_alloc();
    }
    const unsigned flags = FFTW_ESTIMATE | FFTW_UNALIGNED;
    p->forward = fftw_plan_dft_r2c_1d(len, real, spec, flags);
    p->backward = fftw_plan_dft_c2r_1d(len, spec, real, flags | FFTW_DESTROY_INPUT);
    fftw_free(real);
    fftw_free(spec);
    if (!p->forward || !p->backward) throw base::RuntimeError("FFTW could not plan a transform of " + std::to_string(n));
    return std::shared_ptr<const Plans>(std::move(p));
  });
}

}  // namespace

std::vector<std::complex<double>> rfft(std::span<const double> x) {
  if (x.empty()) throw base::ValueError("rfft: a transform needs at least one sample");
  const auto p = plans(x.size());
  std::vector<double> in(x.begin(), x.end());  // FFTW may not read from const memory
  std::vector<std::complex<double>> out(x.size() / 2 + 1);
  fftw_execute_dft_r2c(p->forward, in.data(), reinterpret_cast<fftw_complex*>(out.data()));
  return out;
}

std::vector<double> irfft(std::span<const std::complex<double>> spectrum, std::size_t n) {
  if (n == 0) throw base::ValueError("irfft: a transform needs at least one sample");
  if (spectrum.size() != n / 2 + 1)
    throw base::ValueError("irfft: " + std::to_string(n) + " samples need " + std::to_string(n / 2 + 1) +
                           " bins, not " + std::to_string(spectrum.size()));
  const auto p = plans(n);
  std::vector<std::complex<double>> in(spectrum.begin(), spectrum.end());  // the transform destroys its input
  in[0].imag(0.0);
  if (n % 2 == 0) in.back().imag(0.0);
  std::vector<double> out(n);
  fftw_execute_dft_c2r(p->backward, reinterpret_cast<fftw_complex*>(in.data()), out.data());
  const double scale = 1.0 / static_cast<double>(n);
  for (double& v : out) v *= scale;
  return out;
}

}  // namespace korvendal::sample_waveform
