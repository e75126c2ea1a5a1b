// The readout chain: a line's played tone through the resonators of its
// qubits, recorded by its AD channel and demodulated per coefficient entry.
//
// The tone is the line's I/Q envelope around its LO; each qubit's resonator
// (dispersive, flux-pull and power-shift model of sim_chip.hpp, shifted by
// 2 chi per level) multiplies its spectrum by the transmission at LO + f.
// The filtering runs on FFTW over the record plus a lead-in, so the ring-up
// shows at the window's start.
#pragma once

#include <complex>
#include <cstddef>
#include <vector>

#include "platform/razud/sim/chip_model.hpp"
#include "platform/waveforms/waveform.hpp"

namespace platform::razud::sim {

using cplx = std::complex<double>;

// The recorded samples (baseband around the line's LO) of a record that
// starts at the emitted time `t0` and holds `samples` at the line's adcsr,
// with the line's qubits in `levels` (one per qubit of `line.qubits`).
std::vector<cplx> line_trace(const ChipModel& chip, const LineModel& line, const std::vector<waveforms::Wave>& tone_i,
                             const std::vector<waveforms::Wave>& tone_q, const std::vector<int>& levels, double t0,
                             std::size_t samples);

// One demodulation: the mean over samples [first, last) of
// trace[k] * weight[k - first] * exp(-i (2 pi delta t_k + phase)), t_k = time0 + k / rate.
struct Demod {
  double delta = 0, phase = 0;
  std::size_t first = 0, last = 0;
  std::vector<double> weight;  // one per sample of [first, last)
};

cplx demodulate(const std::vector<cplx>& trace, const Demod& d, double time0, double rate);

}  // namespace platform::razud::sim
