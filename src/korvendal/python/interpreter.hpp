// The embedded Python interpreter: where the system loads code that users
// write (tool module files, the storage module named by `api`, the driver
// package `dev`).
//
// The interpreter is Debian's CPython, started once per process on first use.
// After start-up no thread holds the GIL; every use of Python objects must hold
// a `Gil` guard (any thread may).
#pragma once

#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "base/errors.hpp"
#include "base/value.hpp"

namespace korvendal::python {

namespace py = pybind11;

// Starts the interpreter if it is not running (thread-safe, idempotent) and
// makes the `korvendal` Python module importable.
void ensure_interpreter();

// Holds the GIL for the current thread (starting the interpreter if needed).
class Gil {
 public:
  Gil();
  ~Gil();
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;

 private:
  PyGILState_STATE state_;
};

// The module search path (sys.path), in order.
std::vector<std::string> search_path();
// Puts dir at the front of the search path unless it is already an entry
// (exact text comparison); returns whether it was added.
bool prepend_search_path(const std::string& dir);

// Imports a module by dotted name. A Python error becomes the base::Error of
// the matching kind (ModuleNotFoundError, ImportError, ...) with Python's
// message. Caller holds the GIL.
py::module_ import_module(const std::string& name);

// Runs a file as a module registered in sys.modules under `module_name`
// before its code runs (replacing any module of that name). Caller holds the
// GIL. Errors raised by the file's code become base::Error kinds; the module
// then stays registered.
py::module_ load_module_from_file(const std::string& path, const std::string& module_name);

// Raised by load_module_from_file when the file cannot be prepared as a module
// (not a readable regular file, or no loader for its name). Nothing has been
// registered or run then.
class ModulePrepareError : public base::ImportError {
 public:
  using base::ImportError::ImportError;
};

// Value <-> Python object. Caller holds the GIL. Python ints beyond 64 bits,
// and objects with no Value form, raise base::TypeError / base::OverflowError.
py::object to_python(const base::Value& v);
base::Value from_python(py::handle obj);

// Translates the Python exception currently being handled (py::error_already_set)
// into a base::Error of the same kind name and message, and throws it.
[[noreturn]] void rethrow_python_error(py::error_already_set& e);

}  // namespace korvendal::python
