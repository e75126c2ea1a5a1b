/*
 * Builds the readout-frequency circuit that several templates share. It runs the bias set-up, then
 * a delay between barriers over all chip qubits, then a state preparation, then a readout. Each
 * qubit's Measure clause adds the swept `freq` to a base frequency that the flavour chooses.
 * Amplitude and ring-up values come from calibration when the recipe leaves them unset.
 * `require_sweep` is the check that templates make on their sweep variables before submitting.
 */
#include "korvendal/task/razud/templates/readfreq.hpp"

#include <charconv>
#include <string>

#include "base/errors.hpp"
#include "base/output.hpp"
#include "base/text.hpp"
#include "korvendal/task/razud/templates/template.hpp"
#include "korvendal/task/utils/circuits/circuits.hpp"
#include "base/numeric.hpp"

namespace korvendal::templates::readfreq {

namespace {

using base::Value;
using circuits::Instruction;
using circuits::Names;
using circuits::WithClause;

constexpr const char* kBuilder = "circuit_readfreq";

// Python's float() of a stored value: numbers and numeric texts.
Value as_float(const Value& v, const std::string& key) {
  if (v.is_real_like()) return Value(v.to_real());
  if (v.is_text()) {
    std::string s = v.as_text();
    // Surrounding whitespace is stripped as Python does; a text of only whitespace becomes empty
    // and is rejected below.
    const auto first = s.find_first_not_of(" \t\n\r\f\v");
    const auto last = s.find_last_not_of(" \t\n\r\f\v");
    s = first == std::string::npos ? "" : s.substr(first, last - first + 1);
    // `from_chars` accepts no leading '+', so one '+' is skipped by hand.
    const std::size_t from = !s.empty() && s[0] == '+' ? 1 : 0;
    double d = 0;
    const auto [end, ec] = std::from_chars(s.data() + from, s.data() + s.size(), d);
    // The whole text must be consumed, and "+-…" is refused even though `from_chars` would parse
    // the part after '+'. For example, " +2.5e9 " becomes "+2.5e9" and parses as 2.5e9.
    if (!s.empty() && ec == std::errc() && end == s.data() + s.size() &&
        !(from == 1 && s.size() > 1 && s[1] == '-')) {
      return Value(d);
    }
    throw base::ValueError(std::string(kBuilder) + ": " + key +
                           ": could not convert string to float: " + v.repr());
  }
  throw base::TypeError(std::string(kBuilder) + ": " + key +
                        ": float() argument must be a string or a real number, not '" +
                        v.type_name() + "'");
}

Names all_qubits(const base::Context& ctx) {
  return names_of(*circuits::query_all_qubits(ctx), "measure.all_qubits");
}

// Two of one preparation statement.
void twice(circuits::Circuit& c, const Instruction& i, const std::string& q) {
  c.add(i, q);
  c.add(i, q);
}

void prepare(circuits::Circuit& c, const Names& qubits, const Value& state) {
  const Instruction r = Instruction::call("R", {Value(0)});
  const Instruction r12 = Instruction::call("R12", {Value(0)});
  const Instruction idle = Instruction::call("R", {Value(0)}, WithClause{{{"amp", Value(1e-12)}}});
  for (const auto& q : qubits) {
    // Qubits whose name contains "JPA" get no preparation pulses.
    if (q.find("JPA") != std::string::npos) continue;
    if (state == Value(1)) {
      twice(c, r, q);
    } else if (state == Value(2)) {
      twice(c, r, q);
      twice(c, r12, q);
    } else if (state == Value(0)) {
      twice(c, idle, q);
    }
  }
}

}  // namespace

Value build(const base::Dict& args, const base::Context& ctx, const Flavour& flavour) {
  const Value& qubits_v = required_arg(args, "qubits", kBuilder);
  const Value& freq = required_arg(args, "freq", kBuilder);
  const Value& state = required_arg(args, "state", kBuilder);
  const Value power = arg(args, "power");
  const Value read_bias = arg(args, "read_bias");
  const Value qubits_read_v = arg(args, "qubits_read", Value(base::Tuple{}));
  const bool absolute = arg(args, "absolute", false).truthy();
  const bool ex_nobias = arg(args, "ex_nobias", false).truthy();
  const Value delay = arg(args, "delay", 0);
  const Value ring_up_amp = arg(args, "ring_up_amp");
  const Value ring_up_time = arg(args, "ring_up_time");
  const Names qubits = names_of(qubits_v, "qubits");
  const Names qubits_read = names_of(qubits_read_v, "qubits_read");

  circuits::Keywords scan;
  // Only flavours that scan the bias give each `qubits_scan` qubit the `read_bias` keyword for the
  // bias set-up.
  if (flavour.scans_bias) {
    for (const auto& q : names_of(arg(args, "qubits_scan", Value(base::Tuple{})), "qubits_scan"))
      scan.set(q, read_bias);
  }
  circuits::Circuit c = circuits::init_bias(ctx, qubits, {}, -3e-07, scan);

  c.add(Instruction::name("Barrier"), all_qubits(ctx));
  // The check comes after the first barrier is added but before the delay, which needs a first
  // read qubit.
  if (qubits_read.empty()) {
    throw base::IndexError(std::string(kBuilder) +
                           ": qubits_read is empty: the delay statement needs a first read qubit");
  }
  c.add(Instruction::call("Delay", {delay}), qubits_read.front());
  c.add(Instruction::name("Barrier"), all_qubits(ctx));
  // With `ex_nobias`, the read qubits are prepared instead of the measured ones.
  prepare(c, ex_nobias ? qubits_read : qubits, state);

  auto measure_param = [&](const std::string& q, const char* p) {
    return ctx.query("gate.Measure." + q + ".params." + p);
  };
  auto base_frequency = [&](const std::string& q) -> Value {
    // For example, with `absolute` set, a `freq` of 6.5e9 is played as is. Otherwise, a `freq` of
    // -1e6 on a calibrated 6.5e9 gives 6.499e9.
    if (flavour.base == BaseFrequency::OffsetUnlessAbsolute && absolute) return Value(0);
    const Value f0 = measure_param(q, "frequency");
    // The stored frequency goes through Python-style `float()`, so a numeric text also works.
    if (flavour.base == BaseFrequency::CalibratedAsFloat)
      return as_float(f0, "gate.Measure." + q + ".params.frequency");
    return f0;
  };
  auto or_calibrated = [&](const Value& given, const std::string& q, const char* p) {
    // An unset (None) value means the qubit's calibrated Measure parameter is used.
    return given.is_none() ? measure_param(q, p) : given;
  };

  circuits::Keywords clauses;
  for (const auto& q : qubits) {
    const Value frequency = base::numeric::add(freq, base_frequency(q));
    const Value amp = or_calibrated(power, q, "amp");
    const Value up_amp = or_calibrated(ring_up_amp, q, "ring_up_amp");
    const Value up_time = or_calibrated(ring_up_time, q, "ring_up_time");
    WithClause w{{{"frequency", frequency}, {"amp", amp}, {"ring_up_amp", up_amp}, {"ring_up_time", up_time}}};
    // A `read_bias` replaces the clause, which drops the ring-up entries. The bias becomes
    // `read_bias` plus the calibrated bias, or `read_bias` alone when `absolute` is set, whatever
    // the flavour.
    if (!read_bias.is_none()) {
      const Value b0 = absolute ? Value(0) : measure_param(q, "bias");
      w = WithClause{{{"frequency", frequency}, {"amp", amp}, {"bias", base::numeric::add(read_bias, b0)}}};
    }
    clauses.set(q, w.to_value());
  }
  for (const auto& q : qubits_read) {
    // Read qubits already given a clause above are skipped; the remaining ones get only frequency
    // and amplitude.
    if (circuits::contains(qubits, q)) continue;
    const Value frequency = base::numeric::add(freq, base_frequency(q));
    const Value amp = or_calibrated(power, q, "amp");
    clauses.set(q, WithClause{{{"frequency", frequency}, {"amp", amp}}}.to_value());
  }
  c.extend(circuits::readout(ctx, qubits_read, {}, clauses));

  if (flavour.prints) base::print(c.repr());
  return c.to_value();
}

// Only None is refused; a value of any other type passes.
void require_sweep(const Value& v, const char* module, const char* what, const char* hint) {
  if (v.is_none()) throw base::TypeError(std::string(module) + ": " + what + " is None; " + hint);
}

}  // namespace korvendal::templates::readfreq
