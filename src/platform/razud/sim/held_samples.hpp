// How many samples an instrument channel holds to play a waveform.
//
// A channel plays its waveform from its trigger (time 0) on, and holds
// samples only where the waveform's terms play: over each term's stretch
// (a stack's terms one by one, each within its breakpoints), from time 0
// on, stretches that meet merged, so that a wait between two pulses costs
// nothing. A term without an end (a step) plays up to the waveform's last
// finite breakpoint; one without a finite breakpoint at all holds nothing.
// Each merged stretch of length L holds L * rate samples, rounded to the
// nearest whole sample.
#pragma once

#include "platform/waveforms/waveform.hpp"

namespace platform::razud::sim {

double held_samples(const waveforms::Wave& wave, double rate);

}  // namespace platform::razud::sim
