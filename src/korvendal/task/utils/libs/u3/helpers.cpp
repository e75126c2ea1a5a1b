/*
 * Shared checks and conversions for the gate entries. It turns qubit lists into printed targets,
 * enforces how many qubits a gate takes, and finds the latest time among them. Parameters are read
 * as numbers, numbers or None, or times. A value that fails is passed to check_setting with
 * param_key's description of where it came from. param_key looks up the gate's configuration
 * record only on that failing path. Waveform arguments are accepted either as waveforms or as text
 * read by wave_eval.
 */
#include "korvendal/task/utils/libs/u3/helpers.hpp"

#include <algorithm>
#include <cmath>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "korvendal/task/utils/libs/u3/settings.hpp"
#include "platform/razud/instrument_settings.hpp"
#include "platform/waveforms/waveform_parser.hpp"

namespace korvendal::u3 {

// Each qubit name becomes a text item, in the statement's order.
Value names_tuple(const Qubits& qubits) {
  base::Tuple t;
  t.reserve(qubits.size());
  for (const auto& q : qubits) t.emplace_back(q);
  return Value(std::move(t));
}

std::string target_repr(const Qubits& qubits) { return base::repr(names_tuple(qubits)); }

// A (channel, element) pair, e.g. ("Z", "Q0").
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

// The message always speaks of a pair, whatever k is; k = 1 on ("Q0",) fails here.
const std::string& qubit_at(const Qubits& qubits, std::size_t k, std::string_view gate) {
  if (k >= qubits.size())
    throw base::IndexError(std::string(gate) + " needs a qubit pair, not " + target_repr(qubits));
  return qubits[k];
}

// The maximum of the qubits' times. Example: Q0 at 1e-6 and Q1 at 3e-6 give 3e-6.
double latest_time(const Ctx& ctx, const Qubits& qubits, std::string_view gate) {
  if (qubits.empty()) throw base::ValueError(std::string(gate) + " needs at least one element, not ()");
  double t = ctx.time.at(qubits.front());
  for (std::size_t k = 1; k < qubits.size(); ++k) t = std::max(t, ctx.time.at(qubits[k]));
  return t;
}

// A text or None is never zero, so divide lets it through to truediv.
bool is_zero(const Value& v) { return v.is_real_like() && v.to_real() == 0.0; }

// Only a zero divisor is refused here, and the error names the gate, its qubits and key.
Value divide(const Value& a, const Value& b, const Ctx& ctx, std::string_view key) {
  if (is_zero(b))
    throw base::ZeroDivisionError("gate " + base::repr_text(ctx.params.gate()) + " on " +
                                  target_repr(ctx.params.qubits()) + " divides by " + base::repr_text(key) +
                                  ", which is " + base::repr(b));
  return base::numeric::truediv(a, b);
}

// Three outcomes: the bare key when the statement has no value for it, "param:key" when the value
// in force differs from the record's, else the record's full path. Example:
// "gate.R.Q0.params.amp".
std::string param_key(const Ctx& ctx, std::string_view key) {
  const Value* in_force = ctx.params.find(key);
  if (in_force == nullptr) return std::string(key);
  // (Asked again, on the way to an error only: the record names the order
  // of the qubits its entry is stored under, and its parameter set.)
  const auto& record = ctx.cfg._getGateConfig(ctx.params.gate(), ctx.params.qubits());
  const Value* configured =
      record && record->params.is_dict() ? record->params.as_dict().find(Value(std::string(key))) : nullptr;
  // (A value in force that is not the configured one is a with clause's.)
  if (configured == nullptr || (configured != in_force && configured->repr() != in_force->repr()))
    return "param:" + std::string(key);
  std::string out = "gate." + ctx.params.gate() + ".";
  const Value& order = record->qubits;
  // The record's own qubit order is used only when every item is text; otherwise the statement's
  // qubits are joined with '_'.
  bool named = order.is_sequence();
  if (named)
    for (const auto& q : order.items()) named = named && q.is_text();
  const auto add_names = [&](const auto& names, const auto& text) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) out += '_';
      out += text(names[i]);
    }
  };
  if (named) {
    add_names(order.items(), [](const Value& q) { return q.as_text(); });
  } else {
    add_names(ctx.params.qubits(), [](const std::string& q) { return q; });
  }
  // (An entry without the set its type names keeps its parameters under
  // "params"; "default" is the type of one without a type.)
  const bool typed = record->type.is_text() && record->type.as_text() != "default";
  out += '.';
  out += typed ? record->type.as_text() : std::string("params");
  out += '.';
  out.append(key);
  return out;
}

// Finite reals and ints return at once. Anything else (a bool, a NaN, a text) goes through
// check_setting with its source key before setting_number reads it.
double real(const Value& v, const Ctx& ctx, std::string_view key) {
  if (v.is_real() && std::isfinite(v.as_real())) return v.as_real();  // the usual case
  if (v.is_int()) return static_cast<double>(v.as_int());
  check_setting(SettingKind::Number, v, ctx, param_key(ctx, key));
  return *platform::razud::setting_number(v);
}

// real() runs only for its check, so an int stays an int.
const Value& number(const Value& v, const Ctx& ctx, std::string_view key) {
  real(v, ctx, key);
  return v;
}

// broken_rule is tested first, so param_key and its configuration lookup run only for a value that
// breaks the rule.
const Value& number_or_none(const Value& v, const Ctx& ctx, std::string_view key) {
  if (broken_rule(SettingKind::NumberOrNone, v)) check_setting(SettingKind::NumberOrNone, v, ctx, param_key(ctx, key));
  return v;
}

double time_of(const Value& v, const Ctx& ctx, std::string_view key) {
  if (broken_rule(SettingKind::Time, v)) check_setting(SettingKind::Time, v, ctx, param_key(ctx, key));
  return *platform::razud::setting_number(v);
}

void note_if_uncalibrated(Ctx& ctx) {
  // A configured statement notes nothing.
  if (ctx.params.configured()) return;
  ctx.note("gate " + base::repr_text(ctx.params.gate()) + " on " + target_repr(ctx.params.qubits()) +
           " has no calibration: it played the gate library's defaults");
}

// Text is parsed with wave_eval, and a Waveform value is wrapped. Anything else is a TypeError
// showing its type and repr.
wf::Wave waveform_arg(const Value& v, std::string_view gate) {
  if (v.is_text()) return wf::wave_eval(v.as_text());
  if (v.as<wf::Waveform>()) return wf::Wave::from_value(v);
  throw base::TypeError(std::string(gate) + " plays a waveform or a waveform text, not " + v.type_name() + " " +
                        base::repr(v));
}

}  // namespace korvendal::u3
