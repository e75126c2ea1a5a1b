#include "korvendal/task/mcp/readout_window.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "korvendal/task/mcp/longest_value.hpp"
#include "korvendal/task/mcp/readouts.hpp"
#include "platform/razud/instrument_settings.hpp"
#include "platform/razud/waveform_memory.hpp"

namespace korvendal::task::mcp {

namespace {

using base::Value;
namespace rz = platform::razud;

// The shortest trigger clock: the compiler places a record's start on it in
// whole femtoseconds.
constexpr double kLeastClock = 1e-15;
// The window a Measure gate that gives none demodulates.
constexpr double kDefaultFirst = 0, kDefaultLast = 1024;

[[noreturn]] void refuse(std::string_view tool, const std::string& key, const std::string& range,
                         const std::string& why, const Value& given) {
  throw base::ValueError(std::string(tool) + ": " + key + " must be " + range + " (" + why + "), got " +
                         given.repr());
}

std::string number(double x) { return base::repr_real(x); }
std::string whole(double x) { return std::to_string(static_cast<long long>(x)); }

// A whole number of samples: an int (not a bool, nor a real: the
// instruments count samples in ints).
std::optional<double> sample_of(const Value& v) {
  if (!v.is_int()) return std::nullopt;
  return static_cast<double>(v.as_int());
}

// A window as given: [start, stop) of the record's samples.
std::optional<std::pair<double, double>> window_of(const Value& v) {
  if (!v.is_sequence() || v.items().size() != 2) return std::nullopt;
  const auto first = sample_of(v.items()[0]), last = sample_of(v.items()[1]);
  if (!first || !last) return std::nullopt;
  return std::make_pair(*first, *last);
}

// A readout on its line, with what the trigger delay must give it.
struct Placed {
  const Readout* readout;
  double duration = 0;
  double first = kDefaultFirst, last = kDefaultLast;
  double least = 0, most = 0;  // the trigger delays that serve its window, seconds
};

// The trigger delays at which the window of `p` (on a record started up to
// `clock` before the readout) overlaps the readout, which reaches the
// digitiser `latency` after it is played, for at least half of the shorter
// of the two: the worst of the record's start on the readout and one period
// before it.
void place(Placed& p, double rate, double latency, double clock) {
  p.least = 0;
  p.most = INFINITY;
  for (const double early : {0.0, clock}) {
    const double record = rz::samples_of_record(p.duration + early, rate);
    const double first = std::min(p.first, record), last = std::min(std::max(p.last, first), record);
    const double start = first / rate, stop = last / rate;
    const double need = std::min(stop - start, p.duration) / 2;
    p.least = std::max(p.least, latency + need + early - stop);
    p.most = std::min(p.most, latency + p.duration - need + early - start);
  }
}

std::string line_where(const Digitiser& d) { return "the readout line " + d.line + " (" + d.channel + ")"; }

void check_line(std::string_view tool, const Digitiser& d, double rate, std::vector<Placed>& readouts) {
  const std::string where = "the digitiser of " + line_where(d);
  const std::string clock_key = d.line + "." + rz::kTriggerClockKey;
  const auto clock = rz::setting_number(d.trigger_clock_given);
  if (!clock || *clock < kLeastClock || *clock > kRecordSlack) {
    refuse(tool, clock_key, "a time from " + number(kLeastClock) + " to " + number(kRecordSlack) + " seconds",
           where + " starts its record on its trigger clock, up to one period before the readout, and keeps up to " +
               number(kRecordSlack) + " s of it beside the readout",
           d.trigger_clock_given);
  }
  // Each window within its readout's record.
  for (Placed& p : readouts) {
    const Readout& r = *p.readout;
    const double samples = rz::samples_of_record(p.duration, rate);
    if (r.window == nullptr) continue;
    const auto w = window_of(*r.window);
    if (!w || w->first < 0 || w->second <= w->first || w->second > samples) {
      refuse(tool, "gate.Measure." + r.qubit + ".params.window",
             "None or two ints, the samples [start, stop) of the record with 0 <= start < stop <= " + whole(samples),
             where + " records the readout of " + r.qubit + " for its duration (" + number(p.duration) + " s) at " +
                 number(rate) + " samples per second, " + whole(samples) +
                 " samples, and demodulates the window's samples of it",
             *r.window);
    }
    p.first = w->first;
    p.last = w->second;
  }
  // The trigger delay that serves every readout of the line.
  for (Placed& p : readouts) place(p, rate, d.latency, *clock);
  const auto tightest = std::min_element(readouts.begin(), readouts.end(),
                                         [](const Placed& a, const Placed& b) { return a.most < b.most; });
  double least = 0, most = tightest->most;
  const Placed* binding = &*tightest;
  for (const Placed& p : readouts) {
    if (p.least > least) {
      least = p.least;
      if (p.least > most) binding = &p;
    }
  }
  const double least_named = least > 0 ? up_to_digits(least) : 0.0;
  const double most_named = most > 0 ? down_to_digits(most) : most;
  const Placed& b = *binding;
  const std::string why =
      where + " starts its record the trigger delay after the readout of " + b.readout->qubit +
      " starts, up to one period of its trigger clock (" + number(*clock) + " s) before, and demodulates samples " +
      whole(b.first) + " to " + whole(b.last) + " of it at " + number(rate) +
      " samples per second; the readout reaches it " + number(d.latency) +
      " s after it is played and lasts its duration (" + number(b.duration) +
      " s), and the window must overlap it for at least half of the shorter of the two";
  if (least_named > most_named) {
    // No trigger delay serves the window: a window given is named, else the
    // clock.
    if (b.readout->window) {
      refuse(tool, "gate.Measure." + b.readout->qubit + ".params.window",
             "a window that overlaps the readout at some trigger delay", why, *b.readout->window);
    }
    refuse(tool, clock_key, "a time from " + number(kLeastClock) + " to less than " + number(*clock) + " seconds", why,
           d.trigger_clock_given);
  }
  const std::string delay_key = d.line + "." + rz::kTriggerDelayKey;
  const auto delay = rz::setting_number(d.trigger_delay_given);
  if (!delay || *delay < least_named || *delay > most_named) {
    refuse(tool, delay_key, "a time from " + number(least_named) + " to " + number(most_named) + " seconds", why,
           d.trigger_delay_given);
  }
}

}  // namespace

void check_readout_windows(std::string_view tool, const base::Dict& args, const WaveformMemoryReads& ahead) {
  const WaveformMemoryReads reads = ahead.complete ? WaveformMemoryReads{} : read_waveform_memory(tool, args, false);
  const WaveformMemoryReads& r = ahead.complete ? ahead : reads;
  const std::vector<Readout> readouts = readouts_of(r);
  // The read qubits of each line, lines in the order their qubits come.
  std::vector<std::pair<const Digitiser*, std::vector<Placed>>> lines;
  for (const Readout& x : readouts) {
    if (!x.digitiser || !x.duration || !x.digitiser->rate()) continue;
    const auto duration = rz::setting_number(*x.duration);
    if (!duration || !(*duration > 0)) continue;
    auto line = std::find_if(lines.begin(), lines.end(),
                             [&](const auto& l) { return l.first->line == x.digitiser->line; });
    if (line == lines.end()) {
      lines.emplace_back(&*x.digitiser, std::vector<Placed>{});
      line = lines.end() - 1;
    }
    line->second.push_back(Placed{&x, *duration});
  }
  for (auto& [d, placed] : lines) check_line(tool, *d, *d->rate(), placed);
}

}  // namespace korvendal::task::mcp
