// korvendal.task.utils.layouts.LDPC: draws the LDPC chip as the module's
// demonstration does. The figure it leaves open is shown when the run ends,
// as the plotting layer shows figures: a PNG in the show folder
// (KORVENDAL_SHOW_DIR), its path logged on standard error.
#include <exception>
#include <iostream>

#include "base/errors.hpp"
#include "korvendal/task/utils/layouts/LDPC_demo.hpp"
#include "platform/plot/registry.hpp"

int main() {
  try {
    korvendal::layouts::LDPC::demonstration();
    platform::plot::show();
    return 0;
  } catch (const base::Error& e) {
    std::cerr << e.formatted() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
  }
  return 1;
}
