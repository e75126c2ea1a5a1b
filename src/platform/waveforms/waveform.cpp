#include "platform/waveforms/waveform.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>

#include "base/errors.hpp"
#include "base/env.hpp"
#include "platform/waveforms/pool.hpp"
#include "platform/waveforms/span_index.hpp"
#include "platform/waveforms/waveform_detail.hpp"

namespace platform::waveforms {

namespace {

using base::Value;
using detail::NodeList;
using detail::NodePtr;

bool ascending(const std::vector<double>& v) {
  for (std::size_t k = 1; k < v.size(); ++k)
    if (!(v[k - 1] <= v[k])) return false;
  for (double x : v)
    if (std::isnan(x)) return false;
  return true;
}

// Appends the sorted breakpoints of a node inside its support, support ends
// included.
void append_natural_bounds(const detail::Node& node, std::vector<double>& out) {
  const Support s = node.support();
  if (s.empty()) return;
  const auto from = static_cast<std::ptrdiff_t>(out.size());
  node.knots(out);
  out.push_back(s.start);
  out.push_back(s.stop);
  out.erase(std::remove_if(out.begin() + from, out.end(),
                           [&](double x) { return std::isnan(x) || x < s.start || x > s.stop; }),
            out.end());
  std::sort(out.begin() + from, out.end());
  out.erase(std::unique(out.begin() + from, out.end()), out.end());
}

// The sorted breakpoints of a node inside its support, support ends included.
std::vector<double> natural_bounds(const detail::Node& node) {
  std::vector<double> k;
  append_natural_bounds(node, k);
  return k;
}

// The node without an outer window, and the window when it has one.
NodePtr unwrap(const NodePtr& node) {
  if (const NodePtr* inner = detail::clip_child(*node, nullptr, nullptr)) return *inner;
  return node;
}

NodePtr windowed(const NodePtr& node, double start, double stop) {
  const Support s = node->support();
  if (s.start == start && s.stop == stop) return node;
  return detail::make_clip(unwrap(node), start, stop);
}

// The same, taking the node over.
NodePtr windowed(NodePtr&& node, double start, double stop) {
  const Support s = node->support();
  if (s.start == start && s.stop == stop) return std::move(node);
  if (const NodePtr* inner = detail::clip_child(*node, nullptr, nullptr)) return detail::make_clip(*inner, start, stop);
  return detail::make_clip(std::move(node), start, stop);
}

// Keeps the blocks of a buffer with the thread from call to call; a call made
// while the buffer is out (from a caller's function) makes its own.
template <class T>
class ThreadScratch {
 public:
  explicit ThreadScratch(std::vector<T>& kept) : kept_(kept), v_(std::move(kept)) { v_.clear(); }
  ~ThreadScratch() { kept_ = std::move(v_); }
  ThreadScratch(const ThreadScratch&) = delete;
  ThreadScratch& operator=(const ThreadScratch&) = delete;
  std::vector<T>& operator*() { return v_; }

