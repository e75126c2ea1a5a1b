/*
 * Estimates the bytes an experiment's record takes and refuses calls whose record would exceed the
 * server's answer limit. Each tool has a table row giving its signal, its read-qubit argument, its
 * sweep axes and its shots. signal_size turns a signal into fixed bytes plus bytes per sample, and
 * point_of and record_point build a RecordPoint from the arguments and the server's reads.
 * check_record_size compares one point and then the whole sweep with max_answer_bytes;
 * refuse_read_qubits words the refusal of a point that is too large, and record_room tells how
 * many points fit for fixed-size signals.
 */
#include "korvendal/task/mcp/record_size.hpp"

#include <algorithm>
#include <functional>
#include <cmath>
#include <string>
#include <vector>

#include "base/count_text.hpp"
#include "base/errors.hpp"
#include "base/text.hpp"
#include "korvendal/task/mcp/experiment.hpp"
#include "platform/razud/client.hpp"
#include "platform/vuzave/signal.hpp"

namespace korvendal::task::mcp {

namespace {

using base::Value;
namespace vz = platform::vuzave;

// Bytes counted by signal_size: kComplex for each complex value, kState for each shot's state, and
// kPopulation for a population signal as a whole.
constexpr double kReal = 25, kComplex = 50, kState = 2;
constexpr double kPopulation = 165;
// Bytes counted for each sweep axis's value in a point, and for each of a row's extra per-qubit
// values.
constexpr double kAxisValueBytes = 25;

// One tool's fixed facts for the size estimate; point_of answers nullopt for a tool with no row,
// so such a tool is never checked.
struct Row {
  std::string_view tool;
  const char* signal;                    // the fixed signal, or nullptr: the argument "signal"
  std::vector<const char*> read_qubits;  // the first of these given names the read qubits
  double axes;                           // sweep axes
  double shots;
  double qubit_values = 0;               // values a point keeps for each read qubit beside its signal
};

// point_of scans every row and keeps the last match, so a tool listed twice would take its later
// row.
const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"s21", "iq_avg", {"qubits"}, 1, 1024, 1},  // and each qubit's readout frequency
      {"rabi", "iq_avg", {"qubits"}, 1, 1024},
      {"ramsey", "population", {"qubits"}, 1, 1024},
      {"t1", "population", {"qubits"}, 1, 1024},
      {"spectrum", nullptr, {"qubits"}, 1, kTracedShots},
      {"spectrum_2d", "iq_avg", {"qubits"}, 2, 512},
      {"s21vsflux", "iq_avg", {"qubits_read", "qubits_scan"}, 2, 512},
      {"singleshot", "iq", {"qubits"}, 1, 3072},
      {"drag", "population", {"qubits"}, 2, 1024},
      {"opt_pipulse", "population", {"qubits"}, 2, 1024},
      {"powershift", "iq_avg", {"qubits"}, 2, 1024},
      {"delta", "population", {"qubits"}, 2, 1024},
  };
  return table;
}

// Counts are floored so a bound is never overstated: limit() / per_point of 3.7 reads 3.
std::string whole(double x) { return base::count_text(std::floor(x)); }
// Bytes as a sum of sizes gives them (a hair below a whole number, at times).
std::string bytes_text(double x) { return base::count_text(std::round(x)); }

// A count of 1 reads "1 read qubit"; every other count takes the plural.
std::string qubits_text(double n) { return whole(n) + (n == 1 ? " read qubit" : " read qubits"); }

double limit() { return static_cast<double>(platform::razud::max_answer_bytes()); }

}  // namespace

// Trace signals are sized per sample: one complex value when averaged locally and not remote, else
// one per shot. Remote signals without a trace keep one complex value per shot. Otherwise the iq
// and the population or state bytes are added; for example, an iq signal without _avg_iq at 1024
// shots counts 50 × 1024 = 51200 bytes.
std::optional<SignalSize> signal_size(std::string_view name, double shots) {
  vz::Signal signal;
  try {
    // A name that Signal does not know gives no estimate, so the call goes unchecked.
    signal = vz::Signal::from_name(name);
  } catch (const base::ValueError&) {
    return std::nullopt;
  }
  const bool remote = signal.has(vz::Signals::_remote);
  if (signal.has(vz::Signals::trace)) {
    return SignalSize{0, kComplex * (signal.has(vz::Signals::_avg_trace) && !remote ? 1 : shots)};
  }
  if (remote) return SignalSize{kComplex * shots, 0};
  // A count signal, or one that adds no bytes below, gives no estimate.
  if (signal.has(vz::Signals::_count)) return std::nullopt;
  double bytes = 0;
  if (signal.has(vz::Signals::iq)) bytes += signal.has(vz::Signals::_avg_iq) ? kComplex : kComplex * shots;
  if (signal.contains(vz::Signals::population)) {
    bytes += kPopulation;
  } else if (signal.has(vz::Signals::state)) {
    bytes += kState * shots;
  }
  if (bytes == 0) return std::nullopt;
  return SignalSize{bytes, 0};
}

