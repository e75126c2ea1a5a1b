// Waveforms of the pulse library: functions of time (seconds) built from
// shapes and combined by scaling, shifting, adding and multiplying.
//
// A waveform is an expression. It prints in the library's own expression
// form (`0.2*square(3e-06, 0) >> 1.7e-06`), which keeps the numbers exactly as
// they were given (an integer stays an integer), and `wave_eval` reads every
// printed form back to an equal waveform. Two waveforms are equal when they
// print the same.
//
// Shapes are centred on time 0 with height 1; a shape of total length L
// shifted by L/2 runs from 0 to L. Supports are half-open [start, stop) and
// may be infinite (`cos`, `step`) or empty (`zero`). A product lives on the
// intersection of its factors' supports, a sum on the hull of its terms'.
//
// A sum is one flat list of terms sorted by where they start (a stack,
// `WaveVStack`): adding a pulse to a stack never nests, and sampling visits
// each term only over its own support, so a channel of 10^5 pulses costs
// samples + pulses, not samples x pulses.
//
// A `Wave` is a shared handle: everyone who holds it sees the same object.
// The window (`start`, `stop`, `bounds`) and a stack's terms (`wlist`) can be
// assigned on that object; everything else about a waveform is fixed. One
// object is read and changed from one thread at a time; the expressions
// inside are immutable and shared freely.
//
// Errors: a shape argument that is no number is a TypeError naming the
// function and argument; a negative width or edge a ValueError; algebra with
// something that is not a number or waveform a TypeError with Python's text.
#pragma once

#include <cstddef>
#include <memory>
#include <numbers>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/value.hpp"
#include "platform/waveforms/pool.hpp"

namespace platform::waveforms {

class Waveform;

namespace detail {
class Node;
class SpanIndex;
// For the library's operators: whether `w` is a plain expression (no stack,
// no window, no assigned breakpoints) that only one handle holds, and
// replacing its expression in place.
bool reusable(const std::shared_ptr<Waveform>& w);
void rebind(Waveform& w, std::shared_ptr<const Node> node);
// The expression of a reusable waveform, moved out (rebind puts one back).
std::shared_ptr<const Node> take(Waveform& w);
}  // namespace detail

// The most samples one call of `Waveform::sample` makes: the setting
// KORVENDAL_WAVE_MAX_SAMPLES (read at every call), else 2^27.
inline constexpr const char* kMaxSamplesSetting = "KORVENDAL_WAVE_MAX_SAMPLES";
inline constexpr std::size_t kDefaultMaxSamples = std::size_t{1} << 27;
std::size_t max_samples();
// How close (in periods) a support end must be to a sample time to count as
// lying on it when sampling.
inline constexpr double kEdgeFraction = 1e-6;

// Half-open time interval [start, stop) outside which a waveform is zero;
// the ends may be infinite.
struct Support {
  double start = 0.0;
  double stop = 0.0;
  bool empty() const { return !(stop > start); }
  bool finite() const;
};

class Wave;

// One term of a stack: its breakpoints and the term itself.
struct StackEntry {
  std::vector<double> bounds;
  std::shared_ptr<const detail::Node> piece;
  // The term as a waveform of its own (a new handle).
  Wave wave() const;
};

class Waveform final : public base::Object {
 public:
  // A waveform over an expression.
  explicit Waveform(std::shared_ptr<const detail::Node> node);
  // An empty stack.
  Waveform();

  std::string type_name() const override { return stack_ ? "WaveVStack" : "Waveform"; }
  std::string repr() const override;
  bool equals(const base::Object& other) const override;
  std::size_t hash() const override;

  bool is_stack() const { return stack_; }

  // Appends an exact binary form of the waveform, cheaper to make than its
  // printed form, for keys of memos: the expression (a stack's terms one by
  // one, with the breakpoints assigned to them), the assigned breakpoints and
  // the window. Waveforms with the same form print the same, take the same
  // values and have the same breakpoints and terms.
  void key_to(std::string& out) const;
  // The same, stopped once `out` holds more than `most` bytes (a stack of
  // many terms, whose form is as large as it): false then, and `out` holds
  // a part of the form.
  bool key_to(std::string& out, std::size_t most) const;

