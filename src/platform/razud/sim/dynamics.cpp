#include "platform/razud/sim/dynamics.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <optional>

#include <Eigen/Dense>

#include "base/cancel.hpp"
#include "platform/razud/sim/breakpoints.hpp"

namespace platform::razud::sim {

namespace {

using cplx = std::complex<double>;
using Mat3 = Eigen::Matrix3cd;
constexpr double kTwoPi = 2 * std::numbers::pi;
// Steps of a drive whose waveforms are sampled at once (two times a step:
// a block's times fill what a SharedFactorScope keeps).
constexpr std::size_t kBlockSteps = std::size_t{1} << 15;

// The steps taken one by one on this thread (see steps_taken).
thread_local std::uint64_t t_steps_taken = 0;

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
  // In `level` (0, 1 or 2).
  Qutrit(const QubitModel& q, int level) {
    rho_.setZero();
    rho_(level, level) = 1;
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
    factors(t);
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

  // n steps of one steady tone at once. In the tone's frame (q above) each
  // step is the same linear map of the matrix, its propagator `w` then its
  // relaxation (which only scales and moves entries, and so commutes with
  // the frames' phases): n steps are that map's n-th power, by squaring.
  // `from` is the tone's frame at the first step's start, `to` at the
  // last step's end.
  void leap(double dt, const Mat3& w, cplx from, cplx to, std::uint64_t n) {
    using Vec9 = Eigen::Matrix<cplx, 9, 1>;
    using Mat9 = Eigen::Matrix<cplx, 9, 9>;
    factors(dt);
    const cplx f1 = std::conj(from);
    const cplx turn[3] = {1, f1, f1 * f1};
    Vec9 v;
    for (int j = 0; j < 3; ++j) {
      for (int k = 0; k < 3; ++k) v(3 * j + k) = rho_(j, k) * (j >= k ? turn[j - k] : std::conj(turn[k - j]));
    }
    // Column 3a + b: the step's image of the matrix whose only entry is
    // (a, b) = 1. The relaxation as a linear map: the populations' decay
    // with the ground level taking what the others lose.
    Mat9 map;
    const Mat3 wh = w.adjoint();
    for (int a = 0; a < 3; ++a) {
      for (int b = 0; b < 3; ++b) {
        Mat3 x = w.col(a) * wh.row(b);
        const cplx p0 = x(0, 0), p1 = x(1, 1), p2 = x(2, 2);
        x(0, 0) = p0 + p1 * (1 - e1_) + p2 * (1 - 2 * e1_ + e2_);
        x(1, 1) = p1 * e1_ + 2.0 * p2 * (e1_ - e2_);
        x(2, 2) = p2 * e2_;
        x(0, 1) *= coherence_[0];
        x(1, 0) *= coherence_[0];
        x(0, 2) *= coherence_[1];
        x(2, 0) *= coherence_[1];
        x(1, 2) *= coherence_[2];
        x(2, 1) *= coherence_[2];
        for (int j = 0; j < 3; ++j) {
          for (int k = 0; k < 3; ++k) map(3 * j + k, 3 * a + b) = x(j, k);
        }
      }
    }
    while (n != 0) {
      if ((n & 1) != 0) v = map * v;
      n >>= 1;
      if (n != 0) map = map * map;
    }
    const cplx t2 = to * to;
    const double p1 = v(4).real(), p2 = v(8).real();
    rho_(1, 1) = p1;
    rho_(2, 2) = p2;
    rho_(0, 0) = 1 - p1 - p2;
    rho_(1, 0) = v(3) * to;
    rho_(2, 1) = v(7) * to;
    rho_(2, 0) = v(6) * t2;
    rho_(0, 1) = std::conj(rho_(1, 0));
    rho_(1, 2) = std::conj(rho_(2, 1));
    rho_(0, 2) = std::conj(rho_(2, 0));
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
  // The decay factors over t (kept for the last t).
  void factors(double t) {
    if (t == decay_t_) return;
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

// What one step makes of the drive z = I + iQ at its quarter and three
// quarters: u = e^{i omega h / 2}, the drive's turn from one point to the
// next (none while it is zero), and the coupling's mean over the step in
// the frame of the drive's own frequency, taken at the step's start.
struct StepDrive {
  cplx u;
  cplx mean;
  double r;  // |mean|
};

[[gnu::always_inline]] inline StepDrive step_drive(cplx z0, cplx z1, double coupling) {
  cplx u(1, 0);
  if (z0 != cplx(0) && z1 != cplx(0)) {
    u = z1 * std::conj(z0);
    const double n = std::norm(u);
    if (n >= 1e-290 && n <= 1e290) [[likely]] {
      u /= std::sqrt(n);
    } else {
      // A drive so weak (or strong) that the product's square leaves the
      // doubles (a drive of 1e-80 full scale): each sample's phase alone.
      u = (z1 / std::hypot(z1.real(), z1.imag())) * std::conj(z0 / std::hypot(z0.real(), z0.imag()));
    }
  }
  // Half of u, from the step's start to the first point.
  const cplx quarter(std::sqrt(std::max(0.0, (1 + u.real()) / 2)),
                     std::copysign(std::sqrt(std::max(0.0, (1 - u.real()) / 2)), u.imag()));
  const cplx mean = coupling / 2.0 * (std::conj(z0) * quarter + std::conj(z1) * quarter * u);
  double r = std::sqrt(std::norm(mean));
  // (Where the square leaves the doubles, the strength from its parts.)
  if ((r < 1e-145 || r > 1e145) && mean != cplx(0)) [[unlikely]] r = std::hypot(mean.real(), mean.imag());
  return {u, mean, r};
}

// Every breakpoint of the waveforms within [from, to], sorted.
std::vector<double> knots_within(std::initializer_list<const std::vector<waveforms::Wave>*> lists, double from,
                                 double to) {
  std::vector<double> out;
  for (const auto* list : lists) {
    for (const waveforms::Wave& w : *list) add_breakpoints(w, from, to, out);
  }
  sort_breakpoints(out);
  return out;
}

// How far apart two phases of a drive's samples may lie and still be the
// same tone's: their rounding grows with the carrier's argument, that is
// with the time (1e-3 rad a second covers a carrier of some GHz).
double phase_tolerance(double time) { return 1e-6 + 1e-3 * std::abs(time); }

// How far apart two strengths of a drive's samples may lie (relative) and
// still be the same tone's. A drive's I and Q are sampled apart, each with
// the rounding of its own carrier's phase: where the two phases part by e,
// the strength |I + iQ| moves by up to e of itself, so its rounding grows
// with the time as the phase's does (without the phase's floor: the
// strength is its own number).
double strength_tolerance(double time) { return 1e-9 + 1e-3 * std::abs(time); }

// Whether a step's drive (and the qubit's detuning d) is the steady tone's,
// at `time`: the same detuning, and the same strength and turn over half a
// step within their rounding.
bool same_tone(const StepDrive& a, double d, const StepDrive& tone, double tone_d, double time) {
  return std::abs(d - tone_d) <= 1e-12 * std::abs(tone_d) && std::abs(a.r - tone.r) <= strength_tolerance(time) * tone.r &&
         std::abs(a.u - tone.u) <= phase_tolerance(time);
}

}  // namespace

std::vector<std::array<double, 3>> evolve(const QubitModel& qubit, const Drive& drive, std::span<const double> times) {
  return evolve_from(qubit, drive, 0.0, 0, times);
}

std::vector<std::array<double, 3>> evolve_from(const QubitModel& qubit, const Drive& drive, double from, int level,
                                               std::span<const double> times) {
  std::vector<std::array<double, 3>> out;
  out.reserve(times.size());
  const double end = times.empty() ? 0.0 : times.back();
  // Only the I/Q drives move populations; the Z waveform only turns the
  // phase, which matters between drives. Before the first drive the qubit
  // rests in its ground state, and after the last one it only relaxes.
  const std::vector<Interval> driven = supports({&drive.i, &drive.q}, end);
  Qutrit state(qubit, std::clamp(level, 0, 2));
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
  // From `from` on: the drives before it are over (one that it falls in
  // plays on from there), and a qubit left out of its ground state relaxes
  // at once. (A state of one level has no phase: the frame's may start at 0
  // there.)
  double now = std::max(0.0, from);
  std::uint64_t stepped = 0;  // the steps taken one by one
  bool started = level != 0;  // a drive has played: the state is no longer the ground state
  std::size_t next = 0;  // first drive interval not yet played
  while (next < driven.size() && driven[next].stop <= now) ++next;
  const double coupling = std::numbers::pi * t.rabi;
  const base::CancelToken cancel = base::current_cancel_token();
  // The drive and detuning of step j of a stretch sampled from `from` in
  // steps of h, as the stepping samples them.
  const auto probe = [&](double from, double h, std::size_t j, double& d) {
    const double t0 = from + (static_cast<double>(j) + 0.25) * h, t1 = from + (static_cast<double>(j) + 0.75) * h;
    d = drive.z.empty() ? idle : (detuning(sum_at(drive.z, t0)) + detuning(sum_at(drive.z, t1))) / 2;
    return step_drive(cplx(sum_at(drive.i, t0), sum_at(drive.q, t0)), cplx(sum_at(drive.i, t1), sum_at(drive.q, t1)),
                      coupling);
  };
  // Every breakpoint of the drives, found when a leap is first tried.
  std::optional<std::vector<double>> knots;
  std::size_t failed_leaps = 0;
  struct Leap {
    std::size_t steps = 0;  // the steps leapt over (none: no leap)
    double d = 0;           // the qubit's detuning over them
    std::size_t retry = 0;  // else the step from which another leap may be tried
  };
  // Leaps from step s of a stretch sampled from `from` (the qubit frame
  // there is `frame`) over the steps before the waveforms' next breakpoint,
  // when the drive is one steady tone over them. Between breakpoints every
  // waveform is one expression; it is taken as a tone when its samples say
  // so at the stretch's start, at its end and at 64 points spread over it:
  // the same strength and bias, and the phase that the tone's frequency
  // gives. That frequency comes from the phase over longer and longer spans
  // (a span's whole turns told by the frequency of the one before), so that
  // the rounding of a late sample's phase does not turn into a frequency.
  const auto try_leap = [&](double from, double h, std::size_t s, std::size_t steps, cplx frame) {
    if (!knots) knots = knots_within({&drive.i, &drive.q, &drive.z}, 0.0, end);
    const double start = from + static_cast<double>(s) * h;
    std::size_t m = steps - s;
    // Whole steps before the next breakpoint, less one for its rounding.
    if (const auto knot = std::upper_bound(knots->begin(), knots->end(), start); knot != knots->end()) {
      const double room = std::floor((*knot - start) / h) - 1;
      m = room <= 0 ? 0 : std::min(m, static_cast<std::size_t>(std::min(room, 1e18)));
    }
    Leap leap;
    if (m < kBlockSteps) {
      leap.retry = s + m + 2;  // beyond that breakpoint
      return leap;
    }
    leap.retry = s + (kBlockSteps << std::min<std::size_t>(++failed_leaps, 20));
    double d = 0;
    const StepDrive first = probe(from, h, s, d);
    double omega = first.r > 0 ? std::arg(first.u) / (h / 2) : 0.0;
    const auto fits = [&](std::size_t j, bool finding) {
      double dj = 0;
      const StepDrive p = probe(from, h, j, dj);
      const double time = from + static_cast<double>(j) * h;
      if (!same_tone(p, dj, first, d, time)) return false;
      if (first.r == 0) return true;
      const double span = h * static_cast<double>(j - s);
      const double off = std::arg(p.mean * std::conj(first.mean) * std::polar(1.0, omega * span));
      if (finding) {
        if (!(std::abs(off) < 0.5)) return false;
        omega -= off / span;
        return true;
      }
      return std::abs(off) <= phase_tolerance(time);
    };
    for (std::size_t span = 4096;; span *= 256) {
      const std::size_t j = s + std::min(span, m - 1);
      if (!fits(j, true)) return leap;
      if (j == s + m - 1) break;
    }
    constexpr int kChecks = 64;
    for (int c = 0; c < kChecks; ++c) {
      const double at = (c + 0.381966) / kChecks * static_cast<double>(m - 1);
      if (!fits(s + static_cast<std::size_t>(at), false)) return leap;
    }
    const Mat3 w = state.propagator(h, first.r, d - omega);
    const cplx start_frame = first.r > 0 ? frame * first.mean / first.r : frame;
    state.leap(h, w, start_frame, start_frame * std::polar(1.0, (d - omega) * h * static_cast<double>(m)), m);
    failed_leaps = 0;
    leap.steps = m;
    leap.d = d;
    return leap;
  };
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
      // of samples only. Between blocks a cancel is looked at, and a tone
      // that has stayed steady over a block is leapt over up to the next
      // breakpoint of the waveforms, when that lies far enough.
      std::vector<double> grid, i, q, z;
      std::size_t block = 0, block_end = 0;  // the steps sampled
      std::size_t steady_from = 0;            // the steps since then kept one tone
      std::size_t next_leap = 0;              // no leap is tried before this step
      StepDrive steady{cplx(2, 0), cplx(0), -1};
      double steady_d = std::nan("");
      for (std::size_t s = 0; s < steps;) {
        if (s == block_end) {
          cancel.throw_if_cancelled();
          if (s >= next_leap && s - steady_from >= kBlockSteps) {
            const Leap leap = try_leap(now, h, s, steps, frame);
            if (leap.steps > 0) {
              phi += leap.d * h * static_cast<double>(leap.steps);
              frame = std::polar(1.0, phi);
              s += leap.steps;
              block_end = s;
              steady_from = s;
              last_d = std::nan("");  // the next step finds its propagator afresh
              continue;
            }
            next_leap = leap.retry;
          }
          block = s;
          const std::size_t n = std::min(kBlockSteps, steps - s);
          block_end = s + n;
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
        const std::size_t k = 2 * (s - block);
        double d = idle;
        if (!z.empty()) {
          if (z[k] != last_z[0] || z[k + 1] != last_z[1]) {
            last_z = {z[k], z[k + 1]};
            last_detuning = (detuning(z[k]) + detuning(z[k + 1])) / 2;
          }
          d = last_detuning;
        }
        const StepDrive drives = step_drive(cplx(i[k], q[k]), cplx(i[k + 1], q[k + 1]), coupling);
        const cplx u = drives.u, mean = drives.mean;
        const double r = drives.r;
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
        if (!same_tone(drives, d, steady, steady_d, now + static_cast<double>(s) * h)) {
          steady = drives;
          steady_d = d;
          steady_from = s;
        }
        const cplx turn = step_turn * std::conj(u * u);  // e^{i (d - omega) h}
        state.step(h, w, r > 0 ? frame * mean / r : frame, turn);
        phi += d * h;
        // The qubit frame at the next step's start: afresh now and then, so
        // that products do not drift.
        frame = (s & 255) == 255 ? std::polar(1.0, phi) : frame * step_turn;
        ++s;
        ++stepped;
      }
      now = stop;
      if (now >= driven[next].stop) ++next;
    }
  };
  for (double time : times) {
    advance(time);
    out.push_back(state.populations());
  }
  t_steps_taken += stepped;
  return out;
}

std::uint64_t steps_taken() { return t_steps_taken; }

}  // namespace platform::razud::sim
