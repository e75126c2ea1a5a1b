// The library object and its registration table.
#include "korvendal/task/utils/libs/u3/u3.hpp"

#include "korvendal/task/utils/libs/u3/entries.hpp"

namespace korvendal::u3 {

namespace {

using vz::Param;

// Registers in a fixed order: the rotation opaques, the virtual-Z rules, the decompositions, the
// timing and readout opaques, then the two-qubit and reset entries.
std::unique_ptr<vz::Library> build() {
  auto lib = std::make_unique<vz::Library>();
  // "phi" defaults to 0 for R, R12 and R23; P's "phi" has no default and must be given.
  const Param phi{"phi", Value(0)};
  lib->opaque("R", _R, {phi});
  lib->opaque("R12", _R12, {phi});
  lib->opaque("R23", _R23, {phi});
  lib->opaque("P", P, {{"phi", std::nullopt}});

  // "R" takes the Turns kind through _VZ_R; the five names in the loop below are registered with
  // the Passes kind and _VZ_commutable.
  vz::add_VZ_rule("R", _VZ_R, vz::VZRuleKind::Turns);
  for (const char* name : {"Pulse", "setBias", "Barrier", "Delay", "Amplify"})
    vz::add_VZ_rule(name, _VZ_commutable, vz::VZRuleKind::Passes);

  register_decompositions(*lib);

  lib->opaque("Delay", delay, {{"time", std::nullopt}});
  lib->opaque("Barrier", barrier);
  lib->opaque("rfPulse", rfPulse, {{"waveform", std::nullopt}});
  lib->opaque("fluxPulse", fluxPulse, {{"waveform", std::nullopt}});
  lib->opaque("Pulse", Pulse, {{"channel", std::nullopt}, {"waveform", std::nullopt}});
  // setBias requires channel and bias; edge and buffer default to 0.
  lib->opaque("setBias", setBias,
              {{"channel", std::nullopt}, {"bias", std::nullopt}, {"edge", Value(0)}, {"buffer", Value(0)}});
  // An empty Value is the default cbit.
  lib->opaque("Measure", measure, {{"cbit", Value()}});
  lib->opaque("Amplify", Amplify);

  register_two_qubit_and_reset(*lib);
  return lib;
}

}  // namespace

const vz::Library& lib() {
  // A function-local static: the language runs build once, even with concurrent first calls, and
  // the library lives until program exit.
  static const std::unique_ptr<vz::Library> instance = build();
  return *instance;
}

// Registers the library under the module name "utils.libs.u3" and the attribute name "lib".
void register_with_compiler() { vz::register_library("utils.libs.u3", "lib", lib()); }

}  // namespace korvendal::u3
