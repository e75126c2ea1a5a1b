/*
 * Checks, for each readout line, that its digitiser's record window fits the readouts of the
 * qubits read on it. The Measure gates and digitisers come from the server's answers and are
 * grouped by line. Each group is then given to platform::razud::check_record_window, and a refusal
 * becomes a ValueError prefixed with the tool's name.
 */
#include "korvendal/task/mcp/readout_window.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "korvendal/task/mcp/readouts.hpp"
#include "platform/razud/instrument_settings.hpp"
#include "platform/razud/record_window.hpp"

namespace korvendal::task::mcp {

namespace {

namespace rz = platform::razud;

// The rule and its words are the simulated instruments' too
// (platform/razud/record_window.hpp).
void check_line(std::string_view tool, const Digitiser& d, double rate,
                const std::vector<rz::RecordedReadout>& readouts) {
  // Copies the digitiser's line, channel, latency, given trigger settings, samples, LO and highest
  // rate into the form the shared check takes; the rate passed in has already been accepted by the
  // caller.
  const rz::RecordingLine line{d.line,     d.channel, rate,      d.latency, d.trigger_delay_given, d.trigger_clock_given,
                               d.samples, d.lo,      d.most_rate};
  if (const auto refusal = rz::check_record_window(line, readouts)) {
    throw base::ValueError(std::string(tool) + ": " + refusal->text());
  }
}

}  // namespace

void check_readout_windows(std::string_view tool, const base::Dict& args, const WaveformMemoryReads& ahead) {
  // The server is read again only when the reads made ahead are incomplete; otherwise the local
  // copy stays empty and r refers to the reads made ahead.
  const WaveformMemoryReads reads = ahead.complete ? WaveformMemoryReads{} : read_waveform_memory(tool, args, false);
  const WaveformMemoryReads& r = ahead.complete ? ahead : reads;
  const std::vector<Readout> readouts = readouts_of(r);
  // The read qubits of each line, lines in the order their qubits come.
  std::vector<std::pair<const Digitiser*, std::vector<rz::RecordedReadout>>> lines;
  for (const Readout& x : readouts) {
    // Readouts with no digitiser, no duration, a rate the instruments don't take, or a duration
    // that is no number are skipped here.
    if (!x.digitiser || !x.duration || !x.digitiser->rate()) continue;
    const auto duration = rz::setting_number(*x.duration);
    if (!duration) continue;
    // A linear search keeps the lines in first-seen order; the stored pointer refers into
    // `readouts`, which lives until this function returns.
    auto line = std::find_if(lines.begin(), lines.end(),
                             [&](const auto& l) { return l.first->line == x.digitiser->line; });
    if (line == lines.end()) {
      lines.emplace_back(&*x.digitiser, std::vector<rz::RecordedReadout>{});
      line = lines.end() - 1;
    }
    // The offset passed is the readout frequency minus the line's LO, or 0 when the frequency is
    // not a number; for example, 6.5e9 with an LO of 6.3e9 gives 2e8.
    const auto frequency = x.frequency ? rz::setting_number(*x.frequency) : std::nullopt;
    line->second.push_back(rz::RecordedReadout{x.qubit, "gate.Measure." + x.qubit + ".params.window", *duration,
                                               x.window, "gate.Measure." + x.qubit + ".params.duration",
                                               frequency ? *frequency - x.digitiser->lo : 0.0});
  }
  // rate() has a value here, because a line entry is made only for a digitiser whose rate passed
  // the test above.
  for (const auto& [d, readouts] : lines) check_line(tool, *d, *d->rate(), readouts);
}

}  // namespace korvendal::task::mcp
