// Savitzky-Golay smoothing with an odd window and a polynomial order below
// it: every sample whose window fits is the value at the window's centre of
// the least-squares polynomial over the window; the first and last
// (window - 1)/2 samples are the values of the polynomial fitted to the
// first, respectively last, `window` samples (scipy's mode "interp").
// Coefficients come from a QR solve of the window's Vandermonde matrix.
//
// Errors: ValueError for an even window, an order not below the window, or
// fewer samples than the window.
#pragma once

#include <span>
#include <vector>

namespace korvendal::sample_waveform {

std::vector<double> savgol_filter(std::span<const double> x, int window = 21, int order = 5);

}  // namespace korvendal::sample_waveform