  // ---- evaluation
  double operator()(double t) const;
  // out[k] = value at t[k] (any order; sorted times are faster on stacks).
  void eval(std::span<const double> t, std::span<double> out) const;
  // Values at start, start + 1/rate, ... before stop. ValueError for a rate
  // that is not a positive number, and for more samples than `max_samples()`
  // (refused before anything is allocated). A term's support ends within
  // `kEdgeFraction` of a period of a sample time count as lying on it: the
  // sample at its start is inside, the one at its stop outside, so a pulse
  // has as many samples as its length says wherever it is placed.
  std::vector<double> sample(double rate, double start, double stop) const;
  // Samples over the waveform's own support; ValueError when the support is
  // infinite.
  std::vector<double> sample(double rate) const;

  // A bound of the size of the values that evaluation and sampling give at
  // times in [start, stop] (finite), with room for their rounding: +inf
  // when the expression cannot tell (a derivative, a sum of very many
  // terms), nan when one of its numbers is nan.
  double bound(double start, double stop) const;
  // The highest frequency of its carriers, in Hz (the tones it plays, as far
  // as its expression tells them: its envelopes' own width in frequency is
  // not counted); 0 for a waveform without carrier.
  double carrier_frequency() const;

  // ---- window
  Support support() const;
  double start() const { return support().start; }
  double stop() const { return support().stop; }
  // Zero before `start` / from `stop` on; the window replaces an earlier one.
  void set_start(double start);
  void set_stop(double stop);
  // The breakpoints: support ends and the times where pieces meet, sorted.
  std::vector<double> bounds() const;
  // Takes new breakpoints (ascending): the first and last become the window,
  // the list is what `bounds` answers afterwards.
  void set_bounds(std::vector<double> bounds);

  // ---- stacks (TypeError on a waveform that is no stack)
  std::size_t size() const;
  std::vector<StackEntry> wlist() const;
  void set_wlist(std::vector<StackEntry> entries);
  // Passes every term's breakpoints (as `wlist` answers them) through `snap`
  // and takes them back as `set_wlist` would, without copying the terms out
  // and in. With `only_if_moved`, a stack whose breakpoints all stay as they
  // are is left untouched. ValueError (and no change) when a snapped list is
  // not ascending.
  void snap_wlist(double (*snap)(double), bool only_if_moved);
  // Adds a term in place, keeping the terms sorted by start.
  void add(const Wave& term);
  void add(std::shared_ptr<const detail::Node> term);

  // An equivalent waveform: a stack without its empty terms (the single
  // remaining term itself, or zero() when none remains); other waveforms
  // unchanged.
  Wave simplify() const;
  // simplify(), then every breakpoint of the result passed through `snap`
  // and taken back (set_bounds on a single waveform; on a stack as
  // snap_wlist(snap, true) does), in one pass over the terms.
  Wave simplify_snapped(double (*snap)(double)) const;

  // The expression (for a stack: the flat sum of its terms).
  const std::shared_ptr<const detail::Node>& node() const;

 private:
  friend bool detail::reusable(const std::shared_ptr<Waveform>& w);
  friend void detail::rebind(Waveform& w, std::shared_ptr<const detail::Node> node);
  friend std::shared_ptr<const detail::Node> detail::take(Waveform& w);
  friend void add_iq_relative(const Wave& w, double lo_freq, Waveform* i, Waveform* q);
  void require_stack(const char* what) const;
  void window(double start, double stop);
  void settle_edges(double rate, double start, std::vector<double>& out) const;
  struct Term;
  // Calls f(term) for the stack's terms whose support meets [lo, hi], in
  // order (through the index of a stack of many terms).
  template <class F>
  void each_term_meeting(double lo, double hi, F&& f) const;
  // A change of the terms or the window: the cached sum and index go.
  void changed() {
    node_.reset();
    index_.reset();
  }

