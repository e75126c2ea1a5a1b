// The shapes of the pulse library: the leaves of waveform expressions.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

#include "base/clones.hpp"
#include "base/errors.hpp"
#include "base/text.hpp"
#include "base/trig.hpp"
#include "platform/waveforms/intern.hpp"
#include "platform/waveforms/pool.hpp"
#include "platform/waveforms/waveform_detail.hpp"

namespace platform::waveforms {

namespace detail {

namespace {

using base::Value;

// Times and frequencies below are in whatever units the callers use; kInf marks an unbounded side
// of a support or a bound that can't be given.
constexpr double kPi = std::numbers::pi;
constexpr double kInf = std::numeric_limits<double>::infinity();

// Zero counts as positive. In EdgedPulseNode it is only reached past the flat top, where x is
// never 0.
double sign_of(double t) { return t < 0 ? -1.0 : 1.0; }

// Writes name(a, b, ...) with each argument printed by its Number; an empty list gives "name()".
void print_call(std::string& out, const char* name, std::initializer_list<const Number*> args) {
  out += name;
  out += '(';
  bool first = true;
  for (const Number* a : args) {
    if (!first) out += ", ";
    first = false;
    a->repr_to(out);
  }
  out += ')';
}

// ---- square

class SquareNode final : public Node {
 public:
  // The edge is cut to half the width, so the two edges at most meet in the middle. Width 10 and
  // edge 8 give half_ 5 and e_ 5. The support is [-half_, half_].
  SquareNode(const Value& width, const Value& edge, double w, double e)
      : width_(width), edge_(edge), half_(w / 2), e_(std::min(e, w / 2)) {
    support_ = {-half_, half_};
  }

  // Times outside the half-open [-half_, half_) give 0, and so does a NaN time, since every
  // comparison with it fails. With no edge the derivative is 0 everywhere: the jumps at the ends
  // have none.
  void eval(const double* t, double* out, std::size_t n, int order) const override {
    for (std::size_t k = 0; k < n; ++k) {
      const double x = t[k];
      if (!(x >= -half_ && x < half_)) {
        out[k] = 0.0;
        continue;
      }
      // The distance to the nearer end. For half_ 5, e_ 2 and x = -4, from_edge is 1 and the value
      // is 0.5 * (1 - cos(pi / 2)) = 0.5.
      const double from_edge = std::min(x + half_, half_ - x);
      if (e_ <= 0.0 || from_edge >= e_) {
        out[k] = order == 0 ? 1.0 : 0.0;
      } else if (order == 0) {
        out[k] = 0.5 * (1.0 - std::cos(kPi * from_edge / e_));
      } else {
        // The rising left edge has slope +1 and the falling right edge -1. The middle, where both
        // distances are equal, is never reached here because e_ <= half_.
        const double slope = (x + half_ < half_ - x) ? 1.0 : -1.0;
        out[k] = 0.5 * std::sin(kPi * from_edge / e_) * kPi / e_ * slope;
      }
    }
  }
  // The times where the piecewise formula changes: both ends and, with an edge, where each ramp
  // meets the top. When e_ equals half_, both inner knots are 0.
  void knots(std::vector<double>& out) const override {
    out.push_back(-half_);
    out.push_back(half_);
    if (e_ > 0.0) {
      out.push_back(-half_ + e_);
      out.push_back(half_ - e_);
    }
  }
  void key_to(std::string& out) const override { key_head(out, 's', {&width_, &edge_}); }
  // Order-0 values lie in [0, 1] on any span, so the span is ignored.
  double bound(double, double) const override { return 1.0; }
  void repr_to(std::string& out, int) const override { print_call(out, "square", {&width_, &edge_}); }

 private:
  // The arguments as given, kept for keys and printing; half_ and e_ are the checked numbers that
  // evaluation uses.
  Number width_, edge_;
  double half_, e_;
};

// ---- pulses with a flat top and shaped edges

// The layout shared by cosPulse, coshPulse and gaussian: a flat top of
// `flat` seconds between two edges of `edge` seconds each.
struct Layout {
  double half = 0.0;  // half the total length
  double flat = 0.0;  // half the flat top
  double edge = 0.0;  // length of one edge

