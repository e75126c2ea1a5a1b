#include "korvendal/task/utils/arch/single_trigger/waveform_ops.hpp"

#include <cmath>
#include <numbers>
#include <utility>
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

}  // namespace

double round_time(double t) { return std::rint(t * 1e18) / 1e18; }

bool _should_be_simplified(const std::string&, const base::Value& wav) {
  const auto w = wav.as<wf::Waveform>();
  return w && w->is_stack() && w->size() < 50;
}

base::Value _simplify(const std::string& key, const base::Value& wav) {
  base::Value out = wav;
  if (_should_be_simplified(key, out)) out = wav.as<wf::Waveform>()->simplify().to_value();
  if (const auto w = out.as<wf::Waveform>()) {
    if (w->is_stack()) {
      std::vector<wf::StackEntry> entries = w->wlist();
      for (wf::StackEntry& e : entries) e.bounds = rounded(std::move(e.bounds));
      w->set_wlist(std::move(entries));
    } else {
      w->set_bounds(rounded(w->bounds()));
    }
    return out;
  }
  if (out.is_text()) return wf::wave_eval(out.as_text()).to_value();
  return out;
}

base::Dict& _simplify_waveforms(base::Dict& wavforms) {
  std::vector<base::Value> results;
  results.reserve(wavforms.size());
  for (const auto& [key, value] : wavforms) {
    results.push_back(_simplify(key.is_text() ? key.as_text() : key.str(), value));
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
