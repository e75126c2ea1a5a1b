// Waveforms of the pulse library: functions of time (seconds) built from
// shapes and combined by scaling, shifting and adding.
//
// A waveform is an immutable expression tree. It prints in the library's own
// expression form (`0.2*square(3e-06, 0) >> 1.7e-06`), which keeps the
// numbers exactly as they were given (an integer stays an integer), and it can
// be evaluated at a time or sampled at a rate. New shapes are added as further
// node kinds; the algebra (scale, shift, sum) works on every kind.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/value.hpp"

namespace platform::waveforms {

// Half-open time interval [start, stop) outside which a waveform is zero.
struct Support {
  double start = 0.0;
  double stop = 0.0;
  bool empty() const { return !(stop > start); }
};

// One node of a waveform expression.
class Node {
 public:
  virtual ~Node() = default;
  virtual double at(double t) const = 0;
  virtual Support support() const = 0;
  // Appends the expression text; `context` is the binding strength of the
  // surrounding operator (parentheses are added when this node binds weaker).
  virtual void repr_to(std::string& out, int context) const = 0;
};

// Binding strengths of the printed operators, weakest first.
enum Precedence : int { kShift = 1, kSum = 2, kProduct = 3, kAtom = 4 };

class Waveform final : public base::Object {
 public:
  explicit Waveform(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::string type_name() const override { return "Waveform"; }
  std::string repr() const override;
  // Two waveforms are equal when they are the same expression.
  bool equals(const base::Object& other) const override;

  double operator()(double t) const { return node_->at(t); }
  Support support() const { return node_->support(); }
  // Values at start, start + 1/rate, ... before stop.
  std::vector<double> sample(double rate, double start, double stop) const;
  // Samples over the waveform's own support.
  std::vector<double> sample(double rate) const;

  const std::shared_ptr<const Node>& node() const { return node_; }

 private:
  std::shared_ptr<const Node> node_;
};

// A waveform held by value: cheap to copy, converts to and from the handle
// kind of base::Value.
class Wave {
 public:
  explicit Wave(std::shared_ptr<const Waveform> w) : w_(std::move(w)) {}
  const Waveform& operator*() const { return *w_; }
  const Waveform* operator->() const { return w_.get(); }
  double operator()(double t) const { return (*w_)(t); }
  std::string repr() const { return w_->repr(); }
  base::Value to_value() const;
  // The waveform held by a handle Value; TypeError for anything else.
  static Wave from_value(const base::Value& v);

 private:
  std::shared_ptr<const Waveform> w_;
};

// A rectangle of total length `width` centred on time 0 and of height 1, its
// two edges rising and falling over `edge` seconds (raised-cosine ramps
// inside the window). Both must be numbers >= 0; otherwise TypeError or
// ValueError naming the argument.
Wave square(const base::Value& width, const base::Value& edge = base::Value(0));
// The empty waveform.
Wave zero();

// factor * w: the waveform scaled by a number (int, real or bool).
Wave operator*(const base::Value& factor, const Wave& w);
// w >> d: moved later by d seconds; w << d: moved earlier.
Wave operator>>(const Wave& w, const base::Value& d);
Wave operator<<(const Wave& w, const base::Value& d);
// a + b: the sum of two waveforms.
Wave operator+(const Wave& a, const Wave& b);

}  // namespace platform::waveforms
