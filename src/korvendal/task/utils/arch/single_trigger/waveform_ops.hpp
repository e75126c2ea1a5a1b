// What the code-assembly hooks need of the pulse library: the simplification
// of a compiled circuit's waveform mapping, the AD trigger pulse and the
// amplifier pulses.
//
// `_simplify_waveforms` replaces every value of the mapping in place once all
// of them are computed: small stacks (under 50 pieces) are simplified, the
// breakpoints of waveform objects are rounded to 18 decimal places
// (rint(x * 1e18) / 1e18), and expression texts are read into waveforms
// (unrounded). Errors of the pulse library pass out; the mapping then keeps
// its earlier values.
#pragma once

#include <string>

#include "base/value.hpp"
#include "platform/waveforms/waveform.hpp"

namespace korvendal::arch {

bool _should_be_simplified(const std::string& key, const base::Value& wav);
base::Value _simplify(const std::string& key, const base::Value& wav);
base::Dict& _simplify_waveforms(base::Dict& wavforms);

// rint(x * 1e18) / 1e18 in double.
double round_time(double t);

// The pulse library's simplified form of a waveform.
platform::waveforms::Wave simplify_wave(const platform::waveforms::Wave& w);

// square(width) >> width / 2: a pulse of height 1 from 0 to width.
platform::waveforms::Wave trigger_pulse(double width);

// The amplifier window of a task, from `from` to `to`: the bias pulse
// (bias x window) and the pump pulse (amp x window x cos(2 pi freq t)),
// built with the pulse library's step and carrier.
struct AmplifierPulses {
  platform::waveforms::Wave bias;
  platform::waveforms::Wave pump;
};
AmplifierPulses amplifier_pulses(double from, double to, const base::Value& amp, const base::Value& freq,
                                 const base::Value& bias);
// The pump moved to begin at 0 and bounded to [0, to - from].
platform::waveforms::Wave pump_from_zero(const platform::waveforms::Wave& pump, double from, double to);

}  // namespace korvendal::arch
