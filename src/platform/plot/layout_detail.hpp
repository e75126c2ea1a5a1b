// Sizes shared by the layout and the renderer (points), and helpers for
// rotated text boxes. Private to the plotting layer.
#pragma once

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

#include "platform/plot/font_metrics.hpp"
#include "platform/plot/layout.hpp"

namespace platform::plot::detail {

inline constexpr double kTickLength = 3.5;
inline constexpr double kTickWidth = 0.8;
inline constexpr double kTickPad = 3.5;      // tick to its label
inline constexpr double kLabelPad = 4.0;     // tick labels to the axis label
inline constexpr double kTitlePad = 6.0;     // axes frame to its title
inline constexpr double kFrameWidth = 0.8;
inline constexpr double kColorbarSpace = 0.15;  // of the axes cell's width, per colour bar
inline constexpr double kColorbarPad = 0.05;
inline constexpr double kColorbarWidth = 0.05;
inline constexpr double kLegendSize = 10;
inline constexpr double kColorbarLabelSize = 10;

// Size of the box around a text rotated by `degrees`, in points.
inline TextExtent rotated_extent(std::string_view text, double size, double degrees) {
  const TextExtent e = text_extent(text, size);
  const double t = degrees * std::numbers::pi / 180;
  const double c = std::abs(std::cos(t)), s = std::abs(std::sin(t));
  return {e.width * c + e.height * s, e.width * s + e.height * c};
}

// Largest height and width (points) of tick labels set as `ticks` says.
inline double tallest_label(const std::vector<std::string>& labels, double size, double rotation) {
  double out = 0;
  for (const auto& l : labels) out = std::max(out, rotated_extent(l, size, rotation).height);
  return out;
}
inline double widest_label(const std::vector<std::string>& labels, double size, double rotation) {
  double out = 0;
  for (const auto& l : labels) out = std::max(out, rotated_extent(l, size, rotation).width);
  return out;
}

// Rectangle of an axes' grid cell under `params`.
Rect cell_rect(const FigureLayout& fig, int rows, int cols, int row, int col, int row_span, int col_span,
               const SubplotParams& params);

}  // namespace platform::plot::detail