  // A negative plateau shortens the pulse and removes the flat top. Width 10 and plateau -4 give
  // edge 3, flat 0 and half 3; width 10 and plateau 4 give edge 5, flat 2 and half 7. If width +
  // plateau is below 0, everything is 0, which is an empty pulse.
  static Layout of(double width, double plateau) {
    Layout l;
    double w = width, p = plateau;
    if (p < 0) {  // a pulse of width + plateau without flat top
      w = width + plateau;
      p = 0.0;
    }
    if (w < 0) w = 0.0;
    l.edge = w / 2;
    l.flat = p / 2;
    l.half = l.flat + l.edge;
    return l;
  }
};

enum class EdgeKind { Cos, Cosh, Gauss };

// log(sinh(x)) - x for x >= 0 (-inf at 0): what is left of log(sinh(x))
// once the term that grows with x is taken out, exact for large x, so that
// a ratio of sinh's of large arguments cancels its growth exactly.
double log_sinh_less(double x) {
  if (x == 0.0) return -kInf;
  // Below 20 the direct form is accurate and sinh can't overflow. Above it, log(sinh x) - x =
  // log((1 - e^-2x) / 2) exactly, and no growing number is ever formed.
  if (x < 20.0) return std::log(std::sinh(x)) - x;
  return std::log1p(-std::exp(-2.0 * x)) - std::numbers::ln2;
}

// Below this |eps| the cosh edge is the parabola 1 - u^2 to within a
// double's precision (they differ by about eps^2 / 12).
constexpr double kParabolaEps = 1e-8;

class EdgedPulseNode final : public Node {
 public:
  EdgedPulseNode(EdgeKind kind, const Value& width, const Value& plateau, const Value& eps, double w, double p,
                 double e)
      : kind_(kind), width_(width), plateau_(plateau), eps_(eps),
        l_(Layout::of(w, p)), eps_abs_(std::abs(e)) {
    support_ = {-l_.half, l_.half};
    // norm_ is only needed between the parabola and the logarithm regimes; elsewhere it keeps 1
    // and edge() does not read it. The sign of eps is dropped, so eps and -eps give the same edge.
    // For eps 2, norm_ = sinh(1)^2 ≈ 1.381.
    if (eps_abs_ >= kParabolaEps && eps_abs_ < 40.0) {
      const double s = std::sinh(eps_abs_ / 2);
      norm_ = s * s;
    }
  }

  // The edge at u in [0, 1] (0: top, 1: foot) and its derivative by u.
  double edge(double u, int order) const {
    // Each kind gives 1 at u = 0 and 0 at u = 1.
    switch (kind_) {
      case EdgeKind::Cos:
        return order == 0 ? 0.5 * (1.0 + std::cos(kPi * u)) : -0.5 * kPi * std::sin(kPi * u);
      case EdgeKind::Cosh: {
        // sinh(e (1 + u) / 2) sinh(e (1 - u) / 2) / sinh(e / 2)^2, and its
        // derivative -(e / 2) sinh(e u) / sinh(e / 2)^2: for a large e the
        // growth of the sinh's cancels in logarithms, so that every finite
        // eps gives an edge from 1 down to 0.
        const double e = eps_abs_, h = e / 2;
        // These thresholds are the ones the constructor used for norm_, so the middle branch
        // always has a real norm_.
        if (e < kParabolaEps) return order == 0 ? 1.0 - u * u : -2.0 * u;
        if (e < 40.0) {
          if (order == 0) return std::sinh(h * (1 + u)) * std::sinh(h * (1 - u)) / norm_;
          return -h * std::sinh(e * u) / norm_;
        }
        // Each log_sinh_less takes its argument out, and h(1+u) + h(1-u) - 2h = 0, so the growth
        // cancels with no remainder. At u = 1, log_sinh_less(0) is -inf and the edge is exactly 0.
        if (order == 0) return std::exp(log_sinh_less(h * (1 + u)) + log_sinh_less(h * (1 - u)) - 2 * log_sinh_less(h));
        // sinh(e u) / sinh(h)^2 leaves e u - e = -e(1 - u) of growth in the exponent. At u = 0 the
        // -inf term gives a slope of exactly 0.
        return -h * std::exp(log_sinh_less(e * u) - 2 * log_sinh_less(h) - e * (1 - u));
      }
      case EdgeKind::Gauss: {
        // sigma = edge / (2*sqrt(2*ln 2)): the bell is 1/16 at the foot.
        const double a = 4.0 * std::numbers::ln2;  // u^2 / (2 sigma^2) in units of the edge
        // exp(-4 ln2 u^2) = 2^(-4u^2), which is 1/16 at u = 1. Subtracting 1/16 and dividing by
        // 15/16 maps the bell onto [0, 1]. At u = 0.5, g is 0.5 and the edge is 0.4375 / 0.9375 ≈
        // 0.467.
        const double g = std::exp(-a * u * u);
        if (order == 0) return (g - 1.0 / 16.0) / (15.0 / 16.0);
        return -2.0 * a * u * g / (15.0 / 16.0);
      }
    }
    // Reached only for a kind outside the enum's three values.
    return 0.0;
  }