  // A term as the stack keeps it: its assigned breakpoints (empty: its
  // natural ones) in pooled memory, and the term itself.
  struct Term {
    std::vector<double, detail::PoolAllocator<double>> bounds;
    std::shared_ptr<const detail::Node> piece;
  };

  bool stack_ = false;
  std::shared_ptr<const detail::Node> node_;               // expression, or cached sum of a stack
  std::vector<Term, detail::PoolAllocator<Term>> entries_;  // a stack's terms, sorted by start
  std::vector<double> bounds_;                             // assigned breakpoints, when any
  bool has_window_ = false;
  double window_start_ = 0.0, window_stop_ = 0.0;          // a stack's assigned window
  mutable std::shared_ptr<const detail::SpanIndex> index_;  // of the terms' supports, made when needed
};

// A waveform handle: cheap to copy, converts to and from the handle kind of
// base::Value.
class Wave {
 public:
  explicit Wave(std::shared_ptr<Waveform> w) : w_(std::move(w)) {}
  explicit Wave(std::shared_ptr<const detail::Node> node);

  Waveform& operator*() const { return *w_; }
  Waveform* operator->() const { return w_.get(); }
  double operator()(double t) const { return (*w_)(t); }
  std::string repr() const { return w_->repr(); }
  const std::shared_ptr<Waveform>& ptr() const { return w_; }
  base::Value to_value() const&;
  // The same, handing this handle's reference over.
  base::Value to_value() &&;
  // The waveform held by a handle Value; TypeError for anything else.
  static Wave from_value(const base::Value& v);

 private:
  std::shared_ptr<Waveform> w_;
};

// An empty stack, to which terms are added in place.
Wave stack();

// While one lives on a thread, a product's factor that several expressions
// share (the envelope of a drive's I and Q parts, as `mixing` and
// `iq_relative` make them) keeps its values for the chunks of times it was
// evaluated at: the other products that ask for the very same times take
// them instead of evaluating again. The values are those an evaluation
// gives. The waveforms evaluated must live as long as the scope; scopes do
// not nest (an inner one keeps nothing).
class SharedFactorScope {
 public:
  SharedFactorScope();
  ~SharedFactorScope();
  SharedFactorScope(const SharedFactorScope&) = delete;
  SharedFactorScope& operator=(const SharedFactorScope&) = delete;

 private:
  bool owner_ = false;
};

// Parts of pulses made alike share one node (the one made last with the
// same arguments while it lives), which keeps a sequence of many alike
// pulses small; finding it takes a look-up in a table that lies cold
// between a sweep's points. Within this scope, on this thread, the first
// `count` parts are made afresh without a look-up (and are not found by
// later ones): a circuit of a few pulses, made point after point, saves the
// look-ups, and one of many pulses still shares all but its first parts.
// Scopes nest: an inner one gives its own count, and the outer's rest
// counts again after it.
class FreshPartsScope {
 public:
  explicit FreshPartsScope(std::size_t count);
  ~FreshPartsScope();
  FreshPartsScope(const FreshPartsScope&) = delete;
  FreshPartsScope& operator=(const FreshPartsScope&) = delete;

