#include "platform/razud/sim/readout.hpp"

#include <fftw3.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <numbers>
#include <string>

#include "base/lru_memo.hpp"

namespace platform::razud::sim {

namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;

// FFTW plans are made under one lock (their planner is not thread-safe) and
// kept per size for the process (the table is never destroyed: a thread may
// still run a plan while the process ends); running a plan on other arrays
// of the same alignment (fftw_malloc's) is thread-safe.
std::mutex& planner_mutex() {
  static std::mutex m;
  return m;
}

struct Plans {
  fftw_plan forward = nullptr, backward = nullptr;
};

const Plans& plans_for(std::size_t n) {
  static auto& plans = *new std::map<std::size_t, Plans>;
  std::lock_guard lock(planner_mutex());
  auto it = plans.find(n);
  if (it != plans.end()) return it->second;
  auto* scratch = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * n));
  Plans p;
  p.forward = fftw_plan_dft_1d(static_cast<int>(n), scratch, scratch, FFTW_FORWARD, FFTW_ESTIMATE);
  p.backward = fftw_plan_dft_1d(static_cast<int>(n), scratch, scratch, FFTW_BACKWARD, FFTW_ESTIMATE);
  fftw_free(scratch);
  return plans.emplace(n, p).first->second;
}

// An in-place transform buffer of n points.
class Fft {
 public:
  explicit Fft(std::size_t n) : n_(n), plans_(plans_for(n)) {
    data_ = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * n));
  }
  ~Fft() { fftw_free(data_); }
  Fft(const Fft&) = delete;
  Fft& operator=(const Fft&) = delete;

  std::size_t size() const { return n_; }
  cplx* data() { return reinterpret_cast<cplx*>(data_); }
  void forward() { fftw_execute_dft(plans_.forward, data_, data_); }
  void backward() { fftw_execute_dft(plans_.backward, data_, data_); }

 private:
  std::size_t n_;
  const Plans& plans_;
  fftw_complex* data_;
};

// The sum of the waveforms at every time of `grid` (ascending).
std::vector<double> sum_on(const std::vector<waveforms::Wave>& waves, const std::vector<double>& grid) {
  std::vector<double> out(grid.size(), 0.0);
  if (waves.empty()) return out;
  std::vector<double> part(grid.size());
  for (const waveforms::Wave& w : waves) {
    w->eval(grid, part);
    for (std::size_t k = 0; k < out.size(); ++k) out[k] += part[k];
  }
  return out;
}

double frequency_of_bin(std::size_t j, std::size_t n, double rate) {
  const double k = j < n / 2 ? static_cast<double>(j) : static_cast<double>(j) - static_cast<double>(n);
  return k * rate / static_cast<double>(n);
}

// h[b] *= t[b] over the bins, written out on the parts (the compiler turns
// it into vector code).
void multiply_into(std::vector<cplx>& h, const std::vector<cplx>& t) {
  auto* hp = reinterpret_cast<double*>(h.data());
  const auto* tp = reinterpret_cast<const double*>(t.data());
  for (std::size_t b = 0; b < h.size(); ++b) {
    const double hr = hp[2 * b], hi = hp[2 * b + 1], tr = tp[2 * b], ti = tp[2 * b + 1];
    hp[2 * b] = hr * tr - hi * ti;
    hp[2 * b + 1] = hr * ti + hi * tr;
  }
}

// sum_b k[b] h[b].
cplx dot(const std::vector<cplx>& k, const std::vector<cplx>& h) {
  const auto* kp = reinterpret_cast<const double*>(k.data());
  const auto* hp = reinterpret_cast<const double*>(h.data());
  double re = 0, im = 0;
  for (std::size_t b = 0; b < h.size(); ++b) {
    const double kr = kp[2 * b], ki = kp[2 * b + 1], hr = hp[2 * b], hi = hp[2 * b + 1];
    re += kr * hr - ki * hi;
    im += kr * hi + ki * hr;
  }
  return {re, im};
}

}  // namespace

struct LineResponse::Impl {
  std::size_t samples = 0, lead = 0, decimate = 1, n = 0;
  double lo = 0, adcsr = 1e9;
  // The tone's spectrum (at the record's rate times `decimate`) over the
  // bins inside the AD's band, with the line's phase and the inverse
  // transform's 1/n folded in; the bins' positions and frequencies.
  std::vector<cplx> spectrum;
  std::vector<std::size_t> bins;
  std::vector<double> freqs;
  bool silent = true;
  struct Resonator {
    double fres0 = 0;  // with the qubit in 0
    double chi = 0, kappa = 1, depth = 0;
  };
  std::vector<Resonator> resonators;
  static constexpr int kLevels = 3;

