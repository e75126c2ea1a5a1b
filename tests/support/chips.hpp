// Chip configuration trees made by code, for contexts over large chips, and
// the chip files of the source tree.
#pragma once

#include <cstdlib>
#include <string>

#include "base/value.hpp"

namespace test_support {

// The tuple ('Q0', 'Q1', ..., 'Q<n - 1>').
base::Value qubit_tuple(int n);

// A chip file of the source tree (its path from the tree's top, e.g.
// "data/demo-chip-veyra2.json") as the tree the stand-in starts with.
base::Value chip_file(const std::string& relative);

// A 72-qubit chip in 12 rows of 6 with 121 diagonal couplers (coupler
// 11r + c joins the row-r qubit at x c or c + 1 to the row-(r + 1) qubit at
// the other x), with every key that the circuit builders read: "measure.*",
// per qubit its couplers and biases, per coupler its qubits and biases, one
// amplifier "JPA0" switched on, and per qubit "gate.Measure.<q>.params.bias".
base::Value lattice72_chip();

// The same chip with what compiling needs besides what the builders read:
// probes and channels, readout lines of six qubits each, and the R,
// Measure, Amplify, CZ, Reset_qc and iSWAP calibrations.
base::Value lattice72_compile_chip();

// The architecture (VEDEZ_ARCH) that compiles and decodes until the end of
// its scope, and none after it.
class ArchScope {
 public:
  explicit ArchScope(const char* arch) { ::setenv("VEDEZ_ARCH", arch, 1); }
  ~ArchScope() { ::unsetenv("VEDEZ_ARCH"); }
  ArchScope(const ArchScope&) = delete;
  ArchScope& operator=(const ArchScope&) = delete;
};

}  // namespace test_support
