// Data tools of the analysis functions: the flux-tunable qubit's spectrum and
// its inverse, the flux bias that moves the qubit to a given frequency.
//
// Spectrum model (frequencies in GHz, flux in the units of the bias):
//   f(x) = (fmax + Ec) * sqrt(|cos(pi * (x - offset) / period)|) - Ec
// with the spectrum parameters, in this order,
//   fmax    the frequency at the sweet spot, GHz
//   offset  the bias of the sweet spot
//   period  the flux period in bias units (not zero)
//   Ec      optional, GHz (default 0): the charging energy that bends the
//           bottom of the spectrum
// A fit of a spectroscopy record stores them as a mapping; callers hand over
// its values in the mapping's order.
//
//   double b = dataTools::freq2flux(-0.1, 4.52, 0.0, {4.6, 0.0, 1.0});
//   // the bias offset from 0.0 that moves the qubit from 4.52 to 4.42 GHz
#pragma once

#include <vector>

#include "base/value.hpp"

namespace platform::qufit::dataTools {

// The spectrum parameters, checked: 3 or 4 finite numbers, a period other
// than 0 and fmax + Ec above 0. ValueError naming what is wrong otherwise.
struct Spectrum {
  double fmax = 0;
  double offset = 0;
  double period = 1;
  double ec = 0;

  static Spectrum from(const std::vector<double>& params);
  // The qubit frequency (GHz) at bias x.
  double freq(double x) const;
  // The bias nearest `near` at which the qubit sits at `f` GHz; ValueError
  // when f lies outside the tuning range [-Ec, fmax].
  double flux(double f, double near) const;
};

// The flux bias, counted from the qubit's bias `b0`, that moves the qubit
// from `f0` GHz to `f0 + detuning` GHz along the branch of the spectrum on
// which it sits: flux(f0 + detuning) - flux(f0), both solutions taken nearest
// to b0. A detuning of 0 gives exactly 0.
double freq2flux(double detuning, double f0, double b0, const std::vector<double>& params);

// The same with the caller's values: numbers (bool, int or real) and a list
// or tuple of numbers for the parameters; TypeError naming the argument
// otherwise.
double freq2flux(const base::Value& detuning, const base::Value& f0, const base::Value& b0,
                 const base::Value& params);

}  // namespace platform::qufit::dataTools
