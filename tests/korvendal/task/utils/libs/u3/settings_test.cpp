// Every setting that an entry of the gate library reads follows its row's
// rule where the gate plays, naming the gate, its qubits and the key; a gate
// calibrated without a setting it has a default for says which it played.
#include "korvendal/task/utils/libs/u3/settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "base/bigint.hpp"
#include "base/dotted.hpp"
#include "base/errors.hpp"
#include "base/literal.hpp"
#include "base/text.hpp"
#include "harness.hpp"
#include "korvendal/task/utils/arch/family/played_set.hpp"
#include "platform/vuzave/compile.hpp"
#include "support/expect.hpp"
#include "support/python_run.hpp"

namespace vz = platform::vuzave;
namespace u3 = korvendal::u3;
using base::Value;
using test_support::expect_error;

namespace {

// The statement that plays each entry that reads a calibration, on Q0 (and
// Q1); the entries that read none.
const std::map<std::string, std::string>& statements() {
  static const std::map<std::string, std::string> s = {
      {"R", "('R', 'Q0')"},
      {"R12", "('R12', 'Q0')"},
      {"R23", "('R23', 'Q0')"},
      {"Measure", "(('Measure', 0), 'Q0')"},
      {"Amplify", "('Amplify', 'Q0')"},
      {"CZ", "('CZ', ('Q0', 'Q1'))"},
      {"CZ_aw", "('CZ_aw', ('Q0', 'Q1'))"},
      {"CZ_cosh", "('CZ_cosh', ('Q0', 'Q1'))"},
      {"CZ_std", "('CZ_std', ('Q0', 'Q1'))"},
      {"CZ_cos", "('CZ_cos', ('Q0', 'Q1'))"},
      {"CZ_sin", "('CZ_sin', ('Q0', 'Q1'))"},
      {"iSWAP", "('iSWAP', ('Q0', 'Q1'))"},
      {"CZ_lm", "('CZ_lm', ('Q0', 'Q1'))"},
      {"Reset", "('Reset', 'Q0')"},
      {"Reset_qc", "('Reset_qc', 'Q0')"},
      {"Reset_lm", "('Reset_lm', 'Q0')"},
  };
  return s;
}
const std::vector<std::string> kReadsNone = {"P", "Delay", "Barrier", "rfPulse", "fluxPulse", "Pulse", "setBias"};

// Every setting that each gate computes with, and its rule.
using Keys = std::vector<std::pair<std::string, u3::SettingKind>>;
const std::map<std::string, Keys>& keys() {
  using K = u3::SettingKind;
  const Keys drive = {{"frequency", K::Frequency}, {"amp", K::Number}, {"width", K::Time}, {"plateau", K::Time},
                      {"buffer", K::Time},         {"alpha", K::Number}, {"beta", K::Number}, {"delta", K::Number},
                      {"eps", K::Number}};
  const Keys phases = {{"phi1", K::Number}, {"phi2", K::Number}};
  const auto flux = [&](Keys k) {
    k.insert(k.end(), phases.begin(), phases.end());
    return k;
  };
  const Keys square = flux({{"duration", K::Time}, {"amp1", K::Amplitude}, {"amp2", K::Amplitude},
                            {"ampc", K::Amplitude}, {"edge", K::Time}, {"buffer", K::Time}});
  const Keys cz = {{"width", K::Time},  {"ampc", K::Amplitude}, {"amp1", K::Amplitude}, {"amp2", K::Amplitude},
                   {"eps", K::Number}, {"buffer", K::Time},     {"plateau", K::Time}};
  Keys aw = cz, lm = cz, cosh = cz;
  aw.insert(aw.end(), {{"delta", K::Frequency}, {"phi", K::Number}});
  lm.insert(lm.end(), {{"frequency", K::Frequency}, {"amplm", K::Amplitude}, {"phi", K::Number}});
  cosh.erase(cosh.begin() + 5);  // (no buffer)
  cosh.push_back({"ampb", K::Amplitude});
  static const std::map<std::string, Keys> k = {
      {"R", drive},
      {"R12", drive},
      {"R23", drive},
      {"Measure",
       {{"amp", K::Number}, {"duration", K::Time}, {"frequency", K::Frequency}, {"bias", K::NumberOrNone},
        {"ring_up_amp", K::Number}, {"ring_up_time", K::Time}, {"rsing_edge_time", K::Time}, {"buffer", K::Time},
        {"edge_z", K::Time}, {"space", K::Time}, {"phi", K::Number}, {"threshold", K::Number}}},
      {"Amplify",
       {{"amp", K::Number}, {"duration", K::Time}, {"phase", K::Number}, {"frequency", K::Frequency},
        {"buffer", K::Time}}},
      {"CZ", flux(cz)},
      {"CZ_aw", flux(aw)},
      {"CZ_cosh", flux(cosh)},
      {"CZ_std", square},
      {"CZ_cos", flux({{"width", K::Time}, {"plateau", K::Time}, {"ampc", K::Amplitude}, {"buffer", K::Time}})},
      {"CZ_sin",
       flux({{"width", K::Time}, {"ampc", K::Amplitude}, {"r", K::Fraction}, {"edge", K::Time}, {"buffer", K::Time}})},
      {"iSWAP", square},
      {"CZ_lm", flux(lm)},
      {"Reset", {{"amp_fg", K::Amplitude}, {"frequency_fg", K::Frequency}, {"duration_fg", K::Time}}},
      {"Reset_qc",
       {{"duration", K::Time}, {"bias", K::AmplitudeOrNone}, {"buffer", K::Time}, {"edge_z", K::Time},
        {"net_zero", K::Flag}}},
      {"Reset_lm",
       {{"width", K::Time}, {"plateau", K::Time}, {"eps", K::Number}, {"amp", K::Amplitude},
        {"frequency", K::Frequency}, {"buffer", K::Time}, {"space", K::Time}, {"bias", K::Amplitude},
        {"edge", K::Time}, {"phi", K::Number}}},
  };
  return k;
}

// The words of each rule, as the refusal says them.
std::string rule_words(u3::SettingKind kind) {
  switch (kind) {
    case u3::SettingKind::Number:
    case u3::SettingKind::Frequency:
      return "a finite number (the gate computes with it)";
    case u3::SettingKind::NumberOrNone:
      return "None or a finite number (the gate computes with it)";
    case u3::SettingKind::Time:
      return "a time from 0 to 9000.0 seconds (what the gate plays or waits lasts it, on the instruments' clock of "
             "femtoseconds, which ends near 9223 s)";
    case u3::SettingKind::Amplitude:
      return "a number from -1.0 to 1.0 (the height of a flux pulse, within the flux channel's full scale)";
    case u3::SettingKind::AmplitudeOrNone:
      return "None or a number from -1.0 to 1.0 (the height of a flux pulse, within the flux channel's full scale; "
             "None plays no pulse)";
    case u3::SettingKind::Fraction:
      return "a number from 0 to 1 (a share of the gate's amplitude)";
    case u3::SettingKind::Flag:
      return "True, False, 1, 0 or None (it switches a part of the gate on (True, 1) or off (False, 0, None))";
    case u3::SettingKind::Free:
      break;
  }
  return "";
}

// A value each rule takes, for the settings of a gate beside the one tried.
Value fine(const u3::Setting& s) {
  const bool numeric = s.fallback.is_number() && !s.fallback.is_bool();
  switch (s.kind) {
    case u3::SettingKind::Number:
    case u3::SettingKind::NumberOrNone:
    case u3::SettingKind::Amplitude:
    case u3::SettingKind::AmplitudeOrNone:
    case u3::SettingKind::Fraction:
      return numeric ? s.fallback : Value(0.1);
    case u3::SettingKind::Frequency:
      return numeric ? s.fallback : Value(5e9);
    case u3::SettingKind::Time:
      return numeric ? s.fallback : Value(1e-08);
    case u3::SettingKind::Flag:
    case u3::SettingKind::Free:
      return s.fallback;
  }
  return Value();
}

// The calibration {key: value} of a row, every setting it has a value for.
Value calibration(const u3::GateSettings& row) {
  base::Dict params;
  for (const auto& s : row.settings) {
    const Value v = fine(s);
    if (!v.is_none()) params.set(Value(std::string(s.key)), v);
  }
  return Value(std::move(params));
}

// The chip with `gate` calibrated on its statement's qubits (Q0's "R12"
// beside "Reset", which drives it), its flux biases set first.
Value chip_with(const std::string& gate, const std::string& qubits, const Value& params) {
  Value tree = u3_test::chip();
  base::dotted::set(tree.as_dict(), "gate." + gate + "." + qubits + ".params", params);
  if (gate == "Reset") base::dotted::set(tree.as_dict(), "gate.R12.Q0.params", calibration(*u3::settings_of("R12")));
  return tree;
}

const std::string kBiases = "(('setBias', 'Z', 0, 0), 'Q0'), (('setBias', 'Z', 0, 0), 'Q1'), ";

vz::VUzavEode compile(const Value& tree, const std::string& statement) {
  vz::TreeConfig cfg(tree);
  vz::CompileOptions options;
  options.library = &u3::lib();
  return vz::compile(base::literal_eval("[" + kBiases + statement + "]"), cfg, options);
}

std::string qubits_of(const std::string& gate) {
  return statements().at(gate).find("('Q0', 'Q1')") != std::string::npos ? "Q0_Q1" : "Q0";
}

std::string target_of(const std::string& gate) {
  return qubits_of(gate) == "Q0" ? "('Q0',)" : "('Q0', 'Q1')";
}

}  // namespace