// The longest record on a line. Every readout of that line is charged at this length by bytes_of.
// point_of makes sure each readout has a digitiser, since samples() needs one.
double RecordPoint::line_samples(const std::string& line) const {
  double most = 0;
  for (const Readout& r : readouts)
    if (r.digitiser->line == line) most = std::max(most, r.samples().value_or(0));
  return most;
}

// A tie with the largest counts as the second: lengths 300 and 300 give 300.
double RecordPoint::second_samples(const std::string& line) const {
  double most = 0, second = 0;
  for (const Readout& r : readouts) {
    if (r.digitiser->line != line) continue;
    const double n = r.samples().value_or(0);
    if (n > most) {
      second = most;
      most = n;
    } else {
      second = std::max(second, n);
    }
  }
  return second;
}

std::size_t RecordPoint::lines() const {
  std::vector<std::string> seen;
  for (const Readout& r : readouts)
    if (std::find(seen.begin(), seen.end(), r.digitiser->line) == seen.end()) seen.push_back(r.digitiser->line);
  return seen.size();
}

// Each readout is counted at its line's longest record, not at its own length.
double RecordPoint::bytes_of(const Readout& r) const {
  return size.fixed + (size.per_sample > 0 ? size.per_sample * line_samples(r.digitiser->line) : 0);
}

// Fixed-size signals need no readouts and are counted as qubits × fixed; for example, 1 axis and 2
// qubits at 165 bytes each give 25 + 330 = 355 bytes.
double RecordPoint::bytes() const {
  double sum = axes * kAxisValueBytes;
  if (size.per_sample == 0) return sum + qubits * size.fixed;
  for (const Readout& r : readouts) sum += bytes_of(r);
  return sum;
}

namespace {

// A point of `tool`'s record as `args` and `reads` give it, but for the
// count of its sweep.
std::optional<RecordPoint> point_of(std::string_view tool, const base::Dict& args, const WaveformMemoryReads& reads) {
  const Row* row = nullptr;
  for (const auto& r : rows())
    if (r.tool == tool) row = &r;
  if (!row) return std::nullopt;
  RecordPoint point;
  point.axes = row->axes;
  point.shots = row->shots;
  // signal_given is true when the signal comes from the caller's argument; refuse_read_qubits uses
  // it to choose between refusing the qubits and refusing the signal.
  point.signal_given = row->signal == nullptr;
  if (row->signal) {
    point.signal = row->signal;
  } else if (const Value* given = args.find(Value("signal")); given && given->is_text()) {
    point.signal = given->as_text();
  }
  // A signal that signal_size cannot size means no estimate and so no check.
  const auto size = signal_size(point.signal, row->shots);
  if (!size) return std::nullopt;
  point.size = *size;
  // Each of the row's extra values adds kAxisValueBytes to every qubit's fixed bytes.
  point.size.fixed += row->qubit_values * kAxisValueBytes;
  // The first listed parameter that names a non-empty list fixes the qubit count; for example,
  // s21vsflux falls back to qubits_scan when qubits_read is missing or empty.
  for (const char* parameter : row->read_qubits) {
    const Value* v = args.find(Value(parameter));
    if (v && v->is_sequence() && !v->items().empty()) {
      point.qubits = static_cast<double>(v->items().size());
      point.qubits_parameter = parameter;
      break;
    }
  }
  if (point.qubits == 0) return std::nullopt;
  // Per-sample sizes need one readout for each read qubit, each with a known record length; a
  // count mismatch with the server's reads, or any unknown length, gives no estimate.
  if (point.size.per_sample > 0) {
    point.readouts = readouts_of(reads);
    if (static_cast<double>(point.readouts.size()) != point.qubits) return std::nullopt;
    for (const Readout& r : point.readouts)
      if (!r.samples()) return std::nullopt;
  }
  return point;
}

}  // namespace

std::optional<RecordPoint> record_point(std::string_view tool, const base::Dict& args,
                                        const WaveformMemoryReads& reads) {
  // A sweep with no count, or with fewer than one point, is not checked.
  const auto points = sweep_points(tool, args);
  if (!points || *points < 1) return std::nullopt;
  auto point = point_of(tool, args, reads);
  if (point) point->points = *points;
  return point;
}

std::string RecordRoom::words() const {
  return "a record holds up to " + whole(points) + " points of " + qubits_text(qubits) + " (RAZUD_MAX_ANSWER_BYTES, " +
         whole(bytes) + " bytes)";
}

// Only fixed-size signals are answered, since they need no server reads; points is the floor of
// the limit divided by one point's bytes.
std::optional<RecordRoom> record_room(std::string_view tool, const base::Dict& args) {
  const auto point = point_of(tool, args, WaveformMemoryReads{});
  if (!point || point->size.per_sample > 0) return std::nullopt;
  return RecordRoom{std::floor(limit() / point->bytes()), point->qubits, limit()};
}

