// The waveform algebra as operators on handles, and the functions that take
// waveforms (clip, diff, mixing, iq_relative).
#include <cmath>
#include <numbers>

#include "base/errors.hpp"
#include "platform/waveforms/waveform.hpp"
#include "platform/waveforms/waveform_detail.hpp"

namespace platform::waveforms {

namespace {

using base::Value;
using detail::NodeList;
using detail::NodePtr;

[[noreturn]] void unsupported(const char* op, const std::string& left, const std::string& right) {
  throw base::TypeError(std::string("unsupported operand type(s) for ") + op + ": '" + left + "' and '" + right + "'");
}

const Value& operand(const Value& v, const char* op, bool wave_left) {
  if (!v.is_real_like()) {
    if (wave_left) unsupported(op, "Waveform", v.type_name());
    unsupported(op, v.type_name(), "Waveform");
  }
  return v;
}

// The terms a waveform brings into a sum: a stack's own terms (unless a window
// holds them together), otherwise the waveform itself.
void terms_of(const Wave& w, NodeList& out) {
  const NodePtr& node = w->node();
  if (const auto* terms = detail::sum_terms(*node)) {
    out.insert(out.end(), terms->begin(), terms->end());
  } else {
    out.push_back(node);
  }
}

double real_of(const Value& v, const char* function, const char* argument) {
  const double x = detail::number(v, function, argument);
  if (!std::isfinite(x))
    throw base::ValueError(std::string(function) + "() " + argument + " must be finite, got " + v.repr());
  return x;
}


// The result over `node`, in `w`'s own object when nobody else holds it.
Wave result(Wave&& w, NodePtr node) {
  if (detail::reusable(w.ptr())) {
    detail::rebind(*w, std::move(node));
    return std::move(w);
  }
  return Wave(std::move(node));
}

// The expression of an operand: taken out of a temporary that nobody else
// holds (its object then takes the result), shared otherwise.
NodePtr child_of(Wave& w) { return detail::reusable(w.ptr()) ? detail::take(*w) : w->node(); }

}  // namespace

Wave operator*(const Value& factor, Wave w) {
  const Value& f = operand(factor, "*", false);
  NodePtr node = detail::make_scaled(f, child_of(w));
  return result(std::move(w), std::move(node));
}

Wave operator*(Wave w, const Value& factor) {
  const Value& f = operand(factor, "*", true);
  NodePtr node = detail::make_scaled(f, child_of(w));
  return result(std::move(w), std::move(node));
}

Wave operator*(Wave a, const Wave& b) {
  NodePtr right = b->node();  // before a gives its own up: b may be a
  NodePtr node = detail::make_product(child_of(a), std::move(right));
  return result(std::move(a), std::move(node));
}

Wave operator/(Wave w, const Value& divisor) {
  const Value& d = operand(divisor, "/", true);
  NodePtr node = detail::make_divided(child_of(w), d);
  return result(std::move(w), std::move(node));
}

Wave operator>>(Wave w, const Value& d) {
  const Value& delay = operand(d, ">>", true);
  NodePtr node = detail::make_shifted(child_of(w), delay, true);
  return result(std::move(w), std::move(node));
}

Wave operator<<(Wave w, const Value& d) {
  const Value& delay = operand(d, "<<", true);
  NodePtr node = detail::make_shifted(child_of(w), delay, false);
  return result(std::move(w), std::move(node));
}

Wave operator+(Wave a, const Wave& b) {
  NodeList terms;
  terms_of(a, terms);
  terms_of(b, terms);
  return result(std::move(a), detail::make_sum(std::move(terms)));
}

Wave operator-(Wave a, const Wave& b) {
  NodeList terms;
  terms_of(a, terms);
  terms.push_back(detail::make_neg(b->node()));
  return result(std::move(a), detail::make_sum(std::move(terms)));
}

Wave operator-(Wave w) {
  NodePtr node = detail::make_neg(child_of(w));
  return result(std::move(w), std::move(node));
}


Wave clip(const Wave& w, const Value& start, const Value& stop) {
  return Wave(detail::make_clip(w->node(), start, stop));
}

Wave diff(const Wave& w) { return Wave(detail::make_diff(w->node())); }

std::pair<Wave, Wave> mixing(const Wave& wave, const Value& phase, const Value& freq, const Value& DRAGScaling) {
  const double ph = real_of(phase, "mixing", "phase");
  const double f = real_of(freq, "mixing", "freq");
  const double s = DRAGScaling.is_none() ? 0.0 : real_of(DRAGScaling, "mixing", "DRAGScaling");
  const NodePtr env = wave->node();
  const double w = 2 * std::numbers::pi * f;
  // I + iQ = (env + i*s*env') * (cos(a) + i*sin(a)), a = w*t + phase.
  NodeList is, qs;
  if (w == 0.0) {
    const double c = std::cos(ph), sn = std::sin(ph);
    if (c != 0.0) is.push_back(ph == 0.0 ? env : detail::make_scaled(c, env));
    if (sn != 0.0) qs.push_back(detail::make_scaled(sn, env));
    if (s != 0.0) {
      const NodePtr d = detail::make_diff(env);
      if (sn != 0.0) is.push_back(detail::make_scaled(-s * sn, d));
      if (c != 0.0) qs.push_back(detail::make_scaled(s * c, d));
    }
  } else {
    const NodePtr cs = detail::make_carrier(false, w, ph);
    const NodePtr sn = detail::make_carrier(true, w, ph);
    is.push_back(detail::make_product(env, cs));
    qs.push_back(detail::make_product(env, sn));
    if (s != 0.0) {
      const NodePtr d = detail::make_diff(env);
      is.push_back(detail::make_neg(detail::make_scaled(s, detail::make_product(d, sn))));
      qs.push_back(detail::make_scaled(s, detail::make_product(d, cs)));
    }
  }
  auto pack = [](NodeList& v) {
    if (v.empty()) return detail::make_zero();
    if (v.size() == 1) return v.front();
    return detail::make_sum(std::move(v));
  };
  return {Wave(pack(is)), Wave(pack(qs))};
}

std::pair<Wave, Wave> mixing(const Wave& I, const Wave& Q, const Value& freq) {
  const double f = real_of(freq, "mixing", "freq");
  const double w = 2 * std::numbers::pi * f;
  const NodePtr i = I->node(), q = Q->node();
  if (w == 0.0) return {Wave(i), Wave(q)};
  const NodePtr cs = detail::make_carrier(false, w, 0.0);
  const NodePtr sn = detail::make_carrier(true, w, 0.0);
  // (I + iQ)(cos + i sin) = (I cos - Q sin) + i (I sin + Q cos).
  const auto part = [](NodePtr a, NodePtr b, bool minus) {
    NodeList terms;
    if (!a->is_zero()) terms.push_back(std::move(a));
    if (!b->is_zero()) terms.push_back(minus ? detail::make_neg(std::move(b)) : std::move(b));
    if (terms.empty()) return detail::make_zero();
    if (terms.size() == 1) return terms.front();
    return detail::make_sum(std::move(terms));
  };
  const NodePtr re = part(i->is_zero() ? i : detail::make_product(i, cs), q->is_zero() ? q : detail::make_product(q, sn), true);
  const NodePtr im = part(i->is_zero() ? i : detail::make_product(i, sn), q->is_zero() ? q : detail::make_product(q, cs), false);
  return {Wave(re), Wave(im)};
}

std::pair<Wave, Wave> iq_relative(const Wave& w, double lo_freq) {
  if (!std::isfinite(lo_freq)) throw base::ValueError("iq_relative() lo_freq must be finite");
  const NodePtr& node = w->node();
  const detail::IQ iq = node->mix(node, lo_freq, 0.0);
  return {Wave(iq.i), Wave(iq.q)};
}

void add_iq_relative(const Wave& w, double lo_freq, Waveform* i, Waveform* q) {
  const Waveform& from = *w;
  // A stack of plain terms in order mixes as its sum does, term by term; the
  // parts' terms then go into the stacks in their order, each after the
  // terms of no later start, which places them as adding the sorted parts.
  bool plain = from.stack_ && !from.has_window_;
  for (std::size_t k = 0; plain && k < from.entries_.size(); ++k)
    plain = !from.entries_[k].piece->terms() &&
            (k == 0 || !(detail::start_key(*from.entries_[k].piece) < detail::start_key(*from.entries_[k - 1].piece)));
  if (!plain) {
    auto [a, b] = iq_relative(w, lo_freq);
    if (i) i->add(a);
    if (q) q->add(b);
    return;
  }
  if (!std::isfinite(lo_freq)) throw base::ValueError("iq_relative() lo_freq must be finite");
  NodeList is, qs;
  is.reserve(from.entries_.size());
  qs.reserve(from.entries_.size());
  for (const auto& e : from.entries_) {
    detail::IQ c = e.piece->mix(e.piece, lo_freq, 0.0);
    is.push_back(std::move(c.i));
    qs.push_back(std::move(c.q));
  }
  if (i)
    for (auto& t : is) i->add(std::move(t));
  if (q)
    for (auto& t : qs) q->add(std::move(t));
}

}  // namespace platform::waveforms
