#include "korvendal/task/utils/arch/single_trigger/waveform_ops.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include "base/errors.hpp"

namespace korvendal::arch {

namespace wf = platform::waveforms;

double round_time(double t) { return std::rint(t * 1e18) / 1e18; }

bool _should_be_simplified(const std::string&, const base::Value&) {
  // The pulse library in use has no stacks: nothing is simplified.
  return false;
}

base::Value _simplify(const std::string& key, const base::Value& wav) {
  if (wav.is_text()) {
    throw base::NotImplementedError("waveform " + key + ": reading expression texts needs the pulse library's wave_eval");
  }
  return wav;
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

wf::Wave simplify_wave(const wf::Wave& w) { return w; }

wf::Wave trigger_pulse(double width) { return wf::square(width) >> base::Value(width / 2); }

AmplifierPulses amplifier_pulses(double, double, const base::Value&, const base::Value&, const base::Value&) {
  throw base::NotImplementedError("amplifier pulses need the pulse library's step and cos");
}

wf::Wave pump_from_zero(const wf::Wave& pump, double, double) { return pump; }

}  // namespace korvendal::arch
