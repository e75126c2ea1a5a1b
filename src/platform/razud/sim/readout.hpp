// The readout chain: a line's played tone through the resonators of its
// qubits, recorded by its AD channel and demodulated per coefficient entry.
//
// The tone is the line's I/Q envelope around its LO, or the real waveform of
// its DDS channel brought down to that LO (sampled fast enough for the
// carrier, mixed down and low-passed to the AD's band). Each qubit's
// resonator (dispersive, flux-pull and power-shift model of sim_chip.hpp at
// the bias the qubit holds during the record, shifted by 2 chi per level)
// multiplies the tone's spectrum by its transmission at LO + f; its power
// shift takes the tone's envelope as the resonator passes it, so tones
// meant for other resonators of the line leave it in place. The filtering runs on FFTW over the record plus a
// lead-in, so the ring-up shows at the window's start. The tone's spectrum is
// computed once per record; each joint state costs one inverse transform.
// Responses, their traces and demodulated values are kept (see
// line_response), so a sweep that reads the same way at every point filters
// once.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <string>
#include <memory>
#include <vector>

#include "platform/razud/sim/chip_model.hpp"
#include "platform/waveforms/waveform.hpp"

namespace platform::razud::sim {

using cplx = std::complex<double>;

struct Tone {
  std::vector<waveforms::Wave> i, q;  // envelope around the line's LO
  std::vector<waveforms::Wave> dds;   // real waveform at the carrier
  bool empty() const { return i.empty() && q.empty() && dds.empty(); }
};

// One demodulation: the mean over samples [first, last) of
// trace[k] * weight[k - first] * exp(-i (2 pi delta t_k + phase)), t_k = time0 + k / rate.
struct Demod {
  double delta = 0, phase = 0;
  std::size_t first = 0, last = 0;
  std::vector<double> weight;  // one per sample of [first, last)
};

cplx demodulate(const std::vector<cplx>& trace, const Demod& d, double time0, double rate);

// The digitiser's noise is white, of a fixed density: each sample of a
// record at `rate` samples per second carries complex Gaussian noise of
// read_noise x sqrt(kNoiseSamples x rate / kNoiseRate) in each of I and Q
// (the chip's "read_noise" of its line's first qubit; read_noise x 32 at
// 1 GS/s), and a demodulation keeps sqrt(sum w^2) / n of it over its n
// samples of weights w: read_noise for kNoiseSamples samples of unit weight
// at kNoiseRate (the window of a Measure gate that gives none, 1.024 us),
// read_noise x sqrt(kNoiseSamples / n x rate / kNoiseRate) for n, so that a
// window of the same time spreads alike at every rate, and a longer one
// less. A raw trace and the demodulated values are one noise, as a trace
// demodulated by hand shows.
inline constexpr double kNoiseSamples = 1024;
inline constexpr double kNoiseRate = 1e9;

// The noise of each of I and Q of one sample at `rate`, for a chip's
// `read_noise`.
double sample_noise(double read_noise, double rate);

// The samples of a record of `length` seconds at `rate` on digitiser
// channel `channel` (of readout line `line`; empty: none), which keeps
// `records` such records at once (a raw capture keeps every shot's) within
// its acquisition memory of `memory` samples (waveform_memory.hpp). A rate
// outside its range (instrument_settings.hpp), a record that holds no
// sample, or records that do not fit, are a RuntimeError naming the channel,
// before anything is made:
//   "instrument channel AD1.CH1 (M0): a record of 2e-06 s at
//   1000000000000.0 samples per second takes 2000000 samples, more than
//   the channel's acquisition memory of 1048576 samples"
std::size_t record_samples(const std::string& channel, const std::string& line, double length, double rate,
                           double records, std::int64_t memory);

// The most samples of a DDS tone that a response makes (the tone sampled
// fast enough for its carrier over the record and its lead-in): a line
// whose LO is far above its digitiser's rate is refused beyond it
// (RuntimeError naming the line) rather than simulated for minutes.
inline constexpr double kMostToneSamples = 268435456;  // 2^28

class LineResponse {
 public:
  // A record of `samples` at the line's adcsr whose sample 0 was emitted at
  // time `t0` (on the tone's time axis), the line's qubits at `biases` (one
  // per qubit of `line.qubits`; missing ones at their idle bias), a DDS tone
  // brought down with the LO's phase counted from `reference` on that axis.
  // The response keeps what it needs of the chip and the line.
  // RuntimeError beyond kMostToneSamples; std::bad_alloc when memory fails.
  LineResponse(const ChipModel& chip, const LineModel& line, const Tone& tone, double t0, std::size_t samples,
               const std::vector<double>& biases = {}, double reference = 0);
  ~LineResponse();
  LineResponse(const LineResponse&) = delete;
  LineResponse& operator=(const LineResponse&) = delete;

  // The recorded samples (baseband around the LO) with the line's qubits in
  // `levels` (one per qubit of `line.qubits`). Kept per levels for the life
  // of the response (safe for several threads).
  const std::vector<cplx>& trace(const std::vector<int>& levels) const;

  // The demodulated value of a column with the line's qubits in `levels`,
  // kept per (column, levels): `column` is the number `column_id` gave,
  // whose carrier counts time from `time0` at sample 0.
  std::size_t column_id(const Demod& d, double time0) const;
  cplx value(std::size_t column, const std::vector<int>& levels) const;

  // The bytes it keeps now (its spectrum, kernels, traces and columns).
  std::size_t bytes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The response of a line to a tone, shared between the runs (points and
// tasks) that play the same tone on the same line of the same chip truth:
// a sweep whose readout stays as it is computes its readout chain once.
// The last few responses are kept (at most eight, and beyond the newest at
// most kKeptResponseBytes of them).
std::shared_ptr<const LineResponse> line_response(const ChipModel& chip, const LineModel& line, const Tone& tone,
                                                  double t0, std::size_t samples,
                                                  const std::vector<double>& biases = {}, double reference = 0);
inline constexpr std::size_t kKeptResponseBytes = std::size_t{320} << 20;
// Forgets the kept responses (benchmarks of a sweep's first point).
void forget_line_responses();

}  // namespace platform::razud::sim