 private:
  std::vector<T>& kept_;
  std::vector<T> v_;
};

thread_local std::vector<double> t_bounds;
thread_local std::vector<std::size_t> t_ends;

// Appends a term's breakpoints passed through `snap` and its end in `all`;
// answers whether any moved (nan counts as moved).
// Given breakpoints (none: the term's natural ones) are [given, given_end).
bool append_snapped(const double* given, const double* given_end, const detail::Node& piece,
                    double (*snap)(double), std::vector<double>& all, std::vector<std::size_t>& ends) {
  const std::size_t from = all.size();
  if (given == given_end) {
    append_natural_bounds(piece, all);
  } else {
    all.insert(all.end(), given, given_end);
  }
  bool moved = false;
  for (std::size_t k = from; k < all.size(); ++k) {
    const double r = snap(all[k]);
    if (!(r == all[k])) moved = true;
    all[k] = r;
  }
  ends.push_back(all.size());
  return moved;
}

// ValueError when a snapped list is not ascending (what set_wlist refuses).
void require_ascending(const std::vector<double>& all, const std::vector<std::size_t>& ends) {
  std::size_t from = 0;
  for (const std::size_t to : ends) {
    for (std::size_t k = from; k < to; ++k)
      if (std::isnan(all[k]) || (k > from && !(all[k - 1] <= all[k])))
        throw base::ValueError("bounds must be ascending times");
    from = to;
  }
}

// std::lower_bound over sorted times, searching outwards from `hint` (the
// answer for a nearby value): terms sorted by start find their samples in
// steps of the distance moved, not of the whole axis.
std::size_t lower_bound_near(std::span<const double> t, std::size_t hint, double x) {
  if (hint > t.size()) hint = t.size();
  if (hint > 0 && !(t[hint - 1] < x))
    return static_cast<std::size_t>(std::lower_bound(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(hint), x) -
                                    t.begin());
  std::size_t lo = hint, hi = hint, step = 1;
  while (hi < t.size() && t[hi] < x) {
    lo = hi + 1;
    hi = hint + step;
    step *= 2;
  }
  hi = std::min(hi, t.size());
  return static_cast<std::size_t>(
      std::lower_bound(t.begin() + static_cast<std::ptrdiff_t>(lo), t.begin() + static_cast<std::ptrdiff_t>(hi), x) -
      t.begin());
}

// Adds node(t[k]) into out[k] over the part of the sorted times that lies in
// the node's support; `hint` is where the previous term started (updated).
void accumulate(const detail::Node& node, std::span<const double> t, std::span<double> out, bool sorted,
                std::vector<double>& scratch, std::size_t& hint) {
  const Support s = node.support();
  if (s.empty()) return;
  std::size_t lo = 0, hi = t.size();
  if (sorted) {
    lo = hint = lower_bound_near(t, hint, s.start);
    hi = lower_bound_near(t, lo, s.stop);
  }
  if (lo >= hi) return;
  scratch.resize(hi - lo);
  detail::eval_all(node, t.data() + lo, scratch.data(), hi - lo);
  for (std::size_t k = lo; k < hi; ++k) out[k] += scratch[k - lo];
}

}  // namespace

std::size_t max_samples() { return base::env_count(kMaxSamplesSetting, kDefaultMaxSamples); }

bool Support::finite() const { return std::isfinite(start) && std::isfinite(stop); }

Wave StackEntry::wave() const { return Wave(piece); }

// ---- Waveform

Waveform::Waveform(NodePtr node) : node_(std::move(node)) {
  if (const auto* terms = detail::sum_terms(*node_)) {
    stack_ = true;
    entries_.reserve(terms->size());
    for (const auto& t : *terms) entries_.push_back(Term{{}, t});
  }
}

Waveform::Waveform() : stack_(true) {}

const NodePtr& Waveform::node() const {
  if (!stack_) return node_;
  if (!node_) {
    NodeList terms;
    terms.reserve(entries_.size());
    for (const auto& e : entries_) terms.push_back(e.piece);
    NodePtr sum = detail::make_sum(std::move(terms));
    if (has_window_) sum = detail::make_clip(sum, Value(window_start_), Value(window_stop_));
    const_cast<Waveform*>(this)->node_ = std::move(sum);
  }
  return node_;
}

std::string Waveform::repr() const {
  std::string out;
  node()->repr_to(out, detail::kTop);
  return out;
}

void Waveform::key_to(std::string& out) const { key_to(out, std::string::npos); }

bool Waveform::key_to(std::string& out, std::size_t most) const {
  const auto reals = [&](const double* x, std::size_t n) {
    detail::key_real(out, static_cast<double>(n));
    for (std::size_t k = 0; k < n; ++k) detail::key_real(out, x[k]);
  };
  if (stack_) {
    out += 'V';
    detail::key_real(out, static_cast<double>(entries_.size()));
    for (const Term& e : entries_) {
      reals(e.bounds.data(), e.bounds.size());
      e.piece->key_to(out);
      if (out.size() > most) return false;
    }
  } else {
    out += 'E';
    node_->key_to(out);
  }
  out += has_window_ ? 'w' : 'n';
  if (has_window_) {
    detail::key_real(out, window_start_);
    detail::key_real(out, window_stop_);
  }
  reals(bounds_.data(), bounds_.size());
  return out.size() <= most;
}

bool Waveform::equals(const base::Object& other) const {
  const auto* w = dynamic_cast<const Waveform*>(&other);
  return w != nullptr && (w == this || w->repr() == repr());
}

std::size_t Waveform::hash() const { return std::hash<std::string>()(repr()); }

double Waveform::operator()(double t) const {
  double out = 0.0;
  eval({&t, 1}, {&out, 1});
  return out;
}

void Waveform::eval(std::span<const double> t, std::span<double> out) const {
  if (out.size() != t.size()) throw base::ValueError("eval() needs one output per time");
  if (!stack_) {
    detail::eval_all(*node_, t.data(), out.data(), t.size());
    return;
  }
  std::fill(out.begin(), out.end(), 0.0);
  const bool sorted = std::is_sorted(t.begin(), t.end());
  std::vector<double> scratch;
  std::size_t hint = 0;
  if (sorted && !t.empty()) {
    // Only the terms that live within the times.
    each_term_meeting(t.front(), t.back(),
                      [&](const Term& e) { accumulate(*e.piece, t, out, true, scratch, hint); });
  } else {
    for (const auto& e : entries_) accumulate(*e.piece, t, out, sorted, scratch, hint);
  }
  if (has_window_)
    for (std::size_t k = 0; k < t.size(); ++k)
      if (!(t[k] >= window_start_ && t[k] < window_stop_)) out[k] = 0.0;
}

std::vector<double> Waveform::sample(double rate, double start, double stop) const {
  if (!(rate > 0.0) || !std::isfinite(rate)) throw base::ValueError("sample rate must be a positive number");
  if (!std::isfinite(start) || !std::isfinite(stop))
    throw base::ValueError("sample() needs a finite window, not [" + std::to_string(start) + ", " +
                           std::to_string(stop) + ")");
  std::vector<double> out;
  if (!(stop > start)) return out;
  const double count = std::round((stop - start) * rate);
  const std::size_t most = max_samples();
  if (!(count <= static_cast<double>(most)))
    throw base::ValueError("sample() would make " + Value(count).repr() + " samples (" + Value(stop - start).repr() +
                           " s at " + Value(rate).repr() + " Hz), more than " + kMaxSamplesSetting + " allows (" +
                           std::to_string(most) + ")");
  const auto n = static_cast<std::size_t>(count);
  // The times start + i/rate, left uninitialised until written; counted in
  // blocks by a 32-bit index, whose conversion to double vectorises (the
  // same values: every count is an exact double).
  const std::unique_ptr<double[]> t(new double[n]);
  constexpr std::size_t kBlock = std::size_t{1} << 30;
  for (std::size_t from = 0; from < n; from += kBlock) {
    const double base = static_cast<double>(from);
    const auto m = static_cast<std::int32_t>(std::min(kBlock, n - from));
    double* tb = t.get() + from;
    for (std::int32_t j = 0; j < m; ++j) tb[j] = start + (base + static_cast<double>(j)) / rate;
  }
  out.resize(n);
  eval({t.get(), n}, out);
  settle_edges(rate, start, out);
  return out;
}

// A pulse's support ends are sums and differences of the times it was
// built from, so an edge meant to lie on the grid lies an ulp or so before
// or after it, and the comparisons inside the nodes (each against its own
// rounded coordinate) then take one sample too many or too few, depending
// on where the pulse was placed. Where a term jumps at a support end that
// lies within a small fraction of a period of a sample time, the sample
// there is taken as inside (start) or outside (stop) of the term, so that
// the count of a pulse's samples depends only on its length. A term that
// rises from or falls to zero there is left as it is (its value at the
// edge is zero, or next to it, either way).
void Waveform::settle_edges(double rate, double start, std::vector<double>& out) const {
  if (out.empty()) return;
  const double stop = start + static_cast<double>(out.size()) / rate;
  const double reach = std::max(kEdgeFraction / rate, 64 * std::numeric_limits<double>::epsilon() *
                                                          std::max(std::fabs(start), std::fabs(stop)));
  const auto near = [&](double edge) -> std::optional<std::size_t> {
    if (!std::isfinite(edge)) return std::nullopt;
    const double k = std::round((edge - start) * rate);
    if (!(k >= 0 && k < static_cast<double>(out.size()))) return std::nullopt;
    const auto i = static_cast<std::size_t>(k);
    const double t = start + static_cast<double>(i) / rate;
    if (!(std::fabs(t - edge) <= reach)) return std::nullopt;
    if (has_window_ && !(t >= window_start_ && t < window_stop_)) return std::nullopt;
    return i;
  };
  const auto value = [](const detail::Node& term, double t) {
    double v = 0.0;
    detail::eval_all(term, &t, &v, 1);
    return v;
  };
  // Whether `at` (next to the edge) differs from zero by far more than the
  // term changes over the next step `further` on: a jump, not a ramp.
  const auto jump = [](double at, double further) { return at != 0.0 && std::fabs(at) > 100 * std::fabs(further - at); };
  const auto settle = [&](const detail::Node& term) {
    const Support s = term.support();
    if (s.empty()) return;
    // What the sample holds of the term now: a stack evaluates a term only
    // at the times within its support.
    const auto held = [&](double t) { return !stack_ || (t >= s.start && t < s.stop) ? value(term, t) : 0.0; };
    if (const auto i = near(s.start)) {
      const double t = start + static_cast<double>(*i) / rate;
      const double now = held(t);
      const double inside = value(term, s.start + reach);
      if (now == 0.0 && jump(inside, value(term, s.start + 2 * reach))) out[*i] += inside;
    }
    if (const auto i = near(s.stop)) {
      const double t = start + static_cast<double>(*i) / rate;
      const double now = held(t);
      if (now != 0.0 && jump(now, value(term, s.stop - reach))) out[*i] -= now;
    }
  };
  if (!stack_) {
    settle(*node_);
    return;
  }
  // The terms with an end near the samples.
  each_term_meeting(start - reach - 1 / rate, stop + reach, [&](const Term& e) { settle(*e.piece); });
}

template <class F>
void Waveform::each_term_meeting(double lo, double hi, F&& f) const {
  // Below this many terms a pass over all of them costs less than an index.
  constexpr std::size_t kIndexedTerms = 32;
  if (entries_.size() < kIndexedTerms) {
    for (const auto& e : entries_) {
      const Support s = e.piece->support();
      if (s.start <= hi && s.stop > lo && !s.empty()) f(e);
    }
    return;
  }
  if (!index_) {
    std::vector<Support> supports;
    supports.reserve(entries_.size());
    for (const auto& e : entries_) supports.push_back(e.piece->support());
    index_ = std::make_shared<const detail::SpanIndex>(supports);
  }
  index_->for_each_meeting(lo, hi, [&](std::size_t i) { f(entries_[i]); });
}

std::vector<double> Waveform::sample(double rate) const {
  const auto s = support();
  if (s.empty()) return {};
  if (!s.finite())
    throw base::ValueError("cannot sample " + repr() + " over its support: it is infinite; give a window");
  return sample(rate, s.start, s.stop);
}

double Waveform::bound(double start, double stop) const {
  // (Each value is a sum of products of a few factors: its rounding is a
  // few ulps of the bound.)
  return node()->bound(start, stop) * (1 + 1e-12);
}

double Waveform::carrier_frequency() const { return node()->carrier_frequency(); }

Support Waveform::support() const {
  if (has_window_) return window_stop_ > window_start_ ? Support{window_start_, window_stop_} : Support{};
  return node()->support();
}

void Waveform::window(double start, double stop) {
  if (std::isnan(start) || std::isnan(stop)) throw base::ValueError("a waveform's window must not be nan");
  bounds_.clear();
  has_window_ = true;
  window_start_ = start;
  window_stop_ = stop;
  if (stack_) {
    changed();
    return;
  }
  node_ = windowed(node_, start, stop);
}

void Waveform::set_start(double start) {
  const Support s = support();
  window(start, has_window_ ? window_stop_ : (s.empty() ? start : s.stop));
}

void Waveform::set_stop(double stop) {
  const Support s = support();
  window(has_window_ ? window_start_ : (s.empty() ? stop : s.start), stop);
}

std::vector<double> Waveform::bounds() const {
  if (!bounds_.empty()) return bounds_;
  return natural_bounds(*node());
}

void Waveform::set_bounds(std::vector<double> bounds) {
  if (!ascending(bounds)) throw base::ValueError("bounds must be ascending times");
  if (bounds.empty()) {
    if (!support().empty()) throw base::ValueError("bounds of a non-empty waveform need at least one time");
    return;
  }
  const Support s = support();
  if (s.start != bounds.front() || s.stop != bounds.back()) window(bounds.front(), bounds.back());
  bounds_ = std::move(bounds);
}

void Waveform::require_stack(const char* what) const {
  if (!stack_) throw base::AttributeError(std::string("'Waveform' object has no attribute '") + what + "'");
}

std::size_t Waveform::size() const {
  require_stack("size");
  return entries_.size();
}

std::vector<StackEntry> Waveform::wlist() const {
  require_stack("wlist");
  std::vector<StackEntry> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_)
    out.push_back(StackEntry{e.bounds.empty() ? natural_bounds(*e.piece)
                                              : std::vector<double>(e.bounds.begin(), e.bounds.end()),
                             e.piece});
  return out;
}

