// korvendal.task.utils.arange_idle: the planning run. The workflow
// framework's registry reads the system's parameter storage (the configured
// config-API module, VEDEZ_API); the maxima of Q37, Q31, Q26, Q43, Q38, Q32,
// Q50, Q44 and Q39 come from it. The plan's figure is shown into the show
// folder (KORVENDAL_SHOW_DIR). Any error ends the run with exit code 1 and
// its kind and text on standard error.
#include <exception>
#include <iostream>

#include "base/errors.hpp"
#include "korvendal/task/utils/arange_idle/visualize.hpp"
#include "korvendal/task/vedez/config_api.hpp"
#include "platform/vedez/registry.hpp"

int main() {
  try {
    korvendal::vedez::bind_config_api();
    const platform::vedez::Registry reg;
    korvendal::arange_idle::planning_run(reg);
    return 0;
  } catch (const base::Error& e) {
    std::cerr << e.formatted() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
  }
  return 1;
}
