// Qubit dynamics: a three-level density matrix per qubit, in the frame that
// turns with the qubit's own 0-1 frequency at its bias of the moment (level
// n turns n times), so free precession at any detuning is a phase kept
// exactly outside the matrix.
//
// The drive is the complex envelope z = I + iQ of the qubit's I/Q waveforms
// around their LO (w = Re[z exp(i 2 pi LO t)], the compiler's convention),
// coupling 2 pi "rabi" z on 0-1 and sqrt(2) times that on 1-2; the Z
// waveform adds to the idle bias and detunes the qubit through its flux
// curve. Over the supports of the I/Q drives the state is integrated at the
// drive sample rate: per sample the Hamiltonian is held constant in the
// qubit's frame (the drive and the detuning averaged over the sample) and
// its propagator is exact (closed-form eigenvectors of a symmetric 3x3), the
// relaxation applied after each sample; between them it evolves in closed
// form (T1 decay down the ladder, T2 dephasing, the anharmonicity's phase)
// while the frame's phase integrates the Z detuning on at most 512 points.
// Shots start in the ground state, which nothing changes before the first
// drive; a readout leaves the qubit in the level it found (evolve_from).
//
// A steady tone (a plateau, a wait with the drive on) costs what a block of
// samples costs, whatever its length: once a block of steps has kept one
// strength, frequency and bias, the steps up to the waveforms' next
// breakpoint are checked to be that tone's (samples spread over them) and
// taken at once, as the power of the one step's map, which is what stepping
// through them gives. A drive that changes all the time (a shaped pulse's
// edges) is stepped through sample by sample.
//
// Errors: base::CancelledError when the calling thread's current cancel
// token (base/cancel.hpp) is cancelled, looked at between blocks of steps
// (a few milliseconds apart).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/razud/sim/chip_model.hpp"
#include "platform/waveforms/waveform.hpp"

namespace platform::razud::sim {

struct Drive {
  std::vector<waveforms::Wave> i, q, z;
};

// Level populations (p0, p1, p2) at each time of `times` (ascending, >= 0).
std::vector<std::array<double, 3>> evolve(const QubitModel& qubit, const Drive& drive, std::span<const double> times);

// The same for a qubit left in `level` (0, 1 or 2) at time `from` (a
// readout that found it there), at each time of `times` (ascending, >=
// from): it relaxes from then on, and the drives that play after `from`
// move it (a drive that `from` falls in plays on from there). `evolve` is
// the ground state at 0.
std::vector<std::array<double, 3>> evolve_from(const QubitModel& qubit, const Drive& drive, double from, int level,
                                               std::span<const double> times);

// Test interface: the steps that `evolve` has taken one by one on the
// calling thread so far (the steps of a steady tone taken at once are not
// among them), what a point's dynamics cost.
std::uint64_t steps_taken();

}  // namespace platform::razud::sim