// The qubits that fit are counted greedily from the largest size down, so the count holds for any
// choice of that many qubits. For example, with a limit of 1000, one axis (25) and sizes 400, 400,
// 400: 25 + 400 + 400 = 825 fits, while a third would make 1225, so 2 fit.
void refuse_read_qubits(std::string_view tool, const RecordPoint& point) {
  // The most qubits of which any choice fits: those that take the most,
  // at their readouts' lengths.
  std::vector<double> sizes;
  const Readout* longest = nullptr;
  if (point.size.per_sample == 0) {
    sizes.assign(static_cast<std::size_t>(point.qubits), point.size.fixed);
  } else {
    for (const Readout& r : point.readouts) {
      sizes.push_back(point.bytes_of(r));
      if (!longest || point.bytes_of(r) > point.bytes_of(*longest)) longest = &r;
    }
  }
  std::sort(sizes.begin(), sizes.end(), std::greater<>());
  double sum = point.axes * kAxisValueBytes;
  double fit = 0;
  for (const double b : sizes) {
    if (sum + b > limit()) break;
    sum += b;
    ++fit;
  }
  const std::string bound = "a record may take at most " + whole(limit()) + " bytes (RAZUD_MAX_ANSWER_BYTES)";
  std::string keeps = whole(point.size.fixed) + " bytes a read qubit";
  if (longest) {
    keeps = bytes_text(point.bytes_of(*longest)) + " bytes for the longest readout, of " + longest->qubit + " (" +
            whole(point.size.per_sample) + " bytes a sample of its record)";
  }
  // When some qubits fit, or when the tool fixes the signal so it cannot change, the refusal names
  // the qubit list.
  if (fit > 0 || !point.signal_given) {
    throw base::ValueError(std::string(tool) + ": " + point.qubits_parameter + " must name at most " +
                           qubits_text(fit) + " (one point of the signal " + base::repr_text(point.signal) +
                           " takes up to " + keeps + ", and " + whole(kAxisValueBytes) + " a sweep value, and " +
                           bound + "), got " + whole(point.qubits));
  }
  // Not one read qubit fits: the signal makes it long. The one named keeps
  // the most of the signals that fit these readouts.
  std::string most;
  double most_bytes = -1;
  // Otherwise every signal whose name does not start with an underscore is sized at these shots
  // and readouts, and the largest that fits within the limit is named; per-sample signals are
  // skipped when there are no readouts.
  for (const std::string_view name : vz::Signal::names()) {
    if (name.starts_with("_")) continue;
    const auto size = signal_size(name, point.shots);
    if (!size || (size->per_sample > 0 && point.readouts.empty())) continue;
    double bytes = point.axes * kAxisValueBytes;
    if (size->per_sample == 0) {
      bytes += point.qubits * size->fixed;
    } else {
      // Here each readout is counted at its own length, not at its line's longest as in bytes_of.
      for (const Readout& r : point.readouts) bytes += size->fixed + size->per_sample * r.samples().value_or(0);
    }
    if (bytes <= limit() && bytes > most_bytes) {
      most = name;
      most_bytes = bytes;
    }
  }
  // When no signal fits, the suggestion is left out of the message.
  throw base::ValueError(std::string(tool) + ": signal " + base::repr_text(point.signal) + " keeps too much of a " +
                         "point for a record (it takes up to " + keeps + ", and " + bound + ")" +
                         (most.empty() ? std::string()
                                       : "; of the signals, " + base::repr_text(most) + " keeps the most that fits (" +
                                             bytes_text(most_bytes) + " bytes a point)"));
}

void check_record_size(std::string_view tool, const base::Dict& args, const WaveformMemoryReads& reads) {
  // The check passes silently when there is no row, no sweep count, no sizable signal, or reads
  // that don't match.
  const auto point = record_point(tool, args, reads);
  if (!point) return;
  const double per_point = point->bytes();
  if (per_point > limit()) {
    // A point that the readouts' length makes long is refused by that
    // length (acquisition_memory.hpp); one of a fixed size by its qubits.
    if (point->size.per_sample > 0) return;
    // This always throws, so the sweep check below runs only for a point that fits within the
    // limit.
    refuse_read_qubits(tool, *point);
  }
  // The whole record; for example, 101 points of 355 bytes each take 35855 bytes.
  const double bytes = point->points * per_point;
  if (bytes <= limit()) return;
  std::string over;
  const auto names = sweep_parameters(tool);
  // The sweep parameters are joined as "a, b and c".
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) over += i + 1 == names.size() ? " and " : ", ";
    over += names[i];
  }
  throw base::ValueError(std::string(tool) + ": the sweep" + (over.empty() ? "" : " over " + over) + " has " +
                         whole(point->points) + " points of " + qubits_text(point->qubits) +
                         ", whose record would take up to " + bytes_text(bytes) +
                         " bytes, more than a record may take (RAZUD_MAX_ANSWER_BYTES, " + whole(limit()) +
                         " bytes); up to " + whole(limit() / per_point) + " points of " +
                         qubits_text(point->qubits) + " fit");
}

}  // namespace korvendal::task::mcp
