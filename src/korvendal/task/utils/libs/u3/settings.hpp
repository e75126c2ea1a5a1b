// The settings that the gate library's entries read from a gate's
// calibration (its parameters, a with clause's values in force on top), one
// row per entry, and the one rule each follows:
//   Number     a finite number: an int or a finite real (a bool is no
//              number, nor an int beyond the double range)
//   NumberOrNone  None, or a number as above
//   Frequency  the same, in Hz
//   Time       a time from 0 to 9000.0 seconds (platform::razud::
//              kMostWaveformLength, the longest wait the instruments' clock
//              places)
//   Amplitude  a number from -1.0 to 1.0: the height or level of a flux
//              pulse, within the flux channel's full scale
//   AmplitudeOrNone  None, where the gate then plays no pulse (a "Reset_qc"
//              without a reset bias), or an amplitude as above
//   Fraction   a number from 0 to 1
//   Flag       True or False, and what the gate reads as one of them where
//              it asks whether the flag is true: 1 and 0, and None (false)
//   Free       read as it is: a name that the entry looks up itself (a
//              shape, a channel, a signal) or a waveform
// A setting is required (the entry cannot play without it: the context's
// KeyError "gate 'Measure' on ('Q0',) has no parameter 'amp'"), has a
// default that the entry plays in its place, or is optional (its absence
// switches a part off: a readout without a bias pulse).
//
// Entries read their settings only through `Settings`, which checks each
// one present as its row says, so that an entry added to the table is
// checked as the others are; the tools check the settings of the gates that
// their circuits bring in with the same rows before any task
// (task/mcp/gate_settings.hpp). A setting outside its rule is refused naming
// the gate, its qubits and where the setting comes from (param_key), in the
// form of platform/razud/setting_refusal.hpp: a TypeError for a value of
// another kind (a text, None where the row takes none, a list, a bool where
// a number belongs, a number other than 1 or 0 where a flag belongs), a
// ValueError for a number outside its range:
//   "gate 'CZ' on ('Q0', 'Q1'): gate.CZ.Q0_Q1.params.amp2 must be a number
//   from -1.0 to 1.0 (the height of a flux pulse, within the flux channel's
//   full scale), got True"
//
// A gate that the tree calibrates on its qubits but without a setting that
// has a default is noted on the compile, a note per setting:
//   "gate 'R' on ('Q1',) has no width: it played the gate library's default
//   5e-09 s"
// (a gate without any calibration is noted once, by note_if_uncalibrated).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.hpp"
#include "platform/vuzave/context.hpp"

namespace korvendal::u3 {

enum class SettingKind { Number, NumberOrNone, Frequency, Time, Amplitude, AmplitudeOrNone, Fraction, Flag, Free };
enum class Absent { Required, Default, Optional };

struct Setting {
  std::string_view key;
  SettingKind kind;
  Absent absent;
  base::Value fallback;  // the default (Default), or what the entry reads (Optional)
  // An older name of the setting, read where the tree has no `key`.
  std::string_view alias = {};
  // How a note names the default played: " has no width: it played the
  // gate library's default 5e-09 s" (made with the table).
  std::string noted = {};
};

// The settings of the entries named by `gates`, in the order read.
struct GateSettings {
  std::vector<std::string_view> gates;
  std::vector<Setting> settings;
  // Whether the entry plays without any calibration (noted once).
  bool plays_uncalibrated = false;
};

// The table: every entry of the library that reads a calibration.
const std::vector<GateSettings>& gate_settings();
// The row of `gate`, nullptr for an entry that reads none.
const GateSettings* settings_of(std::string_view gate);

// The setting `key` of `row` as the gate plays it from the settings set
// `params` (a with clause aside): its value, else its older name's, else
// its default (or the value an optional setting's absence reads, None).
// KeyError for a key that the row does not list.
const base::Value& played_setting(const GateSettings& row, const base::Dict& params, std::string_view key);

// What a setting of `kind` must be and why, as its refusal says it.
struct SettingRule {
  std::string range;
  std::string_view why;
};
// The rule of `kind` that `v` breaks; nothing when `v` follows it.
std::optional<SettingRule> broken_rule(SettingKind kind, const base::Value& v);
// Whether that refusal is a TypeError (else a ValueError).
bool refused_as_type(SettingKind kind, const base::Value& v);
// The unit that a default of `kind` is noted in: " s", " Hz" or nothing.
std::string_view unit_of(SettingKind kind);

// The statement's settings, read and checked at once (above).
class Settings {
 public:
  static constexpr std::size_t kMost = 16;

  // The row of the statement's gate; notes the defaults it plays.
  explicit Settings(platform::vuzave::Ctx& ctx);
  // The setting `key` in force, or its default (or optional value).
  const base::Value& operator[](std::string_view key) const;
  // The setting `key` in force, nullptr where the gate has none.
  const base::Value* find(std::string_view key) const;
  // The setting `key` (a number by its check) as a double.
  double real(std::string_view key) const;

 private:
  std::size_t index(std::string_view key) const;

  const GateSettings* row_;
  std::array<const base::Value*, kMost> found_{};
};

// Checks `v`, a setting of kind `kind` that `ctx`'s statement reads under
// the key `where` (as param_key names it), and refuses it as above.
void check_setting(SettingKind kind, const base::Value& v, const platform::vuzave::Ctx& ctx, std::string_view where);

}  // namespace korvendal::u3
