#include "platform/razud/sim/readout.hpp"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <numbers>
#include <string>

#include "base/cancel.hpp"
#include "base/count_text.hpp"
#include "base/errors.hpp"
#include "base/text.hpp"
#include "platform/razud/instrument_settings.hpp"
#include "platform/razud/sim/fft.hpp"

namespace platform::razud::sim {

namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;

// Looks at the calling thread's cancel (base/cancel.hpp) once every
// kStepPoints points of a pass over many, so that a cancel reaches a long
// record's work within moments, as it does its transforms (fft.hpp).
class Looks {
 public:
  Looks() : cancel_(base::current_cancel_token()) {}
  void at(std::size_t k) const {
    if (k % kStepPoints == 0) cancel_.throw_if_cancelled();
  }

 private:
  base::CancelToken cancel_;
};

// out = the sum of the waveforms at every time of `times` (ascending);
// `part` is room for one of them.
void sum_on(const std::vector<waveforms::Wave>& waves, const std::vector<double>& times, std::vector<double>& out,
            std::vector<double>& part) {
  out.assign(times.size(), 0.0);
  if (waves.empty()) return;
  part.resize(times.size());
  for (const waveforms::Wave& w : waves) {
    w->eval(times, part);
    for (std::size_t k = 0; k < out.size(); ++k) out[k] += part[k];
  }
}

// The frequency of bin b of an m-point transform at `rate`: bins from m/2
// on stand for negative frequencies.
double frequency_of_bin(std::size_t b, std::size_t m, double rate) {
  const double k = b < m / 2 ? static_cast<double>(b) : static_cast<double>(b) - static_cast<double>(m);
  return k * rate / static_cast<double>(m);
}

// The record's transform of the tone on the fast grid (d samples of the tone
// per record sample; n = d m points, zero beyond the record and its
// lead-in) at the bins of the AD's band, |k| < m / 2, into `out`: for each
// phase r of the fast grid an m-point transform of its samples (in `work`),
// turned by exp(-2 pi i k r / n) and summed (for d = 1 that is the one
// transform, made in `out`). The middle bin lies on the band's edge and is
// left out (0). Made a block of samples at a time, so that it costs the two
// buffers and a block, whatever d.
void tone_spectrum(const Tone& tone, const LineModel& line, double t0, double reference, std::size_t record,
                   std::size_t lead, std::size_t d, Fft& out, Fft& work) {
  const std::size_t m = out.size();
  const double rate = line.adcsr;
  cplx* sum = out.data();
  cplx* x = d == 1 ? sum : work.data();
  constexpr std::size_t kBlock = std::size_t{1} << 16;
  std::vector<double> times, i, q, dds, part;
  const double n = static_cast<double>(d) * static_cast<double>(m);
  const Looks looks;
  for (std::size_t r = 0; r < d; ++r) {
    for (std::size_t a0 = 0; a0 < record; a0 += kBlock) {
      looks.at(0);
      const std::size_t a1 = std::min(record, a0 + kBlock);
      times.resize(a1 - a0);
      for (std::size_t a = a0; a < a1; ++a) {
        const double k = static_cast<double>(a * d + r);
        times[a - a0] = t0 + (k / static_cast<double>(d) - static_cast<double>(lead)) / rate;
      }
      sum_on(tone.i, times, i, part);
      sum_on(tone.q, times, q, part);
      sum_on(tone.dds, times, dds, part);
      for (std::size_t a = a0; a < a1; ++a) {
        const std::size_t at = a - a0;
        cplx z(i[at], q[at]);
        if (!tone.dds.empty()) z += 2.0 * dds[at] * std::polar(1.0, -kTwoPi * line.lo * (times[at] - reference));
        x[a] = z;
      }
    }
    std::fill(x + record, x + m, cplx(0));
    if (d == 1) {
      out.forward();
      break;
    }
    work.forward();
    if (r == 0) {
      std::copy(x, x + m, sum);
      continue;
    }
    // The turn of bin b, renewed exactly every 256 bins (and where the
    // negative frequencies begin).
    const double angle = -kTwoPi * static_cast<double>(r) / n;
    const cplx step = std::polar(1.0, angle);
    cplx turn;
    for (std::size_t b = 0; b < m; ++b) {
      looks.at(b);
      if (b % 256 == 0 || b == m / 2) {
        const double k = b < m / 2 ? static_cast<double>(b) : static_cast<double>(b) - static_cast<double>(m);
        turn = std::polar(1.0, angle * k);
      }
      sum[b] += turn * x[b];
      turn *= step;
    }
  }
  sum[m / 2] = 0;
}

}  // namespace

double sample_noise(double read_noise, double rate) {
  return read_noise * std::sqrt(kNoiseSamples * rate / kNoiseRate);
}

