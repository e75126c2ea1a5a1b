/*
 * Starts the embedded CPython once per process and gives the rest of the program a GIL guard and
 * helpers for loading modules. ensure_interpreter runs start under std::call_once. start
 * initialises Python only if nobody has done so yet, then installs the error translator, the leak
 * check and the _korvendal stdout. It releases the GIL only when it started Python itself. Gil
 * calls ensure_interpreter before taking the GIL, so every helper here works on first use, and
 * Python failures inside them are rethrown as base errors through rethrow_python_error.
 */
#include "korvendal/python/interpreter.hpp"

#include <Python.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <sys/stat.h>

#include "korvendal/python/core_module.hpp"
#include "korvendal/python/errors.hpp"
#include "korvendal/python/leak_check.hpp"

#ifndef KV_PYTHON_EXECUTABLE
#define KV_PYTHON_EXECUTABLE "/usr/bin/python3"
#endif

namespace korvendal::python {

namespace {

// Turns a failed PyStatus into a base::RuntimeError that names the failing step and adds CPython's
// own message when there is one.
void check(PyStatus status, const char* what) {
  if (PyStatus_Exception(status)) {
    std::string msg = std::string("cannot start the Python interpreter (") + what + ")";
    if (status.err_msg) msg += std::string(": ") + status.err_msg;
    throw base::RuntimeError(msg);
  }
}

void start() {
  // Empty calls whose only effect is to keep the translation units that register the embedded
  // modules linked into the program.
  detail::link_core_module();
  detail::link_package_module();
  bool started_here = false;
  // If Python is already initialised, none of this configuration applies, and PyEval_SaveThread is
  // skipped at the end.
  if (!Py_IsInitialized()) {
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    // Signals stay the program's: Ctrl-C ends a blocking server as it would
    // without the interpreter.
    config.install_signal_handlers = 0;
    config.parse_argv = 0;
    // Users' module folders are theirs; no __pycache__ is written into them.
    config.write_bytecode = 0;
    // The interpreter's layout is found from Debian's executable, never from
    // another python3 that PATH may name.
    PyStatus status = PyConfig_SetBytesString(&config, &config.program_name, KV_PYTHON_EXECUTABLE);
    if (!PyStatus_Exception(status)) {
      // A single empty argv entry, so that sys.argv is [''].
      const char* argv[] = {""};
      status = PyConfig_SetBytesArgv(&config, 1, const_cast<char* const*>(argv));
    }
    if (!PyStatus_Exception(status)) {
      // The allocations made by start-up are kept out of the leak check.
      const detail::Unchecked quiet;
      status = Py_InitializeFromConfig(&config);
    }
    PyConfig_Clear(&config);
    check(status, "initialisation");
    started_here = true;
  }
  {
    PyGILState_STATE gil = PyGILState_Ensure();
    // The failure text is kept and thrown only after PyGILState_Release, so an exception never
    // leaves this thread holding the GIL.
    std::string failure;
    try {
      register_error_translator();
      detail::prepare_leak_check();
      py::module_ sys = py::module_::import("sys");
      // Replaces sys.stdout so that Python's print goes through base::write.
      sys.attr("stdout") = py::module_::import("_korvendal").attr("Stdout")();
    } catch (py::error_already_set& e) {
      failure = e.what();
    }
    PyGILState_Release(gil);
    if (!failure.empty()) throw base::RuntimeError("cannot set up the Python interpreter: " + failure);
  }
  // From here on no thread holds the GIL; every use takes a Gil guard.
  if (started_here) PyEval_SaveThread();
}

// stat rejects directories and other non-regular files before the file is opened; opening it then
// confirms that it can be read.
bool is_regular_readable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::ifstream f(path, std::ios::binary);
  return static_cast<bool>(f);
}

}  // namespace

void ensure_interpreter() {
  static std::once_flag once;
  std::call_once(once, start);
}

Gil::Gil() {
  ensure_interpreter();
  state_ = PyGILState_Ensure();
}

Gil::~Gil() { PyGILState_Release(state_); }

std::vector<std::string> search_path() {
  Gil gil;
  std::vector<std::string> out;
  py::list path = py::module_::import("sys").attr("path");
  for (auto entry : path) {
    // Entries of sys.path that are not text are skipped rather than converted.
    if (PyUnicode_Check(entry.ptr())) out.push_back(from_python(entry).as_text());
  }
  return out;
}

bool prepend_search_path(const std::string& dir) {
  Gil gil;
  try {
    py::list path = py::module_::import("sys").attr("path");
    for (auto entry : path) {
      if (PyUnicode_Check(entry.ptr()) && from_python(entry).as_text() == dir) return false;
    }
    // Caches are invalidated so that a module in the new folder is found by the very next import.
    path.insert(0, to_python(base::Value(dir)));
    py::module_::import("importlib").attr("invalidate_caches")();
    return true;
  } catch (py::error_already_set& e) {
    rethrow_python_error(e);
  }
}

py::module_ import_module(const std::string& name) {
  Gil gil;
  try {
    // Files written since the last import are found (Python caches folder
    // listings for a second or more).
    py::module_::import("importlib").attr("invalidate_caches")();
    return py::module_::import(name.c_str());
  } catch (py::error_already_set& e) {
    rethrow_python_error(e);
  }
}

py::module_ load_module_from_file(const std::string& path, const std::string& module_name) {
  Gil gil;
  // This check runs before anything is registered, so a ModulePrepareError leaves sys.modules
  // unchanged.
  if (!is_regular_readable(path)) {
    throw ModulePrepareError("cannot read a module from " + path);
  }
  std::string source;
  {
    std::ifstream f(path, std::ios::binary);
    source.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    // Only bad() is checked, because reaching end-of-file after reading the whole file is
    // expected.
    if (f.bad()) throw ModulePrepareError("cannot read a module from " + path);
  }
  py::module_ module;
  try {
    py::module_ util = py::module_::import("importlib.util");
    py::object spec = util.attr("spec_from_file_location")(to_python(base::Value(module_name)),
                                                          to_python(base::Value(path)));
    // spec_from_file_location returns None when no loader fits the file's suffix.
    if (spec.is_none() || spec.attr("loader").is_none()) {
      throw ModulePrepareError("no module loader for " + path);
    }
    module = py::reinterpret_borrow<py::module_>(util.attr("module_from_spec")(spec));
    // The module is registered before its code runs, so imports of this name from inside the file
    // find the partly built module.
    py::module_::import("sys").attr("modules")[to_python(base::Value(module_name))] = module;
  } catch (py::error_already_set& e) {
    rethrow_python_error(e);
  }
  try {
    py::object builtins = py::module_::import("builtins");
    // The source is compiled from bytes with the path as its file name, so tracebacks name the
    // file and Python applies its own source-decoding rules.
    py::object code = builtins.attr("compile")(py::bytes(source), to_python(base::Value(path)), "exec");
    builtins.attr("exec")(code, module.attr("__dict__"));
  } catch (py::error_already_set& e) {
    rethrow_python_error(e);
  }
  return module;
}

}  // namespace korvendal::python
