/*
 * Holds the settings table of the gate library's entries and the rules each setting kind follows.
 * A Settings object is built first for a statement: it finds the statement's gate row, then looks
 * up each key (or its alias) in the parameters in force. It refuses a present value that breaks
 * its kind's rule, raises the context's KeyError for a missing required setting, and notes each
 * default it plays once per source. The accessors afterwards only read the stored pointers or the
 * row's fallbacks.
 */
#include "korvendal/task/utils/libs/u3/settings.hpp"

#include <cmath>
#include <cstdint>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "korvendal/task/utils/libs/u3/helpers.hpp"
#include "platform/razud/instrument_settings.hpp"
#include "platform/razud/setting_refusal.hpp"

namespace korvendal::u3 {

namespace {

using K = SettingKind;
constexpr Absent kRequired = Absent::Required, kDefault = Absent::Default, kOptional = Absent::Optional;

// Int and real forms are kept apart, since a row's fallback is returned and noted exactly as it is
// stored.
const Value kNone, kZero(0), kZeroReal(0.0), kOne(1), kOneReal(1.0), kFalse(false);

// The settings of a two-qubit flux gate's pulses, then the phases it adds.
std::vector<Setting> flux(std::vector<Setting> pulses) {
  // phi1 and phi2 always come last in a flux row and default to the int 0.
  pulses.push_back({"phi1", K::Number, kDefault, kZero});
  pulses.push_back({"phi2", K::Number, kDefault, kZero});
  return pulses;
}

// A row's third member, true, marks an entry that plays without any calibration. The settings
// declared next are copied into every row that uses them, so a key shared across flux gates keeps
// one kind and one default.
std::vector<GateSettings> make_table() {
  const Setting width{"width", K::Time, kDefault, Value(1e-08)}, ampc{"ampc", K::Amplitude, kDefault, kZero},
      amp1{"amp1", K::Amplitude, kDefault, kZero}, amp2{"amp2", K::Amplitude, kDefault, kZero},
      eps{"eps", K::Number, kDefault, kOneReal}, buffer{"buffer", K::Time, kDefault, kZero},
      plateau{"plateau", K::Time, kDefault, kZeroReal}, phi{"phi", K::Number, kDefault, kZero},
      edge{"edge", K::Time, kDefault, kZero}, duration{"duration", K::Time, kRequired, kNone};
  return {
      {{"R", "R12", "R23"},
       {{"frequency", K::Frequency, kDefault, Value(0.5), "freq"},
        {"amp", K::Number, kDefault, Value(0.5)},
        {"width", K::Time, kDefault, Value(5e-09)},
        {"plateau", K::Time, kDefault, kZeroReal},
        {"buffer", K::Time, kDefault, kZero},
        {"shape", K::Free, kDefault, Value("cosPulse")},
        {"alpha", K::Number, kDefault, kOne},
        {"beta", K::Number, kDefault, kZero},
        {"delta", K::Number, kDefault, kZero},
        {"eps", K::Number, kDefault, kOne},
        {"channel", K::Free, kDefault, Value("RF")}},
       true},
      {{"Measure"},
       {{"amp", K::Number, kRequired, kNone},
        {"duration", K::Time, kRequired, kNone},
        {"frequency", K::Frequency, kRequired, kNone},
        {"bias", K::NumberOrNone, kOptional, kNone},
        {"signal", K::Free, kDefault, Value("state")},
        {"ring_up_amp", K::Number, kOptional, kNone},
        {"ring_up_time", K::Time, kDefault, Value(5e-08)},
        {"rsing_edge_time", K::Time, kDefault, Value(5e-09)},
        {"buffer", K::Time, kDefault, kZero},
        {"edge_z", K::Time, kDefault, kZero},
        {"space", K::Time, kDefault, kZero},
        {"w", K::Free, kOptional, kNone},
        {"weight", K::Free, kOptional, kNone},
        {"phi", K::Number, kOptional, kNone},
        {"threshold", K::Number, kOptional, kNone}}},
      {{"Amplify"},
       {{"amp", K::Number, kRequired, kNone},
        {"duration", K::Time, kRequired, kNone},
        {"phase", K::Number, kRequired, kNone},
        {"frequency", K::Frequency, kRequired, kNone},
        {"buffer", K::Time, kDefault, kZeroReal}}},
      {{"CZ"}, flux({width, ampc, amp1, amp2, eps, buffer, plateau}), true},
      {{"CZ_aw"},
       flux({width, ampc, amp1, amp2, eps, buffer, plateau, {"delta", K::Frequency, kDefault, kZero}, phi}),
       true},
      {{"CZ_cosh"},
       flux({width, ampc, {"ampb", K::Amplitude, kDefault, kZero}, amp1, amp2, eps, plateau}),
       true},
      {{"CZ_std"}, flux({duration, amp1, amp2, ampc, edge, buffer}), true},
      {{"CZ_cos"},
       flux({{"width", K::Time, kRequired, kNone}, {"plateau", K::Time, kRequired, kNone}, ampc, buffer}),
       true},
      {{"CZ_sin"},
       flux({{"width", K::Time, kRequired, kNone}, ampc, {"r", K::Fraction, kDefault, Value(0.1)}, edge, buffer}),
       true},
      {{"iSWAP"}, flux({duration, amp1, amp2, ampc, edge, buffer}), true},
      {{"CZ_lm"},
       flux({width, ampc, amp1, amp2, eps, buffer, {"frequency", K::Frequency, kDefault, kZeroReal},
             {"amplm", K::Amplitude, kDefault, kZero}, phi, plateau}),
       true},
      {{"Reset"},
       {{"amp_fg", K::Amplitude, kDefault, kOneReal},
        {"frequency_fg", K::Frequency, kDefault, Value(1e9)},
        {"duration_fg", K::Time, kDefault, kOneReal}},
       true},
      {{"Reset_qc"},
       {duration,
        {"bias", K::AmplitudeOrNone, kOptional, kNone},
        buffer,
        {"edge_z", K::Time, kDefault, kZero},
        {"net_zero", K::Flag, kDefault, kFalse}}},
      {{"Reset_lm"},
       {{"width", K::Time, kDefault, kZeroReal},
        {"shape", K::Free, kDefault, Value("square")},
        {"plateau", K::Time, kDefault, kZero},
        {"eps", K::Number, kDefault, Value(10)},
        {"amp", K::Amplitude, kDefault, kZero},
        {"frequency", K::Frequency, kDefault, kZeroReal},
        {"buffer", K::Time, kDefault, kZero},
        {"space", K::Time, kDefault, kZero},
        {"bias", K::Amplitude, kDefault, kZero},
        {"edge", K::Time, kDefault, kZero},
        phi},
       true},
  };
}

// These texts give the reason part of a refusal, after the range that the value must lie in.
constexpr std::string_view kComputes = "the gate computes with it";
constexpr std::string_view kHeight = "the height of a flux pulse, within the flux channel's full scale";
constexpr std::string_view kHeightOrNone =
    "the height of a flux pulse, within the flux channel's full scale; None plays no pulse";
constexpr std::string_view kSwitch = "it switches a part of the gate on (True, 1) or off (False, 0, None)";
constexpr std::string_view kLasts =
    "what the gate plays or waits lasts it, on the instruments' clock of femtoseconds, which ends near 9223 s";

// Both bounds are inclusive. A value that is not a number by setting_number fails, and so does
// NaN, since it fails both comparisons.
std::optional<double> in_range(const Value& v, double low, double high) {
  const auto x = platform::razud::setting_number(v);
  return x && *x >= low && *x <= high ? x : std::nullopt;
}

// Produces text such as "gate 'CZ' on ('Q0', 'Q1')", the opening of both refusals and notes.
std::string who(const Ctx& ctx) {
  return "gate " + base::repr_text(ctx.params.gate()) + " on " + target_repr(ctx.params.qubits());
}

}  // namespace

const std::vector<GateSettings>& gate_settings() {
  // The table and every note text are built once, on first use, under C++ static-initialisation
  // rules. For example, width with fallback 5e-09 of kind Time gets " has no width: it played the
  // gate library's default 5e-09 s".
  static const std::vector<GateSettings> table = [] {
    std::vector<GateSettings> made = make_table();
    for (auto& row : made)
      for (auto& s : row.settings)
        s.noted = " has no " + std::string(s.key) + ": it played the gate library's default " + base::repr(s.fallback) +
                  std::string(unit_of(s.kind));
    return made;
  }();
  return table;
}

// Linear search: the first row listing the name wins. An entry listed in no row gets nullptr.
const GateSettings* settings_of(std::string_view gate) {
  for (const auto& row : gate_settings())
    for (const auto name : row.gates)
      if (name == gate) return &row;
  return nullptr;
}

// Checks nothing. It resolves the value in the same order as the Settings constructor: key, then
// alias, then fallback.
const Value& played_setting(const GateSettings& row, const base::Dict& params, std::string_view key) {
  for (const Setting& s : row.settings) {
    if (s.key != key) continue;
    if (const Value* v = params.find_text(s.key)) return *v;
    if (const Value* v = s.alias.empty() ? nullptr : params.find_text(s.alias)) return *v;
    return s.fallback;
  }
  throw base::KeyError("the gate library lists no setting " + base::repr_text(key) + " of gate " +
                       base::repr_text(row.gates.front()));
}

std::optional<SettingRule> broken_rule(SettingKind kind, const Value& v) {
  switch (kind) {
    case K::Number:
    case K::Frequency:
      // This fast path accepts a finite real or an int before setting_number decides any other
      // value.
      if (v.is_real() ? std::isfinite(v.as_real()) : v.is_int()) return std::nullopt;  // the usual case
      if (platform::razud::setting_number(v)) return std::nullopt;
      return SettingRule{"a finite number", kComputes};
    case K::NumberOrNone:
      if (v.is_none() || platform::razud::setting_number(v)) return std::nullopt;
      return SettingRule{"None or a finite number", kComputes};
    case K::Time:
      // Both 0 and kMostWaveformLength itself are accepted.
      if (in_range(v, 0, platform::razud::kMostWaveformLength)) return std::nullopt;
      return SettingRule{"a time from 0 to " + base::repr_real(platform::razud::kMostWaveformLength) + " seconds",
                         kLasts};
    case K::Amplitude:
      if (in_range(v, -1.0, 1.0)) return std::nullopt;
      return SettingRule{"a number from -1.0 to 1.0", kHeight};
    case K::AmplitudeOrNone:
      if (v.is_none() || in_range(v, -1.0, 1.0)) return std::nullopt;
      return SettingRule{"None or a number from -1.0 to 1.0", kHeightOrNone};
    case K::Fraction:
      if (in_range(v, 0.0, 1.0)) return std::nullopt;
      return SettingRule{"a number from 0 to 1", "a share of the gate's amplitude"};
    case K::Flag:
      // Apart from bools and None, only numbers exactly equal to 0 or 1 pass: 1.0 passes, 0.5 does
      // not.
      if (v.is_bool() || v.is_none() || in_range(v, 0.0, 0.0) || in_range(v, 1.0, 1.0)) return std::nullopt;
      return SettingRule{"True, False, 1, 0 or None", kSwitch};
    case K::Free:
      return std::nullopt;
  }
  // Reached only by a value outside the enum's listed kinds.
  return std::nullopt;
}

// A Flag refusal is always a TypeError, even for the number 2. For other kinds, only a value that
// is not a number gives a TypeError.
bool refused_as_type(SettingKind kind, const Value& v) { return kind == K::Flag || !v.is_number(); }

std::string_view unit_of(SettingKind kind) {
  if (kind == K::Time) return " s";
  if (kind == K::Frequency) return " Hz";
  return "";
}

namespace {

[[noreturn]] void refuse(SettingKind kind, const Value& v, const Ctx& ctx, std::string_view where,
                         const SettingRule& broken) {
  std::string text = platform::razud::setting_refusal(who(ctx), where, broken.range, broken.why, v);
  if (refused_as_type(kind, v)) throw base::TypeError(std::move(text));
  throw base::ValueError(std::move(text));
}

}  // namespace

// For values read outside Settings, such as the "R12" settings that "Reset" reads from the tree.
void check_setting(SettingKind kind, const Value& v, const Ctx& ctx, std::string_view where) {
  if (const auto broken = broken_rule(kind, v)) refuse(kind, v, ctx, where, *broken);
}

Settings::Settings(Ctx& ctx) : row_(settings_of(ctx.params.gate())) {
  if (row_ == nullptr)
    throw base::KeyError("the gate library lists no settings of gate " + base::repr_text(ctx.params.gate()));
  const auto& settings = row_->settings;
  const std::size_t n = settings.size();
  // found_ has kMost slots, and the defaults mask uses one bit per setting, so n must stay at or
  // below 16.
  if (n > kMost)
    throw base::ValueError("the gate library reads at most " + std::to_string(kMost) + " settings of a gate, not " +
                           std::to_string(n) + " of " + base::repr_text(ctx.params.gate()));
  std::array<std::string_view, kMost> keys;
  for (std::size_t k = 0; k < n; ++k) keys[k] = settings[k].key;
  // One lookup pass fills found_ in row order; the loop below treats a null slot as absent.
  ctx.params.find_each(std::span<const std::string_view>(keys.data(), n), std::span<const Value*>(found_.data(), n));
  const bool configured = ctx.params.configured();
  std::uint64_t defaults = 0;  // the settings played by their defaults
  for (std::size_t k = 0; k < n; ++k) {
    const Setting& s = settings[k];
    std::string_view key = s.key;
    // A missing key falls back to its alias, and `key` switches to the alias so that a refusal
    // names where the value came from.
    if (!found_[k] && !s.alias.empty() && (found_[k] = ctx.params.find(s.alias))) key = s.alias;
    if (found_[k]) {
      // The first broken value throws at once, and the settings after it are left unchecked.
      if (const auto broken = broken_rule(s.kind, *found_[k])) refuse(s.kind, *found_[k], ctx, param_key(ctx, key), *broken);
      continue;
    }
    // The call's result is discarded; it is made only for the KeyError that the context raises.
    if (s.absent == kRequired) ctx.params.at(s.key);  // the context's KeyError
    // An Optional setting that is absent adds nothing here; operator[] later yields its None
    // fallback.
    if (s.absent == kDefault) defaults |= std::uint64_t{1} << k;
  }
  // An uncalibrated gate gets no per-setting notes, and only rows marked plays_uncalibrated note
  // it at all.
  if (!configured) {
    if (row_->plays_uncalibrated) note_if_uncalibrated(ctx);
    return;
  }
  // (Each made once per gate, its qubits and the setting in a compile.)
  if (defaults == 0 || (defaults = ctx.first_notes(ctx.params.source(), defaults)) == 0) return;
  const std::string gate = who(ctx);
  for (std::size_t k = 0; k < n; ++k) {
    if (!(defaults >> k & 1)) continue;
    const Setting& s = settings[k];
    std::string text;
    text.reserve(gate.size() + s.noted.size());
    ctx.note_new(std::move(text.append(gate).append(s.noted)));
  }
}

// Linear search over the row. A key that the row does not list throws, even when the entry asks
// for it.
std::size_t Settings::index(std::string_view key) const {
  const auto& settings = row_->settings;
  for (std::size_t k = 0; k < settings.size(); ++k)
    if (settings[k].key == key) return k;
  throw base::KeyError("the gate library lists no setting " + base::repr_text(key) + " of gate " +
                       base::repr_text(row_->gates.front()));
}

const Value& Settings::operator[](std::string_view key) const {
  const std::size_t k = index(key);
  return found_[k] ? *found_[k] : row_->settings[k].fallback;
}

// Returns nullptr for an absent setting even when it has a default, so a caller can tell absence
// from the default, as Measure does for ring_up_amp.
const Value* Settings::find(std::string_view key) const { return found_[index(key)]; }

double Settings::real(std::string_view key) const {
  const Value& v = (*this)[key];
  // Relies on the constructor's check having left a number. An int is converted, and any other
  // value is read with as_real.
  return v.is_int() ? static_cast<double>(v.as_int()) : v.as_real();
}

}  // namespace korvendal::u3