// Every entry of the library that is no decomposition reads its settings
// through a row of the table, or reads none: an entry added later is
// classed here, and its settings are then tried below.
TEST(GateSettings, EveryOpaqueOfTheLibraryHasARowOrReadsNoCalibration) {
  for (const auto& e : u3::lib().entries()) {
    if (e.kind != vz::Entry::Kind::Opaque) continue;
    SCOPED_TRACE(e.name);
    const bool none = std::find(kReadsNone.begin(), kReadsNone.end(), e.name) != kReadsNone.end();
    EXPECT_NE(none, statements().contains(e.name));
    EXPECT_EQ(u3::settings_of(e.name) != nullptr, statements().contains(e.name));
    EXPECT_EQ(keys().contains(e.name), statements().contains(e.name));
  }
  // (Each setting a row checks is one tried below, and the other way round.)
  for (const auto& [gate, listed] : keys()) {
    Keys checked;
    for (const auto& s : u3::settings_of(gate)->settings)
      if (s.kind != u3::SettingKind::Free) checked.emplace_back(std::string(s.key), s.kind);
    std::sort(checked.begin(), checked.end());
    Keys sorted = listed;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(checked.size(), sorted.size()) << gate;
    for (const auto& [key, kind] : sorted)
      EXPECT_TRUE(std::find_if(checked.begin(), checked.end(), [&](const auto& c) { return c.first == key; }) !=
                  checked.end())
          << gate << " " << key;
  }
}

