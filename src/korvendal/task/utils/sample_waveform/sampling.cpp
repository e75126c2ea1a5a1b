// sample_waveform and the sampling of a waveform.
#include <cmath>
#include <string>

#include "base/errors.hpp"
#include "korvendal/task/utils/sample_waveform/sample_waveform.hpp"
#include "platform/wath/operations.hpp"

namespace korvendal::sample_waveform {

using base::Value;

namespace {

// Looks a key up in a mapping's dictionary and returns null when the key is absent; the caller
// must pass a value that is a dict.
const Value* get(const Value& mapping, const char* key) { return mapping.as_dict().find(Value(key)); }

// (amp, tau) of one "decay" entry.
std::pair<Value, Value> unpack_pair(const Value& entry) {
  // An array entry must hold exactly two elements, and the errors use Python's unpacking wording;
  // other sequences are checked the same way after this.
  if (entry.is_array()) {
    const base::Array& a = entry.as_array();
    if (a.size() != 2)
      throw base::ValueError(a.size() < 2 ? "not enough values to unpack (expected 2, got " + std::to_string(a.size()) + ")"
                                          : "too many values to unpack (expected 2)");
    return {a.element(0), a.element(1)};
  }
  if (!entry.is_sequence()) throw base::TypeError("cannot unpack non-iterable " + entry.type_name() + " object");
  const auto& items = entry.items();
  if (items.size() < 2)
    throw base::ValueError("not enough values to unpack (expected 2, got " + std::to_string(items.size()) + ")");
  if (items.size() > 2) throw base::ValueError("too many values to unpack (expected 2)");
  return {items[0], items[1]};
}

// Sequences give their items as they are. A 2-D array gives one real row array per row, so each
// row unpacks as an (amplitude, time) pair. Any other array gives its elements one by one.
std::vector<Value> decay_entries(const Value& decay) {
  if (decay.is_sequence()) return decay.items();
  const base::Array& a = decay.as_array();
  std::vector<Value> rows;
  if (a.ndim() == 2) {
    for (std::size_t r = 0; r < a.shape[0]; ++r) {
      std::vector<double> row;
      for (std::size_t c = 0; c < a.shape[1]; ++c) row.push_back(a.element(r * a.shape[1] + c).to_real());
      rows.emplace_back(base::Array::real(std::move(row)));
    }
  } else {
    for (std::size_t i = 0; i < a.size(); ++i) rows.push_back(a.element(i));
  }
  return rows;
}

// A correction counts as requested only for a non-empty list; a tuple or an empty list is skipped
// without error.
bool applied_list(const Value& distortion, const char* key) {
  const Value* v = get(distortion, key);
  return v != nullptr && v->is_list() && !v->as_list().empty();
}

// Sets the last sample to `value` after a correction.
void pin_last(std::vector<double>& points, double value) {
  if (!points.empty()) points.back() = value;
}

}  // namespace

std::vector<double> SamplingWaveform::sample() const {
  if (!start) throw base::ValueError("sample: the waveform's start is not set");
  if (!stop) throw base::ValueError("sample: the waveform's stop is not set");
  if (!sample_rate) throw base::ValueError("sample: the waveform's sample_rate is not set");
  // For example, 1e-4 s at 2e9 samples per second gives ceil(200000) samples. The negated
  // comparison also rejects a NaN count.
  const double count = std::ceil((*stop - *start) * *sample_rate);
  if (!(count <= static_cast<double>(kMaxSamples)))
    throw base::ValueError("sample: " + Value(count).repr() + " samples exceed the limit of " +
                           std::to_string(kMaxSamples));
  return wave->sample(*sample_rate, *start, *stop);
}

SampleResult sample_waveform(const SamplingWaveform& waveform, const Value& calibration, double sample_rate,
                             double start, double stop, bool support_waveform_object, bool with_x) {
  // The calibration's type is checked first, before the waveform is copied or any key is read.
  if (!calibration.is_dict()) throw base::TypeError("'" + calibration.type_name() + "' object has no attribute 'get'");
  SamplingWaveform w = waveform;
  const Value* delay = get(calibration, "delay");
  w.wave = w.wave >> (delay ? *delay : Value(0));
  if (!w.start) w.start = start;
  if (!w.stop) w.stop = stop;
  if (!w.sample_rate) w.sample_rate = sample_rate;
  // The delayed waveform is returned with its defaults filled in, before the distortion is read or
  // anything is sampled.
  if (support_waveform_object) return w;

  const Value* given = get(calibration, "distortion");
  const Value distortion = given && given->is_dict() ? *given : Value(base::Dict{});
  std::vector<double> points = w.sample();

  const auto ops = platform::wath::operations();
  std::vector<platform::wath::Filter> filters;
  // Each decay pair gives one filter, in the entry order; the (a, b) pair from exp_decay_filter is
  // stored as Filter{b, a}.
  if (const Value* decay = get(distortion, "decay"); decay && (decay->is_sequence() || decay->is_array())) {
    for (const Value& entry : decay_entries(*decay)) {
      const auto [amp, tau] = unpack_pair(entry);
      auto [a, b] = ops->exp_decay_filter(amp, tau, sample_rate);
      filters.push_back(platform::wath::Filter{std::move(b), std::move(a)});
    }
  }
  const std::size_t length = points.size();
  if (length > 0) {
    const double last = points.back();
    std::vector<double> corrected;
    try {
      // If predistort fails when given the last sample, the fallback prepends `length` copies of
      // that sample and runs without it. Only the last `length` outputs are kept: for points [1,
      // 2, 5], the run is over [5, 5, 5, 1, 2, 5] and its last three outputs are used.
      corrected = ops->predistort(points, filters, Value(), last);
    } catch (const std::exception&) {
      std::vector<double> run_in(length, last);
      run_in.insert(run_in.end(), points.begin(), points.end());
      const auto longer = ops->predistort(run_in, filters, Value(), std::nullopt);
      if (longer.size() != run_in.size())
        throw base::ValueError("predistort gave " + std::to_string(longer.size()) + " samples for " +
                               std::to_string(run_in.size()));
      corrected.assign(longer.begin() + static_cast<std::ptrdiff_t>(length), longer.end());
    }
    if (corrected.size() != length)
      throw base::ValueError("predistort gave " + std::to_string(corrected.size()) + " samples for " +
                             std::to_string(length));
    points = std::move(corrected);
    pin_last(points, last);
  }
  // expfit runs before multfit, and each correction works on the output of the one before it.
  for (const auto& [key, correct] : {std::pair{"expfit", &expfit_caliZ}, std::pair{"multfit", &multfit_caliZ}}) {
    if (!applied_list(distortion, key)) continue;
    // An empty sample list with a correction requested raises numpy's indexing error text.
    if (points.empty()) throw base::IndexError("index 0 is out of bounds for axis 0 with size 0");
    const double first = points.front();
    points = correct(distortion, sample_rate, points);
    pin_last(points, first);
  }
  if (!with_x) return points;
  std::vector<double> x(points.size());
  const double n = static_cast<double>(points.size());
  // The x grid uses the start and stop arguments, not the waveform's own interval. For 4 points
  // over [0, 1e-4] it gives 0, 2.5e-5, 5e-5 and 7.5e-5.
  for (std::size_t k = 0; k < x.size(); ++k) x[k] = start + static_cast<double>(k) * (stop - start) / n;
  return std::pair{std::move(x), std::move(points)};
}

}  // namespace korvendal::sample_waveform
