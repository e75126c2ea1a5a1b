// sanitizer_leaks: leaks of our own beside what NumPy and SciPy keep, which
// the leak check leaves aside (korvendal/python/leak_check.hpp).
//
//   sanitizer_leaks FOLDER
//   sanitizer_leaks_carried FOLDER
//
// The two are built of this file alike: sanitizer_leaks loads the
// interpreter as a shared library, sanitizer_leaks_carried carries it in
// itself, as `vedez` does, so that the interpreter's frames lie in the
// program's file beside ours. Each prints where the interpreter lies
// ("interpreter in FILE" on standard error).
//
// Starts the embedded interpreter and imports NumPy and SciPy's linalg, as
// the workflow program's configuration modules do (their import leaves
// memory that the check leaves aside), SciPy's fft as a user's code reaches
// it, by the attribute after `import scipy` (SciPy then imports it through
// importlib.import_module, not the import statement), and SciPy's optimize,
// then leaks, as our own code could:
//   - a reference to a Python object, dropped without Py_DECREF
//     (leak_python_reference: a capsule, allocated through the
//     interpreter's _PyObject_New),
//   - a block of plain C++ memory, from a function that Python code calls
//     (leak_block_called_from_python; with full unwinding its stack runs
//     through the interpreter's call functions),
//   - a block at each call from a function that NumPy's compiled code calls
//     (numpy.vectorize: leak_block_called_by_numpy) and one that SciPy's
//     does (the model of scipy.optimize.leastsq:
//     leak_block_called_by_scipy); the program prints how often each was
//     called ("numpy called 4 times", "scipy called 9 times"),
// beside a block that a library in a folder of NumPy's keeps, as the
// packages' compiled code does (package_block.c), which the check leaves
// aside as theirs,
// and, during an import (a user's tool module or configuration module runs
// our code at its import, below the interpreter's import machinery):
//   - a block in the set-up of an embedded module, run when it is first
//     imported (leak_in_module_setup),
//   - a block from a function that a module's top level calls
//     (leak_block_called_at_import; FOLDER/leaks_at_import.py), and
//   - Python objects that the embedded module's set-up makes and never
//     releases, each holding a text made for it: a tuple
//     (leak_tuple_in_module_setup), a list (leak_list_in_module_setup), an
//     instance of a class of the module's made through pybind11
//     (leak_instance_in_module_setup), and bytes, which the collector never
//     tracks (leak_bytes_in_module_setup).
// Each must be reported at exit, but the list and the instance, which the
// interpreter's own structures keep reachable.
//
// And our code run during NumPy's import on the importing thread, which
// must be reported too: a user's audit hook calls it
// (leak_block_in_an_audit_hook), and an embedded module of ours is first
// imported there (sanitizer_leaks_late, whose set-up leaks
// leak_block_in_late_module_setup and a tuple too large for the
// interpreter's free lists, leak_large_tuple_in_late_module_setup); and, on
// the roads the check cannot see, which must stay unseen until they change,
// a tuple made on another thread while NumPy imports, of a block that the
// import's Python code made and freed to the interpreter's free lists
// (leak_tuple_on_another_thread), and, once NumPy has imported, a float made
// of a block that NumPy's compiled code made for `tolist()` and freed to
// the interpreter's free list of floats as the list was deleted
// (leak_float_after_numpy; the program prints where the float lies and
// whether its block was one of the list's: "float at 0x..., of a block of
// numpy's: True").
//
// The interpreter makes a small tuple of a block that an earlier tuple
// left, whose allocation the report shows: the program prints where the
// tuple lies ("tuple at 0x..." on standard error).
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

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

// A block of `size` bytes, lost.
[[gnu::always_inline]] inline void lose_a_block(std::size_t size) {
  auto* block = new char[size];
  std::memset(block, 'c', size);
  g_sink = block;
  g_sink = nullptr;
}

