#include "platform/razud/record_window.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/count_text.hpp"
#include "base/digit_ranges.hpp"
#include "base/digits.hpp"
#include "base/text.hpp"
#include "platform/razud/instrument_settings.hpp"
#include "platform/razud/waveform_memory.hpp"

namespace platform::razud {

namespace {

std::string number(double x) { return base::repr_real(x); }
std::string whole(double x) { return base::count_text(x); }

// A readout with what the trigger delay must give it.
struct Placed {
  const RecordedReadout* readout;
  double first = static_cast<double>(kDefaultWindowFirst), last = static_cast<double>(kDefaultWindowLast);
  double least = 0, most = 0;  // the trigger delays that serve its window, seconds
};

// The trigger delays at which the window of `p` (on a record started up to
// `clock` before the readout) overlaps the readout, which reaches the
// digitiser `latency` after it is played, for at least half of the shorter
// of the two: the worst of the record's start on the readout and one period
// before it.
void place(Placed& p, double rate, double latency, double clock) {
  const double duration = p.readout->duration;
  p.least = 0;
  p.most = INFINITY;
  for (const double early : {0.0, clock}) {
    const double record = samples_of_record(duration + early, rate);
    const double first = std::min(p.first, record), last = std::min(std::max(p.last, first), record);
    const double start = first / rate, stop = last / rate;
    const double need = std::min(stop - start, duration) / 2;
    p.least = std::max(p.least, latency + need + early - stop);
    p.most = std::min(p.most, latency + duration - need + early - start);
  }
}

RecordRefusal refusal(std::string key, std::string range, std::string why, const base::Value& given) {
  return RecordRefusal{std::move(key), std::move(range), std::move(why), given};
}

double offset_of(double lo, const std::vector<double>& tones) {
  double offset = 0;
  for (const double f : tones) offset = std::max(offset, std::abs(f - lo));
  return offset;
}

// Whether a record of `duration` at `rate` holds every tone with its width
// in frequency within half the rate of the LO, as a band's refusal names it.
bool sampled_at(double rate, double duration, double lo, const std::vector<double>& tones) {
  const double width = duration > 0 ? 1 / duration : 0.0;
  const base::Band band = base::Band::around(lo, rate / 2 - width);
  return std::all_of(tones.begin(), tones.end(), [&](double f) { return band.holds(f); });
}

// The last answer of a search below on this thread, by the exact bits of
// every input it read (the search is a pure function of them): the points
// of a sweep ask it the same, point after point.
struct LastSearch {
  bool kept = false;
  double first = 0, lo = 0, found = 0;
  std::vector<double> tones;