  // What is kept, under the lock: each resonator's transmission on the bins
  // per level ([qubit * kLevels + level]), traces per levels, the columns
  // and their values per levels.
  mutable std::mutex mutex;
  mutable std::vector<std::vector<cplx>> transmissions;
  mutable std::map<std::vector<int>, std::vector<cplx>> traces;
  struct Column {
    Demod demod;
    double time0 = 0;
    // The demodulation moved to the bins: the column's value is the sum
    // over the bins of kernel x the resonators' transmissions (the tone's
    // spectrum folded in). Made when first asked for.
    std::vector<cplx> kernel;
  };
  mutable std::vector<Column> columns;
  mutable std::map<std::pair<std::size_t, std::vector<int>>, cplx> values;

  // The resonator's transmission 1 - depth / (1 + i x), x = 2 (f - fres) /
  // kappa, written out without a complex division.
  cplx factor(const Resonator& r, double fres, double f) const {
    const double u = 2 * (lo + f - fres) / r.kappa;
    const double k = r.depth / (1 + u * u);
    return {1 - k, k * u};
  }

  // Under the lock.
  const std::vector<cplx>& transmission(std::size_t q, int level) const {
    std::vector<cplx>& h = transmissions[q * kLevels + static_cast<std::size_t>(level)];
    if (h.empty() && !bins.empty()) {
      const Resonator& r = resonators[q];
      const double fres = r.fres0 - 2 * r.chi * level;
      h.resize(bins.size());
      for (std::size_t b = 0; b < bins.size(); ++b) h[b] = factor(r, fres, freqs[b]);
    }
    return h;
  }

  // Under the lock.
  const std::vector<cplx>& trace(const std::vector<int>& levels) const {
    auto it = traces.find(levels);
    if (it != traces.end()) return it->second;
    std::vector<cplx> out(samples);
    if (!silent) {
      Fft fft(n);
      cplx* x = fft.data();
      std::fill(x, x + n, cplx(0));
      std::vector<cplx> h(spectrum);
      for (std::size_t q = 0; q < resonators.size(); ++q) {
        const int level = q < levels.size() ? levels[q] : 0;
        if (level >= 0 && level < kLevels) {
          multiply_into(h, transmission(q, level));
        } else {
          const double fres = resonators[q].fres0 - 2 * resonators[q].chi * level;
          for (std::size_t b = 0; b < h.size(); ++b) h[b] *= factor(resonators[q], fres, freqs[b]);
        }
      }
      for (std::size_t b = 0; b < h.size(); ++b) x[bins[b]] = h[b];
      fft.backward();
      for (std::size_t k = 0; k < samples; ++k) out[k] = x[(k + lead) * decimate];
    }
    return traces.emplace(levels, std::move(out)).first->second;
  }

  // Under the lock. A column's kernel on the bins: the demodulation of
  // `demodulate` (the same carrier, renewed every 256 samples) placed at the
  // record's sample positions of the transform and taken back to the bins,
  // times the tone's spectrum.
  const std::vector<cplx>& kernel(std::size_t column) const {
    Column& c = columns[column];
    if (!c.kernel.empty() || bins.empty()) return c.kernel;
    Fft fft(n);
    cplx* x = fft.data();
    std::fill(x, x + n, cplx(0));
    const Demod& d = c.demod;
    const std::size_t last = std::min(d.last, samples);
    if (d.first < last) {
      const cplx turn = std::polar(1.0, -kTwoPi * d.delta / adcsr);
      const double scale = 1.0 / static_cast<double>(last - d.first);
      cplx carrier;
      for (std::size_t k = d.first; k < last; ++k) {
        if ((k - d.first) % 256 == 0) {
          const double t = c.time0 + static_cast<double>(k) / adcsr;
          carrier = std::polar(1.0, -(kTwoPi * d.delta * t + d.phase));
        }
        x[(k + lead) * decimate] = d.weight[k - d.first] * carrier * scale;
        carrier *= turn;
      }
    }
    fft.backward();
    c.kernel.resize(bins.size());
    for (std::size_t b = 0; b < bins.size(); ++b) c.kernel[b] = x[bins[b]] * spectrum[b];
    return c.kernel;
  }
};

