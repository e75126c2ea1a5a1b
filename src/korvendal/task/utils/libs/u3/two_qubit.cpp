// Entries 40 to 50 of the registration table: the two-qubit flux gates and
// the reset opaques, in table order. None of them has a virtual-Z rule.
#include "korvendal/task/utils/libs/u3/entries.hpp"

namespace korvendal::u3 {

void register_two_qubit_and_reset(platform::vuzave::Library& lib) {
  for (const char* gate : {"CZ", "CZ_aw", "CZ_cosh", "CZ_std", "CZ_cos", "CZ_sin"}) register_flux_gates(lib, gate);
  lib.opaque("Reset", Reset);
  lib.opaque("Reset_qc", Reset_qc);
  lib.opaque("Reset_lm", Reset_lm);
  register_flux_gates(lib, "iSWAP");
  register_flux_gates(lib, "CZ_lm");
}

}  // namespace korvendal::u3
