#include "platform/razud/sim/played_check.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "base/errors.hpp"
#include "base/lru_memo.hpp"
#include "base/text.hpp"
#include "platform/razud/backend.hpp"
#include "platform/razud/instrument_settings.hpp"
#include "platform/razud/sim/breakpoints.hpp"
#include "platform/razud/sim/command_runner.hpp"
#include "platform/razud/sim/held_samples.hpp"
#include "platform/razud/tree.hpp"
#include "platform/razud/waveform_channels.hpp"
#include "platform/razud/waveform_memory.hpp"

namespace platform::razud::sim {

namespace {

[[noreturn]] void fail(const std::string& text) { throw base::RuntimeError(text); }

// The sample of largest size beyond full scale of a waveform played at
// `rate`, if any.
struct Peak {
  bool beyond = false;
  double value = 0, time = 0;
};

Peak peak_of(const waveforms::Wave& wave, double rate, double length) {
  const base::CancelToken cancel = base::current_cancel_token();
  // Only where the waveform plays: a stack's terms one by one.
  std::vector<std::pair<double, double>> spans;
  if (wave->is_stack()) {
    for (const waveforms::StackEntry& e : wave->wlist()) {
      if (!e.bounds.empty()) spans.emplace_back(e.bounds.front(), e.bounds.back());
    }
  } else {
    const waveforms::Support support = wave->support();
    spans.emplace_back(support.start, support.stop);
  }
  // A waveform without an end (a sum of steps) does past its last
  // breakpoint what it does there: a microsecond of it is sampled.
  double open_end = length;
  for (const double b : wave->bounds()) {
    if (std::isfinite(b)) open_end = std::min(length, b + 1e-6);
  }
  Peak peak;
  // Samples k0 up to k1 of the channel's clock, a block of them at a time.
  const auto sample = [&](double k0, double k1) {
    constexpr double kBlock = 1 << 20;
    for (double from = k0; from < k1; from += kBlock) {
      cancel.throw_if_cancelled();
      const double to = std::min(k1, from + kBlock);
      const std::vector<double> samples = wave->sample(rate, from / rate, to / rate);
      for (std::size_t k = 0; k < samples.size(); ++k) {
        const double x = std::abs(samples[k]);
        if (!(x <= 1.0) && (!peak.beyond || !(x <= std::abs(peak.value)))) {
          peak = {true, samples[k], (from + static_cast<double>(k)) / rate};
        }
      }
    }
  };
  std::vector<double> cuts;
  add_breakpoints(wave, -INFINITY, INFINITY, cuts);
  sort_breakpoints(cuts);
  for (const auto& [start, stop] : spans) {
    const double first = std::max(0.0, start);
    const double last = std::isfinite(stop) ? stop : std::max(open_end, first);
    // Whole samples of the channel's clock within the span (what the
    // channel's memory holds).
    const double k0 = std::ceil(first * rate), k1 = std::ceil(last * rate);
    if (!(k1 > k0)) continue;
    // Only the pieces between breakpoints whose expression may go beyond
    // full scale are sampled, each with a sample to spare at either end
    // (where rounding puts a sample across a breakpoint): a steady stretch
    // (a plateau) whose expression stays within full scale costs nothing,
    // whatever its length. Neighbouring pieces are sampled as one run.
    double run_from = 0, run_to = -1;  // the run gathered (none while run_to < run_from)
    double a = first;
    for (auto cut = std::upper_bound(cuts.begin(), cuts.end(), first);; ++cut) {
      const double b = cut != cuts.end() && *cut < last ? *cut : last;
      if (!(wave->bound(a, b) <= 1.0)) {
        const double from = std::max(k0, std::ceil(a * rate) - 1), to = std::min(k1, std::ceil(b * rate) + 1);
        if (run_to >= run_from && from <= run_to) {
          run_to = std::max(run_to, to);
        } else {
          if (run_to > run_from) sample(run_from, run_to);
          run_from = from;
          run_to = to;
        }
      }
      if (b == last) break;
      a = b;
    }
    if (run_to > run_from) sample(run_from, run_to);
  }
  return peak;
}

// The largest key the memo of peaks keeps.
constexpr std::size_t kMostKeptKeyBytes = std::size_t{1} << 16;

base::LruMemo<std::string, Peak>& kept_peaks() {
  static base::LruMemo<std::string, Peak> kept(64);
  return kept;
}

// A channel plays only what its memory holds: refused before anything of
// the waveform is sampled.
void check_memory(const std::string& channel, const std::string& address, const waveforms::Wave& wave, double rate,
                  std::int64_t memory) {
  // A waveform whose whole stretch fits (each of its terms' stretches
  // rounded up) holds what it plays without its stretches being merged.
  const waveforms::Support hull = wave->support();
  const double terms = wave->is_stack() ? static_cast<double>(wave->size()) : 1.0;
  if (std::isfinite(hull.stop) && (hull.stop - std::max(0.0, hull.start)) * rate + terms <= static_cast<double>(memory))
    return;
  const double held = held_samples(wave, rate);
  if (held <= static_cast<double>(memory)) return;
  throw base::RuntimeError("instrument channel " + channel + " (" + address + "): the waveform plays " +
                           base::repr_real(held) + " samples (" + base::repr_real(held / rate) + " s at " +
                           base::repr_real(rate) + " samples per second), more than the channel's waveform memory of " +
                           std::to_string(memory) + " samples (" +
                           base::repr_real(static_cast<double>(memory) / rate) + " s)");
}

// How many units of rounding of its largest time a pulse's length may lack:
// the sums that place its ends (its start, its width and plateau, the
// shifts of the circuit) round each by half a unit.
constexpr double kPulseRoundingUlps = 16;

// A drive plays no pulse too short to hold a sample of its clock (the tools
// refuse a width plus plateau that is not 0 s long below one sample). A
// pulse is a stretch where the waveform plays, however many terms make it
// (pieces end to end, a stack's terms merged or not); one of no length plays
// nothing. Its length is taken as the tools take it (pulse_rate), with the
// rounding of the times that place it, so that a pulse the tools take plays
// wherever it lies.
void check_pulses(const std::string& channel, const std::string& address, const std::string& element,
                  const waveforms::Wave& wave, double rate) {
  const base::CancelToken cancel = base::current_cancel_token();
  cancel.throw_if_cancelled();
  std::size_t seen = 0;
  for (const auto& [start, stop] : played_stretches(wave, -INFINITY, INFINITY, kPulseRoundingUlps)) {
    if ((++seen & 0xffff) == 0) cancel.throw_if_cancelled();
    const double length = stop - start;
    if (!std::isfinite(length)) continue;
    const double largest = std::max(std::abs(start), std::abs(stop));
    const double rounding = kPulseRoundingUlps * (std::nextafter(largest, INFINITY) - largest);
    if (rate >= pulse_rate(length + rounding)) continue;
    fail("instrument channel " + channel + " (" + address + "): the waveform plays a pulse of " +
         base::repr_real(length) + " s (from " + base::repr_real(start) + " s to " + base::repr_real(stop) +
         " s), shorter than one sample of its clock " +
         setting_named(element + "." + kSampleRateKey, base::Value(rate)) + ": a pulse must last one sample (" +
         base::repr_real(1 / rate) + " s) at least, or play nothing");
  }
}

}  // namespace

// Every waveform the software sent must reach a channel of the chip's
// instruments, and every sample of a drive, readout or DDS channel must lie
// within its full scale (a flux channel's samples are biases, in flux
// units). Samples are taken on the element's own clock ("waveform.SR"), over
// the waveform's support (a stack's terms one by one), at most up to the
// element's "waveform.LEN". A qubit's drive plays no pulse under one sample
// of its clock.
void check_played(const DeviceState& state, const ChipModel& chip, const base::Dict& tree) {
  std::string key;
  for (const DeviceState::Played& p : state.waveforms) {
    // A waveform that plays (not "zero()") where no instrument plays it
    // would leave its element undriven; any waveform sent to a channel no
    // instrument has is refused.
    // (The channel was read off the same tree as the waveform was sent: one
    // that plays needs no second look, and only one that does not is
    // looked up again for the words.)
    if (p.wave || (p.device_channel && !chip.has_channel(*p.device_channel))) {
      const bool plays = p.device_channel && chip.channels.reach(*p.device_channel) == Reach::Plays;
      if (!plays) {
        if (const auto why = unreached(chip.channels, tree, p.address))
          fail("instrument command " + p.address + ": " + *why);
      }
    }
    if (!p.device_channel) continue;
    const std::string& channel = *p.device_channel;
    if (!p.wave || chip.flux.contains(channel)) continue;
    const std::string element = p.address.substr(0, p.address.find(".waveform."));
    double rate = kDefaultSampleRate, length = kDefaultWaveformLength;
    if (const base::Value* v = tree::find(tree, element + "." + kWaveformLengthKey)) {
      const std::optional<double> x = setting_number(*v);
      if (!x || !length_in_range(*x)) {
        fail("instrument channel " + channel + " (" + p.address + "): its waveform length " + element + "." +
             kWaveformLengthKey + " must be a time from " + base::repr_real(kLeastWaveformLength) + " to " +
             base::repr_real(kMostWaveformLength) + " seconds, got " + v->repr());
      }
      length = *x;
    }
    if (const base::Value* v = tree::find(tree, element + "." + kSampleRateKey)) {
      const std::optional<double> x = setting_number(*v);
      if (!x || !rate_in_range(*x)) {
        fail("instrument channel " + channel + " (" + p.address + "): its clock " + element + "." + kSampleRateKey +
             " must be a rate above 0 and at most " + base::repr_real(kMostRate) + " samples per second, got " +
             v->repr());
      }
      rate = *x;
    }
    check_memory(channel, p.address, *p.wave, rate, chip.memory_of(channel));
    if (chip.drive.contains(channel)) check_pulses(channel, p.address, element, *p.wave, rate);
    // An I or Q channel plays the element's tones around its LO within half
    // its clock: a tone beyond would sound at another frequency.
    if (chip.iq.contains(channel)) {
      const double tone = (*p.wave)->carrier_frequency();
      if (!rate_samples(rate, tone)) {
        fail("instrument channel " + channel + " (" + p.address + "): the waveform plays a tone " +
             base::repr_real(tone) + " Hz from the LO of " + element + ", beyond the band of its clock " +
             setting_named(element + "." + kSampleRateKey, base::Value(rate)) +
             ": the tone must lie within half the clock of the LO, or the clock be above " +
             base::repr_real(2 * tone) + " samples per second");
      }
    }
    // A waveform whose expression bounds its values within full scale (a
    // drive's scaled pulses on their carrier) needs no samples.
    if (const double bound = (*p.wave)->bound(-1.0, length + 1.0); bound <= 1.0) continue;
    // The same waveform at the same clock (a sweep's readout, point after
    // point) is sampled once. The key is the waveform's exact binary form
    // (its terms and their breakpoints, which give the spans sampled), then
    // the clock's exact bits, a fixed 17 bytes.
    key.clear();
    // (A waveform of very many terms, whose key is as large as it, is
    // sampled without the memo: keeping its key, or even making it, would
    // cost as much as it.)
    const bool keyed = (*p.wave)->key_to(key, kMostKeptKeyBytes);
    char clock[1 + 2 * sizeof(double)];
    clock[0] = '\x1e';
    std::memcpy(clock + 1, &rate, sizeof rate);
    std::memcpy(clock + 1 + sizeof rate, &length, sizeof length);
    key.append(clock, sizeof clock);
    const auto sampled = [&] { return peak_of(*p.wave, rate, length); };
    const Peak peak = keyed && key.size() <= kMostKeptKeyBytes ? kept_peaks().get_or_compute(key, sampled) : sampled();
    const bool beyond = peak.beyond;
    const double worst_value = peak.value, worst_time = peak.time;
    if (beyond) {
      throw FullScaleError("instrument channel " + channel + " (" + p.address + "): sample " +
                               base::Value(worst_value).repr() + " at " + base::Value(worst_time).repr() +
                               " s is beyond the channel's full scale (1.0)",
                           channel, p.address, worst_value, worst_time);
    }
  }
}

}  // namespace platform::razud::sim
