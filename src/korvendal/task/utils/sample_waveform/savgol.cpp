/*
 * Builds Savitzky-Golay weight rows once and applies them as dot products with the samples.
 * weights fits the least-squares polynomial over the window's normalised positions and turns the
 * fitted value at each requested position into one row of sample weights. savgol_filter asks for
 * one centre row for the interior, half the window's head rows for the first window and the same
 * number of tail rows for the last window.
 */
#include "korvendal/task/utils/sample_waveform/savgol.hpp"

#include <Eigen/Dense>

#include <cmath>
#include <string>

#include "base/errors.hpp"

namespace korvendal::sample_waveform {

namespace {

// Row r of the result gives the fitted value at position `at[r]` (window
// positions 0..window-1) as weights of the window's samples.
Eigen::MatrixXd weights(int window, int order, const std::vector<double>& at) {
  // Positions are scaled to [-1, 1] around the centre; for a window of 21 the centre is 10, so
  // position 0 maps to -1 and position 20 to 1.
  const double centre = (window - 1) / 2.0;
  Eigen::MatrixXd v(window, order + 1);
  for (int i = 0; i < window; ++i)
    for (int p = 0; p <= order; ++p) v(i, p) = std::pow((i - centre) / centre, p);
  // coefficients = (V^T V)^-1 V^T y through QR: solve V c = y for the identity's columns.
  const Eigen::MatrixXd pinv = v.colPivHouseholderQr().solve(Eigen::MatrixXd::Identity(window, window));
  Eigen::MatrixXd out(static_cast<Eigen::Index>(at.size()), window);
  for (std::size_t r = 0; r < at.size(); ++r) {
    Eigen::RowVectorXd basis(order + 1);
    for (int p = 0; p <= order; ++p) basis(p) = std::pow((at[r] - centre) / centre, p);
    // The basis row times the pseudo-inverse gives the weights, so the fitted value is the
    // weighted sum of the window's samples.
    out.row(static_cast<Eigen::Index>(r)) = basis * pinv;
  }
  return out;
}

}  // namespace

std::vector<double> savgol_filter(std::span<const double> x, int window, int order) {
  if (window % 2 == 0 || window < 1) throw base::ValueError("savgol_filter: the window must be odd, not " + std::to_string(window));
  if (order < 0 || order >= window)
    throw base::ValueError("savgol_filter: the order " + std::to_string(order) + " must lie below the window " +
                           std::to_string(window));
  const auto n = x.size();
  const auto w = static_cast<std::size_t>(window);
  if (n < w)
    throw base::ValueError("savgol_filter: " + std::to_string(n) + " samples are fewer than the window of " +
                           std::to_string(window));
  // For a window of 21, half is 10, the head positions are 0..9 and the tail positions are 11..20.
  const std::size_t half = w / 2;
  std::vector<double> at_centre{static_cast<double>(half)}, at_head, at_tail;
  for (std::size_t i = 0; i < half; ++i) {
    at_head.push_back(static_cast<double>(i));
    at_tail.push_back(static_cast<double>(half + 1 + i));
  }
  const Eigen::MatrixXd centre = weights(window, order, at_centre);
  const Eigen::MatrixXd head = weights(window, order, at_head);
  const Eigen::MatrixXd tail = weights(window, order, at_tail);
  std::vector<double> y(n);
  // Interior samples run from half to n - half - 1; with n = 25 and a window of 21 these are
  // samples 10..14.
  for (std::size_t i = half; i + half < n; ++i) {
    double s = 0;
    for (std::size_t k = 0; k < w; ++k) s += centre(0, static_cast<Eigen::Index>(k)) * x[i - half + k];
    y[i] = s;
  }
  // With n = 25, the head rows fill y[0..9] from x[0..20], and the tail rows fill y[15..24] from
  // x[4..24].
  for (std::size_t r = 0; r < half; ++r) {
    double s = 0, t = 0;
    for (std::size_t k = 0; k < w; ++k) {
      s += head(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(k)) * x[k];
      t += tail(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(k)) * x[n - w + k];
    }
    y[r] = s;
    y[n - half + r] = t;
  }
  return y;
}

}  // namespace korvendal::sample_waveform
