// What an experiment's own argument has to do with a waveform that the
// instruments refuse because it goes beyond a channel's full scale.
//
// The instruments name a channel and a sample; a user chose neither. For the
// experiments whose argument sets a pulse's size (the drive amplitude of
// rabi and the spectroscopies, the readout amplitude `power` of the power
// shift, the DRAG coefficient offset `lamb`), the error that reaches the user
// leads with that argument: its value at the point that failed, its unit, and
// the range of values that works with the chip's calibration, followed by the
// instruments' own text:
//
//   lamb = -0.5 drives the drive channel of Q0 beyond full scale. lamb is an
//   offset to the DRAG coefficient (beta) of the "R" gate, in seconds; with
//   the chip's calibration, values from -1.9e-08 to 1.9e-08 s work.
//   (instrument channel AWG1.CH1 (Q0.waveform.RF.I): sample ... is beyond
//   the channel's full scale (1.0))
//
// The ends of a range are rounded to three significant digits towards its
// inside. When no value works, the text says so and why.
//
// How each range is found (each is one that works, never wider), from the
// calibrated "R" pulse amp * (alpha * E + i * beta * E') of every driven
// qubit, E its envelope, and from the readouts:
// - a drive amplitude (played with no DRAG correction): |x * alpha| * max|E|
//   within 1;
// - `power`: the read qubits on the failing readout line sound together,
//   each at its ring-up amplitude or at `power`, so the line stays within
//   full scale while the sum over them of max(|ring-up|, |power|) is 1 at
//   most;
// - `lamb`: the pulse's samples stay within |amp * alpha| * max|E| +
//   |amp * beta| * max|E'|, which bounds beta; lamb is beta less the
//   calibrated coefficient.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/razud/app.hpp"
#include "platform/razud/backend.hpp"

namespace korvendal::templates {

// The text for template `module` (its module name, "allxy_drag") whose task
// of `recipe` failed with `error`; nothing when the module has no such
// argument or the channel is not one that the argument drives. Reads the
// calibration it needs from the measurement server's configuration tree
// (`app::s`); a value it cannot read there leaves the error as it is.
std::optional<std::string> explain_full_scale(std::string_view module, const platform::razud::app::Recipe& recipe,
                                              const platform::razud::FullScaleError& error);

}  // namespace korvendal::templates
