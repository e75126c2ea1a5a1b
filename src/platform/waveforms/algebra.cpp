// The algebra of waveform expressions: scaling, division, negation, shifts,
// products, flat sums, windows and derivatives.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "platform/waveforms/intern.hpp"
#include "platform/waveforms/pool.hpp"
#include "platform/waveforms/span_index.hpp"
#include "platform/waveforms/waveform_detail.hpp"

namespace platform::waveforms::detail {

namespace {

using base::Value;

// Used as the "unknown" bound and as the sort key of terms with empty support.
constexpr double kPi = std::numbers::pi;
constexpr double kInf = std::numeric_limits<double>::infinity();

// The overlap of two supports, or an empty support if either is empty or they do not meet. For
// example, {0,10} and {5,20} give {5,10}.
Support intersect(Support a, Support b) {
  if (a.empty() || b.empty()) return {};
  const Support s{std::max(a.start, b.start), std::min(a.stop, b.stop)};
  return s.empty() ? Support{} : s;
}

// Only the knots appended from `from` on are filtered, so knots that callers gathered earlier
// stay. Knots equal to an edge are kept, and an empty support drops them all.
void keep_inside(std::vector<double>& knots, std::size_t from, Support s) {
  auto it = std::remove_if(knots.begin() + static_cast<std::ptrdiff_t>(from), knots.end(),
                           [&](double k) { return s.empty() || k < s.start || k > s.stop; });
  knots.erase(it, knots.end());
}

// A child multiplied by a constant. factor_ keeps the given value for keys and repr, and f_ is its
// real value for evaluation. The support stays the child's, even for a zero factor.
class ScaledNode final : public Node {
 public:
  ScaledNode(const Value& factor, NodePtr child) : factor_(factor), f_(factor_.real()), child_(std::move(child)) {
    support_ = child_->support();
  }
  void eval(const double* t, double* out, std::size_t n, int order) const override {
    child_->eval(t, out, n, order);
    for (std::size_t k = 0; k < n; ++k) out[k] *= f_;
  }
  void knots(std::vector<double>& out) const override { child_->knots(out); }
  void key_to(std::string& out) const override {
    key_head(out, '*', {&factor_});
    child_->key_to(out);
  }
  double bound(double start, double stop) const override { return std::abs(f_) * child_->bound(start, stop); }
  int precedence() const override { return kProduct; }
  void repr_to(std::string& out, int context) const override {
    open_paren(out, kProduct, context);
    factor_.repr_to(out);
    out += '*';
    // The right operand is printed at kProduct+1, so a product child gets parentheses there.
    child_->repr_to(out, kProduct + 1);
    close_paren(out, kProduct, context);
  }
  bool has_carrier() const override { return child_->has_carrier(); }
  double carrier_frequency() const override { return child_->carrier_frequency(); }
  bool has_derivative() const override { return child_->has_derivative(); }
  // Scaling commutes with mixing, so the child is mixed and both parts are rescaled by the same
  // factor.
  IQ mix(const NodePtr&, double hz, double theta) const override {
    const IQ c = child_->mix(child_, hz, theta);
    const Value factor = factor_.value();
    return {make_scaled(factor, c.i), make_scaled(factor, c.q)};
  }