  void eval(const double* t, double* out, std::size_t n, int order) const override {
    for (std::size_t k = 0; k < n; ++k) {
      const double x = t[k];
      if (!(x >= -l_.half && x < l_.half)) {
        out[k] = 0.0;
        continue;
      }
      // d is how far x lies past the flat top. An edge of 0 (zero width) leaves only the top.
      const double d = std::abs(x) - l_.flat;
      if (d <= 0.0 || l_.edge <= 0.0) {
        out[k] = order == 0 ? 1.0 : 0.0;
        continue;
      }
      // The clamp keeps u at 1 for a time that rounds past the foot but is still below l_.half.
      // The derivative by t is the edge's derivative by u times du/dx = sign(x) / edge. With flat
      // 2, edge 5 and x = -4.5: u is 0.5 and the cosine edge is 0.5.
      const double u = std::min(d / l_.edge, 1.0);
      out[k] = order == 0 ? edge(u, 0) : edge(u, 1) * sign_of(x) / l_.edge;
    }
  }
  void knots(std::vector<double>& out) const override {
    out.push_back(-l_.half);
    out.push_back(l_.half);
    // With no flat top the two edges meet at 0 without a knot.
    if (l_.flat > 0.0 && l_.edge > 0.0) {
      out.push_back(-l_.flat);
      out.push_back(l_.flat);
    }
  }
  void key_to(std::string& out) const override {
    key_head(out, kind_ == EdgeKind::Cos ? 'p' : kind_ == EdgeKind::Cosh ? 'h' : 'g', {&width_, &plateau_, &eps_});
  }
  double bound(double, double) const override { return 1.0; }
  // Only coshPulse prints eps; the other two are printed with the two arguments their makers take.
  void repr_to(std::string& out, int) const override {
    switch (kind_) {
      case EdgeKind::Cos: print_call(out, "cosPulse", {&width_, &plateau_}); break;
      case EdgeKind::Cosh: print_call(out, "coshPulse", {&width_, &plateau_, &eps_}); break;
      case EdgeKind::Gauss: print_call(out, "gaussian", {&width_, &plateau_}); break;
    }
  }

 private:
  EdgeKind kind_;
  Number width_, plateau_, eps_;
  Layout l_;
  double eps_abs_;
  double norm_ = 1.0;
};

// ---- step

class StepNode final : public Node {
 public:
  // The step is centred on 0: it rises from -e_/2 and stays at 1 for ever, hence the unbounded
  // right side of the support.
  StepNode(const Value& edge, double e) : edge_(edge), e_(e) { support_ = {-e_ / 2, kInf}; }
  void eval(const double* t, double* out, std::size_t n, int order) const override {
    const double h = e_ / 2;
    for (std::size_t k = 0; k < n; ++k) {
      const double x = t[k];
      // A hard step: 1 from 0 on, with derivative 0 everywhere.
      if (e_ <= 0.0) {
        out[k] = (order == 0 && x >= 0.0) ? 1.0 : 0.0;
      } else if (x < -h) {
        out[k] = 0.0;
      } else if (x >= h) {
        out[k] = order == 0 ? 1.0 : 0.0;
      } else {
        // A half sine from 0 at -h to 1 at h. With e_ 2, x = 0 gives 0.5.
        out[k] = order == 0 ? 0.5 * (1.0 + std::sin(kPi * x / e_)) : 0.5 * kPi / e_ * std::cos(kPi * x / e_);
      }
    }
  }
  // A hard step has its single knot at 0 (stored as -0.0).
  void knots(std::vector<double>& out) const override {
    out.push_back(-e_ / 2);
    if (e_ > 0.0) out.push_back(e_ / 2);
  }
  void key_to(std::string& out) const override { key_head(out, 't', {&edge_}); }
  double bound(double, double) const override { return 1.0; }
  void repr_to(std::string& out, int) const override { print_call(out, "step", {&edge_}); }

