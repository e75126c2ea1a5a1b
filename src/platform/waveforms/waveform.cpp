#include "platform/waveforms/waveform.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/errors.hpp"
#include "base/text.hpp"

namespace platform::waveforms {

namespace {

using base::Value;

// A number argument of the library: bool, int or real.
double number(const Value& v, const char* function, const char* argument) {
  if (!v.is_real_like())
    throw base::TypeError(std::string(function) + "() argument '" + argument +
                          "' must be a number, not " + v.type_name());
  return v.to_real();
}

void open(std::string& out, int own, int context) {
  if (own < context) out += '(';
}
void close(std::string& out, int own, int context) {
  if (own < context) out += ')';
}

class SquareNode final : public Node {
 public:
  SquareNode(Value width, Value edge, double w, double e)
      : width_(std::move(width)), edge_(std::move(edge)), w_(w), e_(std::min(e, w / 2)) {}

  double at(double t) const override {
    const double half = w_ / 2;
    if (!(t >= -half && t < half)) return 0.0;
    const double from_edge = std::min(t + half, half - t);
    if (e_ <= 0.0 || from_edge >= e_) return 1.0;
    return 0.5 * (1.0 - std::cos(std::numbers::pi * from_edge / e_));
  }
  Support support() const override { return {-w_ / 2, w_ / 2}; }
  void repr_to(std::string& out, int) const override {
    out += "square(";
    base::repr_to(out, width_);
    out += ", ";
    base::repr_to(out, edge_);
    out += ')';
  }

 private:
  Value width_, edge_;
  double w_, e_;
};

class ZeroNode final : public Node {
 public:
  double at(double) const override { return 0.0; }
  Support support() const override { return {}; }
  void repr_to(std::string& out, int) const override { out += "zero()"; }
};

class ScaledNode final : public Node {
 public:
  ScaledNode(Value factor, std::shared_ptr<const Node> child)
      : factor_(std::move(factor)), f_(factor_.to_real()), child_(std::move(child)) {}
  double at(double t) const override { return f_ * child_->at(t); }
  Support support() const override { return child_->support(); }
  void repr_to(std::string& out, int context) const override {
    open(out, kProduct, context);
    base::repr_to(out, factor_);
    out += '*';
    child_->repr_to(out, kProduct);
    close(out, kProduct, context);
  }

 private:
  Value factor_;
  double f_;
  std::shared_ptr<const Node> child_;
};

class ShiftedNode final : public Node {
 public:
  ShiftedNode(std::shared_ptr<const Node> child, Value delay, bool later)
      : child_(std::move(child)), delay_(std::move(delay)), d_(later ? delay_.to_real() : -delay_.to_real()),
        later_(later) {}
  double at(double t) const override { return child_->at(t - d_); }
  Support support() const override {
    auto s = child_->support();
    if (s.empty()) return s;
    return {s.start + d_, s.stop + d_};
  }
  void repr_to(std::string& out, int context) const override {
    open(out, kShift, context);
    child_->repr_to(out, kShift);
    out += later_ ? " >> " : " << ";
    base::repr_to(out, delay_);
    close(out, kShift, context);
  }

 private:
  std::shared_ptr<const Node> child_;
  Value delay_;
  double d_;
  bool later_;
};

class SumNode final : public Node {
 public:
  SumNode(std::shared_ptr<const Node> a, std::shared_ptr<const Node> b) : a_(std::move(a)), b_(std::move(b)) {}
  double at(double t) const override { return a_->at(t) + b_->at(t); }
  Support support() const override {
    auto x = a_->support();
    auto y = b_->support();
    if (x.empty()) return y;
    if (y.empty()) return x;
    return {std::min(x.start, y.start), std::max(x.stop, y.stop)};
  }
  void repr_to(std::string& out, int context) const override {
    open(out, kSum, context);
    a_->repr_to(out, kSum);
    out += " + ";
    b_->repr_to(out, kProduct);
    close(out, kSum, context);
  }

 private:
  std::shared_ptr<const Node> a_, b_;
};

Wave make(std::shared_ptr<const Node> node) {
  return Wave(std::make_shared<const Waveform>(std::move(node)));
}

}  // namespace

std::string Waveform::repr() const {
  std::string out;
  node_->repr_to(out, 0);
  return out;
}

bool Waveform::equals(const base::Object& other) const {
  const auto* w = dynamic_cast<const Waveform*>(&other);
  return w != nullptr && (w == this || w->repr() == repr());
}

std::vector<double> Waveform::sample(double rate, double start, double stop) const {
  if (!(rate > 0.0) || !std::isfinite(rate)) throw base::ValueError("sample rate must be a positive number");
  std::vector<double> out;
  if (!(stop > start)) return out;
  const auto n = static_cast<std::size_t>(std::llround((stop - start) * rate));
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(node_->at(start + static_cast<double>(i) / rate));
  return out;
}

std::vector<double> Waveform::sample(double rate) const {
  const auto s = support();
  return sample(rate, s.start, s.stop);
}

Value Wave::to_value() const {
  return Value(std::const_pointer_cast<Waveform>(w_));
}

Wave Wave::from_value(const Value& v) {
  auto w = v.as<Waveform>();
  if (!w) throw base::TypeError("expected a waveform, not " + v.type_name());
  return Wave(std::move(w));
}

Wave square(const Value& width, const Value& edge) {
  const double w = number(width, "square", "width");
  const double e = number(edge, "square", "edge");
  if (!(w >= 0.0) || !std::isfinite(w)) throw base::ValueError("square() width must be >= 0, got " + width.repr());
  if (!(e >= 0.0) || !std::isfinite(e)) throw base::ValueError("square() edge must be >= 0, got " + edge.repr());
  return make(std::make_shared<SquareNode>(width, edge, w, e));
}

Wave zero() {
  static const Wave z = make(std::make_shared<ZeroNode>());
  return z;
}

Wave operator*(const Value& factor, const Wave& w) {
  if (!factor.is_real_like())
    throw base::TypeError("unsupported operand type(s) for *: '" + factor.type_name() + "' and 'Waveform'");
  return make(std::make_shared<ScaledNode>(factor, w->node()));
}

Wave operator>>(const Wave& w, const Value& d) {
  if (!d.is_real_like())
    throw base::TypeError("unsupported operand type(s) for >>: 'Waveform' and '" + d.type_name() + "'");
  return make(std::make_shared<ShiftedNode>(w->node(), d, true));
}

Wave operator<<(const Wave& w, const Value& d) {
  if (!d.is_real_like())
    throw base::TypeError("unsupported operand type(s) for <<: 'Waveform' and '" + d.type_name() + "'");
  return make(std::make_shared<ShiftedNode>(w->node(), d, false));
}

Wave operator+(const Wave& a, const Wave& b) {
  return make(std::make_shared<SumNode>(a->node(), b->node()));
}

}  // namespace platform::waveforms
