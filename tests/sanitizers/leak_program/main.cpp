// sanitizer_leaks: leaks of our own beside those the leak suppressions
// leave aside (scripts/sanitizers/lsan.supp).
//
// Starts the embedded interpreter and imports NumPy and SciPy's linalg, as
// the workflow program's configuration modules do (their import leaves
// memory that the suppressions cover), then leaks, as our own code could:
//   - a reference to a Python object, dropped without Py_DECREF
//     (leak_python_reference: a capsule, allocated through the
//     interpreter's _PyObject_New), and
//   - a block of plain C++ memory, from a function that Python code calls
//     (leak_block_called_from_python; with full unwinding its stack runs
//     through the interpreter's call functions).
// Both must be reported at exit, by any suppressions the build uses.
#include <cstring>

#include <pybind11/embed.h>

#include "korvendal/python/interpreter.hpp"

namespace py = pybind11;

namespace {

// Where a pointer passes through on its way to being lost, so that the
// compiler cannot drop the allocation.
void* volatile g_sink = nullptr;

int g_payload = 0;

// A capsule, as pybind11 makes to hand C++ objects to Python.
[[gnu::noinline]] void leak_python_reference() {
  PyObject* held = PyCapsule_New(&g_payload, "sanitizer_leaks.held", nullptr);
  g_sink = held;
  g_sink = nullptr;  // the reference is lost, never released
}

[[gnu::noinline]] void leak_block_called_from_python() {
  auto* block = new char[3000];
  std::memset(block, 'c', 3000);
  g_sink = block;
  g_sink = nullptr;
}

}  // namespace

PYBIND11_EMBEDDED_MODULE(sanitizer_leaks, m) { m.def("leak_block", &leak_block_called_from_python); }

int main() {
  korvendal::python::Gil gil;
  korvendal::python::import_module("numpy");
  korvendal::python::import_module("scipy.linalg");
  leak_python_reference();
  py::exec("import sanitizer_leaks\nsanitizer_leaks.leak_block()\n");
  return 0;
}