 private:
  Number edge_;
  double e_;
};

// ---- zero

class ZeroNode final : public Node {
 public:
  void eval(const double*, double* out, std::size_t n, int) const override { std::fill(out, out + n, 0.0); }
  void knots(std::vector<double>&) const override {}
  void key_to(std::string& out) const override { key_head(out, '0'); }
  double bound(double, double) const override { return 0.0; }
  void repr_to(std::string& out, int) const override { out += "zero()"; }
  // Zero mixed to any frequency is zero, so both parts share this same node.
  IQ mix(const NodePtr& self, double, double) const override { return {self, self}; }
  bool is_zero() const override { return true; }
};

// ---- carriers

class CarrierNode final : public Node {
 public:
  // wv_ and pv_ are the real values of w and phi, read once for evaluation. phi_given_ only
  // chooses the key tag and whether the phase is printed.
  CarrierNode(bool sine, const Value& w, const Value& phi, bool phi_given)
      : sine_(sine), w_(w), phi_(phi), phi_given_(phi_given), wv_(w_.real()), pv_(phi_.real()) {
    support_ = {-kInf, kInf};
  }

  void eval(const double* t, double* out, std::size_t n, int order) const override {
    for (std::size_t k = 0; k < n; ++k) {
      const double a = wv_ * t[k] + pv_;
      if (order == 0) {
        out[k] = sine_ ? std::sin(a) : std::cos(a);
      } else {
        // The derivative by t: the chain rule brings out the factor wv_.
        out[k] = sine_ ? wv_ * std::cos(a) : -wv_ * std::sin(a);
      }
    }
  }
  void knots(std::vector<double>&) const override {}
  void key_to(std::string& out) const override {
    key_head(out, sine_ ? (phi_given_ ? 'S' : 'Z') : (phi_given_ ? 'K' : 'k'), {&w_, &phi_});
  }
  double bound(double start, double stop) const override {
    // At most 1 while the phase stays a modest finite number (a phase that
    // overflows gives nan).
    const double reach = std::abs(wv_) * std::max(std::abs(start), std::abs(stop)) + std::abs(pv_);
    return reach < 1e300 ? 1.0 : kInf;
  }
  void repr_to(std::string& out, int) const override {
    out += sine_ ? "sin(" : "cos(";
    w_.repr_to(out);
    if (phi_given_) {
      out += ", ";
      phi_.repr_to(out);
    }
    out += ')';
  }
  bool has_carrier() const override { return true; }
  // The angular frequency divided by 2 pi.
  double carrier_frequency() const override { return std::abs(wv_) / (2 * kPi); }
  bool worth_keeping() const override { return false; }
  // The result runs at wv_ - 2 pi hz with phase pv_ - theta. A cosine gives (cos, sin) of that
  // angle and a sine gives (sin, -cos). An hz of wv_ / 2 pi leaves constant parts.
  // make_carrier(double) marks the phase as given only when p is not 0.
  IQ mix(const NodePtr&, double hz, double theta) const override {
    const double w = wv_ - 2 * kPi * hz;
    const double p = pv_ - theta;
    if (!sine_) return {make_carrier(false, w, p), make_carrier(true, w, p)};
    return {make_carrier(true, w, p), make_neg(make_carrier(false, w, p))};
  }

