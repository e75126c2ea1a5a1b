// One-dimensional peak finding: the local maxima of a sequence, filtered by
// a minimum height and a minimum distance in samples.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace korvendal::analysis {

struct PeakOptions {
  // Keep only peaks whose value is at least this.
  std::optional<double> height = std::nullopt;
  // Keep no two peaks closer than this many samples (rounded up); of two
  // close peaks the higher stays (on equal height the later one).
  std::optional<double> distance = std::nullopt;
};

// Ascending sample indices of the peaks. A peak is a sample higher than its
// left neighbour and higher than the first differing sample to its right; a
// flat top of equal samples counts once, at its middle (the left one of two
// middles). The first and last samples are never peaks. NaN samples are
// never peaks. A distance below 1 raises ValueError.
std::vector<std::size_t> find_peaks(std::span<const double> x, const PeakOptions& options = {});

}  // namespace korvendal::analysis