std::size_t record_samples(const std::string& channel, const std::string& line, double length, double rate,
                           double records, std::int64_t memory) {
  if (!(length > 0)) return 0;
  const std::string where = "instrument channel " + channel + (line.empty() ? "" : " (" + line + ")") + ": ";
  if (!rate_in_range(rate)) {
    throw base::RuntimeError(where + "the digitiser rate (" + (line.empty() ? "adcsr" : line + ".adcsr") +
                             ") must be a rate above 0 and at most " + base::repr_real(kMostRate) +
                             " samples per second, not " + base::repr_real(rate));
  }
  const double samples = samples_of_record(length, rate);
  if (samples < 1) {
    throw base::RuntimeError(where + "a record of " + base::repr_real(length) + " s at " + base::repr_real(rate) +
                             " samples per second holds no sample: the record must last at least one sample (" +
                             base::repr_real(1 / rate) + " s), or the rate (" +
                             (line.empty() ? "adcsr" : line + ".adcsr") + ") be at least " +
                             base::repr_real(1 / length) + " samples per second");
  }
  const double held = samples * records;
  if (held <= static_cast<double>(memory)) return static_cast<std::size_t>(samples);
  const std::string record = base::repr_real(length) + " s at " + base::repr_real(rate) + " samples per second";
  const auto whole = [](double x) { return base::count_text(x); };
  throw base::RuntimeError(where +
                           (records == 1 ? "a record of " + record + " takes " + whole(samples) + " samples"
                                         : whole(records) + " raw records of " + whole(samples) + " samples (" +
                                               record + ") take " + whole(held) + " samples") +
                           ", more than the channel's acquisition memory of " + std::to_string(memory) + " samples");
}

struct LineResponse::Impl {
  // The record and its lead-in at the AD's rate, the transform's points m
  // (bins b < m / 2 are the frequencies k = b, the others k = b - m, at
  // k adcsr / m), the tone's samples per record sample.
  std::size_t samples = 0, lead = 0, decimate = 1, m = 0;
  double lo = 0, adcsr = 1e9;
  // The tone's spectrum on the bins, with the line's phase and the inverse
  // transform's 1/n folded in (n = decimate x m), in its transform's buffer.
  std::unique_ptr<Fft> tone;
  const cplx* spectrum = nullptr;
  bool silent = true;
  struct Resonator {
    double fres0 = 0;  // with the qubit in 0
    double chi = 0, kappa = 1, depth = 0;
  };
  std::vector<Resonator> resonators;

  // What is kept, under the lock: traces per levels, the columns and their
  // values per levels.
  mutable std::mutex mutex;
  mutable std::map<std::vector<int>, std::vector<cplx>> traces;
  struct Column {
    Demod demod;
    double time0 = 0;
    // The demodulation moved to the bins: the column's value is the sum
    // over the bins of kernel x the resonators' transmissions (the tone's
    // spectrum folded in). Made when first asked for, in the buffer of its
    // transform.
    std::unique_ptr<Fft> kernel;
  };
  mutable std::vector<Column> columns;
  mutable std::map<std::pair<std::size_t, std::vector<int>>, cplx> values;

  double frequency(std::size_t b) const { return frequency_of_bin(b, m, adcsr); }

  // The resonator's transmission 1 - depth / (1 + i x), x = 2 (f - fres) /
  // kappa, written out without a complex division.
  cplx factor(const Resonator& r, double fres, double f) const {
    const double u = 2 * (lo + f - fres) / r.kappa;
    const double k = r.depth / (1 + u * u);
    return {1 - k, k * u};
  }

  // `h` times the line's transmission at bin b with its qubits' resonators
  // at `fres`: the resonators' factors one after another, written out on the
  // parts.
  cplx transmission(const std::vector<double>& fres, std::size_t b, cplx h = 1) const {
    const double f = frequency(b);
    double hr = h.real(), hi = h.imag();
    for (std::size_t q = 0; q < resonators.size(); ++q) {
      const cplx t = factor(resonators[q], fres[q], f);
      const double tr = t.real(), ti = t.imag();
      const double r = hr * tr - hi * ti;
      hi = hr * ti + hi * tr;
      hr = r;
    }
    return {hr, hi};
  }

  // Each resonator's frequency with its qubit in `levels` (0 where none is given).
  std::vector<double> frequencies(const std::vector<int>& levels) const {
    std::vector<double> out;
    for (std::size_t q = 0; q < resonators.size(); ++q) {
      const int level = q < levels.size() ? levels[q] : 0;
      out.push_back(resonators[q].fres0 - 2 * resonators[q].chi * level);
    }
    return out;
  }

