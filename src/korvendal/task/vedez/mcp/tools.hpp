// The workflow tool set (`korvendal.task.vedez.mcp.tools`): its own MCP
// server object, made from the packaged task/mcp/tools.yaml (YAML_MCP_PATH
// is not read), with `info` and eleven experiment tools that launch the
// workflow experiment wrappers with plot true and answer the task id as
// text.
//
// Experiment tools check their arguments as the default set's do (qubits,
// unset and empty arguments, sweep points against the option
// max_sweep_points), then take the process-wide experiment lock for their
// whole run, with standard output silenced; `info` takes no lock. Their
// errors, those of the run's child included, are said in the tool's words
// as the default set's are (task/mcp/tool_words.hpp). A run that printed no
// task-id line answers an error "<tool>: no task id: the workflow run of
// PATH printed no task-id line". A call the client cancels stops the child's
// process group, cancels the task on the measurement server when its id is
// known, and releases the lock.
#pragma once

#include <string>

#include "platform/mcp/server.hpp"

namespace korvendal::task::vedez::mcp::tools {

// Loads the tool set once per process and returns its server object (`mcp`),
// which lives until the process ends. FileNotFoundError when the program
// `vedez` is not on PATH (the lookup call_interface uses); the framework's
// error for the description file; nothing is registered then.
platform::mcp::Server& load();

// The location of the packaged tool-description file.
const std::string& yaml_path();

// The program `vedez` as the executable search path finds it, or "".
std::string find_vedez();

}  // namespace korvendal::task::vedez::mcp::tools
