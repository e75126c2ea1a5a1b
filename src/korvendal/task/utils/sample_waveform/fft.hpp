// Real FFTs of any length through FFTW: rfft gives the n/2 + 1 bins
// X_k = sum_n x_n e^(-2 pi i k n / N) without normalisation; irfft gives the
// N real samples whose rfft is the spectrum, with the factor 1/N (the
// imaginary parts of bin 0 and, for even N, bin N/2 do not contribute).
// Plans are made once per length (the planner runs under one lock) and kept
// for the 64 lengths used last; transforms run without the lock.
//
// Errors: ValueError for a length of 0 or a spectrum of the wrong size.
#pragma once

#include <complex>
#include <span>
#include <vector>

namespace korvendal::sample_waveform {

std::vector<std::complex<double>> rfft(std::span<const double> x);
std::vector<double> irfft(std::span<const std::complex<double>> spectrum, std::size_t n);

}  // namespace korvendal::sample_waveform
