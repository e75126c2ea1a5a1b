/*
 * Finds the readout lines that qubits name as probes, classes each as DDS or I/Q by whether its
 * channel names a DDS, and compares them with the readout the registry records for the
 * architecture. Any line of the other kind raises a ValueError listing every such line. The
 * no-argument check first fetches the chip from the server and turns only errors of other server
 * kinds into a warning.
 */
#include "korvendal/task/utils/arch/road/readout_check.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/cancel.hpp"
#include "base/errors.hpp"
#include "korvendal/task/utils/arch/registry.hpp"
#include "platform/razud/app.hpp"
#include "platform/vedez/config.hpp"

namespace korvendal::arch::road {

using base::Value;

namespace {

constexpr std::string_view kArchModule = "utils.arch:";
constexpr const char* kDefaultArch = "utils.arch:veyra";

struct Line {
  std::string name;
  std::string dds;  // its DDS channel, or empty: an I/Q readout
};

// Nullptr for a non-mapping or a missing key, so chained lookups stop quietly on malformed
// entries.
const Value* member(const Value& v, std::string_view key) { return v.is_dict() ? v.as_dict().find_text(key) : nullptr; }

// The readout lines that the chip's qubits name as their probe, in the
// chip's order, each with its DDS channel.
std::vector<Line> probed_lines(const base::Dict& chip) {
  // The probes are collected first, so a line is found whether it comes before or after its qubits
  // in the chip.
  std::vector<std::string> probed;
  for (const auto& [key, entry] : chip) {
    const Value* probe = member(entry, "probe");
    if (probe != nullptr && probe->is_text()) probed.push_back(probe->as_text());
  }
  std::vector<Line> out;
  for (const auto& [key, entry] : chip) {
    // Non-text keys and entries that no qubit probes are skipped.
    if (!key.is_text() || std::find(probed.begin(), probed.end(), key.as_text()) == probed.end()) continue;
    const Value* channel = member(entry, "channel");
    const Value* adc = channel != nullptr ? member(*channel, "ADC") : nullptr;
    // Entries without a text channel.ADC are not readout lines and are dropped.
    if (adc == nullptr || !adc->is_text()) continue;
    const Value* dds = member(*channel, "DDS");
    out.push_back(Line{key.as_text(), dds != nullptr && dds->is_text() ? dds->as_text() : std::string()});
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  // Example: {"M0: DDS11.CH1", "M1: DDS12.CH1"} gives "M0: DDS11.CH1, M1: DDS12.CH1".
  for (const std::string& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

}  // namespace

void check_readout(const Value& chip, const std::string& arch) {
  // A non-mapping chip or a reference outside the registry module is left unchecked.
  if (!chip.is_dict() || !arch.starts_with(kArchModule)) return;
  const std::optional<Readout> plays = readout_of(std::string_view(arch).substr(kArchModule.size()));
  // A prefixed name the table lacks, such as utils.arch:foo, is also left unchecked.
  if (!plays) return;
  std::vector<std::string> other;  // the lines of the other readout
  for (const Line& line : probed_lines(chip.as_dict())) {
    const bool dds = !line.dds.empty();
    // Lines matching the architecture's readout pass; on veyra2 a line with a DDS channel is
    // skipped and one without is collected.
    if (dds == (*plays == Readout::dds)) continue;
    other.push_back(dds ? line.name + ": " + line.dds : line.name);
  }
  if (other.empty()) return;
  const std::string architecture = "the architecture " + arch + " (option arch: VEDEZ_ARCH, vedez.ini)";
  if (*plays == Readout::iq) {
    throw base::ValueError("the measurement server reads its qubits with a DDS readout (" + joined(other) + "), which " +
                           architecture +
                           " does not play: its readouts would measure without meaning. Serve with "
                           "VEDEZ_ARCH=utils.arch:veyra2, the architecture of a DDS readout");
  }
  throw base::ValueError("the measurement server reads its qubits with an I/Q readout (" + joined(other) +
                         " without a DDS channel), which " + architecture +
                         " does not play. Serve with an architecture of an I/Q readout: VEDEZ_ARCH=utils.arch:veyra "
                         "(or s11, s13a, s18)");
}

void check_readout() {
  // The same option and default that the circuits use; a non-text value skips the check.
  const Value configured = platform::vedez::get_config_value("arch", Value(kDefaultArch));
  if (!configured.is_text()) return;
  Value chip;
  try {
    chip = platform::razud::app::s.call("chip");
  } catch (const base::OSError&) {
    throw;  // the server cannot be reached, or does not answer
  } catch (const base::CancelledError&) {
    throw;
  } catch (const base::Error& e) {
    // A server of another kind, which has no such request.
    spdlog::warn("the measurement server's readout was not checked against the architecture {}: {}",
                 configured.as_text(), e.formatted());
    return;
  }
  check_readout(chip, configured.as_text());
}

}  // namespace korvendal::arch::road
