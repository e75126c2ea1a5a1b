// Small scenes that the plotting tests share: each builds one figure (not
// registered as current) and names points whose colour its rendering must
// show.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/plot/scene.hpp"

namespace plot_test {

// A point of axes `axes` in data coordinates (or axes fractions) and the
// colour the PNG must have there, within `tolerance` per 8-bit channel.
struct Probe {
  std::string what;
  std::size_t axes = 0;
  double x = 0, y = 0;
  bool axes_fraction = false;
  double dx_pt = 0, dy_pt = 0;  // offset from the point, points (y up)
  platform::plot::Rgba color;
  int tolerance = 0;
};

struct Scene {
  std::string name;
  std::function<std::unique_ptr<platform::plot::Figure>()> make;
  std::vector<Probe> probes;
};

const std::vector<Scene>& scenes();

// `color` laid over white with its alpha, as 8-bit channels.
platform::plot::Rgba over_white(const platform::plot::Rgba& color);

}  // namespace plot_test
