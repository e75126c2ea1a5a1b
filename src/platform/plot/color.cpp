/*
 * Turns colour names, cycle indices and hex strings into Rgba values, and holds the built-in
 * colour maps. parse_color checks the named table first, then "none", then "C0" to "C9", then hex,
 * and throws for anything else. Each colour map is a 256-entry table interpolated from its control
 * colours, built once on the first call to Colormap::named. Colormap::at and Norm::fraction work
 * as a pair: Norm turns a data value into a fraction, and at picks the table entry for that
 * fraction.
 */
#include "platform/plot/color.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "base/text.hpp"

namespace platform::plot {

namespace {

// The "tab:" names and "C0" to "C9" both read this array, so the two spellings always give the
// same colour.
constexpr std::uint32_t kCycle[10] = {0x1f77b4, 0xff7f0e, 0x2ca02c, 0xd62728, 0x9467bd,
                                      0x8c564b, 0xe377c2, 0x7f7f7f, 0xbcbd22, 0x17becf};

// Splits 0xRRGGBB into bytes scaled to [0, 1], e.g. 0xff7f0e gives r = 1, g = 127/255 ≈ 0.498, b =
// 14/255 ≈ 0.055.
Rgba from_hex(std::uint32_t rgb, double alpha = 1) {
  return {((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0, alpha};
}

struct NamedColor {
  std::string_view name;
  std::uint32_t rgb;
};

// Searched in order, exact and case-sensitive; "Red" is not found.
constexpr NamedColor kNamed[] = {
    {"w", 0xffffff},          {"white", 0xffffff},       {"k", 0x000000},         {"black", 0x000000},
    {"r", 0xff0000},          {"red", 0xff0000},         {"g", 0x008000},         {"green", 0x008000},
    {"b", 0x0000ff},          {"blue", 0x0000ff},        {"grey", 0x808080},      {"gray", 0x808080},
    {"tab:blue", kCycle[0]},  {"tab:orange", kCycle[1]}, {"tab:green", kCycle[2]}, {"tab:red", kCycle[3]},
    {"tab:purple", kCycle[4]}, {"tab:brown", kCycle[5]}, {"tab:pink", kCycle[6]},  {"tab:grey", kCycle[7]},
    {"tab:gray", kCycle[7]},  {"tab:olive", kCycle[8]},  {"tab:cyan", kCycle[9]},
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The caller has already checked the leading '#'. Pairs are read from index 1 into successive
// channels, and alpha stays 255 unless a fourth pair is present. For example, "#ff000080" gives r
// = 1 and a = 128/255 ≈ 0.502. Because the length is odd, s[i + 1] stays in range.
std::optional<Rgba> parse_hex(std::string_view s) {
  if (s.size() != 7 && s.size() != 9) return std::nullopt;
  std::uint32_t channels[4] = {0, 0, 0, 255};
  for (std::size_t i = 1, k = 0; i < s.size(); i += 2, ++k) {
    const int hi = hex_digit(s[i]), lo = hex_digit(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    channels[k] = static_cast<std::uint32_t>(hi * 16 + lo);
  }
  return Rgba{channels[0] / 255.0, channels[1] / 255.0, channels[2] / 255.0, channels[3] / 255.0};
}

// Clamps first, so out-of-range channels saturate, then rounds half away from zero: 0.5 × 255 =
// 127.5 becomes 128.
std::uint8_t to8(double c) { return static_cast<std::uint8_t>(std::lround(std::clamp(c, 0.0, 1.0) * 255.0)); }

// Published control colours of each map, evenly spaced from 0 to 1.
std::array<Rgba, Colormap::kSize> interpolate(std::initializer_list<std::uint32_t> controls) {
  // Each caller passes at least two controls, which the segment arithmetic below relies on.
  const std::vector<std::uint32_t> c(controls);
  std::array<Rgba, Colormap::kSize> out;
  const double segments = static_cast<double>(c.size() - 1);
  for (std::size_t i = 0; i < Colormap::kSize; ++i) {
    // Spreads the 256 entries over the segments: with viridis's 10 controls there are 9 segments,
    // and entry 255 lands at pos 9.
    const double pos = static_cast<double>(i) / (Colormap::kSize - 1) * segments;
    // Caps k at the last segment, so at pos 9 it uses k = 8 and t = 1 (exactly the final control)
    // instead of reading past the end.
    const std::size_t k = std::min(static_cast<std::size_t>(pos), c.size() - 2);
    const double t = pos - static_cast<double>(k);
    const Rgba a = from_hex(c[k]), b = from_hex(c[k + 1]);
    out[i] = {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t, 1};
  }
  return out;
}

}  // namespace

std::uint8_t Rgba::red8() const { return to8(r); }
std::uint8_t Rgba::green8() const { return to8(g); }
std::uint8_t Rgba::blue8() const { return to8(b); }

// Alpha is dropped; each byte becomes two lowercase nibbles, e.g. 255 becomes "ff".
std::string Rgba::hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "#";
  for (std::uint8_t c : {red8(), green8(), blue8()}) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

// Wraps any index, so cycle_color(12) equals "C2".
Rgba cycle_color(std::size_t i) { return from_hex(kCycle[i % 10]); }

Rgba parse_color(std::string_view name) {
  for (const auto& entry : kNamed) {
    if (entry.name == name) return from_hex(entry.rgb);
  }
  if (name == "none") return Rgba{0, 0, 0, 0};
  // Only one digit is accepted; "C10" falls through to the error.
  if (name.size() == 2 && name[0] == 'C' && name[1] >= '0' && name[1] <= '9') {
    return cycle_color(static_cast<std::size_t>(name[1] - '0'));
  }
  // A '#' string with the wrong length or a bad digit also reaches the throw.
  if (!name.empty() && name[0] == '#') {
    if (auto rgba = parse_hex(name)) return *rgba;
  }
  throw base::ValueError("unknown colour " + base::repr_text(name));
}

// A friend of Colormap, so it can use the private constructor.
struct ColormapTables {
  static std::vector<Colormap> make() {
    std::vector<Colormap> maps;
    maps.push_back(Colormap("viridis", interpolate({0x440154, 0x482878, 0x3e4989, 0x31688e, 0x26828e, 0x1f9e89,
                                                    0x35b779, 0x6ece58, 0xb5de2b, 0xfde725})));
    maps.push_back(Colormap("YlGnBu", interpolate({0xffffd9, 0xedf8b1, 0xc7e9b4, 0x7fcdbb, 0x41b6c4, 0x1d91c0,
                                                   0x225ea8, 0x253494, 0x081d58})));
    maps.push_back(Colormap("RdBu", interpolate({0x67001f, 0xb2182b, 0xd6604d, 0xf4a582, 0xfddbc7, 0xf7f7f7,
                                                 0xd1e5f0, 0x92c5de, 0x4393c3, 0x2166ac, 0x053061})));
    return maps;
  }
};

const Colormap& Colormap::named(std::string_view name) {
  // Built on the first call only; the returned references stay valid for the rest of the program.
  static const std::vector<Colormap> maps = ColormapTables::make();
  for (const auto& map : maps) {
    if (map.name() == name) return map;
  }
  throw base::ValueError("unknown colour map " + base::repr_text(name));
}

const Rgba& Colormap::at(double fraction) const {
  // Scaling by kSize gives each entry an equal 1/256 slice: 0.5 gives 128, and 1.0 gives 256,
  // which is capped to 255.
  const double scaled = std::clamp(fraction, 0.0, 1.0) * kSize;
  const auto i = std::min(static_cast<std::size_t>(scaled), kSize - 1);
  return table_[i];
}

std::optional<double> Norm::fraction(double v) const {
  if (std::isnan(v)) return std::nullopt;
  // The negated comparison also covers inverted or NaN limits, which give 0 as well.
  if (!(vmax > vmin)) return 0.0;
  // For example, vmin 0, vmax 10 and v 15 give 1.5, which is clipped to 1.
  return std::clamp((v - vmin) / (vmax - vmin), 0.0, 1.0);
}

}  // namespace platform::plot
