// The architecture registry, the module "utils.arch" of the compiler's module
// table: the one way the compiler reaches the system's chip architectures.
//
// Loading the registry loads the five architecture packages in the order
// veyra, veyra2, s11, s18, s13a (each builds its descriptor; the data
// modules install the classifier "state" with the compiler), and only then
// hands the five descriptors to the compiler's `register_arch`, in the same
// order. A package that fails stops the loading there and nothing is
// registered; a `register_arch` that fails stops the loading there, the
// descriptors handed over before it stay registered. The failure reaches the
// caller unchanged, and the next call loads again. Loading registers nothing
// else, makes no adapter and opens no connection.
//
// A circuit's ("!arch", "utils.arch:<name>") names the registry's attribute
// <name>: one of the five descriptors (or `register_arch`).
#pragma once

#include <memory>
#include <optional>
#include <string_view>

// The compiler's descriptor (platform/vuzave/arch.hpp); named only, so that
// this header can stand beside the compile driver's records.
namespace platform::vuzave {
struct Architecture;
}

namespace korvendal::arch {

struct Registry {
  std::shared_ptr<const platform::vuzave::Architecture> veyra, veyra2, s11, s18, s13a;

  // The descriptor of that registry name, or nullptr.
  std::shared_ptr<const platform::vuzave::Architecture> find(std::string_view name) const;
};

// The loaded registry (loaded at the first call).
std::shared_ptr<const Registry> load_registry();

// How an architecture reads its qubits: each readout line's tone played as
// an I/Q pair of waveforms (veyra, s11, s13a, s18), or as one DDS tone,
// recorded by veyra2's sub-triggered digitiser (veyra2).
enum class Readout { iq, dds };
// The readout of the registry's architecture `name`, or nothing for a name
// that is none of the five.
std::optional<Readout> readout_of(std::string_view name);

// Whether the registry's architecture `name` asks the instruments for their
// own counts of the shots' outcomes (the signal "remote_count"): all but
// veyra2, whose digitisers take several readout windows a shot and whose
// hooks read and decode their IQ values only. Nothing for a name that is
// none of the five.
std::optional<bool> reads_counts(std::string_view name);

// Whether the registry's architecture `name` decodes each register of
// classical bits apart: veyra2, whose signal's entry (its counts' outcomes)
// holds the bits of the register "result" only, and another register r's
// entries are named "r_<entry>"; the others decode all bits together, in
// ascending order. Nothing for a name that is none of the five.
std::optional<bool> decodes_registers_apart(std::string_view name);

// Installs "utils.arch" in the compiler's module table, loaded by
// `load_registry`.
void install_registry_module();

// Forgets the loaded registry and packages, as if none had loaded (for
// tests; descriptors registered with the compiler stay registered).
void forget_loaded();

}  // namespace korvendal::arch
