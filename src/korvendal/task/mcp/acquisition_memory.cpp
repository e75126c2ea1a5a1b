#include "korvendal/task/mcp/acquisition_memory.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "korvendal/task/mcp/longest_value.hpp"
#include "platform/razud/instrument_settings.hpp"
#include "platform/razud/waveform_memory.hpp"
#include "platform/vuzave/signal.hpp"

namespace korvendal::task::mcp {

namespace {

using base::Value;

// The shots of the one experiment whose signal may be a raw trace.
constexpr std::string_view kTracedTool = "spectrum";
constexpr double kTracedShots = 512;

// A readout line's digitiser channel, as the server answers it.
struct Digitiser {
  std::string line, channel;
  double samples = 0;
  Value rate_given;
  double lo = 0;  // the line's LO, Hz (checked before: setting_ranges.hpp)
};

std::optional<Digitiser> digitiser_of(const Value& answer, const std::string& line) {
  if (!answer.is_dict()) return std::nullopt;
  const Value* e = answer.as_dict().find(Value(line));
  const Value* a = e && e->is_dict() ? e->as_dict().find(Value("acquisition")) : nullptr;
  if (a == nullptr || !a->is_dict()) return std::nullopt;
  const Value* channel = a->as_dict().find(Value("channel"));
  const Value* samples = a->as_dict().find(Value("samples"));
  const Value* rate = a->as_dict().find(Value("rate"));
  const Value* lo = e->as_dict().find(Value("lo"));
  if (!channel || !channel->is_text() || !samples || !samples->is_int() || !rate) return std::nullopt;
  const auto lo_number = lo ? platform::razud::setting_number(*lo) : std::nullopt;
  return Digitiser{line, channel->as_text(), static_cast<double>(samples->as_int()), *rate, lo_number.value_or(0.0)};
}

// Records the digitiser keeps at once: every shot's for a raw trace.
double records_of(std::string_view tool, const base::Dict& args) {
  if (tool != kTracedTool) return 1;
  const Value* signal = args.find(Value("signal"));
  if (signal == nullptr || !signal->is_text()) return 1;
  try {
    namespace vz = platform::vuzave;
    return vz::Signal::from_name(signal->as_text()).has(vz::Signals::trace) ? kTracedShots : 1;
  } catch (const base::ValueError&) {
    return 1;  // (the experiment names the signals it knows)
  }
}

std::string whole(double n) { return std::to_string(static_cast<long long>(n)); }

// The Measure gate's duration and frequency, as given (nullptr: none given;
// the gate library asks for both).
const Value* setting_of(const Value& params, const char* key) {
  const Value* given = params.is_dict() ? params.as_dict().find(Value(key)) : nullptr;
  return given == nullptr || given->is_none() ? nullptr : given;
}

// The longest readout on a line's digitiser (whose record is as long as
// it): the Measure gate's duration (and the clock's slack) at the line's
// rate, `records` at once; the rate above twice the readout tones' largest
// offset from the line's LO, and the record at least one sample long.
void check_readout(std::string_view tool, double records, const std::string& qubit, const Value* given,
                   double offset, const Digitiser& d) {
  namespace rz = platform::razud;
  const double per = std::floor(d.samples / records);
  const auto rate_number = rz::setting_number(d.rate_given);
  const bool rate_ok = rate_number && rz::rate_in_range(*rate_number);
  const auto duration_number = rz::setting_number(*given);
  const bool duration_ok = duration_number && *duration_number >= 0;
  const double rate = rate_ok ? *rate_number : rz::kDefaultDigitiserRate;
  const double duration = duration_ok ? *duration_number : 0.0;
  // The readout's tone is recorded with its width in frequency (1 / its
  // duration) within half the rate of the line's LO.
  const auto width = [](double d) { return d > 0 ? 1 / d : 0.0; };
  const auto sampled_at = [&](double r, double d) { return rz::rate_samples(r, offset + width(d)); };
  // The ends of the two ranges.
  const double most_rate = std::min(rz::kMostRate, down_to_digits(per / (duration + kRecordSlack)));
  double least_rate = above_in_digits(2 * (offset + width(duration)));
  if (duration > 0) least_rate = std::max(least_rate, up_to_digits(1 / duration));
  least_rate = std::max(least_rate, 1.0);
  const double most_duration = down_to_digits(per / rate - kRecordSlack);
  double least_duration = up_to_digits(1 / rate);
  if (rate / 2 > offset) least_duration = std::max(least_duration, above_in_digits(1 / (rate / 2 - offset)));
  const bool in_memory = fits_within((duration + kRecordSlack) * rate, per);
  const bool sampled = sampled_at(rate, duration);
  const bool one_sample = duration * rate >= 1;
  if (rate_ok && duration_ok && in_memory && sampled && one_sample) return;
  // The rate is blamed when it is no rate, when the duration would fit, be
  // sampled and hold a sample at the digitisers' usual rate, or when no
  // duration does at this one; else the duration.
  const double usual = rz::kDefaultDigitiserRate;
  const bool fine_at_usual = (duration + kRecordSlack) * usual <= per && sampled_at(usual, duration) &&
                             duration * usual >= 1;
  const bool blame_rate = !rate_ok || (duration_ok && (fine_at_usual || least_duration > most_duration));
  std::string why = records == 1 ? "the readout of " + qubit + " is recorded"
                                 : std::string(tool) + " keeps the record of each of its " + whole(records) +
                                       " shots of the readout of " + qubit + ", recorded";
  why += " for its duration" + (blame_rate && duration_ok ? " (" + base::repr_real(duration) + " s)" : std::string()) +
         " and up to " + base::repr_real(kRecordSlack) + " s of the digitiser's clock on the readout line " + d.line +
         " (" + d.channel + "), whose acquisition memory holds " + whole(d.samples) + " samples";
  if (records != 1) why += ", " + whole(per) + " samples a shot";
  if (blame_rate) {
    why += "; its readout tones lie up to " + base::repr_real(offset) +
           " Hz from the line's LO, and it records them with their width in frequency (1 / the duration) within half "
           "its rate of it";
    throw base::ValueError(std::string(tool) + ": " + d.line + "." + rz::kDigitiserRateKey + " must be a rate from " +
                           base::repr_real(least_rate) + " to " + base::repr_real(most_rate) +
                           " samples per second (" + why + "), got " + d.rate_given.repr());
  }
  why += ", " + base::repr_real(per / rate) + " s at " + base::repr_real(rate) +
         " samples per second; its readout tones lie up to " + base::repr_real(offset) +
         " Hz from the line's LO, and it records them with their width in frequency (1 / the duration) within half "
         "its rate of it";
  throw base::ValueError(std::string(tool) + ": gate.Measure." + qubit + ".params.duration must be a time from " +
                         base::repr_real(least_duration) + " to " + base::repr_real(most_duration) + " seconds (" +
                         why + "), got " + given->repr());
}

}  // namespace

void check_acquisition_memory(std::string_view tool, const base::Dict& args, const WaveformMemoryReads& ahead) {
  // (The qubits have passed their check: a list not read for ahead is now;
  // the read repeated by the waveform check is answered from this one.)
  const WaveformMemoryReads reads = ahead.complete ? WaveformMemoryReads{} : read_waveform_memory(tool, args, false);
  const WaveformMemoryReads& r = ahead.complete ? ahead : reads;
  if (r.answers.empty() || !r.answers[0] || !r.answers[0]->is_dict()) return;
  const double records = records_of(tool, args);
  // The answers: the memory, each driven qubit's "R" gate, then each read
  // qubit's Measure gate and readout line. Each line's longest readout,
  // lines in the order their qubits come.
  // (A duration that is no time is the longest: it is refused first.)
  const auto longer = [](const Value* a, const Value* b) {
    const auto x = platform::razud::setting_number(*a), y = platform::razud::setting_number(*b);
    return !x || *x < 0 || (y && *y >= 0 && *x > *y);
  };
  struct Longest {
    std::string qubit;
    const Value* duration;
    Digitiser digitiser;
    double offset = 0;  // the readout tones' largest offset from the LO
  };
  std::vector<Longest> lines;
  const std::size_t first = 1 + r.driven.size();
  for (std::size_t i = 0; i < r.read.size(); ++i) {
    const std::size_t at = first + 2 * i;
    if (at + 1 >= r.answers.size() || !r.answers[at] || !r.answers[at + 1]) continue;
    const Value* duration = setting_of(*r.answers[at], "duration");
    const Value* frequency = setting_of(*r.answers[at], "frequency");
    const Value& probe = *r.answers[at + 1];
    if (!duration || !probe.is_text()) continue;
    auto d = digitiser_of(*r.answers[0], probe.as_text());
    if (!d) continue;
    const auto f = frequency ? platform::razud::setting_number(*frequency) : std::nullopt;
    const double offset = f ? std::abs(*f - d->lo) : 0.0;
    const auto same = std::find_if(lines.begin(), lines.end(), [&](const Longest& l) { return l.digitiser.line == d->line; });
    if (same == lines.end()) {
      lines.push_back({r.read[i], duration, std::move(*d), offset});
      continue;
    }
    same->offset = std::max(same->offset, offset);
    if (longer(duration, same->duration)) {
      same->qubit = r.read[i];
      same->duration = duration;
    }
  }
  for (const Longest& l : lines) check_readout(tool, records, l.qubit, l.duration, l.offset, l.digitiser);
}

}  // namespace korvendal::task::mcp