 private:
  std::size_t outer_;
};

// The parts a circuit's pulses make afresh, as its compile and the
// instruments that play it take them: some hundred pulses' worth.
inline constexpr std::size_t kFreshPartsOfACircuit = 1024;

inline constexpr double pi = std::numbers::pi;

// ---- shapes (arguments: numbers; int, real or bool)
// Rectangle of total length `width`, its edges rising and falling over
// `edge` seconds inside the window (raised-cosine ramps).
Wave square(const base::Value& width, const base::Value& edge = base::Value(std::int64_t{0}));
// Cosine-edged pulse of total length width + plateau: a flat top of length
// `plateau` between two raised-cosine halves of total length `width`. A
// negative plateau gives a pulse of width + plateau without flat top; width
// 0 a rectangle of length plateau.
Wave cosPulse(const base::Value& width, const base::Value& plateau = base::Value(0.0));
// The same with hyperbolic-cosine edges; `eps` bends them (eps -> 0 gives
// parabolic edges, taken as the limit at eps 0).
Wave coshPulse(const base::Value& width, const base::Value& plateau = base::Value(0.0),
               const base::Value& eps = base::Value(1.0));
// The same with Gaussian edges, cut at width/2 and lowered to reach 0 there.
Wave gaussian(const base::Value& width, const base::Value& plateau = base::Value(0.0));
// Unit step at time 0 rising over `edge` (support [-edge/2, +inf)).
Wave step(const base::Value& edge = base::Value(std::int64_t{0}));
// The empty waveform.
Wave zero();
// cos(w*t + phi) and sin(w*t + phi): angular frequency w, phase 0 at time 0
// unless `phi` is given.
Wave cos(const base::Value& w, const base::Value& phi = base::Value(std::int64_t{0}));
Wave sin(const base::Value& w, const base::Value& phi = base::Value(std::int64_t{0}));
// A DRAG drive pulse: a cosine-edged envelope of width + plateau starting at
// `start`, its derivative added in quadrature with the factor
// -1/(2*pi*block_freq) (none: no correction), detuned by `delta` (phase 0 at
// the envelope's centre), on the carrier `freq` (phase 0 at time 0) with the
// extra phase `phase`: Re[(E + i*k*E') * exp(i*(2*pi*delta*(t - tc) + phase)) *
// exp(i*2*pi*freq*t)].
Wave drag(const base::Value& freq, const base::Value& width, const base::Value& plateau, const base::Value& delta,
          const base::Value& block_freq, const base::Value& phase, const base::Value& start);
// The waveform inside [start, stop), zero outside.
Wave clip(const Wave& w, const base::Value& start, const base::Value& stop);
// The first time derivative (ValueError for the derivative of a derivative).
Wave diff(const Wave& w);

// mixing(wave, phase=, freq=, DRAGScaling=): (I, Q) with
// I + iQ = (wave + i*s*wave') * exp(i*(2*pi*freq*t + phase)), s the DRAG
// scaling (none: 0).
std::pair<Wave, Wave> mixing(const Wave& wave, const base::Value& phase = base::Value(std::int64_t{0}),
                             const base::Value& freq = base::Value(std::int64_t{0}),
                             const base::Value& DRAGScaling = base::Value());
// mixing(I, Q, freq=): the pair Re and Im of (I + iQ) * exp(i*2*pi*freq*t).
std::pair<Wave, Wave> mixing(const Wave& I, const Wave& Q, const base::Value& freq);

// The I and Q parts of a real waveform relative to a local oscillator at
// `lo_freq` Hz, formed on the expression: w = Re[(I + iQ) * exp(i*2*pi*lo*t)].
std::pair<Wave, Wave> iq_relative(const Wave& w, double lo_freq);
// The same parts added to the stacks `i` and `q` (either may be null; the
// parts are formed all the same): the terms that adding iq_relative's parts
// would add, in the same places, formed term by term from a stack without
// making its sum first. Errors as iq_relative's, raised before either stack
// takes a term.
void add_iq_relative(const Wave& w, double lo_freq, Waveform* i, Waveform* q);

// ---- algebra
// Every operator gives a new waveform and leaves its operands as they were;
// a temporary operand that nobody else holds is reused for the result.
// factor * w, w * factor: scaled by a number (int, real or bool).
Wave operator*(const base::Value& factor, Wave w);
Wave operator*(Wave w, const base::Value& factor);
// w1 * w2: the product, living on the intersection of the supports.
Wave operator*(Wave a, const Wave& b);
// w / number.
Wave operator/(Wave w, const base::Value& divisor);
// w >> d: moved later by d seconds; w << d: moved earlier.
Wave operator>>(Wave w, const base::Value& d);
Wave operator<<(Wave w, const base::Value& d);
// Sums and differences: a stack of the terms of both sides.
Wave operator+(Wave a, const Wave& b);
Wave operator-(Wave a, const Wave& b);
Wave operator-(Wave w);

}  // namespace platform::waveforms