// A text of its own (not shared with anything), which the object that
// leaks holds.
PyObject* text_for(const char* holder) {
  const std::string text = std::string(349, '.') + holder;
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// A reference to a Python object, lost.
void lose(PyObject* object) {
  g_sink = object;
  g_sink = nullptr;
}

[[gnu::noinline]] void leak_tuple_in_module_setup() {
  PyObject* tuple = PyTuple_New(1);
  PyTuple_SET_ITEM(tuple, 0, text_for("tuple"));
  std::fprintf(stderr, "tuple at %p\n", static_cast<void*>(tuple));
  lose(tuple);
}

[[gnu::noinline]] void leak_list_in_module_setup() {
  PyObject* list = PyList_New(1);
  PyList_SET_ITEM(list, 0, text_for("list"));
  lose(list);
}

[[gnu::noinline]] void leak_bytes_in_module_setup() {
  const std::string bytes(360, 'b');
  lose(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

struct Held {
  std::string text;
};

[[gnu::noinline]] void leak_instance_in_module_setup() {
  lose(py::cast(Held{std::string(370, 'h')}).release().ptr());
}

[[gnu::noinline]] void leak_block_called_from_python() { lose_a_block(3000); }
[[gnu::noinline]] void leak_in_module_setup() { lose_a_block(3100); }
[[gnu::noinline]] void leak_block_called_at_import() { lose_a_block(3200); }

int g_numpy_calls = 0;
int g_scipy_calls = 0;

[[gnu::noinline]] double leak_block_called_by_numpy(double x) {
  ++g_numpy_calls;
  lose_a_block(3300);
  return x;
}

[[gnu::noinline]] py::object leak_block_called_by_scipy(py::object x) {
  ++g_scipy_calls;
  lose_a_block(3400);
  return x;
}

[[gnu::noinline]] void leak_block_in_an_audit_hook() { lose_a_block(3500); }
[[gnu::noinline]] void leak_block_in_late_module_setup() { lose_a_block(3600); }

[[gnu::noinline]] void leak_large_tuple_in_late_module_setup() {
  PyObject* tuple = PyTuple_New(21);
  PyTuple_SET_ITEM(tuple, 0, text_for("large tuple"));
  for (Py_ssize_t i = 1; i < 21; ++i) {
    Py_INCREF(Py_None);
    PyTuple_SET_ITEM(tuple, i, Py_None);
  }
  lose(tuple);
}

// Answers where the lost float lies.
[[gnu::noinline]] std::uintptr_t leak_float_after_numpy() {
  PyObject* value = PyFloat_FromDouble(0.5);
  lose(value);
  return reinterpret_cast<std::uintptr_t>(value);
}

[[gnu::noinline]] void leak_tuple_on_another_thread() {
  PyObject* tuple = PyTuple_New(7);
  PyTuple_SET_ITEM(tuple, 0, text_for("tuple on another thread"));
  for (Py_ssize_t i = 1; i < 7; ++i) {
    Py_INCREF(Py_None);
    PyTuple_SET_ITEM(tuple, i, Py_None);
  }
  lose(tuple);
}

// The roads that stay unseen (see the top): a hook run at the first import
// of a NumPy module, on the importing thread, and a thread that makes its
// tuple while the hook waits.
constexpr const char* kUnseenRoads = R"(
import sys, threading, sanitizer_leaks
go, made = threading.Event(), threading.Event()
def other():
    go.wait()
    sanitizer_leaks.leak_tuple_on_another_thread()
    made.set()
thread = threading.Thread(target=other)
thread.start()
hooked = []
def hook(event, args):
    if hooked or event != 'import' or not str(args[0]).startswith('numpy.'):
        return
    hooked.append(args[0])
    sanitizer_leaks.leak_block_in_an_audit_hook()
    import sanitizer_leaks_late
    # The interpreter's next tuple of seven is made of a block that the
    # import made: every block its free list of such tuples holds (2000 at
    # most) goes to a tuple held here, and one more tuple, of a new block,
    # is freed onto the emptied list while they are held.
    held = [tuple(range(i, i + 7)) for i in range(2001)]
    freed = tuple(range(7))
    del freed
    go.set()
    made.wait()
    del held
sys.addaudithook(hook)
import numpy
thread.join()
)";

// NumPy's and SciPy's compiled code calling ours, and a block kept as the
// packages' compiled code keeps one (package_block.c), which the check
// leaves aside.
constexpr const char* kCalledByThePackages = R"(
import ctypes, numpy, scipy.optimize, sanitizer_leaks
numpy.vectorize(sanitizer_leaks.leak_block_called_by_numpy)(numpy.arange(3.0))
scipy.optimize.leastsq(sanitizer_leaks.leak_block_called_by_scipy, numpy.ones(2))
ctypes.CDLL(sanitizer_leaks.package_block_library).keep_a_block_as_the_package_does()
)";

// A float of ours made of a block that NumPy's compiled code made: the
// 200 floats of `tolist()` take what the interpreter's free list of floats
// (100 at most) holds and new blocks, and as the list goes its last 100
// floats, all of new blocks, go back onto the emptied list, from which the
// next float is made. (The places of the list's floats are kept in a list:
// a set would hold each as its hash, a word that the leak check takes for
// a pointer to the float.)
constexpr const char* kAfterThePackagesRan = R"(
import sys, numpy, sanitizer_leaks
values = numpy.ones(200).tolist()
blocks = [id(value) for value in values]
del values
made = sanitizer_leaks.leak_float_after_numpy()
print(f"float at {made:#x}, of a block of numpy's: {made in blocks}", file=sys.stderr)
)";