 private:
  Number factor_;
  double f_;
  NodePtr child_;
};

// A child divided by a constant. make_divided has already rejected a zero divisor.
class DividedNode final : public Node {
 public:
  DividedNode(NodePtr child, const Value& divisor) : child_(std::move(child)), divisor_(divisor), d_(divisor_.real()) {
    support_ = child_->support();
  }
  void eval(const double* t, double* out, std::size_t n, int order) const override {
    child_->eval(t, out, n, order);
    for (std::size_t k = 0; k < n; ++k) out[k] /= d_;
  }
  void knots(std::vector<double>& out) const override { child_->knots(out); }
  void key_to(std::string& out) const override {
    key_head(out, '/', {&divisor_});
    child_->key_to(out);
  }
  double bound(double start, double stop) const override { return child_->bound(start, stop) / std::abs(d_); }
  int precedence() const override { return kProduct; }
  void repr_to(std::string& out, int context) const override {
    open_paren(out, kProduct, context);
    // The left operand is printed at kProduct, so a product on the left needs no parentheses.
    child_->repr_to(out, kProduct);
    out += '/';
    divisor_.repr_to(out);
    close_paren(out, kProduct, context);
  }
  bool has_carrier() const override { return child_->has_carrier(); }
  double carrier_frequency() const override { return child_->carrier_frequency(); }
  bool has_derivative() const override { return child_->has_derivative(); }
  IQ mix(const NodePtr&, double hz, double theta) const override {
    const IQ c = child_->mix(child_, hz, theta);
    const Value divisor = divisor_.value();
    return {make_divided(c.i, divisor), make_divided(c.q, divisor)};
  }

 private:
  NodePtr child_;
  Number divisor_;
  double d_;
};

// The bound is the child's, since |-x| = |x|. is_neg and child let SumNode print a negated term as
// a subtraction.
class NegNode final : public Node {
 public:
  explicit NegNode(NodePtr child) : child_(std::move(child)) { support_ = child_->support(); }
  void eval(const double* t, double* out, std::size_t n, int order) const override {
    child_->eval(t, out, n, order);
    for (std::size_t k = 0; k < n; ++k) out[k] = -out[k];
  }
  void knots(std::vector<double>& out) const override { child_->knots(out); }
  void key_to(std::string& out) const override {
    key_head(out, '-');
    child_->key_to(out);
  }
  double bound(double start, double stop) const override { return child_->bound(start, stop); }
  int precedence() const override { return kUnary; }
  void repr_to(std::string& out, int context) const override {
    open_paren(out, kUnary, context);
    out += '-';
    child_->repr_to(out, kUnary);
    close_paren(out, kUnary, context);
  }
  bool has_carrier() const override { return child_->has_carrier(); }
  double carrier_frequency() const override { return child_->carrier_frequency(); }
  bool has_derivative() const override { return child_->has_derivative(); }
  IQ mix(const NodePtr&, double hz, double theta) const override {
    const IQ c = child_->mix(child_, hz, theta);
    return {make_neg(c.i), make_neg(c.q)};
  }
  bool is_neg() const override { return true; }
  const NodePtr& child() const { return child_; }

 private:
  NodePtr child_;
};

class ShiftedNode final : public Node {
 public:
  // d_ is signed: positive for >> (later), negative for <<. For example, a child with support
  // {0,10} shifted later by 3 has support {3,13}.
  ShiftedNode(NodePtr child, const Value& delay, bool later)
      : child_(std::move(child)), delay_(delay), d_(later ? delay_.real() : -delay_.real()),
        later_(later) {
    const Support s = child_->support();
    support_ = s.empty() ? s : Support{s.start + d_, s.stop + d_};
  }
  void eval(const double* t, double* out, std::size_t n, int order) const override {
    // A stack buffer of kChunk times, so n must not exceed kChunk. eval_all keeps to this.
    std::array<double, kChunk> shifted;
    for (std::size_t k = 0; k < n; ++k) shifted[k] = t[k] - d_;
    child_->eval(shifted.data(), out, n, order);
  }
  void knots(std::vector<double>& out) const override {
    const std::size_t from = out.size();
    child_->knots(out);
    for (std::size_t k = from; k < out.size(); ++k) out[k] += d_;
  }
  void key_to(std::string& out) const override {
    key_head(out, later_ ? '>' : '<', {&delay_});
    child_->key_to(out);
  }
  // The query window is moved back into the child's own time.
  double bound(double start, double stop) const override { return child_->bound(start - d_, stop - d_); }
  int precedence() const override { return kShift; }
  void repr_to(std::string& out, int context) const override {
    open_paren(out, kShift, context);
    child_->repr_to(out, kShift);
    out += later_ ? " >> " : " << ";
    delay_.repr_to(out);
    close_paren(out, kShift, context);
  }
  bool has_carrier() const override { return child_->has_carrier(); }
  double carrier_frequency() const override { return child_->carrier_frequency(); }
  bool has_derivative() const override { return child_->has_derivative(); }
  IQ mix(const NodePtr&, double hz, double theta) const override {
    // child(t - d) against cos(w t + theta) is child(s) against
    // cos(w s + theta + w d) with s = t - d.
    const double inner = std::remainder(theta + 2 * kPi * hz * d_, 2 * kPi);
    const IQ c = child_->mix(child_, hz, inner);
    const Value delay = delay_.value();
    return {make_shifted(c.i, delay, later_), make_shifted(c.q, delay, later_)};
  }

