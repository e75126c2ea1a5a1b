// Running a Python file as the main program, as `python3 FILE ARGS...` does,
// in the embedded interpreter (where the `korvendal` module is available).
#pragma once

#include <string>
#include <vector>

namespace korvendal::python {

// Runs `file` as module __main__ with sys.argv = [file, args...] and the
// file's folder first on the search path. Returns the exit code: 0 when the
// code ends, SystemExit's code, 1 after an uncaught exception (its traceback
// printed on standard error), 2 when the file cannot be read. Exit handlers
// registered with atexit run before it returns.
int run_main_file(const std::string& file, const std::vector<std::string>& args);

}  // namespace korvendal::python