void Waveform::set_wlist(std::vector<StackEntry> entries) {
  require_stack("wlist");
  for (auto& e : entries) {
    if (!e.piece) throw base::TypeError("wlist entries need a waveform");
    if (!ascending(e.bounds)) throw base::ValueError("bounds must be ascending times");
    if (e.bounds.size() >= 2) e.piece = windowed(e.piece, e.bounds.front(), e.bounds.back());
  }
  std::stable_sort(entries.begin(), entries.end(), [](const StackEntry& a, const StackEntry& b) {
    return detail::start_key(*a.piece) < detail::start_key(*b.piece);
  });
  entries_.clear();
  entries_.reserve(entries.size());
  for (auto& e : entries) entries_.push_back(Term{{e.bounds.begin(), e.bounds.end()}, std::move(e.piece)});
  bounds_.clear();
  changed();
}

void Waveform::snap_wlist(double (*snap)(double), bool only_if_moved) {
  require_stack("wlist");
  // Every term's breakpoints, snapped, one after another in one buffer.
  ThreadScratch<double> all(t_bounds);
  ThreadScratch<std::size_t> ends(t_ends);
  bool moved = false;
  for (const auto& e : entries_)
    moved |= append_snapped(e.bounds.data(), e.bounds.data() + e.bounds.size(), *e.piece, snap, *all, *ends);
  if (!moved && only_if_moved) return;
  require_ascending(*all, *ends);  // before anything changes
  std::size_t from = 0;
  bool sorted = true;
  double last_key = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    Term& e = entries_[i];
    const std::size_t to = (*ends)[i];
    e.bounds.assign((*all).begin() + static_cast<std::ptrdiff_t>(from), (*all).begin() + static_cast<std::ptrdiff_t>(to));
    if (to - from >= 2) e.piece = windowed(std::move(e.piece), (*all)[from], (*all)[to - 1]);
    const double key = detail::start_key(*e.piece);
    if (key < last_key) sorted = false;
    last_key = key;
    from = to;
  }
  if (!sorted) {
    std::stable_sort(entries_.begin(), entries_.end(), [](const Term& a, const Term& b) {
      return detail::start_key(*a.piece) < detail::start_key(*b.piece);
    });
  }
  bounds_.clear();
  changed();
}

