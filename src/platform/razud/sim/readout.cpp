#include "platform/razud/sim/readout.hpp"

#include <fftw3.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <mutex>
#include <numbers>

namespace platform::razud::sim {

namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;

// FFTW plans are made under one lock (their planner is not thread-safe).
std::mutex& planner_mutex() {
  static std::mutex m;
  return m;
}

class Fft {
 public:
  explicit Fft(std::size_t n) : n_(n) {
    data_ = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * n));
    std::lock_guard lock(planner_mutex());
    forward_ = fftw_plan_dft_1d(static_cast<int>(n), data_, data_, FFTW_FORWARD, FFTW_ESTIMATE);
    backward_ = fftw_plan_dft_1d(static_cast<int>(n), data_, data_, FFTW_BACKWARD, FFTW_ESTIMATE);
  }
  ~Fft() {
    std::lock_guard lock(planner_mutex());
    fftw_destroy_plan(forward_);
    fftw_destroy_plan(backward_);
    fftw_free(data_);
  }
  Fft(const Fft&) = delete;
  Fft& operator=(const Fft&) = delete;

  cplx* data() { return reinterpret_cast<cplx*>(data_); }
  void forward() { fftw_execute(forward_); }
  void backward() { fftw_execute(backward_); }

 private:
  std::size_t n_;
  fftw_complex* data_;
  fftw_plan forward_, backward_;
};

double sum_at(const std::vector<waveforms::Wave>& waves, double t) {
  double s = 0;
  for (const waveforms::Wave& w : waves) s += w(t);
  return s;
}

}  // namespace

std::vector<cplx> line_trace(const ChipModel& chip, const LineModel& line, const std::vector<waveforms::Wave>& tone_i,
                             const std::vector<waveforms::Wave>& tone_q, const std::vector<int>& levels, double t0,
                             std::size_t samples) {
  std::vector<cplx> out(samples);
  if (samples == 0 || (tone_i.empty() && tone_q.empty())) return out;
  const double dt = 1 / line.adcsr;
  const std::size_t lead = std::max<std::size_t>(256, samples / 4);
  const std::size_t n = std::bit_ceil(samples + lead + 256);
  Fft fft(n);
  cplx* x = fft.data();
  double amp = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (k < samples + lead) {
      const double t = t0 + (static_cast<double>(k) - static_cast<double>(lead)) * dt;
      x[k] = cplx(sum_at(tone_i, t), sum_at(tone_q, t));
      amp = std::max(amp, std::abs(x[k]));
    } else {
      x[k] = 0;
    }
  }
  fft.forward();
  double phase = 0;
  const QubitModel* first = nullptr;
  for (const std::string& name : line.qubits) {
    if (auto it = chip.qubits.find(name); it != chip.qubits.end()) {
      first = &it->second;
      break;
    }
  }
  if (first != nullptr) phase = first->truth.phase;
  std::vector<std::pair<const QubitTruth*, double>> resonators;
  for (std::size_t q = 0; q < line.qubits.size(); ++q) {
    const QubitModel& m = chip.qubits.at(line.qubits[q]);
    const double level = q < levels.size() ? levels[q] : 0;
    resonators.emplace_back(&m.truth, m.truth.resonator(0, m.truth.idle_bias, amp) - 2 * m.truth.chi * level);
  }
  const cplx rot = std::polar(1.0 / static_cast<double>(n), phase);
  for (std::size_t j = 0; j < n; ++j) {
    const double f = (j < n / 2 ? static_cast<double>(j) : static_cast<double>(j) - static_cast<double>(n)) *
                     line.adcsr / static_cast<double>(n);
    cplx h = rot;
    for (const auto& [truth, fres] : resonators) h *= truth->s21(line.lo + f, fres);
    x[j] *= h;
  }
  fft.backward();
  for (std::size_t k = 0; k < samples; ++k) out[k] = x[k + lead];
  return out;
}

cplx demodulate(const std::vector<cplx>& trace, const Demod& d, double time0, double rate) {
  const std::size_t last = std::min(d.last, trace.size());
  if (d.first >= last) return 0;
  cplx acc = 0;
  for (std::size_t k = d.first; k < last; ++k) {
    const double t = time0 + static_cast<double>(k) / rate;
    acc += trace[k] * d.weight[k - d.first] * std::polar(1.0, -(kTwoPi * d.delta * t + d.phase));
  }
  return acc / static_cast<double>(last - d.first);
}

}  // namespace platform::razud::sim
