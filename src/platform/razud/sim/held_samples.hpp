// How many samples an instrument channel holds to play a waveform, and the
// stretches where it plays.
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

#include <utility>
#include <vector>

#include "platform/waveforms/waveform.hpp"

namespace platform::razud::sim {

double held_samples(const waveforms::Wave& wave, double rate);

// The stretches [start, stop) where the waveform's terms play (a stack's
// terms one by one, each within its breakpoints; else its support), cut to
// [from, to], those of no length dropped and those that meet merged, in
// order: a pulse as the channel plays it, however many terms make it. With
// `ulps` > 0, a stretch that starts within that many units of rounding
// after the last one stops also meets it (pieces placed end to end by sums
// that round differently).
std::vector<std::pair<double, double>> played_stretches(const waveforms::Wave& wave, double from, double to,
                                                        double ulps = 0);

}  // namespace platform::razud::sim
