// "Delay", "Barrier", "rfPulse", "fluxPulse" and "Pulse": element times and
// waveforms that the circuit supplies.
#include "korvendal/task/utils/libs/u3/entries.hpp"

namespace korvendal::u3 {

// Plays zero on the qubit's RF, Z and readout RF channels, then moves that qubit's time forward by
// args[0], the "time" parameter; one_qubit rejects a statement on any other number of qubits.
void delay(Ctx& ctx, const Qubits& qubits, Args args) {
  const std::string& q = one_qubit(qubits, "Delay");
  for (const char* channel : {"RF", "Z", "readoutLine.RF"}) ctx.play_zero(channel, q);
  ctx.add_time(q, args[0]);
}

void barrier(Ctx& ctx, const Qubits& qubits, Args) {
  // Every listed qubit is set to the one time that latest_time returns for the group, so
  // statements after the barrier start from a common time.
  const double t = latest_time(ctx, qubits, "Barrier");
  for (const auto& q : qubits) ctx.set_time(q, t);
}

namespace {

void play_at_qubit_time(Ctx& ctx, const Qubits& qubits, const Value& waveform, const char* gate, const char* channel) {
  const std::string& q = one_qubit(qubits, gate);
  const wf::Wave w = waveform_arg(waveform, gate);
  // Shifting the waveform (>>) by the qubit's current time makes it play from that time.
  ctx.play(channel, q, w >> Value(ctx.time.at(q)));
}

}  // namespace

void rfPulse(Ctx& ctx, const Qubits& qubits, Args args) { play_at_qubit_time(ctx, qubits, args[0], "rfPulse", "RF"); }

void fluxPulse(Ctx& ctx, const Qubits& qubits, Args args) { play_at_qubit_time(ctx, qubits, args[0], "fluxPulse", "Z"); }

// Unlike rfPulse and fluxPulse, this can span several qubits: the waveform starts at their common
// latest time.
void Pulse(Ctx& ctx, const Qubits& qubits, Args args) {
  const wf::Wave w = waveform_arg(args[1], "Pulse");
  const double t = latest_time(ctx, qubits, "Pulse");
  // The address tuple is the channel (args[0]) followed by every qubit name, in the order given.
  base::Tuple where{args[0]};
  for (const auto& q : qubits) where.emplace_back(q);
  ctx.emit(vz::Play{w >> Value(t)}, Value(std::move(where)));
}

}  // namespace korvendal::u3