// Each setting of each gate, given a value that is no number (True plays as
// 1.0, a text failed in words that named no setting), None where the gate
// gives it no meaning, a list, a number that is not finite, an int beyond
// the doubles (which failed as "int too large to convert to float"), and
// 1e300 where the rule bounds it (a flag takes no number but 1 and 0), is
// refused where the gate plays, naming its key: a TypeError for a value of
// another kind, a ValueError for a number outside the rule.
TEST(GateSettings, EverySettingOfEveryGateIsRefusedOutsideItsRuleNamingItsKey) {
  const Value huge = base::BigInt::from_digits("1" + std::string(400, '0'), 10, false);
  const std::vector<Value> odd = {Value(true), Value("x"),           Value(),     base::list({1}),
                                  Value(NAN),  Value(-INFINITY),     Value(1e300), huge,
                                  Value(1)};
  for (const auto& [gate, statement] : statements()) {
    const u3::GateSettings& row = *u3::settings_of(gate);
    const Value params = calibration(row);
    EXPECT_NO_THROW(compile(chip_with(gate, qubits_of(gate), params), statement)) << gate;
    for (const auto& [name, kind] : keys().at(gate)) {
      for (const Value& v : odd) {
        const bool takes_none = kind == u3::SettingKind::NumberOrNone || kind == u3::SettingKind::AmplitudeOrNone ||
                                kind == u3::SettingKind::Flag;
        const bool takes = (v.is_none() && takes_none) || v.is_int() ||
                           (kind == u3::SettingKind::Flag
                                ? v.is_bool()
                                : v.repr() == "1e+300" && (kind == u3::SettingKind::Number ||
                                                           kind == u3::SettingKind::Frequency ||
                                                           kind == u3::SettingKind::NumberOrNone));
        const std::string key = "gate." + gate + "." + qubits_of(gate) + ".params." + name;
        SCOPED_TRACE(key + " = " + v.repr());
        Value given = params;
        given.as_dict().set(Value(name), v);
        const Value tree = chip_with(gate, qubits_of(gate), given);
        if (takes) {
          EXPECT_NO_THROW(compile(tree, statement));
          continue;
        }
        const std::string text = "circuit[2] " + statement + ": gate '" + gate + "' on " + target_of(gate) + ": " + key +
                                 " must be " + rule_words(kind) + ", got " + v.repr();
        if (kind == u3::SettingKind::Flag || !v.is_number()) {
          expect_error<base::TypeError>([&] { compile(tree, statement); }, text);
        } else {
          expect_error<base::ValueError>([&] { compile(tree, statement); }, text);
        }
      }
    }
  }
}