void Waveform::add(NodePtr term) {
  require_stack("add");
  if (const auto* terms = detail::sum_terms(*term)) {
    for (const auto& t : *terms) add(t);
    return;
  }
  if (entries_.capacity() == 0) entries_.reserve(4);  // a stack mostly takes a few terms
  const double key = detail::start_key(*term);
  auto at = entries_.end();
  if (!entries_.empty() && detail::start_key(*entries_.back().piece) > key) {
    at = std::upper_bound(entries_.begin(), entries_.end(), key, [](double k, const Term& e) {
      return k < detail::start_key(*e.piece);
    });
  }
  entries_.insert(at, Term{{}, std::move(term)});
  bounds_.clear();
  changed();
}

void Waveform::add(const Wave& term) {
  const Waveform& w = *term;
  if (!w.stack_ || w.has_window_ || &w == this) {
    add(w.node());
    return;
  }
  // A stack's terms are sorted already and no sum: added one by one, as
  // adding the sum of them would.
  for (const auto& e : w.entries_)
    if (e.piece->terms()) {
      add(w.node());
      return;
    }
  require_stack("add");
  // Room grows by doubling: a stack that takes many stacks in turn is not
  // moved at every one.
  const std::size_t need = entries_.size() + w.entries_.size();
  if (need > entries_.capacity()) entries_.reserve(std::max(need, 2 * entries_.capacity()));
  for (const auto& e : w.entries_) add(e.piece);
}

