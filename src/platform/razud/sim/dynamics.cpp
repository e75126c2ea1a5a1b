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

// The state of one transmon's lowest three levels, kept in the frame that
// turns with the qubit's own 0-1 frequency (level n turns n times): in it
// the Hamiltonian is diag(0, 0, alpha) plus the drive, whatever the bias.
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

  // Free evolution for t: the anharmonicity's phase on level 2, then decay.
  void relax(double t) {
    if (t <= 0) return;
    const cplx turn = std::polar(1.0, alpha_ * t);  // exp(-i (E_j - E_2) t) for j < 2
    rho_(0, 2) *= turn;
    rho_(1, 2) *= turn;
    rho_(2, 0) = std::conj(rho_(0, 2));
    rho_(2, 1) = std::conj(rho_(1, 2));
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

  // One step of length dt under a Hamiltonian that is constant in a frame
  // turning against the qubit's by delta (rad/s; the qubit's detuning from
  // the drive): [[0, a*, 0], [a, delta, sqrt2 a*], [0, sqrt2 a, 2 delta +
  // alpha]] with a = r e^{i theta}. It is P M P^dagger for P = diag(1, e^{i
  // theta}, e^{2 i theta}) and M real symmetric, so the propagator is P
  // exp(-i M dt) P^dagger, exact. `from` = e^{i kappa}: the step's frame at
  // its start, kappa = theta + the qubit frame's phase; the frames part by
  // delta dt over the step. Then the relaxation of the step.
  void step(double dt, double r, double delta, cplx from, cplx turn) {
    const Mat3& w = propagator(dt, r, delta);
    const cplx to = from * turn;
    // q(j, k) = rho(j, k) e^{-i (j - k) kappa}; q' = w q w^dagger;
    // rho'(j, k) = q'(j, k) e^{i (j - k) (kappa + delta dt)}.
    const cplx f1 = std::conj(from), f2 = f1 * f1;
    Mat3 q;
    q(0, 0) = rho_(0, 0);
    q(1, 1) = rho_(1, 1);
    q(2, 2) = rho_(2, 2);
    q(1, 0) = rho_(1, 0) * f1;
    q(2, 1) = rho_(2, 1) * f1;
    q(2, 0) = rho_(2, 0) * f2;
    q(0, 1) = std::conj(q(1, 0));
    q(1, 2) = std::conj(q(2, 1));
    q(0, 2) = std::conj(q(2, 0));
    const Mat3 x = w * q;
    cplx out[3][3];
    for (int j = 0; j < 3; ++j) {
      for (int k = j; k < 3; ++k) {
        cplx s = 0;
        for (int m = 0; m < 3; ++m) s += x(j, m) * std::conj(w(k, m));
        out[j][k] = s;
      }
    }
    const cplx t2 = to * to;
    rho_(0, 0) = out[0][0].real();
    rho_(1, 1) = out[1][1].real();
    rho_(2, 2) = out[2][2].real();
    rho_(1, 0) = std::conj(out[0][1]) * to;
    rho_(2, 1) = std::conj(out[1][2]) * to;
    rho_(2, 0) = std::conj(out[0][2]) * t2;
    rho_(0, 1) = std::conj(rho_(1, 0));
    rho_(1, 2) = std::conj(rho_(2, 1));
    rho_(0, 2) = std::conj(rho_(2, 0));
    decay(dt);
  }

  std::array<double, 3> populations() const {
    return {std::clamp(rho_(0, 0).real(), 0.0, 1.0), std::clamp(rho_(1, 1).real(), 0.0, 1.0),
            std::clamp(rho_(2, 2).real(), 0.0, 1.0)};
  }

 private:
  // exp(-i M dt) for M = [[0, r, 0], [r, delta, sqrt2 r], [0, sqrt2 r,
  // 2 delta + alpha]]: from M's eigenvectors (closed form for a symmetric
  // 3x3), kept for the last (dt, r, delta) so that a steady tone solves once.
  const Mat3& propagator(double dt, double r, double delta) {
    if (dt == w_dt_ && delta == w_delta_ && std::abs(r - w_r_) <= 1e-13 * w_r_) return w_;
    w_dt_ = dt;
    w_r_ = r;
    w_delta_ = delta;
    if (r == 0) {
      w_.setZero();
      w_(0, 0) = 1;
      w_(1, 1) = std::polar(1.0, -delta * dt);
      w_(2, 2) = std::polar(1.0, -(2 * delta + alpha_) * dt);
      return w_;
    }
    Eigen::Matrix3d m;
    m << 0, r, 0, r, delta, std::sqrt(2.0) * r, 0, std::sqrt(2.0) * r, 2 * delta + alpha_;
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver;
    solver.computeDirect(m);
    const Eigen::Matrix3d& v = solver.eigenvectors();
    cplx phase[3];
    for (int k = 0; k < 3; ++k) phase[k] = std::polar(1.0, -solver.eigenvalues()(k) * dt);
    for (int j = 0; j < 3; ++j) {
      for (int k = j; k < 3; ++k) {
        cplx s = 0;
        for (int n = 0; n < 3; ++n) s += v(j, n) * v(k, n) * phase[n];
        w_(j, k) = w_(k, j) = s;
      }
    }
    return w_;
  }

  Mat3 rho_;
  double gamma_ = 0, gamma_phi_ = 0, alpha_ = 0;
  // The decay factors of the last step length.
  double decay_t_ = -1, e1_ = 1, e2_ = 1;
  double coherence_[3] = {1, 1, 1};
  // The last propagator and what it was made for.
  Mat3 w_;
  double w_dt_ = -1, w_r_ = -1, w_delta_ = 0;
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
  // The qubit's frame turns against the drive's LO frame by phi, the
  // integral of the detuning 2 pi (f01(bias) - LO): a drive z = I + iQ
  // around the LO couples 0-1 with pi rabi conj(z) e^{i phi}.
  const double idle = kTwoPi * (t.f01_at(t.idle_bias) - qubit.lo);
  const auto detuning = [&](double z) { return kTwoPi * (t.f01_at(t.idle_bias + z) - qubit.lo); };
  double phi = 0;
  // Free evolution over [from, to): the phase of the Z bias integrated on
  // midpoints 4 ns apart (at most 512), the decay in closed form.
  const auto drift = [&](double from, double to, bool phase_matters) {
    if (to <= from) return;
    if (phase_matters) {
      if (drive.z.empty()) {
        phi += idle * (to - from);
      } else {
        const auto n = static_cast<std::size_t>(std::clamp(std::ceil((to - from) / 4e-09), 1.0, 512.0));
        const double h = (to - from) / static_cast<double>(n);
        double sum = 0;
        for (std::size_t k = 0; k < n; ++k) sum += detuning(sum_at(drive.z, from + (static_cast<double>(k) + 0.5) * h));
        phi += sum * h;
      }
    }
    state.relax(to - from);
  };
  double now = 0;
  bool started = false;  // a drive has played: the state is no longer the ground state
  std::size_t next = 0;  // first drive interval not yet played
  const double coupling = std::numbers::pi * t.rabi;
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
      // The waveforms sampled at the two Gauss points of every step, all at
      // once (inside the step: a step's edge may be a pulse's).
      const auto steps = static_cast<std::size_t>(std::max(1.0, std::ceil((stop - now) / dt - 1e-9)));
      const double h = (stop - now) / static_cast<double>(steps);
      const double gap = h / std::sqrt(3.0);  // between the two points
      std::vector<double> grid(2 * steps);
      for (std::size_t s = 0; s < steps; ++s) {
        const double mid = now + (static_cast<double>(s) + 0.5) * h;
        grid[2 * s] = mid - gap / 2;
        grid[2 * s + 1] = mid + gap / 2;
      }
      const std::vector<double> i = sum_on(drive.i, grid), q = sum_on(drive.q, grid);
      std::vector<double> z;
      if (!drive.z.empty()) z = sum_on(drive.z, grid);
      // Each step holds the Hamiltonian constant in the frame of the drive's
      // own frequency over the step (the phase rate of z, which a tone
      // keeps): there the tone's coupling is its mean over the step and the
      // qubit's detuning from it sits on the diagonal, the Z bias held at
      // its mean over the step (two-point Gauss rule, exact for cubics).
      cplx turn = std::polar(1.0, idle * h);
      double turn_delta = idle;
      for (std::size_t s = 0; s < steps; ++s) {
        const std::size_t k = 2 * s;
        const double d = z.empty() ? idle : (detuning(z[k]) + detuning(z[k + 1])) / 2;
        const cplx z0(i[k], q[k]), z1(i[k + 1], q[k + 1]);
        // The drive's frequency against the LO; none while it is zero.
        const double omega = z0 != cplx(0) && z1 != cplx(0) ? std::arg(z1 * std::conj(z0)) / gap : 0.0;
        // The coupling in that frame, whose phase is 0 at the step's start.
        const double lead = (h - gap) / 2;
        const cplx mean = coupling / 2.0 *
                          (std::conj(z0) * std::polar(1.0, omega * lead) +
                           std::conj(z1) * std::polar(1.0, omega * (lead + gap)));
        const double r = std::abs(mean);
        const double delta = d - omega;
        if (delta != turn_delta) {
          turn = std::polar(1.0, delta * h);
          turn_delta = delta;
        }
        const cplx e = std::polar(1.0, phi);  // the qubit frame at the step's start
        state.step(h, r, delta, r > 0 ? e * mean / r : e, turn);
        phi += d * h;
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
