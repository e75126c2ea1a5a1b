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
// Steps of a drive whose waveforms are sampled at once (two times a step:
// a block's times fill what a SharedFactorScope keeps).
constexpr std::size_t kBlockSteps = std::size_t{1} << 15;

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
  // `w` is propagator(dt, r, delta).
  void step(double dt, const Mat3& w, cplx from, cplx turn) {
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

  // exp(-i M dt) for M = [[0, r, 0], [r, delta, sqrt2 r], [0, sqrt2 r,
  // 2 delta + alpha]], from M's eigenvectors (closed form for a symmetric
  // 3x3).
  Mat3 propagator(double dt, double r, double delta) {
    Mat3 w;
    if (r == 0) {
      w.setZero();
      w(0, 0) = 1;
      w(1, 1) = std::polar(1.0, -delta * dt);
      w(2, 2) = std::polar(1.0, -(2 * delta + alpha_) * dt);
      return w;
    }
    Eigen::Matrix3d m;
    m << 0, r, 0, r, delta, std::sqrt(2.0) * r, 0, std::sqrt(2.0) * r, 2 * delta + alpha_;
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver;
    solver.computeDirect(m);
    const Eigen::Matrix3d& v = solver.eigenvectors();
    // The eigenvalues sum to the trace: the third phase from the other two
    // and the trace's (kept per delta).
    if (delta != trace_delta_ || dt != trace_dt_) {
      trace_delta_ = delta;
      trace_dt_ = dt;
      trace_phase_ = std::polar(1.0, -(3 * delta + alpha_) * dt);
    }
    cplx phase[3];
    phase[0] = std::polar(1.0, -solver.eigenvalues()(0) * dt);
    phase[1] = std::polar(1.0, -solver.eigenvalues()(1) * dt);
    phase[2] = trace_phase_ * std::conj(phase[0] * phase[1]);
    for (int j = 0; j < 3; ++j) {
      for (int k = j; k < 3; ++k) {
        cplx s = 0;
        for (int n = 0; n < 3; ++n) s += v(j, n) * v(k, n) * phase[n];
        w(j, k) = w(k, j) = s;
      }
    }
    return w;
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
  // e^{-i trace(M) dt} of the last delta and dt.
  double trace_delta_ = std::nan(""), trace_dt_ = 0;
  cplx trace_phase_;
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
      // The waveforms sampled at a quarter and three quarters of every step,
      // all at once (inside the step: a step's edge may be a pulse's).
      const auto steps = static_cast<std::size_t>(std::max(1.0, std::ceil((stop - now) / dt - 1e-9)));
      const double h = (stop - now) / static_cast<double>(steps);
      // Each step holds the Hamiltonian constant in the frame of the drive's
      // own frequency over the step (the phase rate of z, which a tone
      // keeps): there the tone's coupling is its mean over the step and the
      // qubit's detuning from it sits on the diagonal, the Z bias held at
      // its mean over the step. The propagator is kept while the step's
      // strength, the drive's frequency and the bias stay (a steady tone).
      Mat3 w;
      cplx step_turn, frame = std::polar(1.0, phi);
      double last_d = std::nan(""), last_r = -1, last_detuning = 0;
      std::array<double, 2> last_z{std::nan(""), std::nan("")};
      cplx last_u(2, 0);
      // The steps in blocks, so that a long pulse takes memory for a block
      // of samples only.
      std::vector<double> grid, i, q, z;
      for (std::size_t s = 0; s < steps; ++s) {
        const std::size_t k = 2 * (s % kBlockSteps);
        if (k == 0) {
          const std::size_t n = std::min(kBlockSteps, steps - s);
          grid.resize(2 * n);
          for (std::size_t b = 0; b < n; ++b) {
            grid[2 * b] = now + (static_cast<double>(s + b) + 0.25) * h;
            grid[2 * b + 1] = now + (static_cast<double>(s + b) + 0.75) * h;
          }
          // (A drive's I and Q parts share their envelope: it is evaluated once.)
          const waveforms::SharedFactorScope shared;
          i = sum_on(drive.i, grid);
          q = sum_on(drive.q, grid);
          if (!drive.z.empty()) z = sum_on(drive.z, grid);
        }
        double d = idle;
        if (!z.empty()) {
          if (z[k] != last_z[0] || z[k + 1] != last_z[1]) {
            last_z = {z[k], z[k + 1]};
            last_detuning = (detuning(z[k]) + detuning(z[k + 1])) / 2;
          }
          d = last_detuning;
        }
        const cplx z0(i[k], q[k]), z1(i[k + 1], q[k + 1]);
        // u = e^{i omega h / 2}: the drive's turn from one point to the next
        // (none while it is zero); half of it, from the step's start to the
        // first point.
        cplx u(1, 0);
        if (z0 != cplx(0) && z1 != cplx(0)) {
          u = z1 * std::conj(z0);
          u /= std::sqrt(std::norm(u));
        }
        const cplx quarter(std::sqrt(std::max(0.0, (1 + u.real()) / 2)),
                           std::copysign(std::sqrt(std::max(0.0, (1 - u.real()) / 2)), u.imag()));
        const cplx mean = coupling / 2.0 * (std::conj(z0) * quarter + std::conj(z1) * quarter * u);
        const double r = std::sqrt(std::norm(mean));
        if (d != last_d) step_turn = std::polar(1.0, d * h);
        // A tone's samples carry rounding of its phase (its argument is
        // large): changes below 1e-11 keep the propagator.
        if (d != last_d || std::abs(r - last_r) > 1e-11 * r || std::norm(u - last_u) > 1e-22) {
          const double omega = std::arg(u) / (h / 2);
          w = state.propagator(h, r, d - omega);
          last_d = d;
          last_r = r;
          last_u = u;
        }
        const cplx turn = step_turn * std::conj(u * u);  // e^{i (d - omega) h}
        state.step(h, w, r > 0 ? frame * mean / r : frame, turn);
        phi += d * h;
        // The qubit frame at the next step's start: afresh now and then, so
        // that products do not drift.
        frame = (s & 255) == 255 ? std::polar(1.0, phi) : frame * step_turn;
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
