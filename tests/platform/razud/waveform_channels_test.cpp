// Where a channel that the tree names plays among the chip's instruments
// (waveform_channels.hpp): a channel wired as an LO source or digitiser and
// also to an element's waveform plays, in either order of the chip's entries.
#include "platform/razud/waveform_channels.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using base::Value;
using platform::razud::InstrumentChannels;
using platform::razud::Reach;

base::Dict channels(std::initializer_list<base::Dict::Entry> kinds) {
  return base::Dict{{Value("channel"), Value(base::Dict(kinds))}};
}

TEST(InstrumentChannels, TellsWhereEachChannelPlays) {
  const base::Dict chip{
      {Value("dev"), Value(base::Dict{{Value("AWG1"), Value(base::Dict{})}})},
      {Value("Q0"), Value(channels({{Value("LO"), Value("AWG1.CH1")}, {Value("I"), Value("AWG1.CH1")}}))},
      {Value("Q1"), Value(channels({{Value("I"), Value("AWG2.CH1")}, {Value("LO"), Value("AWG2.CH1")}}))},
      {Value("Q2"), Value(channels({{Value("ADC"), Value("AD1.CH1")}, {Value("DATRIGD"), Value("AD1.CH2")}}))},
      {Value("Q3"), Value(channels({{Value("LO"), Value("LO1.CH1")}, {Value("Z"), Value("AWG3.CH1")}}))},
  };
  const InstrumentChannels c(chip);
  const struct {
    const char* channel;
    Reach reach;
  } cases[] = {
      {"AWG1.CH1", Reach::Plays},        {"AWG2.CH1", Reach::Plays},   {"AD1.CH1", Reach::Nowhere},
      {"AD1.CH2", Reach::Nowhere},       {"LO1.CH1", Reach::Nowhere},  {"AWG3.CH1", Reach::Plays},
      {"AWG1.CH7", Reach::Plays},        {"AWG9.CH1", Reach::NoInstrument}, {"AWG1", Reach::NoInstrument},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.channel);
    EXPECT_EQ(c.reach(k.channel), k.reach);
    EXPECT_EQ(c.has(k.channel), k.reach != Reach::NoInstrument);
    EXPECT_EQ(c.plays(k.channel), k.reach == Reach::Plays);
  }
}

}  // namespace