 private:
  NodePtr child_;
  Number delay_;
  double d_;
  bool later_;
};

// The kept values of shared factors while a SharedFactorScope lives: chunk
// after chunk in the order they were evaluated, so that the next product
// over the same times finds its chunk at `next`.
struct FactorMemo {
  // `at` is the offset of this chunk's times in `times` and of its values in `values`.
  struct Entry {
    const Node* node;
    int order;
    std::size_t n, at;
  };
  // Beyond 65536 kept values or 1024 entries, new chunks are still computed but are no longer
  // stored.
  static constexpr std::size_t kMostValues = std::size_t{1} << 16;
  static constexpr std::size_t kMostEntries = 1024;
  std::vector<Entry> entries;
  std::vector<double> times, values;
  std::size_t next = 0;
  bool active = false;

  // Times are compared bit for bit, so only exactly the same time values reuse a chunk.
  bool same(const Entry& e, const Node& node, const double* t, std::size_t n, int order) const {
    return e.node == &node && e.order == order && e.n == n &&
           std::memcmp(times.data() + e.at, t, n * sizeof(double)) == 0;
  }
  void eval(const Node& node, const double* t, double* out, std::size_t n, int order) {
    for (std::size_t k : {next, std::size_t{0}}) {
      // The chunk expected next, else (while there are few) any.
      const std::size_t stop = k == next ? std::min(next + 1, entries.size()) : (entries.size() <= 16 ? entries.size() : 0);
      for (std::size_t j = k; j < stop; ++j) {
        if (!same(entries[j], node, t, n, order)) continue;
        std::memcpy(out, values.data() + entries[j].at, n * sizeof(double));
        // Points at the following entry, so products evaluated again in the same order find each
        // chunk on the first check.
        next = j + 1;
        return;
      }
    }
    node.eval(t, out, n, order);
    if (entries.size() < kMostEntries && times.size() + n <= kMostValues) {
      entries.push_back({&node, order, n, times.size()});
      times.insert(times.end(), t, t + n);
      values.insert(values.end(), out, out + n);
    }
  }
};

// One memo per thread, so scopes and kept values in one thread never affect another.
thread_local FactorMemo t_factor_memo;

// A factor's values: kept ones when the factor is shared and a scope lives.
void eval_factor(const NodePtr& factor, const double* t, double* out, std::size_t n, int order) {
  // Only a factor that is held by more than one pointer, and that reports itself worth keeping, is
  // looked up or stored.
  if (t_factor_memo.active && factor.use_count() > 1 && factor->worth_keeping()) {
    t_factor_memo.eval(*factor, t, out, n, order);
  } else {
    factor->eval(t, out, n, order);
  }
}

// Support is the overlap of the factors' supports. For order 1 the product rule gives a'b + ab'.
class ProductNode final : public Node {
 public:
  ProductNode(NodePtr a, NodePtr b) : a_(std::move(a)), b_(std::move(b)) {
    support_ = intersect(a_->support(), b_->support());
  }
  void eval(const double* t, double* out, std::size_t n, int order) const override {
    std::array<double, kChunk> tb;
    // Both factors' values are always needed; order 1 adds two more evaluations, and all go
    // through eval_factor so shared factors can be reused.
    eval_factor(a_, t, out, n, 0);
    eval_factor(b_, t, tb.data(), n, 0);
    if (order == 0) {
      for (std::size_t k = 0; k < n; ++k) out[k] *= tb[k];
      return;
    }
    std::array<double, kChunk> da, db;
    eval_factor(a_, t, da.data(), n, 1);
    eval_factor(b_, t, db.data(), n, 1);
    for (std::size_t k = 0; k < n; ++k) out[k] = da[k] * tb[k] + out[k] * db[k];
  }
  void knots(std::vector<double>& out) const override {
    const std::size_t from = out.size();
    a_->knots(out);
    b_->knots(out);
    const Support s = support();
    // Outside the support the product is zero, so the factors' knots are cut to the support and
    // its finite edges are added as knots.
    keep_inside(out, from, s);
    if (!s.empty()) {
      if (std::isfinite(s.start)) out.push_back(s.start);
      if (std::isfinite(s.stop)) out.push_back(s.stop);
    }
  }
  void key_to(std::string& out) const override {
    key_head(out, 'x');
    a_->key_to(out);
    b_->key_to(out);
  }
  double bound(double start, double stop) const override {
    return a_->bound(start, stop) * b_->bound(start, stop);
  }
  int precedence() const override { return kProduct; }
  void repr_to(std::string& out, int context) const override {
    open_paren(out, kProduct, context);
    a_->repr_to(out, kProduct);
    out += '*';
    b_->repr_to(out, kProduct + 1);
    close_paren(out, kProduct, context);
  }
  bool has_carrier() const override { return a_->has_carrier() || b_->has_carrier(); }
  // The factors' carrier frequencies are added together.
  double carrier_frequency() const override { return a_->carrier_frequency() + b_->carrier_frequency(); }
  bool has_derivative() const override { return a_->has_derivative() || b_->has_derivative(); }
  IQ mix(const NodePtr& self, double hz, double theta) const override {
    // Mix the factor that carries the oscillation, keep the other as it is.
    if (a_->has_carrier() && !b_->has_carrier()) {
      const IQ c = a_->mix(a_, hz, theta);
      return {make_product(c.i, b_), make_product(c.q, b_)};
    }
    if (!a_->has_carrier() && !b_->has_carrier()) return Node::mix(self, hz, theta);
    const IQ c = b_->mix(b_, hz, theta);
    return {make_product(a_, c.i), make_product(a_, c.q)};
  }

