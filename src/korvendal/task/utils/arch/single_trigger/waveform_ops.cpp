#include "korvendal/task/utils/arch/single_trigger/waveform_ops.hpp"

#include <cmath>
#include <memory>
#include <numbers>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/errors.hpp"
#include "platform/waveforms/waveform_parser.hpp"

namespace korvendal::arch {

namespace wf = platform::waveforms;

namespace {

std::vector<double> rounded(std::vector<double> times) {
  for (double& t : times) t = round_time(t);
  return times;
}

// The simplification of one waveform object (see _simplify).
// A short stack is simplified and rounded into a new waveform; any other
// waveform has its own breakpoints rounded in place.
base::Value simplify_object(const base::Value& wav, wf::Waveform& w) {
  if (w.is_stack() && w.size() < 50) return std::move(w.simplify_snapped(&round_time)).to_value();
  if (w.is_stack()) {
    w.snap_wlist(&round_time, false);
  } else {
    w.set_bounds(rounded(w.bounds()));
  }
  return wav;
}

// The waveform a value holds, without taking a new reference to it
// (nullptr for anything else).
wf::Waveform* waveform_of(const base::Value& v) {
  const auto* handle = std::get_if<base::Handle>(&v.storage());
  return handle ? dynamic_cast<wf::Waveform*>(handle->get()) : nullptr;
}

// A cheap hash of a waveform text for finding repeats: its length and a
// few stretches (equal texts hash equal; the lookup then compares whole texts).
struct SampledTextHash {
  std::size_t operator()(std::string_view text) const {
    constexpr std::size_t kPart = 32;
    if (text.size() <= 4 * kPart) return std::hash<std::string_view>()(text);
    std::size_t h = std::hash<std::size_t>()(text.size());
    for (std::size_t at : {std::size_t{0}, text.size() / 3, 2 * text.size() / 3, text.size() - kPart}) {
      h = h * 1000003 ^ std::hash<std::string_view>()(text.substr(at, kPart));
    }
    return h;
  }
};

}  // namespace

double round_time(double t) { return std::rint(t * 1e18) / 1e18; }

bool _should_be_simplified(const std::string&, const base::Value& wav) {
  const auto w = wav.as<wf::Waveform>();
  return w && w->is_stack() && w->size() < 50;
}

base::Value _simplify(const std::string&, const base::Value& wav) {
  if (wf::Waveform* w = waveform_of(wav)) return simplify_object(wav, *w);
  if (wav.is_text()) return wf::wave_eval(wav.as_text()).to_value();
  return wav;
}

base::Dict& _simplify_waveforms(base::Dict& wavforms) {
  std::vector<base::Value> results;
  results.reserve(wavforms.size());
  // A text met again within the call is not read again: its value is a
  // copy of the first reading (an object of its own, like a new reading).
  std::unordered_map<std::string_view, std::shared_ptr<wf::Waveform>, SampledTextHash> read;
  for (const auto& [key, value] : wavforms) {
    if (wf::Waveform* w = waveform_of(value)) {
      results.push_back(simplify_object(value, *w));
    } else if (value.is_text()) {
      const std::string& text = value.as_text();
      auto [it, added] = read.try_emplace(text);
      if (added) {
        it->second = wf::wave_eval(text).ptr();
        results.push_back(wf::Wave(it->second).to_value());
      } else {
        results.push_back(wf::Wave(std::make_shared<wf::Waveform>(*it->second)).to_value());
      }
    } else {
      results.push_back(value);
    }
  }
  std::size_t i = 0;
  for (auto& entry : wavforms) entry.second = std::move(results[i++]);
  return wavforms;
}

wf::Wave simplify_wave(const wf::Wave& w) { return w->simplify(); }

wf::Wave trigger_pulse(double width) { return wf::square(width) >> base::Value(width / 2); }

AmplifierPulses amplifier_pulses(double from, double to, const base::Value& amp, const base::Value& freq,
                                 const base::Value& bias) {
  const wf::Wave window = (wf::step(0) >> base::Value(from)) - (wf::step(0) >> base::Value(to));
  const base::Value w = base::Value(2 * std::numbers::pi * freq.to_real());
  return {bias * window, (amp * window) * wf::cos(w)};
}

wf::Wave pump_from_zero(const wf::Wave& pump, double from, double to) {
  wf::Wave moved = pump << base::Value(from);
  moved->set_start(0.0);
  moved->set_stop(to - from);
  return moved;
}

}  // namespace korvendal::arch
