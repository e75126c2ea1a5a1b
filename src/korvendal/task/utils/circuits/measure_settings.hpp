// The times of the chip's "measure" settings that the circuit builders read,
// with their one range: the builders check each as they read it, so that a
// lab script or a workflow run that builds circuits records no nonsense,
// and the tools check the same before any task (task/mcp/measure_settings.hpp).
//
//   measure.delaybeforerun   the wait after the bias set-up, before the
//                            experiment's pulses (init_bias,
//                            circuit_init_bias)
//   measure.delaybeforeread  the wait after the experiment's pulses, before
//                            the readout (readout)
//   measure.delayafterread   the wait after the readout, before the rest
//                            biases (set_rest_bias)
//   measure.edge             the rising edge of every bias statement
//   measure.space            the readout's spacing (amplify: each amplifier
//                            waits half of it; readout_multi, the s13a
//                            readout: a part of the read window)
//   measure.duration, buffer, ring_up_time, rsing_edge_time
//                            the parts of the read window (readout_multi,
//                            the s13a readout)
// Each is a time from 0 to kMostMeasureTime seconds: an int or a finite real
// (a bool is no number, nor an int beyond the double range). A wait of True
// would wait a second, and a negative one move what follows it back (a
// readout taken before the pulse it reads). The instruments place every
// pulse and capture on a clock of whole femtoseconds in 64-bit integers,
// which ends near 9223 s; the tools bound a point's pulses, waits and
// readouts to 9000 s of it (task/mcp/point_time.hpp), and these waits, at
// most four of them in a circuit, share the 223 s beyond. A value of
// another kind is refused by a TypeError, one outside the range by a
// ValueError, naming the builder and the setting:
//   "readout: measure.delaybeforeread must be a time from 0 to 50.0 seconds
//   (the wait after the experiment's pulses, before the readout; a
//   circuit's set-up waits share the 223 s that the instruments' clock of
//   femtoseconds keeps beyond the 9000 s of a point's pulses, waits and
//   readouts), got True"
// The value passes unchanged (an int stays an int). The lists of names the
// builders read ("measure.all_qubits", "qubits_other", ...) are checked as
// they read them (NameList, queries.hpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/value.hpp"

namespace korvendal::circuits {

// The longest time of a "measure" setting, seconds (above).
inline constexpr double kMostMeasureTime = 50.0;

// What the time setting `key` ("measure.edge") is, as its refusal says it;
// nullptr for a key that is none of the above.
const char* measure_time_meaning(std::string_view key);

// The setting as a time the builders take: a number (not a bool) from 0 to
// kMostMeasureTime; nothing otherwise.
std::optional<double> measure_time_of(const base::Value& v);

// "<who>: <key> must be a time from 0 to <most> seconds (<why>), got <v>":
// the refusal of the time setting `key`, named by `who` (a builder or a
// tool), in the range up to `most` with `why`.
std::string measure_time_refusal(std::string_view who, std::string_view key, const base::Value& v, double most,
                                 std::string_view why);
// The why of the time setting `key` in its whole range: what it is, and the
// clock.
std::string measure_time_why(std::string_view key);

// `v`, the value of the time setting `key` that `builder` read, when it is
// one (above); TypeError or ValueError naming both otherwise.
const base::Value& measure_time(const base::Value& v, std::string_view builder, std::string_view key);

}  // namespace korvendal::circuits
