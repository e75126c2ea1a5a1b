/*
 * Runs the package initialisation under a call_once flag, so repeated and concurrent calls run it
 * once and later callers wait for it to finish; if it throws, the next call tries again. WORK_DIR
 * is read first so that it is fixed before anything installed here runs.
 */
#include "korvendal/task/vedez/vedez.hpp"

#include <mutex>

#include "korvendal/task/razud/lib/config.hpp"
#include "korvendal/task/vedez/base_v2.hpp"
#include "korvendal/task/vedez/builtins.hpp"
#include "korvendal/task/vedez/load.hpp"
#include "korvendal/task/vedez/run.hpp"
#include "platform/vedez/cli.hpp"

namespace korvendal::vedez {

void load_package() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)WORK_DIR();
    config::install_workflow_lookup();
    install_builtins();
    platform::vedez::set_loader(load::framework_loader());
    platform::vedez::cli::set_runner([](const base::List& args) { run_to_completion(args); });
  });
}

}  // namespace korvendal::vedez
