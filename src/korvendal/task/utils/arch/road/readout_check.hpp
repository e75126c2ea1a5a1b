// Whether the configured architecture can read the measurement server's
// qubits, asked when a tool set starts serving.
//
// The architecture is the option `arch` (VEDEZ_ARCH, vedez.ini; by default
// utils.arch:veyra), as every circuit of the tool sets takes it. The server
// tells its instruments through its chip (the request `chip()`): each
// readout line that a qubit's `probe` names has a DDS readout when its
// `channel.DDS` names a channel, else an I/Q readout. An architecture of an
// I/Q readout measures a DDS readout without a word but without meaning
// (its IQ points turned away from the chip's calibration), and veyra2 fails
// every readout of an I/Q line: either is refused here, before any call.
//
// Errors: ValueError naming the architecture, the option, the lines and
// the architecture to serve with:
//   "the measurement server reads its qubits with a DDS readout (M0:
//   DDS11.CH1, M1: DDS12.CH1), which the architecture utils.arch:veyra
//   (option arch: VEDEZ_ARCH, vedez.ini) does not play: its readouts would
//   measure without meaning. Serve with VEDEZ_ARCH=utils.arch:veyra2, the
//   architecture of a DDS readout"
// A server that gives no chip, or an architecture that is none of the
// registry's, is not checked; a chip whose lines have both kinds of readout
// is checked line by line. A server that has no such request (one of
// another kind) is warned of on the log, not refused: the calls say what
// becomes of it. A server that cannot be reached or does not answer (the
// errors of client.hpp), and a cancel of the wait (the program's stop),
// reach the caller.
#pragma once

#include <string>

#include "base/value.hpp"

namespace korvendal::arch::road {

// Asks the measurement server (the proxy `app::s`) for its chip and checks
// it.
void check_readout();

// The check of a chip already asked for, against an architecture reference
// ("utils.arch:veyra2").
void check_readout(const base::Value& chip, const std::string& arch);

}  // namespace korvendal::arch::road