  // Under the lock.
  const std::vector<cplx>& trace(const std::vector<int>& levels) const {
    auto it = traces.find(levels);
    if (it != traces.end()) return it->second;
    std::vector<cplx> out(samples);
    if (!silent) {
      const Looks looks;
      Fft fft(m);
      cplx* x = fft.data();
      const std::vector<double> fres = frequencies(levels);
      for (std::size_t b = 0; b < m; ++b) {
        looks.at(b);
        x[b] = transmission(fres, b, spectrum[b]);
      }
      fft.backward();
      for (std::size_t k = 0; k < samples; ++k) {
        looks.at(k);
        out[k] = x[k + lead];
      }
    }
    return traces.emplace(levels, std::move(out)).first->second;
  }

  // Under the lock. A column's kernel on the bins: the demodulation of
  // `demodulate` (the same carrier, renewed every 256 samples) placed at the
  // record's samples and taken back to the bins, times the tone's spectrum.
  const cplx* kernel(std::size_t column) const {
    Column& c = columns[column];
    if (c.kernel) return c.kernel->data();
    const Looks looks;
    auto fft = std::make_unique<Fft>(m);
    fft->clear();
    cplx* x = fft->data();
    const Demod& d = c.demod;
    const std::size_t last = std::min(d.last, samples);
    if (d.first < last) {
      const cplx turn = std::polar(1.0, -kTwoPi * d.delta / adcsr);
      const double scale = 1.0 / static_cast<double>(last - d.first);
      cplx carrier;
      for (std::size_t k = d.first; k < last; ++k) {
        looks.at(k - d.first);
        if ((k - d.first) % 256 == 0) {
          const double t = c.time0 + static_cast<double>(k) / adcsr;
          carrier = std::polar(1.0, -(kTwoPi * d.delta * t + d.phase));
        }
        x[k + lead] = d.weight[k - d.first] * carrier * scale;
        carrier *= turn;
      }
    }
    fft->backward();
    for (std::size_t b = 0; b < m; ++b) {
      looks.at(b);
      x[b] *= spectrum[b];
    }
    c.kernel = std::move(fft);
    return x;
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
  m.lead = std::max<std::size_t>(256, samples / 4);
  const double rate = line.adcsr;
  if (samples > (std::size_t{1} << 40)) throw std::bad_alloc();
  m.m = std::bit_ceil(samples + m.lead + 256);
  // A DDS tone is sampled fast enough for its carrier and mixed down.
  if (!tone.dds.empty()) {
    const double d = std::ceil(2 * (std::abs(line.lo) + rate) / rate);
    const double made = d * static_cast<double>(m.m);
    if (!(made <= kMostToneSamples)) {
      throw base::RuntimeError(
          "readout line " + line.name + ": bringing its DDS tone down from its LO (" + base::repr_real(line.lo) +
          " Hz) at " + base::repr_real(rate) + " samples per second takes " + base::repr_real(d) +
          " samples of the tone per sample of the record and its lead-in (" + std::to_string(m.m) + "), " +
          base::repr_real(made) + " in all, more than the simulated instruments make of a tone (" +
          base::repr_real(kMostToneSamples) + ")");
    }
    m.decimate = static_cast<std::size_t>(d);
  }
  m.silent = false;
  const Looks looks;
  const double n = static_cast<double>(m.decimate) * static_cast<double>(m.m);
  auto spectrum = std::make_unique<Fft>(m.m);
  Fft work(m.m);
  tone_spectrum(tone, line, t0, reference, samples + m.lead, m.lead, m.decimate, *spectrum, work);
  cplx* in_band = spectrum->data();
  // Each resonator's power shift comes from the tone as that resonator
  // passes it: the in-band spectrum weighted by its response, flat over the
  // frequencies it takes from low power (either qubit level) to its bare
  // frequency and falling off as a Lorentzian of its linewidth outside,
  // then the peak of that envelope. A tone far off (another resonator's)
  // hardly moves it. The envelope is sampled at the AD's rate.
  double phase = 0;
  if (!line.qubits.empty()) {
    Fft& envelope = work;
    for (std::size_t qi = 0; qi < line.qubits.size(); ++qi) {
      const QubitTruth& truth = chip.qubits.at(line.qubits[qi]).truth;
      if (qi == 0) phase = truth.phase;
      const double bias = qi < biases.size() ? biases[qi] : truth.idle_bias;
      const double low = truth.resonator(0, bias, 0.0);
      const double lower = std::min({low, low - 4 * truth.chi, truth.fr_bare});
      const double upper = std::max({low, low - 4 * truth.chi, truth.fr_bare});
      cplx* y = envelope.data();
      for (std::size_t b = 0; b < m.m; ++b) {
        looks.at(b);
        const double f = line.lo + m.frequency(b);
        const double out = f < lower ? lower - f : f > upper ? f - upper : 0.0;
        const double u = 2 * out / truth.kappa;
        y[b] = in_band[b] / std::sqrt(1 + u * u);
      }
      envelope.backward();
      double peak = 0;
      for (std::size_t k = 0; k < m.m; ++k) {
        looks.at(k);
        peak = std::max(peak, std::abs(y[k]));
      }
      const double amp = peak / n;
      m.resonators.push_back({truth.resonator(0, bias, amp), truth.chi, truth.kappa, truth.depth});
    }
  }
  const cplx rot = std::polar(1.0 / n, phase);
  for (std::size_t b = 0; b < m.m; ++b) {
    looks.at(b);
    in_band[b] *= rot;
  }
  m.spectrum = in_band;
  m.tone = std::move(spectrum);
}

LineResponse::~LineResponse() = default;

const std::vector<cplx>& LineResponse::trace(const std::vector<int>& levels) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->trace(levels);
}

