// Whether an experiment's record can be kept and read back, checked before
// any task starts, per point and per sweep.
//
// A record travels to the measurement server in one request and comes back
// in one answer, which a client reads up to RAZUD_MAX_ANSWER_BYTES (by
// default 64 MiB, the server's own longest request line). It holds every
// point of the sweep: for each read qubit what the signal records, as the
// wire writes numbers (a real takes up to 25 bytes with its separator, a
// complex number 50), and the point's axis values, 25 bytes a value (s21's
// point also keeps each read qubit's readout frequency, 25 more a qubit):
//   "population" 165 bytes a read qubit at most (the population and the four
//   level shares, each a count of shots over the shots, and the four shares
//   with the readout undone); "iq_avg" 50 (one complex number); "iq" 50 a
//   shot; "state" 2 a shot; "trace_avg" 50 a sample of the readout's record;
//   "trace" 50 a sample of each shot's record; a "remote_" signal keeps each
//   shot's: 50 a shot ("remote_trace_avg": 50 a sample of each shot's record).
// A read qubit's trace is its readout line's record, as long as the line's
// longest readout: that Measure gate's duration and up to kRecordSlack of
// the digitiser's clock at the line's rate ("adcsr"). So one point of
// spectrum's "trace" takes up to 51.6 MB a read qubit at the shipped 2 us and
// 1 GS/s: two qubits' one point is more than a record may take.
//
// Refused by a ValueError before any task:
// - one point beyond the bound by the readouts' length: the Measure
//   duration or the rate that makes it long, with the longest value that
//   fits both the record and the digitisers' memory (acquisition_memory.hpp
//   names it);
// - one point beyond it whatever the readouts' length (their clock's slack
//   alone, or a signal of a fixed size): the qubits, with the most that fit:
//   "spectrum: qubits must name at most 1 read qubit (one point of the
//   signal 'iq' takes up to 25600 bytes a read qubit, and 25 a sweep value,
//   and a record may take at most 40000 bytes (RAZUD_MAX_ANSWER_BYTES)), got
//   2"; when not even one fits, the signal, naming the one that keeps the
//   most of those that fit: "spectrum: signal 'iq' keeps too much of a point
//   for a record (it takes up to 25600 bytes a read qubit, and a record may
//   take at most 10000 bytes (RAZUD_MAX_ANSWER_BYTES)); of the signals,
//   'state' keeps the most that fits (1049 bytes a point)";
// - a sweep whose points together are beyond it: "t1: the sweep over delay
//   has 400000 points of 1 read qubit, whose record would take up to
//   76000000 bytes, more than a record may take (RAZUD_MAX_ANSWER_BYTES,
//   67108864 bytes); up to 353204 points of 1 read qubit fit".
// What the check cannot tell (the signals "count" and "diag", an unknown
// one, a readout whose duration or rate is no number) is bounded by the
// measurement's own check after its first point.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.hpp"
#include "korvendal/task/mcp/readouts.hpp"
#include "korvendal/task/mcp/waveform_memory.hpp"

namespace korvendal::task::mcp {

// What one point of a signal takes of a record for one read qubit, at most.
struct SignalSize {
  double fixed = 0;       // whatever the readout's length
  double per_sample = 0;  // and per sample of its record (a signal with a trace)
};
// Of the signal named `signal` in an experiment of `shots` shots; nothing
// for one the check cannot tell.
std::optional<SignalSize> signal_size(std::string_view signal, double shots);

// One point of an experiment's record, as far as the check can tell.
struct RecordPoint {
  std::string signal;
  SignalSize size;
  double points = 0;      // of the sweep
  double axes = 0;        // its axis values, at 25 bytes
  double qubits = 0;      // read qubits
  double shots = 0;
  bool signal_given = false;  // by the tool's argument "signal"
  const char* qubits_parameter = "qubits";
  std::vector<Readout> readouts;  // the read qubits', their samples known, for a signal with a trace

  // The bytes of one point, and of what a read qubit's readout adds to it.
  double bytes() const;
  double bytes_of(const Readout& r) const;
  // The samples of the record of the readout line `line` (its longest
  // readout's), and the second most of its readouts' (0 for one readout).
  double line_samples(const std::string& line) const;
  double second_samples(const std::string& line) const;
  // The readout lines of the read qubits.
  std::size_t lines() const;
};
// Of experiment `tool` called with `args` (by the tool's parameter names),
// whose readouts `reads` found (complete); nothing when it cannot be told.
std::optional<RecordPoint> record_point(std::string_view tool, const base::Dict& args,
                                        const WaveformMemoryReads& reads);

// Refuses a call whose point or sweep does not fit a record (see above),
// but for a point that the readouts' length makes long, which the
// acquisition memory's check refuses.
void check_record_size(std::string_view tool, const base::Dict& args, const WaveformMemoryReads& reads);

// The refusal of `point`'s read qubits (or its signal) when their one
// point, at the least, is beyond what a record may take.
[[noreturn]] void refuse_read_qubits(std::string_view tool, const RecordPoint& point);

// What a record of experiment `tool` holds, for its signal and read qubits
// as `args` give them: the most sweep points that fit, of how many read
// qubits, and the longest answer; nothing where the check cannot tell (a
// signal whose size is the readouts', no read qubits).
struct RecordRoom {
  double points = 0, qubits = 0, bytes = 0;
  // "a record holds up to 383479 points of 2 read qubits
  // (RAZUD_MAX_ANSWER_BYTES, 67108864 bytes)"
  std::string words() const;
};
std::optional<RecordRoom> record_room(std::string_view tool, const base::Dict& args);

}  // namespace korvendal::task::mcp