Wave Waveform::simplify() const {
  if (!stack_) {
    auto copy = detail::make_pooled<Waveform>(node_);
    copy->bounds_ = bounds_;
    copy->has_window_ = has_window_;
    copy->window_start_ = window_start_;
    copy->window_stop_ = window_stop_;
    return Wave(std::move(copy));
  }
  NodeList kept;
  kept.reserve(entries_.size());
  for (const auto& e : entries_)
    if (!e.piece->support().empty() && !e.piece->is_zero()) kept.push_back(e.piece);
  if (kept.empty()) return zero();
  if (kept.size() == 1) {
    NodePtr only = kept.front();
    if (has_window_) only = detail::make_clip(only, Value(window_start_), Value(window_stop_));
    return Wave(std::move(only));
  }
  auto out = detail::make_pooled<Waveform>();
  out->entries_.reserve(kept.size());
  for (auto& k : kept) out->entries_.push_back(Term{{}, std::move(k)});
  out->has_window_ = has_window_;
  out->window_start_ = window_start_;
  out->window_stop_ = window_stop_;
  return Wave(std::move(out));
}

Wave Waveform::simplify_snapped(double (*snap)(double)) const {
  std::size_t kept = 0;
  if (stack_)
    for (const auto& e : entries_)
      if (!e.piece->support().empty() && !e.piece->is_zero()) ++kept;
  if (kept < 2) {
    Wave out = simplify();
    std::vector<double> b = out->bounds();
    for (double& t : b) t = snap(t);
    out->set_bounds(std::move(b));
    return out;
  }
  // A stack of two terms or more: the kept terms' natural breakpoints,
  // snapped; when none moved, the stack is the plain simplification.
  ThreadScratch<double> all(t_bounds);
  ThreadScratch<std::size_t> ends(t_ends);
  bool moved = false;
  for (const auto& e : entries_)
    if (!e.piece->support().empty() && !e.piece->is_zero())
      moved |= append_snapped(nullptr, nullptr, *e.piece, snap, *all, *ends);
  if (moved) require_ascending(*all, *ends);
  auto out = detail::make_pooled<Waveform>();
  out->has_window_ = has_window_;
  out->window_start_ = window_start_;
  out->window_stop_ = window_stop_;
  out->entries_.reserve(kept);
  std::size_t from = 0, i = 0;
  bool sorted = true;
  double last_key = -std::numeric_limits<double>::infinity();
  for (const auto& e : entries_) {
    if (e.piece->support().empty() || e.piece->is_zero()) continue;
    const std::size_t to = (*ends)[i++];
    if (!moved) {
      out->entries_.push_back(Term{{}, e.piece});
      continue;
    }
    const double* b = (*all).data();
    NodePtr piece = to - from >= 2 ? windowed(e.piece, b[from], b[to - 1]) : e.piece;
    const double key = detail::start_key(*piece);
    if (key < last_key) sorted = false;
    last_key = key;
    out->entries_.push_back(Term{{b + from, b + to}, std::move(piece)});
    from = to;
  }
  if (!sorted) {
    std::stable_sort(out->entries_.begin(), out->entries_.end(), [](const Term& a, const Term& b) {
      return detail::start_key(*a.piece) < detail::start_key(*b.piece);
    });
  }
  return Wave(std::move(out));
}

// ---- reuse of temporaries

namespace detail {

bool reusable(const std::shared_ptr<Waveform>& w) {
  return w.use_count() == 1 && !w->stack_ && !w->has_window_ && w->bounds_.empty();
}

NodePtr take(Waveform& w) { return std::move(w.node_); }

void rebind(Waveform& w, NodePtr node) {
  if (sum_terms(*node)) {  // a sum makes the waveform a stack
    w = Waveform(std::move(node));
    return;
  }
  w.node_ = std::move(node);
}

}  // namespace detail

// ---- Wave

Wave::Wave(NodePtr node) : w_(detail::make_pooled<Waveform>(std::move(node))) {}

Value Wave::to_value() const& { return Value(std::static_pointer_cast<base::Object>(w_)); }

Value Wave::to_value() && { return Value(std::static_pointer_cast<base::Object>(std::move(w_))); }

Wave Wave::from_value(const Value& v) {
  auto w = v.as<Waveform>();
  if (!w) throw base::TypeError("expected a waveform, not " + v.type_name());
  return Wave(std::move(w));
}

Wave stack() { return Wave(detail::make_pooled<Waveform>()); }

}  // namespace platform::waveforms
