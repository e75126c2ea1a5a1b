#include "korvendal/task/utils/libs/u3/helpers.hpp"

#include <algorithm>
#include <cmath>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "platform/waveforms/waveform_parser.hpp"

namespace korvendal::u3 {

Value names_tuple(const Qubits& qubits) {
  base::Tuple t;
  t.reserve(qubits.size());
  for (const auto& q : qubits) t.emplace_back(q);
  return Value(std::move(t));
}

std::string target_repr(const Qubits& qubits) { return base::repr(names_tuple(qubits)); }

Value target(std::string_view channel, std::string_view element) {
  base::Tuple t;
  t.reserve(2);
  t.emplace_back(channel);
  t.emplace_back(element);
  return Value(std::move(t));
}

const std::string& one_qubit(const Qubits& qubits, std::string_view gate) {
  if (qubits.size() != 1)
    throw base::ValueError(std::string(gate) + " acts on exactly one qubit, not " + target_repr(qubits));
  return qubits.front();
}

const std::string& qubit_at(const Qubits& qubits, std::size_t k, std::string_view gate) {
  if (k >= qubits.size())
    throw base::IndexError(std::string(gate) + " needs a qubit pair, not " + target_repr(qubits));
  return qubits[k];
}

double latest_time(const Ctx& ctx, const Qubits& qubits, std::string_view gate) {
  if (qubits.empty()) throw base::ValueError(std::string(gate) + " needs at least one element, not ()");
  double t = ctx.time.at(qubits.front());
  for (std::size_t k = 1; k < qubits.size(); ++k) t = std::max(t, ctx.time.at(qubits[k]));
  return t;
}

bool is_zero(const Value& v) { return v.is_real_like() && v.to_real() == 0.0; }

Value divide(const Value& a, const Value& b, const Ctx& ctx, std::string_view key) {
  if (is_zero(b))
    throw base::ZeroDivisionError("gate " + base::repr_text(ctx.params.gate()) + " on " +
                                  target_repr(ctx.params.qubits()) + " divides by " + base::repr_text(key) +
                                  ", which is " + base::repr(b));
  return base::numeric::truediv(a, b);
}

double real(const Value& v, const Ctx& ctx, std::string_view key) {
  if (!v.is_real_like() || v.is_bool())
    throw base::TypeError("gate " + base::repr_text(ctx.params.gate()) + " on " + target_repr(ctx.params.qubits()) +
                          ": " + base::repr_text(key) + " must be a number, not " + v.type_name() + " " +
                          base::repr(v));
  return v.to_real();
}

double time_of(const Value& v, const Ctx& ctx, std::string_view key) {
  const double x = real(v, ctx, key);
  if (!(x >= 0) || !std::isfinite(x))
    throw base::ValueError("gate " + base::repr_text(ctx.params.gate()) + " on " + target_repr(ctx.params.qubits()) +
                           ": " + base::repr_text(key) + " must be a time of at least 0 seconds, got " +
                           base::repr(v));
  return x;
}

void note_if_uncalibrated(Ctx& ctx) {
  if (ctx.params.configured()) return;
  ctx.note("gate " + base::repr_text(ctx.params.gate()) + " on " + target_repr(ctx.params.qubits()) +
           " has no calibration: it played the gate library's defaults");
}

wf::Wave waveform_arg(const Value& v, std::string_view gate) {
  if (v.is_text()) return wf::wave_eval(v.as_text());
  if (v.as<wf::Waveform>()) return wf::Wave::from_value(v);
  throw base::TypeError(std::string(gate) + " plays a waveform or a waveform text, not " + v.type_name() + " " +
                        base::repr(v));
}

}  // namespace korvendal::u3
