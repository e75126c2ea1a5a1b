// The compiled road: every point of a measurement task is compiled with the
// gate library for its chip architecture, assembled into device commands by
// the architecture's code hook, run on the simulated instruments and decoded
// by the architecture's data hook; the record stores the decoded result.
//
// `install()` (once per process, where the templates load) registers the
// gate library "utils.libs.u3" with the compiler, loads the data modules
// (their default classifier), and installs the compiler and the backend of
// the measurement client. Circuits that read a network analyser ("GET")
// keep the simple model. The architecture comes from the circuit's "!arch"
// (a circuit without one takes the configured `arch`); the gate library
// from its "!import" (else "utils.libs.u3"). Architectures are found through
// the registry "utils.arch"; the compile configuration is the architecture's
// local adapter over the task-start tree, made afresh for each task. What
// the compile notes of a task (a gate that played the gate library's
// defaults: utils/libs/u3/settings.hpp) goes to the log as
// a warning led by the task's title, each note once a task, and leads the
// error of a program that the instruments refuse.
//
// Errors: those of resolving the architecture (platform/vuzave/arch.hpp),
// and compile, assembly, instrument and decoding errors, fail the point.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/value.hpp"
#include "platform/razud/backend.hpp"

namespace korvendal::arch::road {

void install();

// The compiled program of one point (a sim::CompiledProgram handle), or none
// for a circuit that reads a network analyser.
base::Value compile_point(const base::Value& circuit, const base::Context& ctx,
                          const platform::razud::TaskSpec& task);

// The backend of the road: compiled programs on the simulated instruments,
// the simple model for everything else.
std::shared_ptr<platform::razud::Backend> backend();

}  // namespace korvendal::arch::road