 private:
  bool sine_;
  Number w_, phi_;
  bool phi_given_;
  double wv_, pv_;
};

// ---- DRAG pulse

// What a DRAG pulse's values depend on.
struct DragParams {
  // Plain numbers, so drag_values reads no node and the cloned vector versions share one
  // signature.
  double freq, delta, k, phase, tc;
  Layout l;
};

// The pulse's value (order 0) or derivative (order 1) at the times t[k],
// n <= kChunk: the carrier phases and the raised-cosine angles of all times
// first, their sines and cosines in one vectorised pass, then the sums.
// Cloned for AVX-512 and AVX2 where the processor has them, each giving the
// same values (no fused multiply-add: see CMakeLists.txt).
KV_CLONED_FOR_WIDE_VECTORS void drag_values(const DragParams& p, const double* t, double* out, std::size_t n,
                                           int order) {
  // The stack arrays hold 2 * kChunk values, so n must not exceed kChunk.
  if (n == 0) return;
  const double wd = 2 * kPi * p.delta, wf = 2 * kPi * p.freq;
  const double tc = p.tc, flat = p.l.flat, edge = p.l.edge, half = p.l.half, phase = p.phase;
  const bool edged = edge > 0.0;
  // c is infinite when edge is 0, but then every time counts as on the top and c is never used.
  const double c = kPi / edge;
  // angles[0, n): carrier phases; angles[n, 2n): edge angles pi*u, u in
  // [0, 1] from the top to the foot (0 on the flat top).
  double angles[2 * kChunk], sn[2 * kChunk], cs[2 * kChunk];
  for (std::size_t i = 0; i < n; ++i) {
    const double x = t[i] - tc;
    // The delta term runs from the pulse's centre tc and the freq term from t = 0. Both angles go
    // into one array, so one sincos call serves both.
    angles[i] = wd * x + phase + wf * t[i];
    const double d = std::abs(x) - flat;
    angles[n + i] = d > 0.0 && edged ? kPi * std::min(d / edge, 1.0) : 0.0;
  }
  base::sincos(angles, sn, cs, 2 * n);
  const double* se = sn + n;
  const double* ce = cs + n;
  // The carrier angle's derivative by t.
  const double dtheta = wd + wf;
  const auto sum = [&](auto value) {
    for (std::size_t i = 0; i < n; ++i) {
      const double x = t[i] - tc;
      // The same test that set the edge angle to 0, so top and the angle always agree.
      const bool top = !(std::abs(x) - flat > 0.0 && edged);
      // The raised-cosine edge and its first and second derivatives by t. The sign flips the slope
      // on the rising side; it squares away in e2.
      const double e0 = top ? 1.0 : 0.5 * (1.0 + ce[i]);
      const double e1 = top ? 0.0 : -0.5 * c * se[i] * (x < 0 ? -1.0 : 1.0);
      const double e2 = top ? 0.0 : -0.5 * c * c * ce[i];
      const double v = value(e0, e1, e2, cs[i], sn[i]);
      // Times outside [-half, half) went through sincos too, but give 0 here.
      out[i] = x >= -half && x < half ? v : 0.0;
    }
  };
  if (order == 0)
    sum([&](double e0, double e1, double, double co, double si) { return e0 * co - p.k * e1 * si; });
  else
    sum([&](double e0, double e1, double e2, double co, double si) {
      // The product rule on E cos a - k E' sin a: (E' cos a - E a' sin a) - k (E'' sin a + E' a'
      // cos a), with a' = dtheta.
      return e1 * co - e0 * si * dtheta - p.k * (e2 * si + e1 * co * dtheta);
    });
}

class DragNode final : public Node {
 public:
  // The seven arguments are freq, width, plateau, delta, block_freq, phase and start. With no
  // block_freq, k_ stays 0 and the derivative term vanishes. block_freq 1 / (2 pi) gives k_ -1.
  // The pulse begins at start and is centred half its length later.
  explicit DragNode(const std::array<Number, 7>& args) : args_(args) {
    f_ = args_[0].real();
    l_ = Layout::of(args_[1].real(), args_[2].real());
    delta_ = args_[3].real();
    if (!args_[4].is_none()) {
      const double bf = args_[4].real();
      if (bf == 0.0) throw base::ZeroDivisionError("drag() block_freq must not be 0");
      k_ = -1.0 / (2 * kPi * bf);
    }
    phase_ = args_[5].real();
    start_ = args_[6].real();
    tc_ = start_ + l_.half;
    support_ = {tc_ - l_.half, tc_ + l_.half};
  }

