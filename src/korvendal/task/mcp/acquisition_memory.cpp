#include "korvendal/task/mcp/acquisition_memory.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "base/count_text.hpp"
#include "base/errors.hpp"
#include "base/text.hpp"
#include "korvendal/task/mcp/longest_value.hpp"
#include "korvendal/task/mcp/readouts.hpp"
#include "korvendal/task/mcp/record_size.hpp"
#include "platform/razud/client.hpp"
#include "platform/razud/instrument_settings.hpp"
#include "platform/razud/record_window.hpp"
#include "platform/razud/waveform_memory.hpp"

namespace korvendal::task::mcp {

namespace {

using base::Value;

std::string whole(double n) { return base::count_text(n); }
std::string bytes_text(double x) { return base::count_text(std::round(x)); }

// What one point of a record that keeps the readouts' samples leaves for
// the record of a readout line (as long as its longest readout `l`): the
// samples of that record on each of the line's read qubits.
struct LineRoom {
  double samples = 0;
  double rest = 0;      // bytes of the point but for the line's readouts
  double readouts = 0;  // of the line
};

LineRoom line_room(const RecordPoint& point, const Readout& l, double limit) {
  LineRoom room;
  room.rest = point.bytes();
  for (const Readout& r : point.readouts) {
    if (r.digitiser->line != l.digitiser->line) continue;
    room.rest -= point.bytes_of(r);
    ++room.readouts;
  }
  room.samples =
      std::floor((limit - room.rest - room.readouts * point.size.fixed) / (room.readouts * point.size.per_sample));
  return room;
}

// A line's readouts: its longest (whose record is as long as it), its
// shortest that is a time (whose tone is the widest in frequency), and its
// readout tones.
struct Line {
  const Readout* longest;
  const Readout* shortest = nullptr;
  double shortest_duration = INFINITY;
  std::vector<double> tones;
};

// The longest readout on a line's digitiser (whose record is as long as
// it): the Measure gate's duration (and the clock's slack) at the line's
// rate, `records` at once; the rate from the least at which the line's
// shortest readout records every tone with its width in frequency and
// holds a sample, as the instruments take it (platform::razud::readout_rates).
// Where
// one point of the record keeps the line's record for each of its read
// qubits (`point`), also within what that point may take: the range's end
// is the lesser of the two bounds, and the text says why by the one it is.
void check_readout(std::string_view tool, double records, const Line& line, const RecordPoint* point) {
  namespace rz = platform::razud;
  const Readout& l = *line.longest;
  const std::vector<double>& tones = line.tones;
  const std::string& qubit = l.qubit;
  const Value* given = l.duration;
  const Digitiser& d = *l.digitiser;
  const double limit = static_cast<double>(rz::max_answer_bytes());
  const double memory_per = std::floor(d.samples / records);
  const bool has_room = point != nullptr;
  const LineRoom room = has_room ? line_room(*point, l, limit) : LineRoom{};
  const auto rate_number = d.rate();
  const bool rate_ok = rate_number.has_value();
  const auto duration_number = rz::setting_number(*given);
  const bool duration_ok = duration_number && *duration_number >= 0;
  const double rate = rate_ok ? *rate_number : rz::kDefaultDigitiserRate;
  const double duration = duration_ok ? *duration_number : 0.0;
  double offset = 0;
  for (const double f : tones) offset = std::max(offset, std::abs(f - d.lo));
  // Not even the clock's slack of each readout fits beside the rest of the
  // point: the qubits make it long, once the digitiser keeps the readout.
  if (has_room && room.samples < 1 && rate_ok && duration_ok &&
      fits_within((duration + kRecordSlack) * rate, memory_per)) {
    refuse_read_qubits(tool, *point);
  }
  const bool record_binds = has_room && room.samples >= 1 && room.samples < memory_per;
  const double per = record_binds ? room.samples : memory_per;
  // The ends of the two ranges, each with the other setting as it is; a
  // value is taken only within them. The readout's tones are recorded with
  // their width in frequency (1 / its duration) within half the rate of the
  // line's LO, as a band's refusal names it: the instruments take a readout
  // within the same ends (record_window.hpp).
  // (The shortest readout is the longest's where it is the one that is a
  // time.)
  const bool shorter = duration_ok && line.shortest != nullptr && line.shortest_duration < duration;
  const rz::ReadoutRates rates =
      rz::readout_rates(shorter ? line.shortest_duration : duration, duration, d.lo, tones, per, d.most_rate);
  const double least_rate = rates.least;
  const double most_rate = rates.most;
  const double most_duration = rz::most_readout_duration(per, rate);
  const double least_duration = rz::least_readout_duration(rate, d.lo, tones);
  const bool rate_within = rate_ok && rate >= least_rate && rate <= most_rate;
  const bool duration_within = duration_ok && duration >= least_duration && duration <= most_duration;
  if (rate_within && duration_within) return;
  // The rate is blamed when it is no rate, when the duration would fit, be
  // sampled and hold a sample at the digitisers' usual rate, or when no
  // duration does at this one; else the duration.
  const double usual = rz::kDefaultDigitiserRate;
  const bool fine_at_usual = usual >= least_rate && usual <= most_rate;
  // So is it when another readout of the line is as long as the record may
  // be (only the rate shortens them all).
  // (Where one of the two lies within its range, the other is named.)
  const bool blame_rate =
      !rate_within && (duration_within || !rate_ok ||
                       (duration_ok && (fine_at_usual || least_duration > most_duration)) ||
                       (record_binds && !fits_within(point->second_samples(d.line), per)));
  std::string why;
  if (record_binds) {
    const double shots = point->size.per_sample / 50;
    std::string qubits;
    for (const Readout& r : point->readouts)
      if (r.digitiser->line == d.line) qubits += (qubits.empty() ? "" : ", ") + r.qubit;
    why = std::string(tool) + "'s record keeps, for each point, " +
          (shots > 1 ? "the trace of each of its " + whole(shots) + " shots" : "the averaged trace") +
          " of the record of the readout line " + d.line + " (" + d.channel + ") for each of its read qubits (" +
          qubits + "), up to 50 bytes a sample; the record is as long as its longest readout, of " + qubit +
          (blame_rate && duration_ok ? " (" + base::repr_real(duration) + " s)" : std::string()) + " and up to " +
          base::repr_real(kRecordSlack) + " s of the digitiser's clock";
    if (!blame_rate) why += " at " + base::repr_real(rate) + " samples per second";
    why += "; with the rest of the point (" + bytes_text(room.rest) + " bytes), a point may take at most " +
           whole(limit) + " bytes (RAZUD_MAX_ANSWER_BYTES)";
  } else {
    // (A rate below the least is named for the shortest readout, whose tone
    // makes the least.)
    const auto given_rate = rz::setting_number(d.rate_given);
    const bool by_shortest = blame_rate && shorter && (!given_rate || *given_rate < least_rate);
    const std::string& named = by_shortest ? line.shortest->qubit : qubit;
    const double named_duration = by_shortest ? line.shortest_duration : duration;
    why = records == 1 ? "the readout of " + named + " is recorded"
                       : std::string(tool) + " keeps the record of each of its " + whole(records) +
                             " shots of the readout of " + named + ", recorded";
    why += " for its duration" +
           (blame_rate && duration_ok ? " (" + base::repr_real(named_duration) + " s)" : std::string()) +
           " and up to " + base::repr_real(kRecordSlack) + " s of the digitiser's clock on the readout line " + d.line +
           " (" + d.channel + "), whose acquisition memory holds " + whole(d.samples) + " samples";
    if (records != 1) why += ", " + whole(per) + " samples a shot";
  }
  if (blame_rate) {
    // No rate the line's tones allow leaves the record short enough: the
    // qubits make it long.
    if (record_binds && most_rate < least_rate) refuse_read_qubits(tool, *point);
    // (Where the digitiser's highest rate ends the range, it says so.)
    if (most_rate >= d.most_rate)
      why += "; its digitiser records at most " + base::repr_real(d.most_rate) + " samples per second (dev." +
             d.instrument() + "." + rz::kMostDigitiserRateKey + ")";
    why += "; its readout tones lie up to " + base::repr_real(offset) +
           " Hz from the line's LO, and it records them with their width in frequency (1 / the duration) within half "
           "its rate of it";
    throw base::ValueError(std::string(tool) + ": " + d.line + "." + rz::kDigitiserRateKey + " must be a rate from " +
                           base::repr_real(least_rate) + " to " + base::repr_real(most_rate) +
                           " samples per second (" + why + "), got " + d.rate_given.repr());
  }
  if (!record_binds) why += ", " + base::repr_real(per / rate) + " s at " + base::repr_real(rate) + " samples per second";
  why += "; its readout tones lie up to " + base::repr_real(offset) +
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
  const std::vector<Readout> readouts = readouts_of(r);
  if (readouts.empty()) return;
  const double records = records_of(tool, args);
  // A record that keeps the readouts' samples bounds them too.
  std::optional<RecordPoint> point = record_point(tool, args, r);
  if (point && point->size.per_sample == 0) point.reset();
  // Each line's longest readout, lines in the order their qubits come.
  // (A duration that is no time is the longest: it is refused first.)
  const auto longer = [](const Value* a, const Value* b) {
    const auto x = platform::razud::setting_number(*a), y = platform::razud::setting_number(*b);
    return !x || *x < 0 || (y && *y >= 0 && *x > *y);
  };
  std::vector<Line> lines;
  for (const Readout& x : readouts) {
    if (!x.duration || !x.digitiser) continue;
    // (NaN: a tone that is no number, which its check refuses.)
    const double f = x.frequency ? platform::razud::setting_number(*x.frequency).value_or(NAN) : NAN;
    auto same = std::find_if(lines.begin(), lines.end(), [&](const Line& l) {
      return l.longest->digitiser->line == x.digitiser->line;
    });
    if (same == lines.end()) {
      lines.push_back({&x});
      same = lines.end() - 1;
    } else if (longer(x.duration, same->longest->duration)) {
      same->longest = &x;
    }
    if (const auto t = platform::razud::setting_number(*x.duration); t && *t > 0 && *t < same->shortest_duration) {
      same->shortest = &x;
      same->shortest_duration = *t;
    }
    if (!std::isnan(f)) same->tones.push_back(f);
  }
  // The readouts of one line can be shortened together; those of several
  // lines make traces of other lengths, which one point does not keep
  // together: past what the digitisers keep, such a point is bounded by its
  // qubits.
  const bool one_line = point && point->lines() == 1;
  for (const Line& l : lines) check_readout(tool, records, l, one_line ? &*point : nullptr);
  if (point && point->bytes() > static_cast<double>(platform::razud::max_answer_bytes())) {
    refuse_read_qubits(tool, *point);
  }
}

}  // namespace korvendal::task::mcp
