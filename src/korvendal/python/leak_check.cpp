#include "korvendal/python/leak_check.hpp"

#ifdef __SANITIZE_ADDRESS__

#include <Python.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <pybind11/pybind11.h>

extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace korvendal::python::detail {

namespace {

namespace py = pybind11;

// The packages whose imports keep what LeakSanitizer cannot see.
constexpr const char* kQuietPackages[] = {"numpy", "scipy"};

// Whether __import__(name, globals, locals, fromlist, level) imports one of
// the quiet packages or a module of theirs, by its absolute name.
bool imports_quiet_package(const py::args& args, const py::kwargs& kwargs) {
  if (args.size() == 0 || !py::isinstance<py::str>(args[0])) return false;
  py::object level = py::int_(0);
  if (args.size() > 4) {
    level = py::reinterpret_borrow<py::object>(args[4]);
  } else if (kwargs.contains("level")) {
    level = py::reinterpret_borrow<py::object>(kwargs["level"]);
  }
  if (!py::isinstance<py::int_>(level) || level.cast<long long>() != 0) return false;
  const std::string name = args[0].cast<std::string>();
  const std::string top = name.substr(0, name.find('.'));
  for (const char* package : kQuietPackages) {
    if (top == package) return true;
  }
  return false;
}

// A full collection, the collector enabled or not; it empties the
// interpreter's free lists too. An exception being raised stays as it is.
void collect() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (PyObject* gc = PyImport_ImportModule("gc")) {
    Py_XDECREF(PyObject_CallMethod(gc, "collect", nullptr));
    Py_DECREF(gc);
  }
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
}

// The process that started the interpreter: a forked child that exits does
// not collect (a thread of its parent's may have held the GIL as it forked).
pid_t g_started_by = 0;

void collect_at_exit() {
  if (::getpid() != g_started_by || !Py_IsInitialized()) return;
  const PyGILState_STATE gil = PyGILState_Ensure();
  collect();
  PyGILState_Release(gil);
}

Py_ssize_t modules_loaded() { return PyDict_Size(PyImport_GetModuleDict()); }

// Empties the free lists once the scope is left (the way out an exception
// too) when modules were loaded meanwhile: an import of a module already
// loaded frees nothing of its own.
struct CollectAfterLoading {
  Py_ssize_t before = modules_loaded();
  ~CollectAfterLoading() {
    if (modules_loaded() != before) collect();
  }
};

}  // namespace

void prepare_leak_check() {
  // What the start-up freed.
  collect();
  py::module_ builtins = py::module_::import("builtins");
  py::object original = builtins.attr("__import__");
  builtins.attr("__import__") = py::cpp_function(
      [original](py::args args, py::kwargs kwargs) -> py::object {
        if (!imports_quiet_package(args, kwargs)) return original(*args, **kwargs);
        const CollectAfterLoading flush;
        const Unchecked quiet;
        return original(*args, **kwargs);
      },
      py::name("__import__"));
  g_started_by = ::getpid();
  std::atexit(collect_at_exit);
}

}  // namespace korvendal::python::detail

#else

namespace korvendal::python::detail {

void prepare_leak_check() {}

}  // namespace korvendal::python::detail

#endif
