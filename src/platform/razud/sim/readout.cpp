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

  std::size_t size() const { return n_; }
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

double frequency_of_bin(std::size_t j, std::size_t n, double rate) {
  const double k = j < n / 2 ? static_cast<double>(j) : static_cast<double>(j) - static_cast<double>(n);
  return k * rate / static_cast<double>(n);
}

}  // namespace

struct LineResponse::Impl {
  const ChipModel* chip = nullptr;
  const LineModel* line = nullptr;
  std::size_t samples = 0, lead = 0, decimate = 1;
  std::vector<cplx> spectrum;  // of the tone, at the record's rate times `decimate`
  std::vector<double> freqs;   // baseband frequency of each bin
  double amp = 0;              // the tone's largest envelope
  bool silent = true;
};

LineResponse::LineResponse(const ChipModel& chip, const LineModel& line, const Tone& tone, double t0,
                           std::size_t samples)
    : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.chip = &chip;
  m.line = &line;
  m.samples = samples;
  if (samples == 0 || tone.empty()) return;
  m.silent = false;
  m.lead = std::max<std::size_t>(256, samples / 4);
  const double rate = line.adcsr;
  // A DDS tone is sampled fast enough for its carrier and mixed down.
  m.decimate = tone.dds.empty() ? 1
                                : static_cast<std::size_t>(std::ceil(2 * (std::abs(line.lo) + rate) / rate));
  const double fast = rate * static_cast<double>(m.decimate);
  const std::size_t span = (samples + m.lead) * m.decimate;
  const std::size_t n = std::bit_ceil(span + 256 * m.decimate);
  Fft fft(n);
  cplx* x = fft.data();
  for (std::size_t k = 0; k < n; ++k) {
    if (k >= span) {
      x[k] = 0;
      continue;
    }
    const double t = t0 + (static_cast<double>(k) / static_cast<double>(m.decimate) - static_cast<double>(m.lead)) / rate;
    cplx z(sum_at(tone.i, t), sum_at(tone.q, t));
    if (!tone.dds.empty()) z += 2.0 * sum_at(tone.dds, t) * std::polar(1.0, -kTwoPi * line.lo * t);
    x[k] = z;
  }
  fft.forward();
  m.spectrum.assign(x, x + n);
  m.freqs.resize(n);
  for (std::size_t j = 0; j < n; ++j) m.freqs[j] = frequency_of_bin(j, n, fast);
  // The envelope's size for the power shift: from the in-band part.
  double peak = 0;
  for (std::size_t j = 0; j < n; ++j) {
    x[j] = std::abs(m.freqs[j]) < rate / 2 ? m.spectrum[j] : 0.0;
  }
  fft.backward();
  for (std::size_t k = 0; k < span; ++k) peak = std::max(peak, std::abs(x[k]) / static_cast<double>(n));
  m.amp = peak;
}

LineResponse::~LineResponse() = default;

std::vector<cplx> LineResponse::trace(const std::vector<int>& levels) const {
  const Impl& m = *impl_;
  std::vector<cplx> out(m.samples);
  if (m.silent) return out;
  const LineModel& line = *m.line;
  double phase = 0;
  std::vector<std::pair<const QubitTruth*, double>> resonators;
  for (std::size_t q = 0; q < line.qubits.size(); ++q) {
    const QubitModel& model = m.chip->qubits.at(line.qubits[q]);
    if (q == 0) phase = model.truth.phase;
    const double level = q < levels.size() ? levels[q] : 0;
    resonators.emplace_back(&model.truth,
                            model.truth.resonator(0, model.truth.idle_bias, m.amp) - 2 * model.truth.chi * level);
  }
  const std::size_t n = m.spectrum.size();
  Fft fft(n);
  cplx* x = fft.data();
  const cplx rot = std::polar(1.0 / static_cast<double>(n), phase);
  const double band = line.adcsr / 2;
  for (std::size_t j = 0; j < n; ++j) {
    const double f = m.freqs[j];
    if (std::abs(f) >= band) {
      x[j] = 0;
      continue;
    }
    // Each resonator's transmission 1 - depth / (1 + i x), x = 2 (f - fres) / kappa,
    // written out without a complex division.
    cplx h = rot;
    for (const auto& [truth, fres] : resonators) {
      const double u = 2 * (line.lo + f - fres) / truth->kappa;
      const double k = truth->depth / (1 + u * u);
      h *= cplx(1 - k, k * u);
    }
    x[j] = m.spectrum[j] * h;
  }
  fft.backward();
  for (std::size_t k = 0; k < m.samples; ++k) out[k] = x[(k + m.lead) * m.decimate];
  return out;
}

cplx demodulate(const std::vector<cplx>& trace, const Demod& d, double time0, double rate) {
  const std::size_t last = std::min(d.last, trace.size());
  if (d.first >= last) return 0;
  // The carrier turned sample by sample, renewed exactly every 256 samples.
  cplx acc = 0;
  const cplx turn = std::polar(1.0, -kTwoPi * d.delta / rate);
  cplx carrier;
  for (std::size_t k = d.first; k < last; ++k) {
    if ((k - d.first) % 256 == 0) {
      const double t = time0 + static_cast<double>(k) / rate;
      carrier = std::polar(1.0, -(kTwoPi * d.delta * t + d.phase));
    }
    acc += trace[k] * d.weight[k - d.first] * carrier;
    carrier *= turn;
  }
  return acc / static_cast<double>(last - d.first);
}

}  // namespace platform::razud::sim
