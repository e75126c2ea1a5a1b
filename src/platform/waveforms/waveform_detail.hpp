// The inside of the pulse library: the immutable nodes of waveform
// expressions. Only the library's own .cpp files include this header.
//
// A node is a function of time that can
//   - evaluate itself and its first derivative on a span of times (`eval`),
//   - tell its support (where it may be non-zero) and its breakpoints,
//   - print itself in the library's expression syntax,
//   - split itself into I and Q parts relative to a carrier (`mix`).
// Nodes never change once made and are shared freely between waveforms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/value.hpp"
#include "platform/waveforms/pool.hpp"
#include "platform/waveforms/waveform.hpp"

namespace platform::waveforms::detail {

class Node;
using NodePtr = std::shared_ptr<const Node>;
// A list of nodes (the terms of a sum), in pooled memory.
using NodeList = std::vector<NodePtr, PoolAllocator<NodePtr>>;

// A number argument of a node as it was given: none, bool, int or real,
// kept to print it as given (an integer stays an integer). Cheaper to keep,
// copy and drop than the Value it came from.
class Number {
 public:
  Number() = default;  // none
  // `v` must be none, bool, int or real (the makers check it first).
  explicit Number(const base::Value& v) {
    switch (v.kind()) {
      case base::Kind::Bool: kind_ = Kind::Bool; i_ = v.as_bool() ? 1 : 0; break;
      case base::Kind::Int: kind_ = Kind::Int; i_ = v.as_int(); break;
      case base::Kind::Real: kind_ = Kind::Real; d_ = v.as_real(); break;
      default:
        if (!v.is_none()) static_cast<void>(v.to_real());  // the TypeError of a value that is no number
        kind_ = Kind::None;
        break;
    }
  }
  explicit Number(double d) : kind_(Kind::Real), d_(d) {}
  base::Value value() const {
    switch (kind_) {
      case Kind::Bool: return base::Value(i_ != 0);
      case Kind::Int: return base::Value(i_);
      case Kind::Real: return base::Value(d_);
      case Kind::None: break;
    }
    return base::Value();
  }
  bool is_none() const { return kind_ == Kind::None; }
  // As a double (0 for none).
  double real() const { return kind_ == Kind::Real ? d_ : static_cast<double>(i_); }
  void repr_to(std::string& out) const;
  // Appends the number's kind and exact bits (9 bytes).
  void key_to(std::string& out) const;
  // The same bytes, written to `out`.
  static constexpr std::size_t kKeyBytes = 9;
  void key_to(char (&out)[kKeyBytes]) const;

 private:
  enum class Kind : std::uint8_t { None, Bool, Int, Real };
  Kind kind_ = Kind::None;
  union {
    std::int64_t i_ = 0;
    double d_;
  };
};

// Binding strengths of the printed operators, weakest first (Python's).
enum Precedence : int { kTop = 0, kShift = 1, kSum = 2, kProduct = 3, kUnary = 4, kAtom = 5 };

// Evaluation works on chunks of at most this many times, so that nodes can
// keep their temporaries on the stack.
inline constexpr std::size_t kChunk = 256;

// The I and Q parts of a node relative to a carrier cos(w*t + theta):
// node(t) = I(t)*cos(w*t + theta) - Q(t)*sin(w*t + theta).
struct IQ {
  NodePtr i;
  NodePtr q;
};

class Node {
 public:
  virtual ~Node() = default;

