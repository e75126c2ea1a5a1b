#include "platform/razud/sim/dynamics.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include <Eigen/Dense>
#include <unsupported/Eigen/MatrixFunctions>

namespace platform::razud::sim {

namespace {

using cplx = std::complex<double>;
using Mat3 = Eigen::Matrix3cd;
constexpr double kTwoPi = 2 * std::numbers::pi;

struct Interval {
  double start, stop;
};

// The merged supports of every drive waveform, clipped to [0, end].
std::vector<Interval> supports(const Drive& d, double end) {
  std::vector<Interval> all;
  for (const auto* list : {&d.i, &d.q, &d.z}) {
    for (const waveforms::Wave& w : *list) {
      const auto s = w->support();
      const double a = std::max(0.0, s.start), b = std::min(end, s.stop);
      if (b > a) all.push_back({a, b});
    }
  }
  std::sort(all.begin(), all.end(), [](const Interval& x, const Interval& y) { return x.start < y.start; });
  std::vector<Interval> merged;
  for (const Interval& x : all) {
    if (!merged.empty() && x.start <= merged.back().stop) {
      merged.back().stop = std::max(merged.back().stop, x.stop);
    } else {
      merged.push_back(x);
    }
  }
  return merged;
}

class Qutrit {
 public:
  explicit Qutrit(const QubitModel& q) {
    rho_.setZero();
    rho_(0, 0) = 1;
    gamma_ = q.truth.t1 > 0 ? 1 / q.truth.t1 : 0;
    const double dephase = q.truth.t2 > 0 ? 1 / q.truth.t2 - gamma_ / 2 : 0;
    gamma_phi_ = std::max(0.0, dephase);
    alpha_ = kTwoPi * (q.f12 - q.truth.f01);
  }

  // Free evolution for t at detuning delta (rad/s) from the frame.
  void relax(double t, double delta) {
    if (t <= 0) return;
    const double energy[3] = {0, delta, 2 * delta + alpha_};
    for (int j = 0; j < 3; ++j) {
      for (int k = j + 1; k < 3; ++k) {
        rho_(j, k) *= std::polar(1.0, -(energy[j] - energy[k]) * t);
        rho_(k, j) = std::conj(rho_(j, k));
      }
    }
    decay(t);
  }

  // T1 decay down the ladder and T2 dephasing over t.
  void decay(double t) {
    const double e1 = std::exp(-gamma_ * t), e2 = std::exp(-2 * gamma_ * t);
    const double p1 = rho_(1, 1).real(), p2 = rho_(2, 2).real();
    const double n2 = p2 * e2, n1 = p1 * e1 + 2 * p2 * (e1 - e2);
    const double width[3] = {0, gamma_, 2 * gamma_};
    for (int j = 0; j < 3; ++j) {
      for (int k = j + 1; k < 3; ++k) {
        const double rate = (width[j] + width[k]) / 2 + gamma_phi_ * (k - j) * (k - j);
        rho_(j, k) *= std::exp(-rate * t);
        rho_(k, j) = std::conj(rho_(j, k));
      }
    }
    rho_(2, 2) = n2;
    rho_(1, 1) = n1;
    rho_(0, 0) = 1 - n1 - n2;
  }

  // One driven step of length dt with drive omega (rad/s, complex) at delta.
  void step(double dt, cplx omega, double delta) {
    Mat3 h = Mat3::Zero();
    h(1, 1) = delta;
    h(2, 2) = 2 * delta + alpha_;
    h(1, 0) = omega / 2.0;
    h(0, 1) = std::conj(omega) / 2.0;
    h(2, 1) = std::sqrt(2.0) * omega / 2.0;
    h(1, 2) = std::conj(h(2, 1));
    const Mat3 u = (cplx(0, -dt) * h).exp();
    rho_ = u * rho_ * u.adjoint();
    decay(dt);
  }

  std::array<double, 3> populations() const {
    return {std::clamp(rho_(0, 0).real(), 0.0, 1.0), std::clamp(rho_(1, 1).real(), 0.0, 1.0),
            std::clamp(rho_(2, 2).real(), 0.0, 1.0)};
  }

 private:
  Mat3 rho_;
  double gamma_ = 0, gamma_phi_ = 0, alpha_ = 0;
};

double sum_at(const std::vector<waveforms::Wave>& waves, double t) {
  double s = 0;
  for (const waveforms::Wave& w : waves) s += w(t);
  return s;
}

}  // namespace

std::vector<std::array<double, 3>> evolve(const QubitModel& qubit, const Drive& drive, std::span<const double> times) {
  std::vector<std::array<double, 3>> out;
  out.reserve(times.size());
  const double end = times.empty() ? 0.0 : times.back();
  const std::vector<Interval> driven = supports(drive, end);
  Qutrit state(qubit);
  const QubitTruth& t = qubit.truth;
  const double dt = 1 / qubit.sr;
  double now = 0;
  std::size_t next = 0;  // first interval not yet passed
  const auto advance = [&](double until) {
    while (now < until) {
      while (next < driven.size() && driven[next].stop <= now) ++next;
      if (next == driven.size() || driven[next].start >= until) {
        state.relax(until - now, 0.0);
        now = until;
        return;
      }
      if (driven[next].start > now) {
        state.relax(driven[next].start - now, 0.0);
        now = driven[next].start;
      }
      const double stop = std::min(until, driven[next].stop);
      while (now < stop) {
        const double h = std::min(dt, stop - now);
        const double mid = now + h / 2;
        const cplx z(sum_at(drive.i, mid), sum_at(drive.q, mid));
        const double bias = t.idle_bias + sum_at(drive.z, mid);
        const double delta = kTwoPi * (t.f01_at(bias) - qubit.frame);
        const cplx omega = kTwoPi * t.rabi * std::conj(z) * std::polar(1.0, -kTwoPi * (qubit.lo - qubit.frame) * mid);
        state.step(h, omega, delta);
        now += h;
      }
    }
  };
  for (double time : times) {
    advance(time);
    out.push_back(state.populations());
  }
  return out;
}

}  // namespace platform::razud::sim