  static bool same(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }
  const double* find(double x, double l, const std::vector<double>& t) const {
    if (!kept || !same(x, first) || !same(l, lo) || t.size() != tones.size()) return nullptr;
    for (std::size_t i = 0; i < t.size(); ++i)
      if (!same(t[i], tones[i])) return nullptr;
    return &found;
  }
  double keep(double x, double l, const std::vector<double>& t, double answer) {
    kept = true;
    first = x;
    lo = l;
    tones = t;
    found = answer;
    return answer;
  }
};

}  // namespace

std::string RecordRefusal::text() const { return key + " must be " + range + " (" + why + "), got " + given.repr(); }

std::optional<std::pair<std::int64_t, std::int64_t>> window_given(const base::Value& window) {
  // Ints only (not a bool, nor a real: the instruments count samples in ints).
  if (!window.is_sequence() || window.items().size() != 2) return std::nullopt;
  const base::Value &first = window.items()[0], &last = window.items()[1];
  if (!first.is_int() || !last.is_int()) return std::nullopt;
  return std::make_pair(first.as_int(), last.as_int());
}

double least_readout_duration(double rate, double offset) {
  const double one_sample = base::up_to_digits(1 / rate);
  if (!(rate / 2 > std::abs(offset))) return one_sample;
  return std::max(one_sample, base::above_in_digits(1 / (rate / 2 - std::abs(offset))));
}

double least_readout_duration(double rate, double lo, const std::vector<double>& tones) {
  thread_local LastSearch last;
  if (const double* found = last.find(rate, lo, tones)) return *found;
  const double offset = offset_of(lo, tones);
  double least = least_readout_duration(rate, offset);
  if (rate / 2 > offset) {
    const double found =
        base::least_where(least, 2 * least, [&](double x) { return sampled_at(rate, x, lo, tones); });
    if (!std::isnan(found)) least = found;
  }
  return last.keep(rate, lo, tones, least);
}

double least_readout_rate(double duration, double lo, const std::vector<double>& tones) {
  thread_local LastSearch last;
  if (const double* kept = last.find(duration, lo, tones)) return *kept;
  const double offset = offset_of(lo, tones);
  const double width = duration > 0 ? 1 / duration : 0.0;
  const double one_sample = duration > 0 ? base::up_to_digits(1 / duration) : 0.0;
  const double band = offset + width > 0 ? base::above_in_digits(2 * (offset + width)) : 0.0;
  const double least = std::max({band, 1.0, one_sample});
  const double found = base::least_where(least, 2 * least + 1e3, [&](double r) {
    return sampled_at(r, duration, lo, tones) && r >= one_sample;
  });
  return last.keep(duration, lo, tones, std::isnan(found) ? least : found);
}

double most_readout_duration(double samples, double rate) {
  return std::isfinite(samples) ? base::down_to_digits(samples / rate - kRecordSlack) : INFINITY;
}

ReadoutRates readout_rates(double shortest, double longest, double lo, const std::vector<double>& tones,
                           double samples, double most_rate) {
  const double memory_rate =
      std::isfinite(samples) ? base::down_to_digits(samples / (longest + kRecordSlack)) : INFINITY;
  return {least_readout_rate(shortest, lo, tones), std::min(most_rate, memory_rate)};
}

std::optional<RecordRefusal> check_record_window(const RecordingLine& d, const std::vector<RecordedReadout>& readouts) {
  if (readouts.empty()) return std::nullopt;
  const double rate = d.rate;
  // (The words of a refusal are made only for one.)
  const auto where = [&] { return "the digitiser of the readout line " + d.line + " (" + d.channel + ")"; };
  // The readouts of one trigger start together.
  for (const RecordedReadout& r : readouts) {
    if (r.start <= 1e-15) continue;
    return refusal(r.name + " start", "0 seconds after the line's first readout, " + readouts.front().name,
                   where() + " records the readouts of one trigger together, from the trigger delay after they "
                           "start, and demodulates each over its window of that record: a readout that starts "
                           "later has no record of its own",
                   base::Value(r.start));
  }
  const auto clock_key = [&] { return d.line + "." + kTriggerClockKey; };
  const auto clock = setting_number(d.clock_given);
  if (!clock || *clock < kLeastTriggerClock || *clock > kRecordSlack) {
    return refusal(clock_key(),
                   "a time from " + number(kLeastTriggerClock) + " to " + number(kRecordSlack) + " seconds",
                   where() + " starts its record on its trigger clock, up to one period before the readout, and keeps "
                           "up to " + number(kRecordSlack) + " s of it beside the readout",
                   d.clock_given);
  }
  // Each readout long enough to record its tone, and short enough for the
  // memory. (What a record keeps is also the record's own check, on the
  // record as the clock places it.)
  double offset = 0;
  std::vector<double> tones;
  for (const RecordedReadout& r : readouts) {
    offset = std::max(offset, std::abs(r.offset));
    tones.push_back(d.lo + r.offset);
  }
  const double least_duration = least_readout_duration(rate, d.lo, tones);
  const double most_duration = most_readout_duration(d.memory, rate);
  // (One within its range at the digitisers' usual rate is out of it for
  // this rate alone: the rate is at fault, and named next. That range is
  // worked out only for a readout out of this rate's.)
  std::optional<double> least_usual_kept, most_usual_kept;
  const auto least_usual = [&] {
    if (!least_usual_kept) least_usual_kept = least_readout_duration(kDefaultDigitiserRate, d.lo, tones);
    return *least_usual_kept;
  };
  const auto most_usual = [&] {
    if (!most_usual_kept) most_usual_kept = most_readout_duration(d.memory, kDefaultDigitiserRate);
    return *most_usual_kept;
  };
  const auto readout_why = [&](const RecordedReadout& r, bool with_duration) {
    return "the readout of " + r.name + " is recorded for its duration" +
           (with_duration ? " (" + number(r.duration) + " s)" : std::string()) + " and up to " +
           number(kRecordSlack) + " s of the digitiser's clock on the readout line " + d.line + " (" + d.channel +
           "), whose acquisition memory holds " + whole(d.memory) + " samples";
  };
  const auto tones_why = [&] {
    return "; its readout tones lie up to " + number(offset) +
           " Hz from the line's LO, and it records them with their width in frequency (1 / the "
           "duration) within half its rate of it";
  };
  for (const RecordedReadout& r : readouts) {
    const bool too_short = !(r.duration >= least_duration) && !(r.duration >= least_usual());
    const bool too_long = r.duration > most_duration && r.duration > most_usual();
    if (!too_short && !too_long) continue;
    return refusal(r.duration_key,
                   "a time from " + number(least_duration) + " to " + number(most_duration) + " seconds",
                   readout_why(r, false) + ", " + number(d.memory / rate) + " s at " + number(rate) +
                       " samples per second" + tones_why(),
                   base::Value(r.duration));
  }
  // The rate that records every readout's tone and keeps the longest.
  const auto [shortest, longest] =
      std::minmax_element(readouts.begin(), readouts.end(),
                          [](const RecordedReadout& a, const RecordedReadout& b) { return a.duration < b.duration; });
  const auto [least_rate, most_rate] =
      readout_rates(shortest->duration, longest->duration, d.lo, tones, d.memory, d.most_rate);
  if (!(rate >= least_rate && rate <= most_rate)) {
    const RecordedReadout& r = rate < least_rate ? *shortest : *longest;
    std::string why = readout_why(r, true);
    if (most_rate >= d.most_rate && std::isfinite(d.most_rate)) {
      why += "; its digitiser records at most " + number(d.most_rate) + " samples per second (dev." +
             d.channel.substr(0, d.channel.find('.')) + "." + kMostDigitiserRateKey + ")";
    }
    return refusal(d.line + "." + kDigitiserRateKey,
                   "a rate from " + number(least_rate) + " to " + number(most_rate) + " samples per second",
                   why + tones_why(), base::Value(rate));
  }
  // Each window within its readout's record.
  std::vector<Placed> placed;
  for (const RecordedReadout& r : readouts) {
    Placed& p = placed.emplace_back(Placed{&r});
    if (r.window == nullptr || r.window->is_none()) continue;
    const double samples = samples_of_record(r.duration, rate);
    const auto w = window_given(*r.window);
    if (!w || w->first < 0 || w->second <= w->first || static_cast<double>(w->second) > samples) {
      return refusal(r.window_key,
                     "None or two ints, the samples [start, stop) of the record with 0 <= start < stop <= " +
                         whole(samples),
                     where() + " records the readout of " + r.name + " for its duration (" + number(r.duration) +
                         " s) at " + number(rate) + " samples per second, " + whole(samples) +
                         " samples, and demodulates the window's samples of it",
                     *r.window);
    }
    p.first = static_cast<double>(w->first);
    p.last = static_cast<double>(w->second);
  }
  // The trigger delay that serves every readout of the line.
  for (Placed& p : placed) place(p, rate, d.latency, *clock);
  const auto tightest =
      std::min_element(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) { return a.most < b.most; });
  double least = 0, most = tightest->most;
  const Placed* binding = &*tightest;
  for (const Placed& p : placed) {
    if (p.least > least) {
      least = p.least;
      if (p.least > most) binding = &p;
    }
  }
  const double least_named = least > 0 ? base::up_to_digits(least) : 0.0;
  const double most_named = most > 0 ? base::down_to_digits(most) : most;
  const Placed& b = *binding;
  const auto why = [&] {
    return where() + " starts its record the trigger delay after the readout of " + b.readout->name +
           " starts, up to one period of its trigger clock (" + number(*clock) + " s) before, and demodulates samples " +
           whole(b.first) + " to " + whole(b.last) + " of it at " + number(rate) +
           " samples per second; the readout reaches it " + number(d.latency) +
           " s after it is played and lasts its duration (" + number(b.readout->duration) +
           " s), and the window must overlap it for at least half of the shorter of the two";
  };
  if (least_named > most_named) {
    // No trigger delay serves the window: a window given is named, else the
    // clock.
    const base::Value* window = b.readout->window;
    if (window != nullptr && !window->is_none()) {
      return refusal(b.readout->window_key, "a window that overlaps the readout at some trigger delay", why(), *window);
    }
    return refusal(clock_key(),
                   "a time from " + number(kLeastTriggerClock) + " to less than " + number(*clock) + " seconds", why(),
                   d.clock_given);
  }
  const auto delay = setting_number(d.delay_given);
  if (!delay || *delay < least_named || *delay > most_named) {
    return refusal(d.line + "." + kTriggerDelayKey,
                   "a time from " + number(least_named) + " to " + number(most_named) + " seconds", why(),
                   d.delay_given);
  }
  return std::nullopt;
}

}  // namespace platform::razud
