// An experiment tool's errors in the tool's own words.
//
// A tool hands its arguments to a template under the template's own names
// (s21's `frequency_sample_num` becomes S21_template's `sample_num`), and the
// template, its circuit builder and the measurement system speak of what
// they were handed. Whatever a tool call meets before or while its template
// runs (in this process on the default tool set, in the `vedez` child on the
// workflow set) reaches the user leading with the tool's name and the
// argument as the user gave it:
//
//   "S21_template: sample_num must not be negative, got -3"
//     -> "s21: frequency_sample_num must not be negative, got -3"
//   "lamb = -0.5 drives the drive channel of Q0 beyond full scale. ..."
//     -> "drag: lamb = -0.5 drives the drive channel of Q0 beyond full scale. ..."
//   "unknown signal 'x': the signals that record are ..."
//     -> "spectrum: signal: unknown signal 'x': the signals that record are ..."
//   "no task id: the workflow run of ... printed no task-id line"
//     -> "rabi: no task id: the workflow run of ... printed no task-id line"
//
// A text that already leads with "<tool>: " is the tool's own and stays as
// it is. The workflow set's account of a failed run that follows the cause
// ("(ValueError in calibrate; vedez run ...)") stays as it is.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.hpp"

namespace korvendal::task::mcp {

// How the template behind one experiment tool speaks of the tool's
// arguments.
struct ToolWords {
  std::string_view tool;
  // Who leads the template's texts: its module and its circuit builder.
  std::vector<std::string_view> speakers;
  // Template variable -> the tool argument it comes from.
  std::vector<std::pair<std::string_view, std::string_view>> variables;
  // A text's lead that names no variable -> the tool argument it is about.
  std::vector<std::pair<std::string_view, std::string_view>> about = {};
};

// One row per experiment tool of either tool set (both hand the same
// arguments to the same templates).
const std::vector<ToolWords>& tool_words();

// `text` said in the words of experiment tool `tool`; a tool without a row
// gets its name in front.
std::string in_tool_words(std::string_view tool, std::string_view text);

// Raises `error` again, of its kind (among the base kinds; a kind of its own
// as the base kind it derives from), with its text in the tool's words.
// A cancellation passes unchanged.
[[noreturn]] void raise_in_tool_words(std::string_view tool, const base::Error& error);

}  // namespace korvendal::task::mcp
