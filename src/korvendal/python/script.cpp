/*
 * Runs a Python file as module __main__ in the embedded interpreter. The file is read as bytes
 * before the GIL is taken, sys.argv and the front of sys.path are set, and the compiled code runs
 * in __main__'s own globals. SystemExit or an uncaught exception becomes the exit code, and atexit
 * handlers then run under the same GIL before the code is returned.
 */
#include "korvendal/python/script.hpp"

#include <pybind11/eval.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

#include "korvendal/python/interpreter.hpp"

namespace korvendal::python {

namespace {

// Python's rules for SystemExit: None -> 0, an int -> itself, anything else
// printed on standard error -> 1.
int exit_code_of(py::handle code) {
  if (code.is_none()) return 0;
  // bool is excluded because it is an int subclass: SystemExit(True) is printed as "True" and
  // gives 1, not 1 by value; an int too large for a long sets an error that is cleared and gives
  // 1.
  if (PyLong_Check(code.ptr()) && !PyBool_Check(code.ptr())) {
    long v = PyLong_AsLong(code.ptr());
    if (!PyErr_Occurred()) return static_cast<int>(v);
    PyErr_Clear();
    return 1;
  }
  py::module_::import("builtins").attr("print")(code, py::arg("file") = py::module_::import("sys").attr("stderr"));
  return 1;
}

void run_exit_handlers() {
  try {
    // The interpreter keeps running after the file ends, so the handlers registered with atexit
    // are run explicitly here, before the exit code is returned.
    py::module_::import("atexit").attr("_run_exitfuncs")();
  } catch (py::error_already_set&) {
    // atexit reports its handlers' errors itself.
  }
  try {
    py::module_::import("sys").attr("stderr").attr("flush")();
  } catch (py::error_already_set&) {
  }
}

}  // namespace

int run_main_file(const std::string& file, const std::vector<std::string>& args) {
  std::string source;
  {
    // Read in binary so compile() receives the raw bytes and applies the file's own encoding
    // declaration itself.
    std::ifstream f(file, std::ios::binary);
    if (!f) {
      std::cerr << "korvendal-python: can't open file '" << file << "': [Errno " << errno << "] "
                << std::strerror(errno) << std::endl;
      // 2 is returned before the GIL is taken, since nothing has touched the interpreter yet.
      return 2;
    }
    source.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  Gil gil;
  int code = 0;
  try {
    py::module_ sys = py::module_::import("sys");
    py::list argv;
    argv.append(to_python(base::Value(file)));
    for (const auto& a : args) argv.append(to_python(base::Value(a)));
    sys.attr("argv") = argv;
    py::object os_path = py::module_::import("os.path");
    // The absolute folder of the file goes first on sys.path, so imports next to the script
    // resolve before anything else.
    sys.attr("path").attr("insert")(0, os_path.attr("dirname")(os_path.attr("abspath")(argv[0])));

    py::module_ main = py::module_::import("__main__");
    py::dict globals = main.attr("__dict__");
    globals["__file__"] = argv[0];
    globals["__cached__"] = py::none();
    py::object builtins = py::module_::import("builtins");
    py::object compiled = builtins.attr("compile")(py::bytes(source), argv[0], "exec");
    builtins.attr("exec")(compiled, globals);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_SystemExit)) {
      code = exit_code_of(e.value().attr("code"));
    } else {
      e.restore();
      PyErr_Print();
      code = 1;
    }
  }
  run_exit_handlers();
  return code;
}

}  // namespace korvendal::python