 private:
  NodePtr a_, b_;
};

class SumNode final : public Node {
 public:
  // The hull spans only the terms whose support is not empty, and the carrier, frequency and
  // derivative flags are gathered from those terms alone. A span index is built from 32 terms up.
  explicit SumNode(NodeList terms) : terms_(std::move(terms)) {
    for (const auto& term : terms_) {
      const Support s = term->support();
      if (s.empty()) continue;
      if (hull_.empty()) {
        hull_ = s;
      } else {
        hull_.start = std::min(hull_.start, s.start);
        hull_.stop = std::max(hull_.stop, s.stop);
      }
      carrier_ = carrier_ || term->has_carrier();
      frequency_ = std::max(frequency_, term->carrier_frequency());
      derivative_ = derivative_ || term->has_derivative();
    }
    support_ = hull_;
    if (terms_.size() >= kIndexedTerms) {
      std::vector<Support> supports;
      supports.reserve(terms_.size());
      for (const auto& term : terms_) supports.push_back(term->support());
      index_ = SpanIndex(supports);
    }
  }
  void eval(const double* t, double* out, std::size_t n, int order) const override {
    // Zero-filled first, so no terms, or no term meeting the chunk, gives zeros.
    std::fill(out, out + n, 0.0);
    if (n == 0 || terms_.empty()) return;
    // The chunk's times need not be sorted, so their extent is found by scanning them.
    double lo = t[0], hi = t[0];
    for (std::size_t k = 1; k < n; ++k) {
      lo = std::min(lo, t[k]);
      hi = std::max(hi, t[k]);
    }
    std::array<double, kChunk> tmp;
    const auto add = [&](const Node& term) {
      term.eval(t, tmp.data(), n, order);
      for (std::size_t k = 0; k < n; ++k) out[k] += tmp[k];
    };
    if (index_.size() != 0) {
      // Only the terms that live within the chunk's times.
      index_.for_each_meeting(lo, hi, [&](std::size_t i) { add(*terms_[i]); });
      return;
    }
    for (const auto& term : terms_) {
      const Support s = term->support();
      if (s.empty()) continue;
      // Relies on make_sum's ordering by support start.
      if (s.start > hi) break;  // terms are sorted by start
      if (s.stop <= lo) continue;
      add(*term);
    }
  }
  void knots(std::vector<double>& out) const override {
    for (const auto& term : terms_) term->knots(out);
  }
  void key_to(std::string& out) const override {
    key_head(out, '+');
    // The term count precedes the terms' keys.
    key_real(out, static_cast<double>(terms_.size()));
    for (const auto& term : terms_) term->key_to(out);
  }
  double bound(double start, double stop) const override {
    // The terms that live within the times (sorted by start; a sum of very
    // many cannot tell cheaply).
    if (terms_.size() > 64) return kInf;
    double sum = 0;
    for (const auto& term : terms_) {
      const Support s = term->support();
      if (s.empty() || s.stop < start) continue;
      if (s.start > stop) break;
      sum += term->bound(start, stop);
    }
    return sum;
  }
  // An empty sum prints as the atom zero().
  int precedence() const override { return terms_.empty() ? kAtom : kSum; }
  void repr_to(std::string& out, int context) const override {
    if (terms_.empty()) {
      out += "zero()";
      return;
    }
    open_paren(out, kSum, context);
    for (std::size_t k = 0; k < terms_.size(); ++k) {
      const Node& term = *terms_[k];
      if (k == 0) {
        term.repr_to(out, kSum);
      } else if (term.is_neg()) {
        out += " - ";
        // The child is printed at kSum+1, so a - (b + c) keeps its parentheses.
        static_cast<const NegNode&>(term).child()->repr_to(out, kSum + 1);
      } else {
        out += " + ";
        term.repr_to(out, kSum + 1);
      }
    }
    close_paren(out, kSum, context);
  }
  bool has_carrier() const override { return carrier_; }
  double carrier_frequency() const override { return frequency_; }
  bool has_derivative() const override { return derivative_; }
  // Mixing is linear, so each term is mixed and two sums are rebuilt.
  IQ mix(const NodePtr&, double hz, double theta) const override {
    NodeList is, qs;
    is.reserve(terms_.size());
    qs.reserve(terms_.size());
    for (const auto& term : terms_) {
      IQ c = term->mix(term, hz, theta);
      is.push_back(std::move(c.i));
      qs.push_back(std::move(c.q));
    }
    return {make_sum(std::move(is)), make_sum(std::move(qs))};
  }
  const NodeList* terms() const override { return &terms_; }

