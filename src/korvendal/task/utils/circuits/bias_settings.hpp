// The flux biases of the chip's elements that the circuit builders read, with
// their one rule: the builders' queries check each as they read it
// (queries.hpp), so that a lab script or a workflow run that builds circuits
// plays no bias that was not asked, and the tools check the same before any
// task (task/mcp/bias_settings.hpp).
//
//   <element>.biaslst.idle_bias  the bias an element holds through an
//                                experiment (init_bias, the
//                                spectroscopies, t1)
//   <element>.biaslst.iso_bias   the bias that parks an element the
//                                experiment leaves out (set_iso_bias)
//   <element>.biaslst.read_bias  a coupler's bias during a readout
//   <element>.biaslst.rest_bias  the bias after the readout (set_rest_bias)
//
// A bias that the tree holds is a finite number: an int or a real (a bool is
// no number, nor an int beyond the double range, nor NaN or an infinity),
// and passes unchanged (an int stays an int). A bias the tree does not hold
// is the queries' to answer. Anything else is refused naming who read it and
// the key, by a TypeError for a value that is no number (a text, None, a
// list, a bool: True would play as 1.0, the rest as 0.0) and by a ValueError
// for one that is not finite:
//   "query_idle_bias: Q0.biaslst.idle_bias must be a finite number (the flux
//   bias that Q0 holds through an experiment), got '0.1'"
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/value.hpp"

namespace korvendal::circuits {

enum class Bias { Idle, Iso, Read, Rest };

// ".biaslst.idle_bias" and so on.
std::string_view bias_suffix(Bias bias);

// Whether `v` is a bias the builders take (above).
bool is_bias(const base::Value& v);

// The refusal of the value `v` of `element`'s bias, read by `who`; nothing
// for a value that is a bias.
std::optional<std::string> bias_refusal(const base::Value& v, std::string_view who, std::string_view element,
                                        Bias bias);

// `v` when it is a bias; TypeError or ValueError (above) otherwise.
const base::Value& bias_setting(const base::Value& v, std::string_view who, std::string_view element, Bias bias);

}  // namespace korvendal::circuits
