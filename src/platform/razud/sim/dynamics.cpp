#include "platform/razud/sim/dynamics.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include <Eigen/Dense>

namespace platform::razud::sim {

namespace {

using cplx = std::complex<double>;
using Mat3 = Eigen::Matrix3cd;
constexpr double kTwoPi = 2 * std::numbers::pi;

struct Interval {
  double start, stop;
};

// The merged supports of the given waveforms, clipped to [0, end].
std::vector<Interval> supports(std::initializer_list<const std::vector<waveforms::Wave>*> lists, double end) {
  std::vector<Interval> all;
  for (const auto* list : lists) {
    for (const waveforms::Wave& w : *list) {
      const auto add = [&](double start, double stop) {
        const double a = std::max(0.0, start), b = std::min(end, stop);
        if (b > a) all.push_back({a, b});
      };
      if (w->is_stack()) {
        // A stack's terms one by one: the gaps between pulses are not driven.
        for (const waveforms::StackEntry& e : w->wlist()) {
          if (!e.bounds.empty()) add(e.bounds.front(), e.bounds.back());
        }
      } else {
        const auto s = w->support();
        add(s.start, s.stop);
      }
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
    if (t != decay_t_) {
      decay_t_ = t;
      e1_ = std::exp(-gamma_ * t);
      e2_ = std::exp(-2 * gamma_ * t);
      const double width[3] = {0, gamma_, 2 * gamma_};
      int n = 0;
      for (int j = 0; j < 3; ++j) {
        for (int k = j + 1; k < 3; ++k) {
          const double rate = (width[j] + width[k]) / 2 + gamma_phi_ * (k - j) * (k - j);
          coherence_[n++] = std::exp(-rate * t);
        }
      }
    }
    const double p1 = rho_(1, 1).real(), p2 = rho_(2, 2).real();
    const double n2 = p2 * e2_, n1 = p1 * e1_ + 2 * p2 * (e1_ - e2_);
    int n = 0;
    for (int j = 0; j < 3; ++j) {
      for (int k = j + 1; k < 3; ++k) {
        rho_(j, k) *= coherence_[n++];
        rho_(k, j) = std::conj(rho_(j, k));
      }
    }
    rho_(2, 2) = n2;
    rho_(1, 1) = n1;
    rho_(0, 0) = 1 - n1 - n2;
  }

  // One driven step of length dt: the Hamiltonian at the step's start,
  // middle and end (drive omega in rad/s, detuning delta), integrated with
  // fourth-order Runge-Kutta, then the relaxation of the step.
  void step(double dt, const std::array<cplx, 3>& omega, const std::array<double, 3>& delta) {
    const auto hamiltonian = [&](int k) {
      Mat3 h = Mat3::Zero();
      h(1, 1) = delta[k];
      h(2, 2) = 2 * delta[k] + alpha_;
      h(1, 0) = omega[k] / 2.0;
      h(0, 1) = std::conj(omega[k]) / 2.0;
      h(2, 1) = std::sqrt(2.0) * omega[k] / 2.0;
      h(1, 2) = std::conj(h(2, 1));
      return h;
    };
    // -i [h, r] for Hermitian h and r: r h is (h r)^dagger, so one product
    // gives the commutator.
    const auto f = [](const Mat3& h, const Mat3& r) -> Mat3 {
      const Mat3 a = h * r;
      Mat3 out;
      for (int j = 0; j < 3; ++j) {
        for (int k = j; k < 3; ++k) {
          const cplx c = a(j, k) - std::conj(a(k, j));
          out(j, k) = cplx(c.imag(), -c.real());  // -i c
          if (k != j) out(k, j) = std::conj(out(j, k));
        }
      }
      return out;
    };
    const Mat3 h0 = hamiltonian(0), h1 = hamiltonian(1), h2 = hamiltonian(2);
    const Mat3 k1 = f(h0, rho_);
    const Mat3 k2 = f(h1, rho_ + (dt / 2) * k1);
    const Mat3 k3 = f(h1, rho_ + (dt / 2) * k2);
    const Mat3 k4 = f(h2, rho_ + dt * k3);
    rho_ += (dt / 6) * (k1 + 2.0 * k2 + 2.0 * k3 + k4);
    decay(dt);
  }

  std::array<double, 3> populations() const {
    return {std::clamp(rho_(0, 0).real(), 0.0, 1.0), std::clamp(rho_(1, 1).real(), 0.0, 1.0),
            std::clamp(rho_(2, 2).real(), 0.0, 1.0)};
  }

 private:
  Mat3 rho_;
  double gamma_ = 0, gamma_phi_ = 0, alpha_ = 0;
  // The decay factors of the last step length.
  double decay_t_ = -1, e1_ = 1, e2_ = 1;
  double coherence_[3] = {1, 1, 1};
};

// The sum of the waveforms at every time of `grid`.
std::vector<double> sum_on(const std::vector<waveforms::Wave>& waves, const std::vector<double>& grid) {
  std::vector<double> out(grid.size(), 0.0), part(grid.size());
  for (const waveforms::Wave& w : waves) {
    w->eval(grid, part);
    for (std::size_t k = 0; k < out.size(); ++k) out[k] += part[k];
  }
  return out;
}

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
  // Only the I/Q drives move populations; the Z waveform only turns the
  // phase, which matters between drives. Before the first drive the qubit
  // rests in its ground state, and after the last one it only relaxes.
  const std::vector<Interval> driven = supports({&drive.i, &drive.q}, end);
  Qutrit state(qubit);
  const QubitTruth& t = qubit.truth;
  const double dt = 1 / qubit.sr;
  const auto detuning = [&](double time) {
    return drive.z.empty() ? 0.0 : kTwoPi * (t.f01_at(t.idle_bias + sum_at(drive.z, time)) - qubit.frame);
  };
  // Free evolution over [from, to): the phase of the Z bias integrated on
  // midpoints 4 ns apart (at most 512), the decay in closed form.
  const auto drift = [&](double from, double to, bool phase_matters) {
    if (to <= from) return;
    double mean = 0;
    if (phase_matters && !drive.z.empty()) {
      const auto n = static_cast<std::size_t>(std::clamp(std::ceil((to - from) / 4e-09), 1.0, 512.0));
      const double h = (to - from) / static_cast<double>(n);
      for (std::size_t k = 0; k < n; ++k) mean += detuning(from + (static_cast<double>(k) + 0.5) * h);
      mean /= static_cast<double>(n);
    }
    state.relax(to - from, mean);
  };
  double now = 0;
  bool started = false;  // a drive has played: the state is no longer the ground state
  std::size_t next = 0;  // first drive interval not yet played
  const auto advance = [&](double until) {
    while (now < until) {
      if (next == driven.size() || driven[next].start >= until) {
        if (started) drift(now, until, next < driven.size());
        now = until;
        return;
      }
      if (driven[next].start > now) {
        if (started) drift(now, driven[next].start, true);
        now = driven[next].start;
      }
      started = true;
      const double stop = std::min(until, driven[next].stop);
      // The waveforms sampled at every half step of the interval at once.
      const auto steps = static_cast<std::size_t>(std::max(1.0, std::ceil((stop - now) / dt - 1e-9)));
      const double h = (stop - now) / static_cast<double>(steps);
      std::vector<double> grid(2 * steps + 1);
      for (std::size_t k = 0; k < grid.size(); ++k) grid[k] = now + static_cast<double>(k) * h / 2;
      const std::vector<double> i = sum_on(drive.i, grid), q = sum_on(drive.q, grid), z = sum_on(drive.z, grid);
      const double if_rate = kTwoPi * (qubit.lo - qubit.frame);
      // The drive and the detuning at every half step, each once.
      std::vector<cplx> omega(grid.size());
      std::vector<double> delta(grid.size(), 0.0);
      for (std::size_t k = 0; k < grid.size(); ++k) {
        omega[k] = kTwoPi * t.rabi * cplx(i[k], -q[k]) * std::polar(1.0, -if_rate * grid[k]);
        if (!drive.z.empty()) delta[k] = kTwoPi * (t.f01_at(t.idle_bias + z[k]) - qubit.frame);
      }
      for (std::size_t s = 0; s < steps; ++s) {
        const std::size_t k = 2 * s;
        state.step(h, {omega[k], omega[k + 1], omega[k + 2]}, {delta[k], delta[k + 1], delta[k + 2]});
      }
      now = stop;
      if (now >= driven[next].stop) ++next;
    }
  };
  for (double time : times) {
    advance(time);
    out.push_back(state.populations());
  }
  return out;
}

}  // namespace platform::razud::sim