std::size_t LineResponse::bytes() const {
  const Impl& m = *impl_;
  std::lock_guard lock(m.mutex);
  std::size_t out = sizeof(Impl) + (m.tone ? m.m * sizeof(cplx) : 0);
  for (const auto& [levels, trace] : m.traces) out += trace.capacity() * sizeof(cplx) + 64;
  for (const Impl::Column& c : m.columns)
    out += sizeof c + (c.kernel ? m.m * sizeof(cplx) : 0) + c.demod.weight.capacity() * sizeof(double);
  return out + m.values.size() * 96;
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
  m.columns.push_back({d, time0, nullptr});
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
  // Every column's value at once, in one pass over the bins: sum_b
  // kernel[b] x h[b] is the demodulation of the trace that the line's
  // transmission h gives (the inverse transform and the demodulation are
  // both linear); h is made bin by bin, not kept.
  std::vector<std::size_t> wanted;
  for (std::size_t c = 0; c < m.columns.size(); ++c) {
    if (!m.values.contains(std::make_pair(c, levels))) wanted.push_back(c);
  }
  std::vector<const cplx*> kernels;
  for (std::size_t c : wanted) kernels.push_back(m.kernel(c));
  std::vector<double> re(wanted.size(), 0.0), im(wanted.size(), 0.0);
  const std::vector<double> fres = m.frequencies(levels);
  const Looks looks;
  for (std::size_t b = 0; b < m.m; ++b) {
    looks.at(b);
    const cplx h = m.transmission(fres, b);
    const double hr = h.real(), hi = h.imag();
    for (std::size_t w = 0; w < wanted.size(); ++w) {
      const double kr = kernels[w][b].real(), ki = kernels[w][b].imag();
      re[w] += kr * hr - ki * hi;
      im[w] += kr * hi + ki * hr;
    }
  }
  cplx out = 0;
  for (std::size_t w = 0; w < wanted.size(); ++w) {
    m.values.emplace(std::make_pair(wanted[w], levels), cplx(re[w], im[w]));
    if (wanted[w] == column) out = cplx(re[w], im[w]);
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

// The responses kept, newest first: at most eight, and beyond the newest no
// more than kKeptResponseBytes of them (a response grows as its columns and
// traces are made, so what they hold is counted as each one is added). The
// lock is not held while a response is made: two threads may make one at
// once, and the later is kept.
class KeptResponses {
 public:
  template <class Make>
  std::shared_ptr<const LineResponse> get_or_make(const std::string& key, Make&& make) {
    {
      std::lock_guard lock(mutex_);
      if (auto it = find(key); it != kept_.end()) {
        kept_.splice(kept_.begin(), kept_, it);
        return it->second;
      }
    }
    std::shared_ptr<const LineResponse> made = make();
    std::lock_guard lock(mutex_);
    if (auto it = find(key); it != kept_.end()) kept_.erase(it);
    kept_.emplace_front(key, made);
    constexpr std::size_t kMostKept = 8;
    std::size_t bytes = 0, count = 0;
    for (auto it = kept_.begin(); it != kept_.end(); ++count) {
      bytes += count ? it->second->bytes() : 0;
      if (count >= kMostKept || bytes > kKeptResponseBytes) {
        it = kept_.erase(it);
      } else {
        ++it;
      }
    }
    return made;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    kept_.clear();
  }

 private:
  using List = std::list<std::pair<std::string, std::shared_ptr<const LineResponse>>>;
  List::iterator find(const std::string& key) {
    return std::find_if(kept_.begin(), kept_.end(), [&](const auto& e) { return e.first == key; });
  }
  std::mutex mutex_;
  List kept_;
};

KeptResponses& kept_responses() {
  static KeptResponses kept;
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
  return kept_responses().get_or_make(key, [&] {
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