  // out[k] = value (order 0) or first derivative (order 1) at t[k], for
  // n <= kChunk times.
  virtual void eval(const double* t, double* out, std::size_t n, int order) const = 0;
  // Where the node may be non-zero (fixed when the node is made).
  Support support() const { return support_; }
  // Appends the times where the node's pieces meet (support ends included).
  virtual void knots(std::vector<double>& out) const = 0;
  // Appends the expression text; `context` is the binding strength the
  // surrounding operator demands (parentheses when this node binds weaker).
  virtual void repr_to(std::string& out, int context) const = 0;
  // Appends an exact binary form of the node: its kind, every number as
  // given (kind and bits) and its children's forms. Nodes with the same form
  // print the same and have the same values everywhere.
  virtual void key_to(std::string& out) const = 0;
  // The node's own binding strength.
  virtual int precedence() const { return kAtom; }
  // Whether the node holds an oscillating carrier (cos, sin, drag).
  virtual bool has_carrier() const { return false; }
  // The highest frequency of the node's carriers, in Hz: |w| / 2 pi of a
  // cos or sin, a DRAG pulse's carrier with its detuning, the sum of a
  // product's factors' (a tone on a tone), the most of a sum's terms'; 0 for
  // an envelope without carrier (its own width in frequency is not counted).
  virtual double carrier_frequency() const { return 0.0; }
  // Whether the node holds a derivative (then it cannot be differentiated).
  virtual bool has_derivative() const { return false; }
  // I and Q relative to cos(w*t + theta); `self` is the node's own handle.
  // The default treats the node as an envelope without carrier.
  virtual IQ mix(const NodePtr& self, double w, double theta) const;
  // The kind of node, for the few places that look inside (stacks, printing
  // of differences).
  virtual bool is_neg() const { return false; }
  virtual bool is_zero() const { return false; }
  // Whether the node's values are worth keeping for other products over the
  // same times (SharedFactorScope): not for a node that evaluates about as
  // fast as it is looked up (a carrier, shared by every pulse on its tone).
  virtual bool worth_keeping() const { return true; }
  // The terms of a flat sum, nullptr for any other node.
  virtual const NodeList* terms() const { return nullptr; }
  // The child of a window and the window, nullptr for any other node.
  virtual const NodePtr* clipped(double* /*start*/, double* /*stop*/) const { return nullptr; }
  // A bound of the size of the node's values at times in [start, stop]
  // (finite ends), as evaluation computes them; +inf when the node cannot
  // tell (the default), nan when a number of the node is nan.
  virtual double bound(double /*start*/, double /*stop*/) const { return std::numeric_limits<double>::infinity(); }

 protected:
  Support support_;
};

// Evaluates any number of times in chunks.
void eval_all(const Node& node, const double* t, double* out, std::size_t n, int order = 0);

// ---- node makers (defined in algebra.cpp / shapes.cpp)
NodePtr make_zero();
NodePtr make_carrier(bool sine, base::Value w, base::Value phi, bool phi_given);
NodePtr make_carrier(bool sine, double w, double phi);
NodePtr make_scaled(base::Value factor, NodePtr child);
NodePtr make_scaled(double factor, NodePtr child);
NodePtr make_divided(NodePtr child, base::Value divisor);
NodePtr make_neg(NodePtr child);
NodePtr make_shifted(NodePtr child, base::Value delay, bool later);
NodePtr make_shifted(NodePtr child, double delay);
NodePtr make_product(NodePtr a, NodePtr b);
// A flat sum of the given terms, sorted by the start of their support
// (stable); empty supports go last.
NodePtr make_sum(NodeList terms);
NodePtr make_clip(NodePtr child, base::Value start, base::Value stop);
// The same with a window of reals (printed as reals).
NodePtr make_clip(NodePtr child, double start, double stop);
NodePtr make_diff(NodePtr child);
NodePtr make_drag(base::Value freq, base::Value width, base::Value plateau, base::Value delta, base::Value block_freq,
                  base::Value phase, base::Value start);

// The terms of a flat sum (nullptr when `node` is no sum).
const NodeList* sum_terms(const Node& node);
// The child of a clip node and its window (nullptr when `node` is no clip).
const NodePtr* clip_child(const Node& node, double* start, double* stop);

// Helpers shared by the node files.
// Appends a node kind's tag and `n` numbers' exact bits to a key.
void key_head(std::string& out, char tag, std::initializer_list<const Number*> numbers = {});
void key_real(std::string& out, double x);
double number(const base::Value& v, const char* function, const char* argument);
void open_paren(std::string& out, int own, int context);
void close_paren(std::string& out, int own, int context);
// A start key for sorting: the support's start, +inf for an empty support.
double start_key(const Node& node);

}  // namespace platform::waveforms::detail
