/*
 * Looks up a channel's device, sample rate, length and calibration in a compile configuration, and
 * samples a waveform over a time window. `kind_of` picks the channel kind from the longest mapping
 * key that ends the address, and `get_raw_channel_info` queries keys under the address's first
 * dotted part. `sample_waveform` checks its inputs, limits the sample count by a process-wide
 * atomic maximum, shifts the wave by the calibration's delay, evaluates it at evenly spaced times
 * and predistorts it for the calibration's decays. A mutex-guarded call log records both entry
 * points while it is on.
 */
#include "platform/vuzave/channel_info.hpp"

#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "platform/wath/operations.hpp"

namespace platform::vuzave {

namespace {

using base::Value;

// The configured value, or none when the key is missing (as a KeyError or
// as none).
std::optional<Value> configured(CompileConfig& cfg, const std::string& key) {
  // A none value and a KeyError count alike as not configured; other errors pass through.
  try {
    Value v = cfg.query(key);
    if (v.is_none()) return std::nullopt;
    return v;
  } catch (const base::KeyError&) {
    return std::nullopt;
  }
}

// Every entry is type-checked, even after a match, and empty keys never match. For example, with
// {"probe": "readout", "be": "x"}, "Q1.probe" gives "readout" because "probe" is the longer key.
// With no match the last dotted part is used, so "Q1.flux" gives "flux".
std::string kind_of(std::string_view address, const Value& mapping) {
  if (!mapping.is_dict()) throw base::TypeError("get_raw_channel_info: the channel mapping must be a mapping, not " + mapping.type_name());
  std::string_view best;
  const Value* kind = nullptr;
  for (const auto& [key, value] : mapping.as_dict()) {
    if (!key.is_text() || !value.is_text())
      throw base::TypeError("get_raw_channel_info: the channel mapping must map texts to texts, not " + key.repr() +
                            ": " + value.repr());
    const std::string& k = key.as_text();
    if (!k.empty() && address.ends_with(k) && k.size() > best.size()) {
      best = k;
      kind = &value;
    }
  }
  if (kind) return kind->as_text();
  const auto dot = address.rfind('.');
  return std::string(dot == std::string_view::npos ? address : address.substr(dot + 1));
}

struct Log {
  std::mutex mu;
  bool on = false;
  std::vector<std::string> entries;
};

Log& log() {
  static Log l;
  return l;
}

std::atomic<std::int64_t>& samples_limit() {
  // By default, at most 2^25 = 33554432 samples.
  static std::atomic<std::int64_t> limit{std::int64_t{1} << 25};
  return limit;
}

// The filters of the calibration's distortion "decay": one per (amplitude,
// decay time) pair, from the signal functions.
std::vector<wath::Filter> decay_filters(const Value& calibration, double sample_rate) {
  std::vector<wath::Filter> filters;
  const Value* distortion = calibration.get("distortion");
  const Value* decay = distortion && distortion->is_dict() ? distortion->get("decay") : nullptr;
  // A calibration with no distortion mapping, or no sequence under "decay", gives no filters.
  if (decay == nullptr || !decay->is_sequence()) return filters;
  const auto ops = wath::operations();
  for (const Value& pair : decay->items()) {
    if (!pair.is_sequence() || pair.items().size() != 2)
      throw base::ValueError("sample_waveform: a decay of the calibration must be a pair (amplitude, time), not " +
                             pair.repr());
    auto [a, b] = ops->exp_decay_filter(pair.at(0), pair.at(1), sample_rate);
    // The pair returned as (a, b) is stored in Filter as b first, then a.
    filters.push_back(wath::Filter{std::move(b), std::move(a)});
  }
  return filters;
}

// The samples predistorted for the line's decays, from the steady state of
// the first sample (the line has held that value before).
void predistort_decays(const Value& calibration, double sample_rate, std::vector<double>& y) {
  const std::vector<wath::Filter> filters = decay_filters(calibration, sample_rate);
  if (filters.empty() || y.empty()) return;
  // The first sample is passed as the steady state the filters start from.
  const std::vector<double> corrected = wath::operations()->predistort(y, filters, Value(), y.front());
  if (corrected.size() != y.size())
    throw base::ValueError("sample_waveform: predistortion gave " + std::to_string(corrected.size()) + " samples for " +
                           std::to_string(y.size()));
  y.assign(corrected.begin(), corrected.end());  // the buffer keeps its room
}

}  // namespace

Value get_raw_channel_info(std::string_view address, const Value& mapping, CompileConfig& cfg) {
  if (call_log::recording()) call_log::note("get_raw_channel_info(" + base::repr_text(address) + ")");
  const std::string kind = kind_of(address, mapping);
  // The text before the first dot, or the whole address when there is none. For example, "Q1.flux"
  // gives "Q1" and the query "Q1.channel.flux".
  const std::string element(address.substr(0, address.find('.')));
  const auto device = configured(cfg, element + ".channel." + kind);
  // Without a device, none is returned and nothing else is queried.
  if (!device) return Value();
  base::Dict info;
  info.set(Value("address"), Value(address));
  info.set(Value("channel"), *device);
  if (auto sr = configured(cfg, element + ".waveform.SR")) info.set(Value("sample_rate"), *sr);
  if (auto len = configured(cfg, element + ".waveform.LEN")) info.set(Value("LEN"), *len);
  auto calibration = configured(cfg, element + ".calibration." + kind);
  // Without a configured calibration, a zero delay and an empty distortion are used.
  info.set(Value("calibration"),
           calibration ? *calibration : base::dict({{"delay", 0}, {"distortion", Value(base::Dict{})}}));
  return Value(std::move(info));
}

Samples sample_waveform(const waveforms::Wave& wave, const Value& calibration, double sample_rate, double start,
                        double stop) {
  if (call_log::recording())
    call_log::note("sample_waveform(" + wave.repr() + ", " + calibration.repr() + ", " + base::repr_real(sample_rate) +
                   ", start=" + base::repr_real(start) + ", stop=" + base::repr_real(stop) + ")");
  if (!calibration.is_dict())
    throw base::TypeError("sample_waveform: the calibration must be a mapping, not " + calibration.type_name());
  // Written as !(sample_rate > 0) so that NaN is rejected too.
  if (!(sample_rate > 0) || !std::isfinite(sample_rate))
    throw base::ValueError("sample_waveform: the sample rate must be positive and finite, not " +
                           base::repr_real(sample_rate));
  if (!std::isfinite(start) || !std::isfinite(stop))
    throw base::ValueError("sample_waveform: the window must be finite, not " + base::repr_real(start) + " to " +
                           base::repr_real(stop));
  // The limit is checked against the ceiling, so it can exceed the rounded count n. For example,
  // 2.4 samples gives a count of 3 but n = 2. A reversed window gives a negative count, which
  // passes, and then n is 0.
  const double count = std::ceil((stop - start) * sample_rate);
  if (count > static_cast<double>(max_samples()))
    throw base::ValueError("sample_waveform: " + base::repr_real(start) + " to " + base::repr_real(stop) + " at " +
                           base::repr_real(sample_rate) + " samples a second is more than " +
                           std::to_string(max_samples()) + " samples");
  Value delay(0);
  if (const Value* d = calibration.get("delay")) delay = *d;
  if (!delay.is_real_like())
    throw base::TypeError("sample_waveform: the calibration's delay must be a number, not " + delay.repr());
  const waveforms::Wave played = wave >> delay;
  // The times of the waveform library's own sampling, evaluated into
  // buffers with room for two more values.
  const std::size_t n = stop > start ? static_cast<std::size_t>(std::llround((stop - start) * sample_rate)) : 0;
  Samples out;
  out.x.reserve(n + 2);
  out.y.reserve(n + 2);
  // Sample k is at start + k / sample_rate. For example, start 0 at 1e9 gives 0, 1e-9, 2e-9, and
  // so on.
  for (std::size_t k = 0; k < n; ++k) out.x.push_back(start + static_cast<double>(k) / sample_rate);
  // `y` is sized to n so that `eval` writes into it in place.
  out.y.resize(n);
  played->eval(out.x, out.y);
  predistort_decays(calibration, sample_rate, out.y);
  return out;
}

// Stored as given, with no check of the value.
void set_max_samples(std::int64_t n) { samples_limit() = n; }
std::int64_t max_samples() { return samples_limit(); }

namespace call_log {

// Starting drops the entries of any earlier recording; `stop` keeps them for `entries()`.
void start() {
  std::lock_guard lock(log().mu);
  log().entries.clear();
  log().on = true;
}

void stop() {
  std::lock_guard lock(log().mu);
  log().on = false;
}

bool recording() {
  std::lock_guard lock(log().mu);
  return log().on;
}

// Entries are dropped while the log is off. The callers check `recording()` first, so the entry
// text is built only while recording.
void note(std::string entry) {
  std::lock_guard lock(log().mu);
  if (log().on) log().entries.push_back(std::move(entry));
}

std::vector<std::string> entries() {
  std::lock_guard lock(log().mu);
  return log().entries;
}

}  // namespace call_log

}  // namespace platform::vuzave
