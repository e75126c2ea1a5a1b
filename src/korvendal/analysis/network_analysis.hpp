// Peaks of measured network-analyser traces (such as the attenuation against
// frequency) and, row by row, of measured images.
#pragma once

#include <vector>

#include "base/value.hpp"

namespace korvendal::analysis {

// (x values at the peaks, trace values at the peaks), in increasing order of
// sample index. Peaks are the local maxima of at least 1 that lie at least 50
// samples apart. `signal` is a real or integer 1-D array (ValueError
// otherwise); `x_axis` an array that has every peak's index (IndexError
// otherwise). Both results keep their array's element type.
std::pair<base::Array, base::Array> find_peak(const base::Array& signal, const base::Array& x_axis);

struct RowPeaks {
  base::Array x;  // x values of the row's peaks
  base::Array y;  // the row's y value, once per peak, of x's element type
};

// One entry per row of the 2-D `image`, in row order: the row's peaks (as
// find_peak finds them) and its y value from `y_axis` (IndexError when
// y_axis has fewer values than the image has rows).
std::vector<RowPeaks> find_peak_2d(const base::Array& image, const base::Array& x_axis,
                                   const base::Array& y_axis);

}  // namespace korvendal::analysis