 private:
  // Below this many terms a pass over all of them costs less than an index.
  static constexpr std::size_t kIndexedTerms = 32;
  NodeList terms_;
  Support hull_;
  bool carrier_ = false, derivative_ = false;
  double frequency_ = 0.0;  // the most of the terms' carrier frequencies
  SpanIndex index_;  // of the terms' supports, for a sum of many
};

class ClipNode final : public Node {
 public:
  // The support is the child's support cut to {start, stop}. The Value constructor keeps the given
  // numbers for repr and keys.
  ClipNode(NodePtr child, const Value& start, const Value& stop)
      : child_(std::move(child)), start_(start), stop_(stop), s_(start_.real()), e_(stop_.real()) {
    support_ = intersect(child_->support(), {s_, e_});
  }
  ClipNode(NodePtr child, double start, double stop)
      : child_(std::move(child)), start_(start), stop_(stop), s_(start), e_(stop) {
    support_ = intersect(child_->support(), {s_, e_});
  }
  void eval(const double* t, double* out, std::size_t n, int order) const override {
    child_->eval(t, out, n, order);
    for (std::size_t k = 0; k < n; ++k)
      if (!(t[k] >= s_ && t[k] < e_)) out[k] = 0.0;
  }
  void knots(std::vector<double>& out) const override {
    const std::size_t from = out.size();
    child_->knots(out);
    const Support s = support();
    keep_inside(out, from, s);
    if (!s.empty()) {
      if (std::isfinite(s.start)) out.push_back(s.start);
      if (std::isfinite(s.stop)) out.push_back(s.stop);
    }
  }
  void key_to(std::string& out) const override {
    key_head(out, 'c', {&start_, &stop_});
    child_->key_to(out);
  }
  // The child's bound is used over the whole query window, without narrowing it to the clip
  // window.
  double bound(double start, double stop) const override { return child_->bound(start, stop); }
  void repr_to(std::string& out, int) const override {
    out += "clip(";
    child_->repr_to(out, kTop);
    out += ", ";
    start_.repr_to(out);
    out += ", ";
    stop_.repr_to(out);
    out += ')';
  }
  bool has_carrier() const override { return child_->has_carrier(); }
  double carrier_frequency() const override { return child_->carrier_frequency(); }
  bool has_derivative() const override { return child_->has_derivative(); }
  IQ mix(const NodePtr&, double hz, double theta) const override {
    const IQ c = child_->mix(child_, hz, theta);
    const Value start = start_.value(), stop = stop_.value();
    return {make_clip(c.i, start, stop), make_clip(c.q, start, stop)};
  }
  // Exposes the window and the child through clip_child; either pointer may be null.
  const NodePtr* clipped(double* start, double* stop) const override {
    if (start) *start = s_;
    if (stop) *stop = e_;
    return &child_;
  }