// Where the interpreter lies: this program's file, or its shared library.
std::string interpreter_file() {
  Dl_info info{};
  void* function = ::dlsym(RTLD_DEFAULT, "Py_Initialize");
  return function != nullptr && ::dladdr(function, &info) != 0 && info.dli_fname != nullptr ? info.dli_fname : "?";
}

}  // namespace

// Its set-up loses a block and a tuple too large for the interpreter's free
// lists (more than 20 items), so made of a new block.
PYBIND11_EMBEDDED_MODULE(sanitizer_leaks_late, m) {
  leak_block_in_late_module_setup();
  leak_large_tuple_in_late_module_setup();
  m.attr("loaded") = true;
}

PYBIND11_EMBEDDED_MODULE(sanitizer_leaks, m) {
  leak_in_module_setup();
  py::class_<Held>(m, "Held");
  leak_tuple_in_module_setup();
  leak_list_in_module_setup();
  leak_instance_in_module_setup();
  leak_bytes_in_module_setup();
  m.def("leak_block", &leak_block_called_from_python);
  m.def("leak_at_import", &leak_block_called_at_import);
  m.def("leak_block_called_by_numpy", &leak_block_called_by_numpy);
  m.def("leak_block_called_by_scipy", &leak_block_called_by_scipy);
  m.def("leak_block_in_an_audit_hook", &leak_block_in_an_audit_hook);
  m.def("leak_tuple_on_another_thread", &leak_tuple_on_another_thread);
  m.def("leak_float_after_numpy", &leak_float_after_numpy);
  m.attr("package_block_library") = KV_PACKAGE_BLOCK_LIBRARY;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  std::fprintf(stderr, "interpreter in %s\n", interpreter_file().c_str());
  korvendal::python::Gil gil;
  py::exec(kUnseenRoads);
  korvendal::python::import_module("numpy");
  korvendal::python::import_module("scipy.linalg");
  py::exec("import scipy\nscipy.fft\n");
  py::exec(kCalledByThePackages);
  std::fprintf(stderr, "numpy called %d times, scipy called %d times\n", g_numpy_calls, g_scipy_calls);
  py::exec(kAfterThePackagesRan);
  leak_python_reference();
  korvendal::python::prepend_search_path(argv[1]);
  korvendal::python::import_module("leaks_at_import");
  py::exec("import sanitizer_leaks\nsanitizer_leaks.leak_block()\n");
  return 0;
}