  void eval(const double* t, double* out, std::size_t n, int order) const override {
    drag_values({f_, delta_, k_, phase_, tc_, l_}, t, out, n, order);
  }
  void knots(std::vector<double>& out) const override {
    out.push_back(tc_ - l_.half);
    out.push_back(tc_ + l_.half);
    if (l_.flat > 0.0 && l_.edge > 0.0) {
      out.push_back(tc_ - l_.flat);
      out.push_back(tc_ + l_.flat);
    }
  }
  void key_to(std::string& out) const override {
    key_head(out, 'D', {&args_[0], &args_[1], &args_[2], &args_[3], &args_[4], &args_[5], &args_[6]});
  }
  // A value is E cos(a) - k E' sin(a), at most sqrt(E^2 + (k E')^2): on the
  // flat top E = 1 and E' = 0, on an edge E <= 1 and |E'| <= pi / (2 edge).
  double bound(double start, double stop) const override {
    // A span within the flat top has E = 1 and E' = 0. Otherwise the slope is the largest |k E'|.
    // For k -1 and edge pi / 2 it is 1, and the bound is sqrt 2.
    const bool top = start - tc_ >= -l_.flat && stop - tc_ <= l_.flat;
    if (!(l_.edge > 0.0) || k_ == 0.0 || top) return 1.0;
    const double slope = std::abs(k_) * kPi / (2 * l_.edge);
    return std::sqrt(1.0 + slope * slope);
  }
  void repr_to(std::string& out, int) const override {
    print_call(out, "drag", {&args_[0], &args_[1], &args_[2], &args_[3], &args_[4], &args_[5], &args_[6]});
  }
  bool has_carrier() const override { return true; }
  double carrier_frequency() const override { return std::abs(f_ + delta_); }
  IQ mix(const NodePtr&, double hz, double theta) const override {
    std::array<Number, 7> a = args_;
    a[0] = Number(f_ - hz);
    a[5] = Number(phase_ - theta);
    std::array<Number, 7> b = a;
    b[5] = Number(phase_ - theta - kPi / 2);
    return {make_pooled<DragNode>(std::move(a)), make_pooled<DragNode>(std::move(b))};
  }