LineResponse::LineResponse(const ChipModel& chip, const LineModel& line, const Tone& tone, double t0,
                           std::size_t samples, const std::vector<double>& biases, double reference)
    : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.samples = samples;
  m.lo = line.lo;
  m.adcsr = line.adcsr;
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
  m.n = n;
  std::vector<double> grid(span);
  for (std::size_t k = 0; k < span; ++k) {
    grid[k] = t0 + (static_cast<double>(k) / static_cast<double>(m.decimate) - static_cast<double>(m.lead)) / rate;
  }
  const std::vector<double> i = sum_on(tone.i, grid), q = sum_on(tone.q, grid), dds = sum_on(tone.dds, grid);
  Fft fft(n);
  cplx* x = fft.data();
  for (std::size_t k = 0; k < span; ++k) {
    cplx z(i[k], q[k]);
    if (!tone.dds.empty()) z += 2.0 * dds[k] * std::polar(1.0, -kTwoPi * line.lo * (grid[k] - reference));
    x[k] = z;
  }
  std::fill(x + span, x + n, cplx(0));
  fft.forward();
  // The in-band bins.
  const std::vector<cplx> in_band(x, x + n);
  for (std::size_t j = 0; j < n; ++j) {
    const double f = frequency_of_bin(j, n, fast);
    if (std::abs(f) < rate / 2) {
      m.bins.push_back(j);
      m.freqs.push_back(f);
    }
  }
  // Each resonator's power shift comes from the tone as that resonator
  // passes it: the in-band spectrum weighted by its response, flat over the
  // frequencies it takes from low power (either qubit level) to its bare
  // frequency and falling off as a Lorentzian of its linewidth outside,
  // then the peak of that envelope. A tone far off (another resonator's)
  // hardly moves it. The envelope is sampled at the AD's rate or faster.
  const std::size_t small = std::bit_ceil((n + m.decimate - 1) / m.decimate);
  Fft envelope(small);
  double phase = 0;
  for (std::size_t qi = 0; qi < line.qubits.size(); ++qi) {
    const QubitTruth& truth = chip.qubits.at(line.qubits[qi]).truth;
    if (qi == 0) phase = truth.phase;
    const double bias = qi < biases.size() ? biases[qi] : truth.idle_bias;
    const double low = truth.resonator(0, bias, 0.0);
    const double lower = std::min({low, low - 4 * truth.chi, truth.fr_bare});
    const double upper = std::max({low, low - 4 * truth.chi, truth.fr_bare});
    cplx* y = envelope.data();
    std::fill(y, y + small, cplx(0));
    for (std::size_t b = 0; b < m.bins.size(); ++b) {
      const double f = line.lo + m.freqs[b];
      const double out = f < lower ? lower - f : f > upper ? f - upper : 0.0;
      const double u = 2 * out / truth.kappa;
      const auto k = static_cast<std::ptrdiff_t>(std::llround(m.freqs[b] / fast * static_cast<double>(n)));
      const auto at = static_cast<std::size_t>((k % static_cast<std::ptrdiff_t>(small) + static_cast<std::ptrdiff_t>(small)) %
                                               static_cast<std::ptrdiff_t>(small));
      y[at] = in_band[m.bins[b]] / std::sqrt(1 + u * u);
    }
    envelope.backward();
    double peak = 0;
    for (std::size_t k = 0; k < small; ++k) peak = std::max(peak, std::abs(y[k]));
    const double amp = peak / static_cast<double>(n);
    m.resonators.push_back({truth.resonator(0, bias, amp), truth.chi, truth.kappa, truth.depth});
  }
  m.transmissions.resize(m.resonators.size() * Impl::kLevels);
  const cplx rot = std::polar(1.0 / static_cast<double>(n), phase);
  m.spectrum.resize(m.bins.size());
  for (std::size_t b = 0; b < m.bins.size(); ++b) m.spectrum[b] = in_band[m.bins[b]] * rot;
}

LineResponse::~LineResponse() = default;

const std::vector<cplx>& LineResponse::trace(const std::vector<int>& levels) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->trace(levels);
}

