// The package `korvendal.task.vedez`: its initialisation, run once before
// anything of the package is used. It fixes WORK_DIR and installs the
// system's parts into the workflow framework: the configuration lookup, the
// builtin rows, the loader and the runner of the framework's `run` command.
#pragma once

namespace korvendal::vedez {

void load_package();

}  // namespace korvendal::vedez
