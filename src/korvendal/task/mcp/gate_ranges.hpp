// The settings of a driven qubit's "R" gate and a read qubit's Measure gate
// besides their frequencies and what the memory and time checks bound, as
// the experiment plays them (setting_ranges.hpp names each with its range),
// checked by kind before any task:
//   "R"        amp       a number whose product with alpha (which the drive
//                        plays) lies from -1.0 to 1.0, full scale: from
//                        -1 / |alpha| to 1 / |alpha|, eight digits inside
//              alpha     a finite number, other than 0 where the gate
//                        divides by it (a pulse outside the cosine family,
//                        a beta other than 0, drag's betas)
//              beta, eps a finite number
//   Measure    amp, ring_up_amp  an amplitude from -1.0 to 1.0 (full scale)
//              edge_z    a time from 0 to 9000.0 seconds
//              phi, threshold    a finite number
//              bias      None or a finite number
// A setting the gate's params (a Value, as the experiment plays them) do not
// hold passes. One outside is refused by a ValueError in the form of
// platform/razud/setting_refusal.hpp, named `prefix` + its key:
//   "t1: gate.R.Q0.params.amp must be a number from -2.0 to 2.0 (the drive
//   channel of Q0 (AWG1.CH1) plays samples within its full scale, and the
//   gate plays amp times gate.R.Q0.params.alpha (0.5)), got 2.5"
// `where` names the channel that plays the gate ("the drive channel of Q0
// (AWG1.CH1)").
#pragma once

#include <string>
#include <string_view>

#include "base/value.hpp"

namespace korvendal::task::mcp {

void check_drive_gate(std::string_view tool, const std::string& prefix, const base::Value& params,
                      const std::string& where);
void check_readout_gate(std::string_view tool, const std::string& prefix, const base::Value& params,
                        const std::string& where);

}  // namespace korvendal::task::mcp
