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
// A number as a double, TypeError naming the gate and key otherwise (a
// bool too: True is no time, amplitude or frequency).
double real(const Value& v, const Ctx& ctx, std::string_view key);
// A time that a pulse or a wait lasts, in seconds: a finite number of at
// least 0 (a negative one would play nothing, or move the element's time
// back, without a word). ValueError "gate '<gate>' on <qubits>: '<key>' must
// be a time of at least 0 seconds, got <value>"; TypeError as `real`.
double time_of(const Value& v, const Ctx& ctx, std::string_view key);

// Notes on the compile, once per gate and qubits, that the statement's gate
// has no calibration on its qubits and plays the entry's defaults: "gate 'R'
// on ('Q0',) has no calibration: it played the gate library's defaults".
// For the entries that play without one (the drive pulses, the flux gates,
// the resets that need no setting).
void note_if_uncalibrated(Ctx& ctx);

// The statement's parameter `key`, or `fallback`, without a copy of either
// (the reference holds while the statement's parameters are in force; a
// fallback must outlive the call).
inline const Value& param(const Ctx& ctx, std::string_view key, const Value& fallback) {
  const Value* v = ctx.params.find(key);
  return v ? *v : fallback;
}

}  // namespace korvendal::u3
