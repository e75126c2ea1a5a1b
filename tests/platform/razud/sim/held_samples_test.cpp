// What a channel holds to play a waveform: the stretches where its terms
// play, from time 0 on, merged where they meet.
#include "platform/razud/sim/held_samples.hpp"

#include <gtest/gtest.h>

#include <string>

namespace wf = platform::waveforms;
using base::Value;

namespace {

wf::Wave pulse(double width, double at) { return (Value(0.5) * wf::cosPulse(width)) >> Value(at + width / 2); }

wf::Wave stack_of(std::initializer_list<wf::Wave> terms) {
  wf::Wave s = wf::stack();
  for (const auto& t : terms) s->add(t);
  return s;
}

}  // namespace

TEST(HeldSamples, CountsWhereTheTermsPlay) {
  const double rate = 2e9;
  // A readout as the gate library plays it: steps on a carrier, ending
  // at the last step's edge.
  const wf::Wave S = wf::step(Value(5e-09));
  const wf::Wave readout =
      (Value(0.15) * (S >> Value(1e-06)) - Value(0.05) * (S >> Value(1.05e-06)) - Value(0.1) * (S >> Value(3e-06))) *
      wf::cos(Value(3e10));
  const struct {
    const char* what;
    wf::Wave wave;
    double samples;
  } cases[] = {
      {"one pulse", pulse(2e-08, 1e-06), 40},
      {"pulses back to back", stack_of({pulse(2e-08, 0), pulse(2e-08, 2e-08), pulse(2e-08, 4e-08)}), 120},
      {"a wait between pulses costs nothing", stack_of({pulse(2e-08, 0), pulse(2e-08, 9000.0)}), 80},
      {"overlapping pulses", stack_of({pulse(4e-08, 0), pulse(4e-08, 2e-08)}), 120},
      {"nothing before time 0", pulse(2e-08, -1e-08), 20},
      {"a readout of steps", readout, 4010},
      {"a level without end", Value(0.3) * wf::step(), 0},
      {"nothing", wf::zero(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::razud::sim::held_samples(c.wave, rate), c.samples) << c.what;
}
