#include "platform/razud/sim/column_weight.hpp"

#include <cstring>
#include <memory>
#include <optional>

#include "base/errors.hpp"
#include "base/lru_memo.hpp"

namespace platform::razud::sim {

namespace {

Weight weight_of(std::vector<double> w) {
  double squares = 0;
  for (const double x : w) squares += x * x;
  return {std::move(w), squares};
}

base::LruMemo<std::string, std::shared_ptr<const Weight>>& kept_weights() {
  static base::LruMemo<std::string, std::shared_ptr<const Weight>> kept(64);
  return kept;
}

}  // namespace

Weight column_weight(const base::Dict& entry, const Demod& d, double time0, double rate, double t0,
                     const WaveText& text, const std::string& where) {
  std::vector<double> w(d.last - d.first, 1.0);
  const base::Value* samples = entry.find(base::Value("w"));
  if (samples != nullptr && !samples->is_none()) {
    std::vector<double> given;
    if (samples->is_array()) {
      for (std::size_t i = 0; i < samples->as_array().size(); ++i) given.push_back(samples->as_array().element(i).to_real());
    } else if (samples->is_sequence()) {
      for (const base::Value& x : samples->items()) given.push_back(x.to_real());
    } else {
      throw base::RuntimeError(where + ": \"w\" must be samples, not " + samples->type_name());
    }
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = i < given.size() ? given[i] : 0.0;
    return weight_of(std::move(w));
  }
  const base::Value* weight = entry.find(base::Value("weight"));
  if (weight == nullptr || weight->is_none() || (weight->is_text() && weight->as_text() == "one()")) {
    // (Unit samples: their squares add up to their number, exactly.)
    const auto n = static_cast<double>(w.size());
    return {std::move(w), n};
  }
  std::optional<waveforms::Wave> wave;
  if (weight->is_handle()) {
    wave = waveforms::Wave::from_value(*weight);
  } else if (weight->is_text()) {
    wave = text(weight->as_text());
  } else {
    throw base::RuntimeError(where + ": \"weight\" must be a waveform, not " + weight->type_name());
  }
  if (!wave) {
    std::fill(w.begin(), w.end(), 0.0);
    return {std::move(w), 0.0};
  }
  // The same weight over the same samples (a sweep's readout, point after
  // point) is sampled once: the key is the waveform's exact binary form, the
  // samples' span and the times' exact bits.
  std::string key;
  (*wave)->key_to(key);
  key += '\x1e';
  for (const double x : {static_cast<double>(d.first), static_cast<double>(d.last), time0, rate, t0}) {
    char bits[sizeof x];
    std::memcpy(bits, &x, sizeof x);
    key.append(bits, sizeof bits);
  }
  const auto sample = [&] {
    std::vector<double> times(w.size());
    for (std::size_t i = 0; i < w.size(); ++i) times[i] = (time0 + static_cast<double>(d.first + i) / rate) - t0;
    (*wave)->eval(times, w);
    return std::make_shared<const Weight>(weight_of(std::move(w)));
  };
  // (A long weight is sampled afresh: keeping 64 of them would cost much.)
  constexpr std::size_t kMostKeptWeight = std::size_t{1} << 16;
  return w.size() > kMostKeptWeight ? *sample() : *kept_weights().get_or_compute(key, sample);
}


}  // namespace platform::razud::sim
