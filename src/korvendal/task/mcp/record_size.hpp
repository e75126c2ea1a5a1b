// Whether an experiment's record can be kept and read back, checked before
// any task starts.
//
// A record travels to the measurement server in one request and comes back
// in one answer, which a client reads up to RAZUD_MAX_ANSWER_BYTES (by
// default 64 MiB, the server's own longest request line). Its size is the
// sweep's points times what each point holds for each read qubit, as the
// wire writes numbers: a "population" point 165 bytes a qubit at most (the
// population and the four level shares, each a count of shots over the
// shots, and the four shares with the readout undone), an "iq_avg" point 50
// (one complex number), and each point's axis values 25 a value (s21's
// point also keeps each read qubit's readout frequency). A sweep
// whose record would be longer is refused by a ValueError that names the
// sweep, its read qubits and the points that fit:
//   "t1: the sweep over delay has 400000 points of 1 read qubit, whose record
//   would take up to 76000000 bytes, more than a record may take
//   (RAZUD_MAX_ANSWER_BYTES, 67108864 bytes); up to 353204 points of 1 read
//   qubit fit"
// A signal of other sizes (spectrum's `signal` "trace", for one) is bounded
// by the measurement's own check after its first point.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/value.hpp"

namespace korvendal::task::mcp {

void check_record_size(std::string_view tool, const base::Dict& args);

// What a record of experiment `tool` holds, for its signal and read qubits
// as `args` give them: the most sweep points that fit, of how many read
// qubits, and the longest answer; nothing where the check cannot tell (a
// signal of other sizes, no read qubits).
struct RecordRoom {
  double points = 0, qubits = 0, bytes = 0;
  // "a record holds up to 383479 points of 2 read qubits
  // (RAZUD_MAX_ANSWER_BYTES, 67108864 bytes)"
  std::string words() const;
};
std::optional<RecordRoom> record_room(std::string_view tool, const base::Dict& args);

}  // namespace korvendal::task::mcp