 private:
  NodePtr child_;
  Number start_, stop_;
  double s_, e_;
};

class DiffNode final : public Node {
 public:
  explicit DiffNode(NodePtr child) : child_(std::move(child)) { support_ = child_->support(); }
  void eval(const double* t, double* out, std::size_t n, int order) const override {
    // A second derivative is refused here, as well as by make_diff.
    if (order != 0) throw base::NotImplementedError("the derivative of a derivative is not supported");
    child_->eval(t, out, n, 1);
  }
  void knots(std::vector<double>& out) const override { child_->knots(out); }
  void key_to(std::string& out) const override {
    key_head(out, 'd');
    child_->key_to(out);
  }
  void repr_to(std::string& out, int) const override {
    out += "diff(";
    child_->repr_to(out, kTop);
    out += ')';
  }
  bool has_carrier() const override { return child_->has_carrier(); }
  double carrier_frequency() const override { return child_->carrier_frequency(); }
  bool has_derivative() const override { return true; }
  IQ mix(const NodePtr&, double hz, double theta) const override {
    // d/dt [I cos(a) - Q sin(a)] = (I' - w Q) cos(a) - (Q' + w I) sin(a).
    const IQ c = child_->mix(child_, hz, theta);
    // With no frequency, the carrier contributes no extra terms.
    if (hz == 0.0) return {make_diff(c.i), make_diff(c.q)};
    const double w = 2 * kPi * hz;
    return {make_sum({make_diff(c.i), make_neg(make_scaled(w, c.q))}),
            make_sum({make_diff(c.q), make_scaled(w, c.i)})};
  }

