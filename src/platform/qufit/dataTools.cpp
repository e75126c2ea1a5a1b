/*
 * Checks the spectrum parameters of a flux-tunable qubit and inverts its model to find the bias
 * for a frequency. Spectrum::from validates count, finiteness, period and fmax + Ec.
 * Spectrum::flux solves |cos θ| = r² and picks the solution nearest a reference bias. freq2flux
 * subtracts two such solutions taken near the same bias. The Value overload converts the caller's
 * arguments to doubles and delegates to it.
 */
#include "platform/qufit/dataTools.hpp"

#include <cmath>
#include <numbers>
#include <string>

#include "base/errors.hpp"
#include "base/text.hpp"

namespace platform::qufit::dataTools {

namespace {

using base::Value;

// Formats numbers for error messages the same way as the value's repr.
std::string num(double x) { return base::repr(Value(x)); }

void require_finite(double x, const char* what) {
  if (!std::isfinite(x)) throw base::ValueError(std::string("freq2flux: ") + what + " must be finite, got " + num(x));
}

// Accepts whatever is_real_like admits and converts it to a double.
double number(const Value& v, const char* what) {
  if (!v.is_real_like()) {
    throw base::TypeError(std::string("freq2flux: ") + what + " must be a number, not " + v.type_name() + " " +
                          v.repr());
  }
  return v.to_real();
}

}  // namespace

Spectrum Spectrum::from(const std::vector<double>& params) {
  if (params.size() != 3 && params.size() != 4) {
    throw base::ValueError("freq2flux: the spectrum parameters are fmax, offset, period and optionally Ec "
                           "(3 or 4 numbers), got " +
                           std::to_string(params.size()));
  }
  // Finiteness is checked first, and the positivity test is negated, so a NaN cannot slip past
  // either comparison.
  for (double p : params) require_finite(p, "every spectrum parameter");
  // With three parameters, Ec is 0.
  Spectrum s{params[0], params[1], params[2], params.size() == 4 ? params[3] : 0.0};
  if (s.period == 0.0) throw base::ValueError("freq2flux: the flux period must not be 0");
  if (!(s.fmax + s.ec > 0.0)) {
    throw base::ValueError("freq2flux: fmax + Ec must be above 0, got " + num(s.fmax + s.ec));
  }
  return s;
}

// fabs keeps the square root defined where cos is negative. For example with fmax 4.6, offset 0,
// period 1 and Ec 0: x = 0 gives 4.6, and x = 0.5 gives cos = 0, so f = -Ec = 0.
double Spectrum::freq(double x) const {
  const double theta = std::numbers::pi * (x - offset) / period;
  return (fmax + ec) * std::sqrt(std::fabs(std::cos(theta))) - ec;
}

double Spectrum::flux(double f, double near) const {
  require_finite(f, "the frequency");
  require_finite(near, "the bias");
  // r is 1 at the sweet spot and 0 at the bottom of the spectrum (f = -Ec). The negated range test
  // also rejects NaN.
  const double r = (f + ec) / (fmax + ec);
  if (!(r >= 0.0 && r <= 1.0)) {
    throw base::ValueError("freq2flux: " + num(f) + " GHz lies outside the tuning range of the qubit (" +
                           num(0.0 - ec) + " to " + num(fmax) + " GHz)");
  }
  // |cos(theta)| = r^2 has the solutions k*pi +- acos(r^2); take the one
  // nearest the reference bias.
  const double a = std::acos(r * r);
  const double pi = std::numbers::pi;
  const double theta_near = pi * (near - offset) / period;
  // k0 is the multiple of π nearest the reference. The six candidates k·π ± a for k in k0-1..k0+1
  // include the solution nearest θ_near. The strict < keeps k0·π + a on a tie. For example fmax
  // 4.6, f 4.52, near 0: r² ≈ 0.9655, a ≈ 0.2634, and the result is bias ≈ 0.0838.
  const double k0 = std::round(theta_near / pi);
  double best = k0 * pi + a;
  for (double k = k0 - 1; k <= k0 + 1; k += 1) {
    for (double sign : {1.0, -1.0}) {
      const double theta = k * pi + sign * a;
      if (std::fabs(theta - theta_near) < std::fabs(best - theta_near)) best = theta;
    }
  }
  // Maps the phase back to a bias, the inverse of the phase formula in freq.
  return offset + period * best / pi;
}

double freq2flux(double detuning, double f0, double b0, const std::vector<double>& params) {
  const Spectrum s = Spectrum::from(params);
  require_finite(detuning, "the detuning");
  // Both solutions are taken near b0, so they lie on the same branch, and a detuning of 0 repeats
  // the same computation exactly. Continuing the header's example: 4.42 GHz gives bias ≈ 0.1258,
  // so the result is about 0.1258 - 0.0838 = 0.042.
  const double from = s.flux(f0, b0);
  const double to = s.flux(f0 + detuning, b0);
  return to - from;
}

double freq2flux(const Value& detuning, const Value& f0, const Value& b0, const Value& params) {
  const double d = number(detuning, "the detuning");
  const double f = number(f0, "f0");
  const double b = number(b0, "b0");
  if (!params.is_sequence()) {
    throw base::TypeError("freq2flux: the spectrum parameters must be a list of numbers, not " + params.type_name());
  }
  std::vector<double> p;
  // Every element must be a number; the count of 3 or 4 is checked later, in Spectrum::from.
  for (const auto& v : params.items()) p.push_back(number(v, "every spectrum parameter"));
  return freq2flux(d, f, b, p);
}

}  // namespace platform::qufit::dataTools