// The rule's ends are taken, the next double beyond either is not.
TEST(GateSettings, TheEndsOfARuleAreTakenAndTheNextNumberBeyondIsRefused) {
  const struct {
    const char* gate;
    const char* key;
    double low, high;
  } cases[] = {
      {"CZ", "amp2", -1.0, 1.0}, {"Reset_qc", "bias", -1.0, 1.0}, {"CZ_sin", "r", 0.0, 1.0},
      {"iSWAP", "duration", 0.0, 9000.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.gate) + " " + c.key);
    const u3::GateSettings& row = *u3::settings_of(c.gate);
    for (const double x : {c.low, c.high, std::nextafter(c.low, -INFINITY), std::nextafter(c.high, INFINITY)}) {
      Value given = calibration(row);
      given.as_dict().set(Value(c.key), Value(x));
      const Value tree = chip_with(c.gate, qubits_of(c.gate), given);
      if (x >= c.low && x <= c.high) {
        EXPECT_NO_THROW(compile(tree, statements().at(c.gate))) << x;
      } else {
        EXPECT_THROW(compile(tree, statements().at(c.gate)), base::ValueError) << x;
      }
    }
  }
}

// The settings of "R12" that "Reset" drives with are checked as that gate's,
// and named by their key; a with clause's value by the clause.
TEST(GateSettings, ASettingIsNamedWhereItComesFrom) {
  Value tree = chip_with("Reset", "Q0", calibration(*u3::settings_of("Reset")));
  base::dotted::set(tree.as_dict(), "gate.R12.Q0.params.amp", Value(true));
  expect_error<base::TypeError>([&] { compile(tree, "('Reset', 'Q0')"); },
                                "circuit[2] ('Reset', 'Q0'): gate 'Reset' on ('Q0',): gate.R12.Q0.params.amp must be a "
                                "finite number (the gate computes with it), got True");
  expect_error<base::TypeError>(
      [&] {
        compile(chip_with("CZ", "Q0_Q1", calibration(*u3::settings_of("CZ"))),
                "(('CZ', ('with', ('param:amp2', True))), ('Q0', 'Q1'))");
      },
      "circuit[2] (('CZ', ('with', ('param:amp2', True))), ('Q0', 'Q1')): gate 'CZ' on ('Q0', 'Q1'): param:amp2 must "
      "be a number from -1.0 to 1.0 (the height of a flux pulse, within the flux channel's full scale), got True");
  // (The drive's older name of its frequency is named as the tree holds it.)
  Value drive = calibration(*u3::settings_of("R"));
  drive.as_dict().erase(Value("frequency"));
  drive.as_dict().set(Value("freq"), Value("5e9"));
  expect_error<base::TypeError>([&] { compile(chip_with("R", "Q0", drive), "('R', 'Q0')"); },
                                "circuit[2] ('R', 'Q0'): gate 'R' on ('Q0',): gate.R.Q0.params.freq must be a finite "
                                "number (the gate computes with it), got '5e9'");
}

