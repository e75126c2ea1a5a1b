/*
 * Finds the peaks of real or integer traces and maps them to axis values. `peaks_of` is the common
 * path: it copies a window of samples as doubles and runs `find_peaks` with a minimum height of 1
 * and a minimum distance of 50 samples. It then reads x values from the axis at the
 * window-relative peak indices and heights from the signal at the flat indices. `find_peak` uses
 * the whole 1-D signal as one window. `find_peak_2d` uses each row of a 2-D image as a window and
 * pairs its x values with that row's y value.
 */
#include "korvendal/analysis/network_analysis.hpp"

#include <cmath>
#include <string>

#include "base/errors.hpp"
#include "korvendal/analysis/peaks.hpp"

namespace korvendal::analysis {

namespace {

using Dtype = base::Array::Dtype;

// Elements [begin, begin + count) of a real or integer array as doubles.
std::vector<double> as_reals(const base::Array& a, std::size_t begin, std::size_t count) {
  std::vector<double> out(count);
  switch (a.dtype()) {
    case Dtype::Real:
      for (std::size_t i = 0; i < count; ++i) out[i] = a.reals()[begin + i];
      break;
    case Dtype::Int:
      for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<double>(a.ints()[begin + i]);
      break;
    case Dtype::Complex:
      // Complex samples have no order, so they are refused before any peak search.
      throw base::TypeError("peaks of a complex trace are not defined; take its magnitude first");
  }
  return out;
}

void check_index(const base::Array& a, std::size_t index) {
  // An array with no shape counts as size 0, so every index is out of bounds.
  const std::size_t size = a.shape.empty() ? 0 : a.shape[0];
  if (a.ndim() != 1 || index >= size) {
    throw base::IndexError("index " + std::to_string(index) + " is out of bounds for axis 0 with size " +
                           std::to_string(size));
  }
}

// The elements at the given flat indices (the element type kept).
base::Array gather(const base::Array& a, const std::vector<std::size_t>& flat) {
  // Indexes the flat storage without checking; `take` checks first, and `peaks_of` passes indices
  // inside the window it searched.
  switch (a.dtype()) {
    case Dtype::Real: {
      std::vector<double> v;
      for (std::size_t i : flat) v.push_back(a.reals()[i]);
      return base::Array::real(std::move(v));
    }
    case Dtype::Int: {
      std::vector<std::int64_t> v;
      for (std::size_t i : flat) v.push_back(a.ints()[i]);
      return base::Array::integer(std::move(v));
    }
    case Dtype::Complex:
    default: {
      std::vector<std::complex<double>> v;
      for (std::size_t i : flat) v.push_back(a.complexes()[i]);
      return base::Array::complex(std::move(v));
    }
  }
}

// The elements of a 1-D array at the given indices.
base::Array take(const base::Array& a, const std::vector<std::size_t>& idx) {
  // Every index is checked before any element is read, so an out-of-range peak raises IndexError
  // without a partial result.
  for (std::size_t i : idx) check_index(a, i);
  return gather(a, idx);
}

// Peaks of the `count` samples of `signal` from `begin` on: their x values
// and heights.
std::pair<base::Array, base::Array> peaks_of(const base::Array& signal, std::size_t begin,
                                             std::size_t count, const base::Array& x_axis) {
  const std::vector<std::size_t> idx =
      find_peaks(as_reals(signal, begin, count), PeakOptions{1.0, 50.0});
  // The axis is indexed relative to the window, so every row of an image shares it: a peak at
  // column 7 of row 2 in a 100-column image reads x_axis[7].
  base::Array x = take(x_axis, idx);
  std::vector<std::size_t> flat;
  // Heights come from the flat signal: that same peak reads sample 2*100+7 = 207.
  for (std::size_t i : idx) flat.push_back(begin + i);
  return {std::move(x), gather(signal, flat)};
}

// An array of `n` copies of `value`, of the element type of `like`.
base::Array full_like(const base::Array& like, std::size_t n, const base::Value& value) {
  switch (like.dtype()) {
    case Dtype::Int: {
      // A real value truncates toward zero (2.9 gives 2, -2.9 gives -2); a complex value keeps its
      // real part, also truncated by the cast.
      std::int64_t v = value.is_real() ? static_cast<std::int64_t>(std::trunc(value.as_real()))
                                       : value.is_complex()
                                             ? static_cast<std::int64_t>(value.as_complex().real())
                                             : value.to_int();
      return base::Array::integer(std::vector<std::int64_t>(n, v));
    }
    case Dtype::Real: {
      double v = value.is_complex() ? value.as_complex().real() : value.to_real();
      return base::Array::real(std::vector<double>(n, v));
    }
    case Dtype::Complex:
    default: {
      std::complex<double> v = value.is_complex() ? value.as_complex() : value.to_real();
      return base::Array::complex(std::vector<std::complex<double>>(n, v));
    }
  }
}

}  // namespace

std::pair<base::Array, base::Array> find_peak(const base::Array& signal, const base::Array& x_axis) {
  if (signal.ndim() != 1) throw base::ValueError("`x` must be a 1-D array");
  return peaks_of(signal, 0, signal.size(), x_axis);
}

std::vector<RowPeaks> find_peak_2d(const base::Array& image, const base::Array& x_axis,
                                   const base::Array& y_axis) {
  if (image.ndim() != 2) throw base::ValueError("`x` must be a 1-D array");
  const std::size_t rows = image.shape[0], cols = image.shape[1];
  std::vector<RowPeaks> out;
  for (std::size_t i = 0; i < rows; ++i) {
    // Only the x values are kept; the heights are dropped.
    base::Array x = peaks_of(image, i * cols, cols, x_axis).first;
    // Checked after the row's peak search, so a short y_axis raises only on reaching a row it
    // lacks; an image with no rows never checks it.
    check_index(y_axis, i);
    // y takes x's element type (that of x_axis), not y_axis's, and is empty when the row has no
    // peaks.
    base::Array y = full_like(x, x.size(), y_axis.element(i));
    out.push_back(RowPeaks{std::move(x), std::move(y)});
  }
  return out;
}

}  // namespace korvendal::analysis
