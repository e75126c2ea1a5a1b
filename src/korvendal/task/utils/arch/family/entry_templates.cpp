/*
 * Builds the three entry templates and the namespace values by parsing tables of Python-literal
 * text with base::literal_eval. For each member in a template's list, `build` reads every row
 * naming that member whose cell for the template's column is filled. A keyless row supplies the
 * member's whole value, and keyed rows gather into one mapping. The three trees are built once on
 * first use and kept, and callers get copies of them. `namespaces` and `gate_template` make new
 * values on every call.
 */
#include "korvendal/task/utils/arch/family/entry_templates.hpp"

#include <array>
#include <string_view>

#include "base/literal.hpp"

namespace korvendal::arch::family {

using base::Value;

namespace {

// Values are written as Python literals; an empty cell: the template lacks
// the key. A row without a key is a whole member.
struct Row {
  std::string_view member, key;
  // The cell index is the column passed to `build`, and `entry_template` takes that column
  // straight from the EntryKind value, so the cells must stay in the enum's order.
  std::array<std::string_view, 3> cell;  // qubit, coupler, readout
};

constexpr std::string_view kCalibration = "{'delay': 0, 'distortion': 0}";

// Keys are set in the order their rows appear here. For the qubit column, "setting" gathers LO
// 4.35e9, POW 21 and OFFSET 0.0, in that order, and skips PNT, SHOT and TRIGD because their qubit
// cells are empty.
constexpr Row kRows[] = {
    {"index", "", {"[-9, -9]", "[-9, -9]", "[-9, -9]"}},
    {"color", "", {"'green'", "'green'", "'green'"}},
    {"probe", "", {"'M0'", "", ""}},
    {"couplers", "", {"[]", "", ""}},
    {"qubits", "", {"", "[]", "[]"}},
    {"adcsr", "", {"", "", "1e9"}},
    {"qubit", "Ej", {"1e10", "", ""}},
    {"qubit", "Ec", {"2.5e8", "", ""}},
    {"qubit", "f01", {"5e9", "", ""}},
    {"qubit", "f12", {"4.75e9", "", ""}},
    {"qubit", "fr", {"6e9", "", ""}},
    {"qubit", "T1", {"1e-5", "", ""}},
    {"qubit", "Tr", {"5e6", "", ""}},
    {"qubit", "Te", {"1.5e-5", "", ""}},
    {"qubit", "test", {"100", "100", ""}},
    {"qubit", "testdep", {"200", "200", ""}},
    {"setting", "LO", {"4.35e9", "0", "6.75852e9"}},
    {"setting", "POW", {"21", "0", "19"}},
    {"setting", "OFFSET", {"0.0", "0.0", ""}},
    {"setting", "PNT", {"", "", "4096"}},
    {"setting", "SHOT", {"", "", "1024"}},
    {"setting", "TRIGD", {"", "", "5e-7"}},
    {"waveform", "SR", {"2e9", "2e9", "2e9"}},
    {"waveform", "LEN", {"9.9e-5", "9.9e-5", "9.9e-5"}},
    {"waveform", "SW", {"'zero()'", "'zero()'", "'zero()'"}},
    {"waveform", "TRIG", {"'zero()'", "'zero()'", "'zero()'"}},
    {"waveform", "RF", {"'zero()'", "'zero()'", "'zero()'"}},
    {"waveform", "Z", {"'zero()'", "'zero()'", ""}},
    {"channel", "I", {"'AWG23.CH1'", "None", "'AWG142.CH3'"}},
    {"channel", "Q", {"None", "None", "'AWG142.CH4'"}},
    {"channel", "LO", {"'PSG105.CH1'", "None", "'PSG128.CH1'"}},
    {"channel", "DDS", {"None", "None", "None"}},
    {"channel", "SW", {"None", "None", "None"}},
    {"channel", "TRIG", {"None", "None", "'AWG142.CH3.Marker1'"}},
    {"channel", "Z", {"None", "'AWG68.CH2'", ""}},
    {"channel", "ADC", {"", "", "'AD3.CH1'"}},
    {"calibration", "I", {kCalibration, kCalibration, kCalibration}},
    {"calibration", "Q", {kCalibration, kCalibration, kCalibration}},
    {"calibration", "Z", {kCalibration, kCalibration, kCalibration}},
    {"calibration", "DDS", {kCalibration, kCalibration, kCalibration}},
    {"calibration", "TRIG", {kCalibration, kCalibration, kCalibration}},
    {"calibration", "drange", {"", "", "[100, 2000]"}},
};

// The top-level members of each template, in order.
constexpr std::array<std::array<std::string_view, 9>, 3> kMembers{{
    {"index", "color", "probe", "couplers", "qubit", "setting", "waveform", "channel", "calibration"},
    {"index", "color", "qubits", "setting", "waveform", "channel", "calibration", "qubit", ""},
    {"index", "color", "qubits", "adcsr", "setting", "waveform", "channel", "calibration", ""},
}};

// The rows are parsed anew on each call, so no two callers share a value.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kNamespaces{{
    {"dev", "{}"},
    {"etc", "{'checkpoint_path': './checkpoint.dat', 'data_path': './data', 'driver_paths': []}"},
    {"station", "{'sample': 'Test', 'triggercmds': []}"},
    {"tmp", "{}"},
    {"apps", "{}"},
    {"gate", "{}"},
    {"home", "{}"},
}};

Value build(std::size_t column) {
  base::Dict entry;
  // A template with fewer than nine members pads its list with empty names, and the first empty
  // name ends the walk. The coupler list ends with "qubit", whose only filled coupler cells are
  // "test" and "testdep", so it becomes {"test": 100, "testdep": 200}.
  for (std::string_view member : kMembers[column]) {
    if (member.empty()) break;
    base::Dict keys;
    for (const Row& row : kRows) {
      if (row.member != member || row.cell[column].empty()) continue;
      // The first filled keyless row ends the scan for that member; keyed rows further down for
      // the same member are not read.
      if (row.key.empty()) {
        entry.set(Value(member), base::literal_eval(row.cell[column]));
        break;
      }
      keys.set(Value(row.key), base::literal_eval(row.cell[column]));
    }
    // A listed member with no filled keyed cell for this column is left out of the entry.
    if (!keys.empty()) entry.set(Value(member), Value(std::move(keys)));
  }
  return Value(std::move(entry));
}

const std::array<Value, 3>& templates() {
  // The static is built once, on the first call, and C++ makes that initialisation happen only
  // once even when several threads call at the same moment.
  static const std::array<Value, 3> t{build(0), build(1), build(2)};
  return t;
}

}  // namespace

std::vector<std::pair<std::string, Value>> namespaces() {
  std::vector<std::pair<std::string, Value>> out;
  out.reserve(kNamespaces.size());
  for (const auto& [name, value] : kNamespaces) out.emplace_back(std::string(name), base::literal_eval(value));
  return out;
}

Value entry_template(EntryKind kind) {
  return templates()[static_cast<std::size_t>(kind)];  // a deep copy: fresh for each caller
}

Value gate_template() { return base::dict({{"type", "default"}, {"params", base::Dict()}}); }

}  // namespace korvendal::arch::family
