/*
 * Implements the wath signal functions. exp_decay_filter builds polynomial coefficients by
 * repeated multiplication with first-order factors. lfilter runs a filter in direct form II
 * transposed, keeping its state in a vector the caller owns. lfilter_zi solves a small linear
 * system for the state that a unit step holds steady. predistort chains lfilter over the filters
 * and seeds each stage from lfilter_zi, scaled by the level that reaches that stage. normalised
 * checks each filter and rescales it before it is used.
 */
#include "platform/wath/signal.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <string>

#include "base/errors.hpp"

namespace platform::wath {

using base::Value;

namespace {

// Turns amp or tau into a list, where `what` names the argument in errors. A single number becomes
// a one-element list, so amp=0.1 gives {0.1}. An array value and a sequence are read element by
// element.
std::vector<double> numbers(const Value& v, const char* what) {
  if (v.is_real_like()) return {v.to_real()};
  if (v.is_array()) {
    std::vector<double> out;
    for (std::size_t i = 0; i < v.as_array().size(); ++i) out.push_back(v.as_array().element(i).to_real());
    return out;
  }
  if (!v.is_sequence())
    throw base::TypeError(std::string("exp_decay_filter: ") + what + " must be a number or a list of numbers, not " +
                          v.type_name());
  std::vector<double> out;
  for (const Value& e : v.items()) {
    if (!e.is_real_like())
      throw base::TypeError(std::string("exp_decay_filter: ") + what + " must hold numbers, not " + e.type_name() +
                            " " + e.repr());
    out.push_back(e.to_real());
  }
  return out;
}

// p * (1 + c z^-1)
std::vector<double> times(const std::vector<double>& p, double c) {
  // The result has one coefficient more than p. For example, p={1,-0.5} with c=-0.25 gives
  // {1,-0.75,0.125}.
  std::vector<double> out(p.size() + 1, 0.0);
  for (std::size_t i = 0; i < p.size(); ++i) {
    out[i] += p[i];
    out[i + 1] += c * p[i];
  }
  return out;
}

// b and a padded to one length and divided by a[0].
Filter normalised(const Filter& f) {
  if (f.a.empty() || f.a[0] == 0.0) throw base::ValueError("predistort: a filter's a must begin with a value other than 0");
  if (f.b.empty()) throw base::ValueError("predistort: a filter's b is empty");
  // Padding both to one length lets lfilter index b and a up to n-1 directly. For example, b={2}
  // and a={2,1} become b={1,0} and a={1,0.5}.
  const std::size_t n = std::max(f.a.size(), f.b.size());
  Filter out{std::vector<double>(n, 0.0), std::vector<double>(n, 0.0)};
  for (std::size_t i = 0; i < f.b.size(); ++i) out.b[i] = f.b[i] / f.a[0];
  for (std::size_t i = 0; i < f.a.size(); ++i) out.a[i] = f.a[i] / f.a[0];
  return out;
}

// The filter's value at z=1, that is sum b over sum a. This is the factor by which a constant
// input is scaled once the filter has settled.
double dc_gain(const Filter& f) {
  double nb = 0, na = 0;
  for (double v : f.b) nb += v;
  for (double v : f.a) na += v;
  return nb / na;
}

}  // namespace

std::pair<std::vector<double>, std::vector<double>> exp_decay_filter(const Value& amp, const Value& tau,
                                                                      double sample_rate) {
  const auto amps = numbers(amp, "amp");
  const auto taus = numbers(tau, "tau");
  if (amps.size() != taus.size())
    throw base::ValueError("exp_decay_filter: " + std::to_string(amps.size()) + " amplitudes and " +
                           std::to_string(taus.size()) + " decay times");
  if (!(sample_rate > 0) || !std::isfinite(sample_rate))
    throw base::ValueError("exp_decay_filter: the sample rate must be a positive number, not " + std::to_string(sample_rate));
  std::vector<double> alpha;
  for (double t : taus) {
    if (!(t > 0) || !std::isfinite(t))
      throw base::ValueError("exp_decay_filter: a decay time must be a positive number, not " + Value(t).repr());
    // The per-sample decay factor. For example, tau=1e-6 at fs=1e9 gives exp(-0.001), about 0.999.
    alpha.push_back(std::exp(-1.0 / (t * sample_rate)));
  }
  // denominator D = prod (1 - alpha_i z^-1); H = (D + sum A_i (1 - z^-1) prod_{j != i}(...)) / D
  std::vector<double> d{1.0};
  // Builds d = prod(1 - alpha_i z^-1) one factor at a time, so m decay times give m+1
  // coefficients.
  for (double al : alpha) d = times(d, -al);
  std::vector<double> n = d;
  // Each term is A_i (1 - z^-1) prod over j != i of (1 - alpha_j z^-1). That is 2 + (m-1) = m+1
  // coefficients, the length of d, so it adds into n entry by entry. For example, with one decay,
  // A=0.5 and alpha=0.9: d={1,-0.9}, the term is {0.5,-0.5}, and n={1.5,-1.4}.
  for (std::size_t i = 0; i < alpha.size(); ++i) {
    std::vector<double> term{amps[i]};
    term = times(term, -1.0);
    for (std::size_t j = 0; j < alpha.size(); ++j)
      if (j != i) term = times(term, -alpha[j]);
    for (std::size_t k = 0; k < term.size(); ++k) n[k] += term[k];
  }
  // n[0] is 1 + sum A_i, since every factor leads with 1.
  if (n[0] == 0.0) throw base::ValueError("exp_decay_filter: amplitudes summing to -1 have no inverse filter");
  const double n0 = n[0];
  // Dividing both by n0 makes the returned a start with 1. Continuing the example, n becomes
  // {1,-0.9333} and d becomes {0.6667,-0.6}, whose DC gain is 0.0667/0.0667 = 1.
  for (double& v : n) v /= n0;
  for (double& v : d) v /= n0;
  return {n, d};  // (a, b): the inverse filter is D / N
}

std::vector<double> lfilter(const Filter& raw, std::span<const double> x, std::vector<double>& zi) {
  const Filter f = normalised(raw);
  const std::size_t n = f.a.size();
  // An empty state means the filter starts from rest.
  if (zi.empty()) zi.assign(n - 1, 0.0);
  if (zi.size() != n - 1)
    throw base::ValueError("lfilter: the state must hold " + std::to_string(n - 1) + " values, not " +
                           std::to_string(zi.size()));
  std::vector<double> y(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double xi = x[i];
    // Direct form II transposed: y = b0 x + z0, then z_k = b_{k+1} x + z_{k+1} - a_{k+1} y. k
    // rises, so each z_{k+1} is read before it is overwritten. With n==1 the filter is a plain
    // gain b0.
    const double yi = f.b[0] * xi + (n > 1 ? zi[0] : 0.0);
    for (std::size_t k = 0; k + 2 < n; ++k) zi[k] = f.b[k + 1] * xi + zi[k + 1] - f.a[k + 1] * yi;
    if (n > 1) zi[n - 2] = f.b[n - 1] * xi - f.a[n - 1] * yi;
    y[i] = yi;
  }
  return y;
}

std::vector<double> lfilter_zi(const Filter& raw) {
  const Filter f = normalised(raw);
  const auto n = static_cast<Eigen::Index>(f.a.size());
  // A filter with a single coefficient has no state.
  if (n == 1) return {};
  // (I - companion(a)^T) zi = b[1:] - a[1:] b[0]
  Eigen::MatrixXd m = Eigen::MatrixXd::Identity(n - 1, n - 1);
  for (Eigen::Index i = 0; i < n - 1; ++i) m(i, 0) += f.a[static_cast<std::size_t>(i + 1)];
  for (Eigen::Index i = 0; i + 1 < n - 1; ++i) m(i, i + 1) -= 1.0;
  Eigen::VectorXd rhs(n - 1);
  for (Eigen::Index i = 0; i < n - 1; ++i)
    rhs(i) = f.b[static_cast<std::size_t>(i + 1)] - f.a[static_cast<std::size_t>(i + 1)] * f.b[0];
  const Eigen::VectorXd zi = m.partialPivLu().solve(rhs);
  return {zi.data(), zi.data() + zi.size()};
}

std::vector<double> predistort(std::span<const double> x, const std::vector<Filter>& filters, const Value& ker,
                               std::optional<double> initial) {
  // Checked before any filtering, so a kernel fails even when there are no filters.
  if (!ker.is_none()) throw base::ValueError("predistort: kernels are not supported; ker must be None");
  std::vector<double> y(x.begin(), x.end());
  // The constant value entering the current stage. It is only used when `initial` is given.
  double level = initial.value_or(0.0);
  for (const Filter& f : filters) {
    std::vector<double> zi;
    if (initial) {
      // The unit-step state scaled by the level makes this stage start as if it had always seen
      // that constant.
      zi = lfilter_zi(f);
      for (double& z : zi) z *= level;
    }
    y = lfilter(f, y, zi);
    // The next stage sees this stage's settled output, which is its DC gain times the input level.
    level *= dc_gain(normalised(f));
  }
  return y;
}

}  // namespace platform::wath
