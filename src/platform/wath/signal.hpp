// The signal functions of the wath package (its `signal` module) that the
// waveform sampling calls: the inverse filter of an exponential decay of a
// line and the predistortion of samples by a cascade of such filters.
//
// Filters are (b, a) pairs in the usual convention: y = (b / a)(z) x with
// polynomials in z^-1, a[0] not 0, run in direct form II transposed.
//
// exp_decay_filter: a line whose step response is 1 + sum_i A_i e^(-t/tau_i)
// has, sampled at rate fs with alpha_i = e^(-1/(tau_i fs)), the response
// H(z) = 1 + sum_i A_i (1 - z^-1)/(1 - alpha_i z^-1), whose step response is
// exactly 1 + sum_i A_i alpha_i^n. Its inverse, b = prod_i (1 - alpha_i z^-1)
// over a = the numerator of H, normalised so that a[0] = 1, has DC gain 1.
//
// predistort(x, filters, ker, initial): every filter in turn, each started
// in the steady state of a constant input equal to `initial` (scipy's
// lfilter_zi scaled by the input level each stage sees); without `initial`
// from rest. `ker` must be none: kernels are not supported.
//
// Errors: ValueError naming what is wrong (a decay time that is not a
// positive finite number, amplitude and time lists of different lengths, a
// filter with an empty or zero-leading a, a kernel); TypeError for values
// of the wrong kind.
#pragma once

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/value.hpp"

namespace platform::wath {

struct Filter {
  std::vector<double> b;
  std::vector<double> a;
};

// (a, b) of the inverse decay filter; amp and tau are numbers, or lists of
// numbers of one length.
std::pair<std::vector<double>, std::vector<double>> exp_decay_filter(const base::Value& amp, const base::Value& tau,
                                                                      double sample_rate);

// lfilter(b, a, x) from state zi (length max(len(a), len(b)) - 1, or empty
// for rest); the state is updated in place.
std::vector<double> lfilter(const Filter& f, std::span<const double> x, std::vector<double>& zi);
// The state for which a unit step input is a steady state (scipy's lfilter_zi).
std::vector<double> lfilter_zi(const Filter& f);

std::vector<double> predistort(std::span<const double> x, const std::vector<Filter>& filters,
                               const base::Value& ker = base::Value(), std::optional<double> initial = std::nullopt);

}  // namespace platform::wath
