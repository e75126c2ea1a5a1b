// The demonstration drawing of the LDPC chip: both layers seen from a camera
// above and beside the chip, so that the upper layer stands off the lower
// one. The program korvendal.task.utils.layouts.LDPC runs it.
#pragma once

#include <array>
#include <memory>

#include "base/value.hpp"
#include "platform/plot/scene.hpp"

namespace korvendal::layouts::LDPC {

// Camera of the demonstration, in layout units.
inline constexpr std::array<double, 3> kDemoCamera{-50, -30, 100};

struct Demonstration {
  std::shared_ptr<platform::plot::Figure> fig;  // 10 x 10 inches, the current figure
  platform::plot::Axes* ax = nullptr;           // its one axes
  base::Value lyt;                              // the layout drawn
};

// Makes a new current figure of 10 x 10 inches with one axes and draws the
// chip into it: `draw(fill_layout(lyt), ldpc_demo_style(lyt), ax, camera
// (-50, -30, 100), origin upper)` with lyt = layout(). Neither shows nor
// saves the figure.
Demonstration demonstration();

}  // namespace korvendal::layouts::LDPC
