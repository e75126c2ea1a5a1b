// The step-response corrections: exp_func, expfit_caliZ and multfit_caliZ.
#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <string>

#include "base/errors.hpp"
#include "korvendal/task/utils/sample_waveform/fft.hpp"
#include "korvendal/task/utils/sample_waveform/sample_waveform.hpp"
#include "korvendal/task/utils/sample_waveform/savgol.hpp"

namespace korvendal::sample_waveform {

using base::Value;
using C = std::complex<double>;

namespace {

// Accepts a real array or a sequence of real-like values. Complex arrays and non-numeric items are
// TypeErrors that name `what`.
std::vector<double> numbers_of(const Value& v, const std::string& what) {
  std::vector<double> out;
  if (v.is_array()) {
    const base::Array& a = v.as_array();
    if (a.dtype() == base::Array::Dtype::Complex) throw base::TypeError(what + " must hold real numbers");
    for (std::size_t i = 0; i < a.size(); ++i) out.push_back(a.element(i).to_real());
    return out;
  }
  if (!v.is_sequence()) throw base::TypeError(what + " must be a list of numbers, not " + v.type_name() + " " + v.repr());
  for (const Value& e : v.items()) {
    if (!e.is_real_like()) throw base::TypeError(what + " must hold numbers, not " + e.type_name() + " " + e.repr());
    out.push_back(e.to_real());
  }
  return out;
}

// The items are returned by reference, so the distortion value must outlive the result.
const std::vector<Value>& entries_of(const Value& v, const char* key) {
  if (!v.is_sequence())
    throw base::TypeError(std::string("the distortion's ") + key + " must be a list, not " + v.type_name());
  return v.items();
}

// The correction factor 1 / (1 - 2j pi f D / sr) of a model's samples.
std::vector<C> factor(std::span<const double> model, std::size_t n, double sr) {
  // The model must hold at least n samples. Only the first n are transformed, so the factor has
  // n/2+1 bins, matching rfft of an n-sample waveform. f is the bin's frequency: bin 3 of n=1000
  // at sr=1e9 is 3e6.
  const auto d = rfft(model.first(n));
  std::vector<C> out(d.size());
  for (std::size_t k = 0; k < d.size(); ++k) {
    const double f = static_cast<double>(k) * sr / static_cast<double>(n);
    out[k] = 1.0 / (1.0 - C(0, 2 * std::numbers::pi * f) * d[k] / sr);
  }
  return out;
}

// The error texts follow Python's tuple-unpacking messages for a parameter entry that does not
// have four items.
void unpack_count(std::size_t got, std::size_t expected) {
  if (got < expected)
    throw base::ValueError("not enough values to unpack (expected " + std::to_string(expected) + ", got " +
                           std::to_string(got) + ")");
  if (got > expected) throw base::ValueError("too many values to unpack (expected " + std::to_string(expected) + ")");
}

// Bools count as whole numbers. A real such as 5.0 gives 5, while 5.5 is a TypeError.
std::int64_t whole(const Value& v, const char* what) {
  if (v.is_int() || v.is_bool()) return v.to_int();
  if (v.is_real() && std::floor(v.as_real()) == v.as_real() && std::abs(v.as_real()) < 1e15)
    return static_cast<std::int64_t>(v.as_real());
  throw base::TypeError(std::string("multfit_caliZ: ") + what + " must be a whole number, not " + v.type_name() +
                        " " + v.repr());
}

}  // namespace

std::vector<double> exp_func(std::span<const double> t, std::span<const double> p) {
  // Parameters come in (amplitude, time constant) pairs; p = {0.1, 2e-8} gives 0.1*exp(-t/2e-8).
  if (p.size() % 2 != 0) {
    base::List values(p.begin(), p.end());
    throw base::ValueError("exp_func: the exponential parameters " + Value(std::move(values)).repr() +
                           " must come in (amplitude, time) pairs");
  }
  std::vector<double> out(t.size(), 0.0);
  // Negative times add nothing, so each term is a decay that starts at t = 0. An empty p gives all
  // zeros.
  for (std::size_t k = 0; k + 1 < p.size(); k += 2)
    for (std::size_t i = 0; i < t.size(); ++i)
      if (t[i] >= 0) out[i] += p[k] * std::exp(-t[i] / p[k + 1]);
  return out;
}

std::vector<double> expfit_caliZ(const Value& distortion, double sample_rate, std::span<const double> cmd) {
  const auto& models = entries_of(distortion["expfit"], "expfit");
  const double sr = sample_rate;
  // Each end is padded with about 5 microseconds of samples that repeat the first and last command
  // values; at sr = 2e9 that is 10000 samples per side.
  const auto n_padding = static_cast<std::int64_t>(std::trunc(5e-06 * sr));
  const std::size_t pad = n_padding > 0 ? static_cast<std::size_t>(n_padding) : 0;
  // An empty command with padding has no end value to repeat. With pad 0, an empty command reaches
  // the no-samples check instead.
  if (cmd.empty() && pad > 0) throw base::IndexError("index 0 is out of bounds for axis 0 with size 0");
  std::vector<double> wav;
  wav.reserve(cmd.size() + 2 * pad);
  wav.insert(wav.end(), pad, pad ? cmd.front() : 0.0);
  wav.insert(wav.end(), cmd.begin(), cmd.end());
  wav.insert(wav.end(), pad, pad ? cmd.back() : 0.0);
  const std::size_t n = wav.size();
  if (n == 0) throw base::ValueError("expfit_caliZ: there are no samples to correct");
  std::vector<double> t(n);
  for (std::size_t i = 0; i < n; ++i) t[i] = static_cast<double>(i) / sr;
  // Every bin starts at 1 so each model's factor can multiply in. With no models, the pulse comes
  // back as the input after a forward and inverse transform.
  std::vector<C> pref(n / 2 + 1, C(1.0));
  for (const Value& params : models) {
    const auto p = numbers_of(params, "an expfit parameter vector");
    // The model is evaluated over the whole padded length n, so its factor lines up bin for bin
    // with the spectrum of wav.
    const auto f = factor(exp_func(t, p), n, sr);
    for (std::size_t k = 0; k < pref.size(); ++k) pref[k] *= f[k];
  }
  auto y = rfft(wav);
  for (std::size_t k = 0; k < y.size(); ++k) y[k] *= pref[k];
  const auto pulse = irfft(y, n);
  // The padding is cut off again, so exactly cmd.size() samples are returned.
  return std::vector<double>(pulse.begin() + static_cast<std::ptrdiff_t>(pad),
                             pulse.end() - static_cast<std::ptrdiff_t>(pad));
}

std::vector<double> multfit_caliZ(const Value& distortion, double sample_rate, std::span<const double> cmd) {
  const auto& models = entries_of(distortion["multfit"], "multfit");
  // factors[0] is read below, so at least one model is required.
  if (models.empty()) throw base::ValueError("multfit_caliZ: the multfit list is empty, so no sample count is set");
  const double sr = sample_rate;
  const std::size_t n = cmd.size();
  if (n == 0) throw base::ValueError("multfit_caliZ: there are no samples to correct");
  std::vector<std::vector<C>> factors;
  for (const Value& params : models) {
    // The times np.arange(0, n * (1/sr), 1/sr) gives: ceil(stop/step) of them, t_k = k * step.
    const double step = 1.0 / sr;
    // factor below uses only the first n of these len samples.
    const auto len = static_cast<std::size_t>(std::ceil((static_cast<double>(n) * step) / step));
    std::vector<double> t(len);
    for (std::size_t i = 0; i < len; ++i) t[i] = static_cast<double>(i) * step;
    if (!params.is_sequence()) throw base::TypeError("cannot unpack non-iterable " + params.type_name() + " object");
    // Each entry must be exactly (smooth_points, polycut, poly_params, exp_params).
    unpack_count(params.items().size(), 4);
    const std::int64_t smooth_points = whole(params.items()[0], "smooth_points");
    const double polycut = params.items()[1].to_real();
    const auto poly = numbers_of(params.items()[2], "poly_params");
    const auto exp_params = numbers_of(params.items()[3], "exp_params");

    // cut is the sample whose time is nearest polycut, with ties going to the earliest; sr=1e9 and
    // polycut=3.4e-9 give cut 3.
    std::size_t cut = 0;
    for (std::size_t i = 1; i < len; ++i)
      if (std::abs(t[i] - polycut) < std::abs(t[cut] - polycut)) cut = i;
    std::vector<double> model(len);
    for (std::size_t i = 0; i < cut; ++i) {
      double v = 0;
      // This is Horner's rule with the highest power first, so poly {2, 1} gives 2t + 1 before the
      // cut.
      for (double c : poly) v = v * t[i] + c;
      model[i] = v;
    }
    // From cut onward the model is the exponential sum, with t counted from zero, not from cut.
    const auto tail = exp_func(std::span<const double>(t).subspan(cut), exp_params);
    std::copy(tail.begin(), tail.end(), model.begin() + static_cast<std::ptrdiff_t>(cut));

    if (smooth_points < 1)
      throw base::IndexError("multfit_caliZ: smooth_points must be at least 1, not " + std::to_string(smooth_points));
    // The bridge window spans smooth_points samples on each side of cut and is clipped at the end;
    // cut 50 with smooth_points 10 covers samples 40 to 59.
    const auto lo = static_cast<std::int64_t>(cut) - smooth_points;
    if (lo < 0)
      throw base::ValueError("multfit_caliZ: the bridge window would start at sample " + std::to_string(lo) +
                             " (cut index " + std::to_string(cut) + ", smooth_points " + std::to_string(smooth_points) +
                             ")");
    const std::size_t hi = std::min(cut + static_cast<std::size_t>(smooth_points), len);
    const auto from = static_cast<std::size_t>(lo);
    const std::size_t count = hi - from;
    const double first = model[from], last = model[hi - 1];
    // The window becomes a straight line from its first value to its last, joining the polynomial
    // and exponential parts. The loop stops one short and the final sample is set to `last`
    // itself, so rounding cannot move it.
    if (count > 1) {
      const double delta = (last - first) / static_cast<double>(count - 1);
      for (std::size_t k = 0; k + 1 < count; ++k) model[from + k] = static_cast<double>(k) * delta + first;
      model[hi - 1] = last;
    }
    // The whole model is smoothed (window 21, order 5) before its factor is taken.
    const auto smooth = savgol_filter(model, 21, 5);
    factors.push_back(factor(smooth, n, sr));
  }
  auto y = rfft(cmd);
  // The factors of all models multiply bin by bin, so the corrections combine.
  std::vector<C> product = factors[0];
  for (std::size_t idx = 1; idx < factors.size(); ++idx)
    for (std::size_t k = 0; k < product.size(); ++k) product[k] *= factors[idx][k];
  for (std::size_t k = 0; k < y.size(); ++k) y[k] *= product[k];
  // There is no padding here, so the result has exactly n samples, as many as cmd.
  return irfft(y, n);
}

}  // namespace korvendal::sample_waveform
