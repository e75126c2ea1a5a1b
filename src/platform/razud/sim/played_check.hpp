// What the instruments play, checked before a point is simulated: every
// waveform the software sent must reach a channel of the chip's instruments
// (one that plays it, where it plays: waveform_channels.hpp), fit its
// channel's waveform memory, play its element's tones within half the
// element's clock of its LO, play on a qubit's drive no pulse (a stretch
// where it plays, whatever terms make it) too short to hold one sample of
// the element's clock, as the tools' rule of a drive's width plus plateau
// (instrument_settings.hpp: pulse_rate), and keep every sample of a drive,
// readout or DDS channel within its full scale (command_runner.hpp's
// errors).
#pragma once

#include "base/value.hpp"
#include "platform/razud/sim/chip_model.hpp"
#include "platform/razud/sim/device.hpp"

namespace platform::razud::sim {

void check_played(const DeviceState& state, const ChipModel& chip, const base::Dict& tree);

}  // namespace platform::razud::sim
