// A demodulation column's weight, from its coefficient entry: its samples
// "w", or its waveform "weight" (a handle or its text; "one()" or none:
// unit samples) sampled over the column's samples. The same waveform over
// the same samples is sampled once (the last 64, each of at most 2^16
// samples, are kept).
#pragma once

#include <string>
#include <vector>

#include "base/value.hpp"
#include "platform/razud/sim/device.hpp"
#include "platform/razud/sim/readout.hpp"

namespace platform::razud::sim {

// A column's weight: its samples and the sum of their squares (what the
// demodulation keeps of a sample's noise).
struct Weight {
  std::vector<double> w;
  double squares = 0;
};

// The weight of the column `d` of coefficient entry `entry` (`where` names
// it in errors): samples [d.first, d.last) of a record whose sample 0 lies
// at `time0` at `rate` samples per second, the weight's time counted from
// the column's capture time `t0`. RuntimeError naming `where` for a "w" or
// "weight" of another kind.
Weight column_weight(const base::Dict& entry, const Demod& d, double time0, double rate, double t0,
                     const WaveText& text, const std::string& where);

}  // namespace platform::razud::sim
