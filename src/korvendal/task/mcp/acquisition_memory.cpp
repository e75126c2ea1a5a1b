#include "korvendal/task/mcp/acquisition_memory.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "korvendal/task/mcp/longest_value.hpp"
#include "korvendal/task/mcp/readouts.hpp"
#include "korvendal/task/mcp/record_size.hpp"
#include "platform/razud/client.hpp"
#include "platform/razud/waveform_memory.hpp"

namespace korvendal::task::mcp {

namespace {

using base::Value;

std::string whole(double n) { return std::to_string(static_cast<long long>(n)); }
std::string bytes_text(double x) { return std::to_string(std::llround(x)); }

// What one point of a record that keeps the readouts' samples leaves for
// the record of a readout line (as long as its longest readout `l`): the
// samples of that record on each of the line's read qubits.
struct RecordRoom {
  double samples = 0;
  double rest = 0;    // bytes of the point but for the line's readouts
  double readouts = 0;  // of the line
};

RecordRoom record_room(const RecordPoint& point, const Readout& l, double limit) {
  RecordRoom room;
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

// The longest readout on a line's digitiser (whose record is as long as
// it): the Measure gate's duration (and the clock's slack) at the line's
// rate, `records` at once. Where one point of the record keeps the line's
// record for each of its read qubits (`point`), also within what that
// point may take; the value named is the lesser of the two bounds, and the
// text says why by the one it is.
void check_readout(std::string_view tool, double records, const Readout& l, const RecordPoint* point) {
  const Value* given = l.duration;
  const Digitiser& d = *l.digitiser;
  const double duration = given->to_real(), rate = d.rate;
  const double limit = static_cast<double>(platform::razud::max_answer_bytes());
  const double memory_per = std::floor(d.samples / records);
  const std::optional<RecordRoom> room = point ? std::optional(record_room(*point, l, limit)) : std::nullopt;
  const bool rate_is_number = rate >= 0 && std::isfinite(rate);
  const bool memory_fits = rate_is_number && fits_within((duration + kRecordSlack) * rate, memory_per);
  // Not even the clock's slack of each readout fits beside the rest: the
  // qubits make it long, once the digitiser keeps the readout.
  if (room && room->samples < 1 && memory_fits) refuse_read_qubits(tool, *point);
  const bool record_binds = room && room->samples >= 1 && room->samples < memory_per;
  const double per = record_binds ? room->samples : memory_per;
  if (rate_is_number && fits_within((duration + kRecordSlack) * rate, per)) return;
  // The rate is blamed when the duration fits at the digitisers' usual rate
  // (or no duration does at this one, or another readout of the line is as
  // long as the record can be), else the duration.
  const bool blame_rate = !rate_is_number ||
                          (duration + kRecordSlack) * platform::razud::kDefaultDigitiserRate <= per ||
                          per / rate - kRecordSlack <= 0 ||
                          (record_binds && !fits_within(point->second_samples(d.line), per));
  const std::string clock = " and up to " + base::repr_real(kRecordSlack) + " s of the digitiser's clock";
  const std::string line = " on the readout line " + d.line + " (" + d.channel + ")";
  std::string why;
  if (record_binds) {
    const double shots = point->size.per_sample / 50;
    std::string qubits;
    for (const Readout& r : point->readouts)
      if (r.digitiser->line == d.line) qubits += (qubits.empty() ? "" : ", ") + r.qubit;
    why = std::string(tool) + "'s record keeps, for each point, " +
          (shots > 1 ? "the trace of each of its " + whole(shots) + " shots" : "the averaged trace") +
          " of the record of the readout line " + d.line + " (" + d.channel + ") for each of its read qubits (" +
          qubits + "), up to 50 bytes a sample; the record is as long as its longest readout, of " + l.qubit +
          (blame_rate ? " (" + base::repr_real(duration) + " s)" : std::string()) + clock +
          (blame_rate ? std::string() : " at " + base::repr_real(rate) + " samples per second") +
          "; with the rest of the point (" + bytes_text(room->rest) + " bytes), a point may take at most " +
          whole(limit) + " bytes (RAZUD_MAX_ANSWER_BYTES)";
  } else {
    why = (records == 1 ? "the readout of " + l.qubit + " is recorded"
                        : std::string(tool) + " keeps the record of each of its " + whole(records) +
                              " shots of the readout of " + l.qubit + ", recorded") +
          " for its duration" + (blame_rate ? " (" + base::repr_real(duration) + " s)" : std::string()) + clock +
          line + ", whose acquisition memory holds " + whole(d.samples) + " samples" +
          (records != 1 ? ", " + whole(per) + " samples a shot" : "");
    if (!blame_rate) {
      why += ", " + base::repr_real(per / rate) + " s at " + base::repr_real(rate) + " samples per second";
    }
  }
  if (blame_rate) {
    const double most = down_to_digits(per / (duration + kRecordSlack));
    throw base::ValueError(std::string(tool) + ": " + d.line + ".adcsr must be a rate from 0 to " +
                           base::repr_real(most) + " samples per second (" + why + "), got " + d.rate_given.repr());
  }
  const double most = down_to_digits(per / rate - kRecordSlack);
  throw base::ValueError(std::string(tool) + ": gate.Measure." + l.qubit +
                         ".params.duration must be a time from 0 to " + base::repr_real(most) + " seconds (" + why +
                         "), got " + given->repr());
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
  std::vector<const Readout*> lines;
  for (const Readout& x : readouts) {
    if (!x.duration || !x.digitiser) continue;
    const auto same = std::find_if(lines.begin(), lines.end(),
                                   [&](const Readout* l) { return l->digitiser->line == x.digitiser->line; });
    if (same == lines.end()) {
      lines.push_back(&x);
    } else if (x.duration->to_real() > (*same)->duration->to_real()) {
      *same = &x;
    }
  }
  // The readouts of one line can be shortened together; those of several
  // lines make traces of other lengths, which one point does not keep
  // together: past what the digitisers keep, such a point is bounded by its
  // qubits.
  const bool one_line = point && point->lines() == 1;
  for (const Readout* l : lines) check_readout(tool, records, *l, one_line ? &*point : nullptr);
  if (point && point->bytes() > static_cast<double>(platform::razud::max_answer_bytes())) {
    refuse_read_qubits(tool, *point);
  }
}

}  // namespace korvendal::task::mcp
