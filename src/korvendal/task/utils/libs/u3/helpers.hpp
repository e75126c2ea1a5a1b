// Helpers shared by the gate library's entries.
#pragma once

#include <string>
#include <string_view>

#include "base/numeric.hpp"
#include "base/value.hpp"
#include "platform/vuzave/context.hpp"
#include "platform/waveforms/waveform.hpp"

namespace korvendal::u3 {

namespace wf = platform::waveforms;
namespace vz = platform::vuzave;
using base::Value;
using vz::Args;
using vz::Ctx;
using vz::Qubits;

// The statement's qubits in their printed form: ('Q0', 'Q1').
std::string target_repr(const Qubits& qubits);
// The only qubit of a statement; ValueError "R acts on exactly one qubit,
// not ('Q0', 'Q1')" otherwise.
const std::string& one_qubit(const Qubits& qubits, std::string_view gate);
// q1 and q2 of a two-qubit statement; IndexError naming the gate and target
// when there are fewer than two.
const std::string& qubit_at(const Qubits& qubits, std::size_t k, std::string_view gate);
// The latest time of the qubits; ValueError naming the gate for none.
double latest_time(const Ctx& ctx, const Qubits& qubits, std::string_view gate);
// a / b with Python's rules; ZeroDivisionError "gate 'R' on ('Q0',) divides
// by 'alpha', which is 0" for a zero b.
Value divide(const Value& a, const Value& b, const Ctx& ctx, std::string_view key);
// Whether a number equals 0 (Python's `x == 0` for numbers).
bool is_zero(const Value& v);
// A waveform argument: a waveform, or a text read with wave_eval.
wf::Wave waveform_arg(const Value& v, std::string_view gate);
// A tuple of texts.
Value names_tuple(const Qubits& qubits);
Value target(std::string_view channel, std::string_view element);

inline Value add(const Value& a, const Value& b) { return base::numeric::add(a, b); }
inline Value sub(const Value& a, const Value& b) { return base::numeric::sub(a, b); }
inline Value mul(const Value& a, const Value& b) { return base::numeric::mul(a, b); }
inline Value neg(const Value& a) { return base::numeric::neg(a); }
// Where the running statement's parameter `key` comes from, as an error
// names it: the configuration key of the gate's calibration
// ("gate.R.Q0.params.amp", "gate.CZ.Q0_Q1.params.amp"), the with clause's
// "param:amp" for a value given in its place, else (the gate's default)
// the key alone.
std::string param_key(const Ctx& ctx, std::string_view key);
// The statement's parameter `key` of value `v` (or a value computed from
// settings, named by `key`) read as a setting: a number
// that an instrument takes (platform/razud/instrument_settings.hpp: an int or
// a finite real; a bool is no number, nor an int beyond the double range),
// as the tools check the same settings before any task. Otherwise a
// TypeError (no number) or a ValueError (not finite) that names the gate and
// where the parameter comes from (param_key), in the tools' words:
//   "gate 'R' on ('Q0',): gate.R.Q0.params.amp must be a finite number (the
//   gate computes with it), got True"
double real(const Value& v, const Ctx& ctx, std::string_view key);
// The same check; the value unchanged (an int stays an int).
const Value& number(const Value& v, const Ctx& ctx, std::string_view key);
// None, or a number as above ("None or a finite number").
const Value& number_or_none(const Value& v, const Ctx& ctx, std::string_view key);
// A time that a pulse or a wait lasts, in seconds: a number as above from 0
// (a negative one would play nothing, or move the element's time back,
// without a word) to the longest wait the instruments' clock places,
// platform::razud::kMostWaveformLength (beyond it the samples a channel
// would hold are counted past the doubles): "... must be a time from 0 to
// 9000.0 seconds (...), got -2e-08".
double time_of(const Value& v, const Ctx& ctx, std::string_view key);

// Notes on the compile, once per gate and qubits, that the statement's gate
// has no calibration on its qubits and plays the entry's defaults: "gate 'R'
// on ('Q0',) has no calibration: it played the gate library's defaults".
// For the entries that play without one (the drive pulses, the flux gates,
// the resets that need no setting): their settings' reader notes it
// (settings.hpp).
void note_if_uncalibrated(Ctx& ctx);

// The statement's parameter `key`, or `fallback`, without a copy of either
// (the reference holds while the statement's parameters are in force; a
// fallback must outlive the call).
inline const Value& param(const Ctx& ctx, std::string_view key, const Value& fallback) {
  const Value* v = ctx.params.find(key);
  return v ? *v : fallback;
}

}  // namespace korvendal::u3