 private:
  NodePtr child_;
};

}  // namespace

// ---- shared helpers

void Number::repr_to(std::string& out) const { base::repr_to(out, value()); }

// One kind byte followed by sizeof(double) bytes of the stored number. An integer and a real of
// equal value therefore get different keys.
void Number::key_to(char (&out)[kKeyBytes]) const {
  static_assert(kKeyBytes == 1 + sizeof(double));
  out[0] = static_cast<char>(kind_);
  if (kind_ == Kind::Real) {
    std::memcpy(out + 1, &d_, sizeof d_);
  } else {
    std::memcpy(out + 1, &i_, sizeof i_);
  }
}

void Number::key_to(std::string& out) const {
  char bytes[kKeyBytes];
  key_to(bytes);
  out.append(bytes, sizeof bytes);
}

// The raw bytes of x, so 0.0 and -0.0 give different keys.
void key_real(std::string& out, double x) {
  char bytes[sizeof x];
  std::memcpy(bytes, &x, sizeof x);
  out.append(bytes, sizeof bytes);
}

void key_head(std::string& out, char tag, std::initializer_list<const Number*> numbers) {
  out += tag;
  for (const Number* n : numbers) n->key_to(out);
}

double number(const Value& v, const char* function, const char* argument) {
  if (!v.is_real_like())
    throw base::TypeError(std::string(function) + "() argument '" + argument + "' must be a number, not " +
                          v.type_name());
  return v.to_real();
}

// Parentheses are added only when the node binds more loosely than its context, that is when own <
// context.
void open_paren(std::string& out, int own, int context) {
  if (own < context) out += '(';
}

void close_paren(std::string& out, int own, int context) {
  if (own < context) out += ')';
}

// Empty supports sort after all others.
double start_key(const Node& node) {
  const Support s = node.support();
  return s.empty() ? kInf : s.start;
}

void eval_all(const Node& node, const double* t, double* out, std::size_t n, int order) {
  // Splits the times into chunks of at most kChunk, the size of the stack buffers inside the
  // nodes' eval.
  for (std::size_t k = 0; k < n; k += kChunk) node.eval(t + k, out + k, std::min(kChunk, n - k), order);
}

IQ Node::mix(const NodePtr& self, double hz, double theta) const {
  if (hz == 0.0 && theta == 0.0) return {self, make_zero()};
  if (hz == 0.0) return {make_scaled(std::cos(-theta), self), make_scaled(std::sin(-theta), self)};
  const double w = -2 * kPi * hz;
  return {make_product(self, make_carrier(false, w, -theta)), make_product(self, make_carrier(true, w, -theta))};
}

// ---- makers

NodePtr make_scaled(Value factor, NodePtr child) {
  const Number f(factor);
  // The key is built from the tag, the factor's bytes and the child's address; the lambda builds a
  // node only when interned needs one.
  return interned(InternKey('*').number(f).node(child.get()),
                  [&] { return make_pooled<ScaledNode>(factor, std::move(child)); });
}
NodePtr make_scaled(double factor, NodePtr child) { return make_scaled(Value(factor), std::move(child)); }

NodePtr make_divided(NodePtr child, Value divisor) {
  // Zero is rejected here, with Python's message, so DividedNode never divides by zero.
  if (divisor.to_real() == 0.0) throw base::ZeroDivisionError("float division by zero");
  return make_pooled<DividedNode>(std::move(child), divisor);
}

NodePtr make_neg(NodePtr child) {
  return interned(InternKey('-').node(child.get()), [&] { return make_pooled<NegNode>(std::move(child)); });
}

NodePtr make_shifted(NodePtr child, Value delay, bool later) {
  return make_pooled<ShiftedNode>(std::move(child), delay, later);
}
NodePtr make_shifted(NodePtr child, double delay) { return make_shifted(std::move(child), Value(delay), true); }

NodePtr make_product(NodePtr a, NodePtr b) {
  return interned(InternKey('x').node(a.get()).node(b.get()),
                  [&] { return make_pooled<ProductNode>(std::move(a), std::move(b)); });
}

NodePtr make_sum(NodeList terms) {
  NodeList flat;
  flat.reserve(terms.size());
  // Inner sums are spliced in one level deep; they were built here, so they are already flat.
  for (auto& term : terms) {
    if (const auto* inner = sum_terms(*term)) {
      flat.insert(flat.end(), inner->begin(), inner->end());
    } else {
      flat.push_back(std::move(term));
    }
  }
  // Terms are ordered by support start, and empty supports go last with an infinite key. Both
  // sorts are stable, so terms with equal starts keep their order.
  const auto earlier = [](const NodePtr& a, const NodePtr& b) { return start_key(*a) < start_key(*b); };
  if (flat.size() <= 16) {
    // Insertion sort: stable, and no buffer for the few terms a sum mostly has.
    for (std::size_t k = 1; k < flat.size(); ++k) {
      if (!earlier(flat[k], flat[k - 1])) continue;
      NodePtr moving = std::move(flat[k]);
      std::size_t j = k;
      for (; j > 0 && earlier(moving, flat[j - 1]); --j) flat[j] = std::move(flat[j - 1]);
      flat[j] = std::move(moving);
    }
  } else {
    std::stable_sort(flat.begin(), flat.end(), earlier);
  }
  // A sum of a few terms (a pulse's parts) is shared like its terms.
  constexpr std::size_t kInternedTerms = 4;
  // More than 4 terms gives a fresh node. Up to 4 are interned, keyed by the term addresses in
  // their sorted order.
  if (flat.size() > kInternedTerms) return make_pooled<SumNode>(std::move(flat));
  InternKey key('+');
  for (const NodePtr& term : flat) key.node(term.get());
  return interned(key, [&] { return make_pooled<SumNode>(std::move(flat)); });
}

NodePtr make_clip(NodePtr child, Value start, Value stop) {
  const double s = number(start, "clip", "start");
  const double e = number(stop, "clip", "stop");
  // Infinite window edges are allowed; only NaN is refused.
  if (std::isnan(s) || std::isnan(e)) throw base::ValueError("clip() window must not be nan");
  return make_pooled<ClipNode>(std::move(child), start, stop);
}

NodePtr make_clip(NodePtr child, double start, double stop) {
  if (std::isnan(start) || std::isnan(stop)) throw base::ValueError("clip() window must not be nan");
  return make_pooled<ClipNode>(std::move(child), start, stop);
}

NodePtr make_diff(NodePtr child) {
  // Any child that already contains a derivative is refused, as DiffNode::eval would fail on it.
  if (child->has_derivative()) throw base::ValueError("diff() of a derivative is not supported");
  return interned(InternKey('d').node(child.get()), [&] { return make_pooled<DiffNode>(std::move(child)); });
}

const NodeList* sum_terms(const Node& node) { return node.terms(); }

const NodePtr* clip_child(const Node& node, double* start, double* stop) { return node.clipped(start, stop); }

}  // namespace platform::waveforms::detail

namespace platform::waveforms {

// Only the outermost scope in a thread becomes the owner; nested scopes do nothing.
SharedFactorScope::SharedFactorScope() {
  detail::FactorMemo& m = detail::t_factor_memo;
  if (m.active) return;
  m.active = true;
  owner_ = true;
}

// Clearing means the raw node addresses stored in entries cannot match a later node placed at a
// reused address.
SharedFactorScope::~SharedFactorScope() {
  if (!owner_) return;
  detail::FactorMemo& m = detail::t_factor_memo;
  m.active = false;
  m.entries.clear();
  m.times.clear();
  m.values.clear();
  m.next = 0;
}

}  // namespace platform::waveforms
