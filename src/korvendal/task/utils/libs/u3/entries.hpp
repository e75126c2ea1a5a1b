// The entries of the gate library, as the registration table names them.
#pragma once

#include <utility>
#include <vector>

#include "korvendal/task/utils/libs/u3/helpers.hpp"
#include "platform/vuzave/library.hpp"

namespace korvendal::u3 {

// ---- drive pulses
// (freq, phase) of the transition level1 -> level2 of `qubit` driven at
// `freq`.
std::pair<Value, double> frequency_phase(const Ctx& ctx, const std::string& qubit, const Value& freq, const Value& phi,
                                         int level1, int level2);
wf::Wave DRAG(double t, const Value& shape, const Value& width, const Value& plateau, const Value& eps, const Value& amp,
              const Value& alpha, const Value& beta, const Value& delta, const Value& freq, double phase, const Ctx& ctx);
void R(Ctx& ctx, const Qubits& qubits, const Value& phi, int level1, int level2);
void _R(Ctx& ctx, const Qubits& qubits, Args args);
void _R12(Ctx& ctx, const Qubits& qubits, Args args);
void _R23(Ctx& ctx, const Qubits& qubits, Args args);

// ---- phase gate
void P(Ctx& ctx, const Qubits& qubits, Args args);

// ---- timing and waveforms
void delay(Ctx& ctx, const Qubits& qubits, Args args);
void barrier(Ctx& ctx, const Qubits& qubits, Args args);
void rfPulse(Ctx& ctx, const Qubits& qubits, Args args);
void fluxPulse(Ctx& ctx, const Qubits& qubits, Args args);
void Pulse(Ctx& ctx, const Qubits& qubits, Args args);

// ---- readout and bias
void measure(Ctx& ctx, const Qubits& qubits, Args args);
void Amplify(Ctx& ctx, const Qubits& qubits, Args args);
void setBias(Ctx& ctx, const Qubits& qubits, Args args);

// ---- decompositions: registers entries 5 to 31 on `lib`
void register_decompositions(platform::vuzave::Library& lib);

// ---- two-qubit flux gates and resets (entries 40 to 50)
// Registers the flux gate `gate` ("CZ", "CZ_aw", "CZ_cosh", "CZ_std",
// "CZ_cos", "CZ_sin", "iSWAP" or "CZ_lm"), one row of the frame's table.
void register_flux_gates(platform::vuzave::Library& lib, std::string_view gate);
void Reset(Ctx& ctx, const Qubits& qubits, Args args);
void Reset_qc(Ctx& ctx, const Qubits& qubits, Args args);
void Reset_lm(Ctx& ctx, const Qubits& qubits, Args args);
void register_two_qubit_and_reset(platform::vuzave::Library& lib);

}  // namespace korvendal::u3
