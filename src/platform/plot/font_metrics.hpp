// Text extents estimated from the metrics of the renderer's font (DejaVu
// Sans): advance widths of the printable ASCII characters, one em for wide
// East Asian characters and 0.6 em for any other character. The layout
// (tight layout, text boxes, legends) uses these estimates, so it needs no
// font at hand and gives the same numbers on every machine.
#pragma once

#include <string_view>

namespace platform::plot {

// Font proportions in em.
inline constexpr double kAscent = 0.928;
inline constexpr double kDescent = 0.236;
inline constexpr double kCapHeight = 0.729;
inline constexpr double kLineSpacing = 1.2;

struct TextExtent {
  double width = 0;   // of the widest line
  double height = 0;  // (lines - 1) line spacings plus ascent and descent
};

// Width of one line of UTF-8 text in font size units (multiply by the size).
double line_width_em(std::string_view line);
// Extent in points of text (lines split at "\n") set in `size` points.
TextExtent text_extent(std::string_view text, double size);

}  // namespace platform::plot
