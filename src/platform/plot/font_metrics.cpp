/*
 * Estimates text size from fixed per-character advances, so the layout can measure text without
 * loading a font. line_width_em sums the advances along one UTF-8 line, and text_extent splits
 * text at newlines, keeps the widest line and stacks the line heights.
 */
#include "platform/plot/font_metrics.hpp"

#include <algorithm>
#include <cstdint>

#include "base/utf8.hpp"

namespace platform::plot {

namespace {

// Advance widths of the characters 32 to 126 in font units (2048 per em).
constexpr std::uint16_t kAdvance[95] = {
    651,  821,  942,  1716, 1303, 1946, 1597, 563,  799,  799,  1024, 1716, 651,  739,  651,  690,
    1303, 1303, 1303, 1303, 1303, 1303, 1303, 1303, 1303, 1303, 690,  690,  1716, 1716, 1716, 1087,
    2048, 1401, 1405, 1430, 1577, 1294, 1178, 1587, 1540, 604,  604,  1343, 1141, 1767, 1532, 1612,
    1235, 1612, 1423, 1300, 1251, 1499, 1401, 2025, 1403, 1251, 1403, 799,  690,  799,  1716, 1024,
    1024, 1255, 1300, 1126, 1300, 1260, 721,  1300, 1298, 569,  569,  1186, 569,  1995, 1298, 1253,
    1300, 1300, 842,  1067, 803,  1298, 1212, 1675, 1212, 1212, 1075, 1303, 690,  1303, 1716,
};
constexpr double kUnitsPerEm = 2048;

bool wide(std::uint32_t cp) {
  return (cp >= 0x1100 && cp <= 0x115f) || (cp >= 0x2e80 && cp <= 0xa4cf) || (cp >= 0xac00 && cp <= 0xd7a3) ||
         (cp >= 0xf900 && cp <= 0xfaff) || (cp >= 0xfe30 && cp <= 0xfe4f) || (cp >= 0xff00 && cp <= 0xff60) ||
         (cp >= 0xffe0 && cp <= 0xffe6) || (cp >= 0x20000 && cp <= 0x3fffd);
}

}  // namespace

double line_width_em(std::string_view line) {
  double units = 0;
  for (std::size_t i = 0; i < line.size();) {
    const auto byte = static_cast<unsigned char>(line[i]);
    if (byte < 0x80) {
      // Printable ASCII takes its advance from the table, while control characters and DEL count
      // 0.6 em.
      units += byte >= 32 && byte < 127 ? kAdvance[byte - 32] : 0.6 * kUnitsPerEm;
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    const std::size_t n = base::utf8::decode(line, i, cp);
    // A sequence that fails to decode (n == 0) counts 0.6 em and skips only one byte, so the scan
    // always moves forward.
    units += n && wide(cp) ? kUnitsPerEm : 0.6 * kUnitsPerEm;
    i += n ? n : 1;
  }
  return units / kUnitsPerEm;
}

TextExtent text_extent(std::string_view text, double size) {
  // Empty text has no extent, but text that is just "\n" counts as two empty lines with full
  // height.
  if (text.empty()) return {};
  double widest = 0;
  std::size_t lines = 0;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    widest = std::max(widest, line_width_em(text.substr(start, end - start)));
    ++lines;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // At 10 points, two lines give a height of (1 * 1.2 + 0.928 + 0.236) * 10 = 23.64 points.
  return {widest * size, ((lines - 1) * kLineSpacing + kAscent + kDescent) * size};
}

}  // namespace platform::plot