 private:
  std::array<Number, 7> args_;
  double f_ = 0, delta_ = 0, k_ = 0, phase_ = 0, start_ = 0, tc_ = 0;
  Layout l_;
};

double non_negative(const Value& v, const char* function, const char* argument) {
  const double x = number(v, function, argument);
  // The negated test also rejects NaN; infinity is rejected as well. The number is returned for
  // the caller's use.
  if (!(x >= 0.0) || !std::isfinite(x))
    throw base::ValueError(std::string(function) + "() " + argument + " must be >= 0, got " + v.repr());
  return x;
}

double finite(const Value& v, const char* function, const char* argument) {
  const double x = number(v, function, argument);
  if (!std::isfinite(x))
    throw base::ValueError(std::string(function) + "() " + argument + " must be finite, got " + v.repr());
  return x;
}

// An edged pulse, shared with the last one made alike.
NodePtr edged_pulse(EdgeKind kind, const Value& width, const Value& plateau, const Value& eps, double w, double p,
                    double e) {
  const char tag = kind == EdgeKind::Cos ? 'p' : kind == EdgeKind::Cosh ? 'h' : 'g';
  return interned(InternKey(tag).number(Number(width)).number(Number(plateau)).number(Number(eps)),
                  [&] { return make_pooled<EdgedPulseNode>(kind, width, plateau, eps, w, p, e); });
}

}  // namespace

// One zero node for the whole program, made on the first call and shared by every caller and
// thread.
NodePtr make_zero() {
  static const NodePtr z = std::make_shared<ZeroNode>();
  return z;
}

// The finite checks throw on a bad argument; their results are not needed. The sine flag keeps sin
// and cos with equal arguments apart, and the phase flag keeps apart two carriers that differ only
// in whether their phase is printed.
NodePtr make_carrier(bool sine, Value w, Value phi, bool phi_given) {
  const char* fn = sine ? "sin" : "cos";
  finite(w, fn, "w");
  finite(phi, fn, "phi");
  return interned(InternKey('k').flag(sine).flag(phi_given).number(Number(w)).number(Number(phi)),
                  [&] { return make_pooled<CarrierNode>(sine, w, phi, phi_given); });
}

NodePtr make_carrier(bool sine, double w, double phi) {
  // A phase of 0.0 or -0.0 counts as not given.
  return make_carrier(sine, Value(w), Value(phi), phi != 0.0);
}

// Width must be at least 0; every other argument must be finite, and block_freq may also be None.
// Every call makes a node of its own, with no interning.
NodePtr make_drag(Value freq, Value width, Value plateau, Value delta, Value block_freq, Value phase, Value start) {
  finite(freq, "drag", "freq");
  non_negative(width, "drag", "width");
  finite(plateau, "drag", "plateau");
  finite(delta, "drag", "delta");
  if (!block_freq.is_none()) finite(block_freq, "drag", "block_freq");
  finite(phase, "drag", "phase");
  finite(start, "drag", "start");
  return make_pooled<DragNode>(std::array<Number, 7>{Number(freq), Number(width), Number(plateau), Number(delta),
                                                     Number(block_freq), Number(phase), Number(start)});
}

}  // namespace detail

using detail::EdgedPulseNode;
using detail::EdgeKind;

Wave square(const base::Value& width, const base::Value& edge) {
  // Interned on the arguments as given, so a width of 2 and one of 2.0 make different nodes.
  const double w = detail::non_negative(width, "square", "width");
  const double e = detail::non_negative(edge, "square", "edge");
  return Wave(detail::interned(detail::InternKey('q').number(detail::Number(width)).number(detail::Number(edge)),
                               [&] { return detail::make_pooled<detail::SquareNode>(width, edge, w, e); }));
}

Wave cosPulse(const base::Value& width, const base::Value& plateau) {
  const double w = detail::non_negative(width, "cosPulse", "width");
  const double p = detail::finite(plateau, "cosPulse", "plateau");
  return Wave(detail::edged_pulse(EdgeKind::Cos, width, plateau, base::Value(), w, p, 0.0));
}

Wave coshPulse(const base::Value& width, const base::Value& plateau, const base::Value& eps) {
  const double w = detail::non_negative(width, "coshPulse", "width");
  const double p = detail::finite(plateau, "coshPulse", "plateau");
  // eps may be negative. The key keeps its sign, so eps and -eps make distinct nodes with equal
  // values.
  const double e = detail::finite(eps, "coshPulse", "eps");
  return Wave(detail::edged_pulse(EdgeKind::Cosh, width, plateau, eps, w, p, e));
}

Wave gaussian(const base::Value& width, const base::Value& plateau) {
  const double w = detail::non_negative(width, "gaussian", "width");
  const double p = detail::finite(plateau, "gaussian", "plateau");
  return Wave(detail::edged_pulse(EdgeKind::Gauss, width, plateau, base::Value(), w, p, 0.0));
}

Wave step(const base::Value& edge) {
  const double e = detail::non_negative(edge, "step", "edge");
  // Each call makes its own node.
  return Wave(detail::make_pooled<detail::StepNode>(edge, e));
}

Wave zero() { return Wave(detail::make_zero()); }

Wave cos(const base::Value& w, const base::Value& phi) {
  // The phase counts as given unless it is the integer 0. cos(w, 0.0) keeps and prints its phase,
  // while cos(w, 0) prints as cos(w).
  const bool given = !(phi.is_int() && phi.as_int() == 0);
  return Wave(detail::make_carrier(false, w, phi, given));
}

Wave sin(const base::Value& w, const base::Value& phi) {
  const bool given = !(phi.is_int() && phi.as_int() == 0);
  return Wave(detail::make_carrier(true, w, phi, given));
}

Wave drag(const base::Value& freq, const base::Value& width, const base::Value& plateau, const base::Value& delta,
          const base::Value& block_freq, const base::Value& phase, const base::Value& start) {
  return Wave(detail::make_drag(freq, width, plateau, delta, block_freq, phase, start));
}

}  // namespace platform::waveforms