std::size_t LineResponse::column_id(const Demod& d, double time0) const {
  const Impl& m = *impl_;
  std::lock_guard lock(m.mutex);
  for (std::size_t c = 0; c < m.columns.size(); ++c) {
    const Impl::Column& k = m.columns[c];
    if (k.time0 == time0 && k.demod.delta == d.delta && k.demod.phase == d.phase && k.demod.first == d.first &&
        k.demod.last == d.last && k.demod.weight == d.weight) {
      return c;
    }
  }
  m.columns.push_back({d, time0, {}});
  return m.columns.size() - 1;
}

cplx LineResponse::value(std::size_t column, const std::vector<int>& levels) const {
  const Impl& m = *impl_;
  std::lock_guard lock(m.mutex);
  auto key = std::make_pair(column, levels);
  if (auto it = m.values.find(key); it != m.values.end()) return it->second;
  m.columns.at(column);  // an unknown column is an error before anything is computed
  if (m.silent) {
    for (std::size_t c = 0; c < m.columns.size(); ++c) m.values.emplace(std::make_pair(c, levels), cplx(0));
    return 0;
  }
  // The line's transmission in these levels, then every column's value at
  // once: sum_b kernel[b] x h[b] is the demodulation of the trace that
  // h gives (the inverse transform and the demodulation are both linear).
  std::vector<cplx> h(m.bins.size(), cplx(1));
  for (std::size_t q = 0; q < m.resonators.size(); ++q) {
    const int level = q < levels.size() ? levels[q] : 0;
    if (level >= 0 && level < Impl::kLevels) {
      multiply_into(h, m.transmission(q, level));
    } else {
      const double fres = m.resonators[q].fres0 - 2 * m.resonators[q].chi * level;
      for (std::size_t b = 0; b < h.size(); ++b) h[b] *= m.factor(m.resonators[q], fres, m.freqs[b]);
    }
  }
  cplx out = 0;
  for (std::size_t c = 0; c < m.columns.size(); ++c) {
    auto [it, added] = m.values.try_emplace(std::make_pair(c, levels));
    if (!added) continue;
    const cplx v = dot(m.kernel(c), h);
    it->second = v;
    if (c == column) out = v;
  }
  return out;
}

namespace {

// A number in a key: its exact bits, a fixed 8 bytes.
void key_number(std::string& key, double x) {
  char bits[sizeof x];
  std::memcpy(bits, &x, sizeof x);
  key.append(bits, sizeof bits);
}

void key_waves(std::string& key, const char* name, const std::vector<waveforms::Wave>& waves) {
  key += name;
  for (const waveforms::Wave& w : waves) {
    w->key_to(key);
    key += '\x1f';
  }
  key += '\x1e';
}

base::LruMemo<std::string, std::shared_ptr<const LineResponse>>& kept_responses() {
  static base::LruMemo<std::string, std::shared_ptr<const LineResponse>> kept(8);
  return kept;
}

}  // namespace

void forget_line_responses() { kept_responses().clear(); }

std::shared_ptr<const LineResponse> line_response(const ChipModel& chip, const LineModel& line, const Tone& tone,
                                                  double t0, std::size_t samples, const std::vector<double>& biases,
                                                  double reference) {
  // Everything the response depends on: the line, the record, the tone (each
  // waveform's exact binary form) and its qubits' truth.
  std::string key = line.name;
  key += '\x1e';
  key_number(key, line.lo);
  key_number(key, line.adcsr);
  key_number(key, t0);
  key_number(key, reference);
  key += std::to_string(samples);
  key += '\x1e';
  key_waves(key, "i", tone.i);
  key_waves(key, "q", tone.q);
  key_waves(key, "dds", tone.dds);
  key += std::to_string(biases.size());
  key += '\x1e';
  for (double b : biases) key_number(key, b);
  key += '\x1e';
  for (const std::string& name : line.qubits) {
    const QubitTruth& t = chip.qubits.at(name).truth;
    key += name;
    key += '\x1e';
    for (double x : {t.f01, t.fr, t.chi, t.kappa, t.depth, t.g, t.sweet, t.period, t.idle_bias, t.f01_max, t.fr_bare,
                     t.read_crit_amp, t.phase}) {
      key_number(key, x);
    }
  }
  return kept_responses().get_or_compute(key, [&] {
    return std::shared_ptr<const LineResponse>(
        std::make_shared<LineResponse>(chip, line, tone, t0, samples, biases, reference));
  });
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
