// The timing chart of a compiled device program: one row per element (the
// first part of a waveform command's address), one trace per channel (its
// last part), drawn as the device plays it (sampled by the compiler with the
// channel's calibration, in colours C5 to C9), as the ideal waveform (C0 to
// C4), or both; times in microseconds. The chart stays in its axis and
// figure for the caller to show or save.
//
// Only WRITE commands whose value is a waveform object are drawn; numbers,
// texts, records and READ commands are passed over. A later command for the
// same element and channel replaces the earlier one in its place.
//
// Errors: ValueError naming the address for a waveform command whose address
// holds no "."; TypeError for an "etc.mapping" that is not a mapping of text
// keys; KeyError for channel information without "calibration", "LEN", or
// "sample_rate" when no sample rate is given; ValueError when the sampling
// gives no samples or the ideal grid would exceed the compiler's sample
// limit; the configuration's, the compiler's and the plotting layer's own
// errors. What was drawn before an error stays drawn.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/plot/scene.hpp"
#include "platform/vuzave/commands.hpp"
#include "platform/vuzave/config.hpp"

namespace korvendal::debug {

struct ProgFrameOptions {
  std::optional<double> start;  // seconds
  std::optional<double> stop;
  std::optional<std::vector<std::string>> keys;  // only these elements
  std::optional<double> sample_rate;              // samples per second
  platform::plot::Figure* fig = nullptr;          // none: a new figure, 8 wide
  platform::plot::Axes* axis = nullptr;           // none: one axis filling `fig`
  double stack_hight = 2;                         // between two element rows
  bool ideal = false;
  bool raw = true;
};

void plot_prog_frame(platform::vuzave::CompileConfig& cfg, const platform::vuzave::CommandList& cmds,
                     const ProgFrameOptions& options = {});

}  // namespace korvendal::debug
