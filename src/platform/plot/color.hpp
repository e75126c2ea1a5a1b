// Colours and colour maps of the plotting layer.
//
// Colour names: "w"/"white", "k"/"black", "red"/"r", "green"/"g", "blue"/"b",
// "grey"/"gray", the ten "tab:" colours ("tab:blue" ... "tab:cyan", with
// "tab:grey"/"tab:gray"), "C0" to "C9" (the colour cycle, the same ten
// colours), "#rrggbb", "#rrggbbaa" and "none" (fully transparent). Anything
// else is a ValueError naming it.
//
// Colour maps "viridis", "YlGnBu" and "RdBu" are 256-entry tables
// interpolated linearly from their published control colours. A `Norm` maps
// a value into [0, 1]: values beyond the limits clip to the end colours,
// equal limits give the lowest colour, and not-a-number has no colour.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::plot {

struct Rgba {
  double r = 0, g = 0, b = 0, a = 1;  // each in [0, 1]
  bool operator==(const Rgba&) const = default;
  Rgba with_alpha(double alpha) const { return {r, g, b, alpha}; }
  // 8-bit channels, rounded.
  std::uint8_t red8() const;
  std::uint8_t green8() const;
  std::uint8_t blue8() const;
  // "#rrggbb" (the alpha is reported separately where it matters).
  std::string hex() const;
};

// The colour named `name`; ValueError "unknown colour 'x'" otherwise.
Rgba parse_color(std::string_view name);
// Colour i of the ten-colour cycle ("C0" ... "C9"), i taken modulo 10.
Rgba cycle_color(std::size_t i);

class Colormap {
 public:
  static constexpr std::size_t kSize = 256;
  // The map named `name`; ValueError "unknown colour map 'x'" otherwise.
  static const Colormap& named(std::string_view name);

  const std::string& name() const { return name_; }
  // Entry for a fraction in [0, 1]; fractions outside clip to the ends.
  const Rgba& at(double fraction) const;
  const std::array<Rgba, kSize>& table() const { return table_; }

 private:
  Colormap(std::string name, std::array<Rgba, kSize> table) : name_(std::move(name)), table_(table) {}
  std::string name_;
  std::array<Rgba, kSize> table_;
  friend struct ColormapTables;
};

// Linear mapping of [vmin, vmax] onto [0, 1].
struct Norm {
  double vmin = 0, vmax = 1;
  // Clipped fraction; 0 when the limits are equal; none for not-a-number.
  std::optional<double> fraction(double v) const;
};

}  // namespace platform::plot
