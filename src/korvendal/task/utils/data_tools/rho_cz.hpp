// The CZ process-tomography analysis and its matrix panels.
//
// rho_CZ reads the pair's readout positions in "qubits_read" and its 4 x 4
// readout calibration matrix (report.config -> "measure" -> "caliMatrix" ->
// pair key, rows prepared states, columns measured ones, handed on
// transposed), gets the calibrated populations (state2pop), the measured
// process matrix (comChi), fits the fSim model (fun, five zeros to start)
// and the phase model (fun1, two zeros) by BFGS, and prints, in order,
//   realFidelity_CZ <ideal-CZ fidelity>
//   CZ: <phase-model fidelity>
//   fsim: <fSim-model fidelity>
//   <the path of the saved figure>
// (fidelities in shortest round-trip form). Its figure "CZ_" + repr(qubits)
// + " id=" + str(report.index), 4 x 4 inches, shows chi (real, imaginary),
// the ideal CZ's process matrix and chi_to_U(chi) (amplitude, phase); it is
// saved with the record under the workflow framework's option "image_path"
// and closed when `show` is false. `name` and `method` are accepted and not
// used.
//
// Errors: nothing is caught; a failing step ends the call with its own
// error. The lookups come first, so a record without "qubits_read", a pair
// name that is not read (ValueError "'Q5' is not in list") or a calibration
// table without the pair key (KeyError "'Q0Q1'") fail before anything is
// printed. A failure after the figure was made leaves it open.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/value.hpp"
#include "korvendal/task/utils/data_tools/minimize.hpp"
#include "platform/plot/scene.hpp"

namespace korvendal::data_tools {

// What rho_CZ reads of its report object.
struct Report {
  base::Value index;
  base::Value config;
};

struct RhoCzResult {
  OptimizeResult ret1;       // the phase fit: x = (angle on qubit 0, angle on qubit 1)
  base::Value realfidelity;  // {"Q0_Q1": ideal-CZ fidelity rounded to 4 places}
  base::Value rotfidelity;   // {"Q0_Q1": phase-model fidelity rounded to 4 places}
};

// The numbers of the analysis, without printing, drawing or saving.
struct CzAnalysis {
  base::Array data;  // calibrated populations (inputs, settings, 4)
  base::Array chi;   // the measured process matrix
  OptimizeResult ret;   // the fSim fit
  OptimizeResult ret1;  // the phase fit
  base::Array chi_cz;   // the ideal CZ's process matrix
  double f_real = 0, f_rot = 0, f_fsim = 0;
};
// From the record, the pair's readout positions and its calibration matrix
// as state2pop takes it (columns: prepared states).
CzAnalysis analyse_cz(const base::Value& result, const std::vector<std::int64_t>& idx, const base::Value& caliMatrix,
                      std::int64_t n_gate = 1);

// `qubits`: a list or tuple of names, the first two the pair.
RhoCzResult rho_CZ(const base::Value& result, const Report& report, const base::Value& qubits,
                   const base::Value& name, const base::Value& method, std::int64_t n_gate = 1, bool show = true);

// Draws the square complex matrix `m` as two image panels ("RdBu", square
// cells, first row on top) with colour bars: real and imaginary parts
// (limits +-max|m|) or, with `reim` false, amplitude (+-max|m|) and phase
// (+-the largest phase). Without `ax1` the panels are added to `fig` (a new
// figure when none) as subplots 121 and 122. ValueError when `ax1` is given
// without `ax2` or `m` is not a square matrix.
void plot_mat(const base::Array& m, platform::plot::Figure* fig = nullptr, platform::plot::Axes* ax1 = nullptr,
              platform::plot::Axes* ax2 = nullptr, bool reim = true);

// Python's round(x, ndigits) for a finite x (half to even on the exact value).
double round_to(double x, int ndigits);

}  // namespace korvendal::data_tools