// A gate calibrated without some settings plays the library's defaults for
// them, and the compile names each; a gate without any calibration is noted
// once; a calibrated gate, and a setting given by a with clause, none.
TEST(GateSettings, AGatePlayedWithSettingsMissingSaysWhich) {
  Value drive = calibration(*u3::settings_of("R"));
  drive.as_dict().erase(Value("width"));
  drive.as_dict().erase(Value("frequency"));
  Value flux = calibration(*u3::settings_of("CZ"));
  flux.as_dict().erase(Value("amp2"));
  Value tree = chip_with("R", "Q0", drive);
  base::dotted::set(tree.as_dict(), "gate.CZ.Q0_Q1.params", flux);
  const auto notes = [&](const std::string& statements) {
    std::string out;
    for (const auto& n : compile(tree, statements).notes) out += n + "\n";
    return out;
  };
  EXPECT_EQ(notes("('X', 'Q0'), ('CZ', ('Q0', 'Q1')), ('R', 'Q1')"),
            "gate 'R' on ('Q0',) has no frequency: it played the gate library's default 0.5 Hz\n"
            "gate 'R' on ('Q0',) has no width: it played the gate library's default 5e-09 s\n"
            "gate 'CZ' on ('Q0', 'Q1') has no amp2: it played the gate library's default 0\n"
            "gate 'R' on ('Q1',) has no calibration: it played the gate library's defaults\n");
  EXPECT_EQ(notes("(('R', 0, ('with', ('param:width', 2e-08), ('param:frequency', 4.5e9))), 'Q0')"), "");
  EXPECT_TRUE(compile(chip_with("R", "Q0", calibration(*u3::settings_of("R"))), "('X', 'Q0')").notes.empty());
}

// The lab road's readings (examples/calibration_readings.py) read an "R"
// gate as the library plays it: the set the compiler chooses, the older
// "freq", the defaults of the library's row. One table of entries drives
// both: the script names the same set and reads every setting of the row,
// and no other, as the library does.
TEST(GateSettings, TheReadingsScriptReadsTheRGateAsTheLibraryPlaysIt) {
  const std::vector<std::string> entries = {
      "{'type': 'default', 'params': {}}",
      "{'params': {'freq': 4.5e9, 'amp': 0.3, 'shape': 'coshPulse', 'channel': None}}",
      "{'params': {'freq': 4.5e9, 'frequency': 4.6e9, 'delta': 2e6, 'width': 2e-08}}",
      "{'type': 'default', 'default_type': 'alt', 'alt': {'amp': 0.2, 'buffer': 3e-08}, 'params': {'amp': 0.9}}",
      "{'default_type': 'none_here', 'params': {'eps': 2}}",
      "{'default_type': 'default', 'default': {'alpha': 0.5}, 'params': {'alpha': 2}}",
      "{'alt': {'amp': 0.2}}",
  };
  const u3::GateSettings& row = *u3::settings_of("R");
  std::string list, expected;
  for (const auto& s : row.settings) expected += std::string(s.key) + " ";
  expected += "\n";
  for (const auto& text : entries) {
    list += text + ", ";
    const Value entry = base::literal_eval(text);
    const auto set = korvendal::arch::family::played_set(entry.as_dict());
    const base::Dict none;
    const base::Dict& params = set.params ? set.params->as_dict() : none;
    expected += korvendal::arch::family::played_key(entry, "gate.R.Q0");
    for (const auto& s : row.settings) {
      expected += ' ';
      expected += u3::played_setting(row, params, s.key).repr();
    }
    expected += "\n";
  }
  std::string code = "import sys\nsys.path.insert(0, ";
  code += base::repr_text(std::string(KORVENDAL_SOURCE_DIR) + "/examples");
  code += ")\nimport calibration_readings as script\n"
          "print(''.join(k + ' ' for k in script.R_SETTINGS))\n"
          "for entry in [";
  code += list;
  code += "]:\n"
          "    key, held = script.played_set(entry, 'Q0')\n"
          "    print(key + ''.join(' ' + repr(script.played(held, k)) for k in script.R_SETTINGS))\n";
  const std::string printed = kvtest::run_python(code);
  EXPECT_EQ(printed, expected);
}
