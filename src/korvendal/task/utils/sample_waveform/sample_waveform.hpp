// Sampling a pulse waveform with the line's calibration: a delay, the
// predistortion of exponential decays (wath.signal), and two corrections
// from step-response models fitted elsewhere, each dividing the spectrum by
// the model's response:
//   correction factor of a model with spectrum D on the grid f_k = k sr / N:
//     1 / (1 - 2j pi f_k D_k / sr)            (exactly 1 in bin 0)
//   expfit_caliZ: models sum_k A_k e^(-t/tau_k) from flat vectors (A0, tau0,
//     A1, tau1, ...) on t_n = n / sr, over the samples padded at both ends
//     with int(5e-6 sr) copies of the end values (padding removed after);
//   multfit_caliZ: per entry (smooth_points, polycut, poly_params,
//     exp_params) a polynomial (highest power first) before the cut, the
//     exponential model (at absolute times) from it, a straight bridge over
//     2 x smooth_points samples around the cut, then Savitzky-Golay (21, 5)
//     smoothing, on t_n = n x (1/sr); no padding.
//
// After the decay predistortion the last sample is put back to its value
// before it; after each of the two corrections the last sample is set to the
// sample that was first before that correction (kept as the calibration
// procedure defines it).
//
// Calibration mapping: "delay" (seconds, default 0) and "distortion" (a
// mapping, else treated as empty) with "decay" (list, tuple or array of
// (amplitude, time) pairs), "expfit" and "multfit" (lists; a tuple or an
// empty list is not applied).
//
// Errors: KeyError for a distortion mapping without the key a correction
// reads; ValueError for an odd-length exponential vector, a bridge window
// that would start before sample 0 (both naming the values), fewer than 21
// samples for the smoothing, an empty "multfit" list, or a parameter entry
// that does not unpack (Python's unpacking text); IndexError for
// smooth_points below 1 (naming it); TypeError for a calibration that is
// not a mapping ("'list' object has no attribute 'get'"). Errors of the
// waveform, of exp_decay_filter and of the fallback predistortion pass on.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "base/value.hpp"
#include "platform/waveforms/waveform.hpp"

namespace korvendal::sample_waveform {

// A pulse waveform with the interval and rate at which it is sampled; any
// of the three may be unset.
struct SamplingWaveform {
  platform::waveforms::Wave wave;
  std::optional<double> start;
  std::optional<double> stop;
  std::optional<double> sample_rate;

  // The pulse library's samples of `wave` over [start, stop) at the rate;
  // ValueError naming the first member that is unset.
  std::vector<double> sample() const;
};

// Largest number of samples a waveform is sampled to (ValueError beyond).
inline constexpr std::int64_t kMaxSamples = std::int64_t{1} << 27;

using SampleResult = std::variant<std::vector<double>,                                   // points
                                  std::pair<std::vector<double>, std::vector<double>>,  // (x, points)
                                  SamplingWaveform>;                                    // the delayed waveform

// Works on a copy: the caller's waveform is never changed.
SampleResult sample_waveform(const SamplingWaveform& waveform, const base::Value& calibration, double sample_rate,
                             double start = 0, double stop = 0.0001, bool support_waveform_object = false,
                             bool with_x = false);

// sum_k p[2k] e^(-t/p[2k+1]) for t >= 0, 0 before.
std::vector<double> exp_func(std::span<const double> t, std::span<const double> p);

std::vector<double> expfit_caliZ(const base::Value& distortion, double sample_rate, std::span<const double> cmd);
std::vector<double> multfit_caliZ(const base::Value& distortion, double sample_rate, std::span<const double> cmd);

}  // namespace korvendal::sample_waveform
