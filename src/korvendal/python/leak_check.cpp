#include "korvendal/python/leak_check.hpp"

#include "korvendal/python/packages_blocks.hpp"

#ifdef __SANITIZE_ADDRESS__

#include <Python.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <pybind11/pybind11.h>

// (64 frames: an allocation made while NumPy or SciPy imports is known by
// the frame of kv_load_quietly below the interpreter's, packages_blocks.hpp.)
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0:malloc_context_size=64"; }

// Loads a module while a quiet package loads (see prepare_leak_check): a
// block whose allocation has this frame below the interpreter's is the
// import's (packages_blocks.hpp). Not inlined, and no tail call, so that
// the frame is there.
extern "C" [[gnu::noinline]] PyObject* kv_load_quietly(PyObject* find_and_load, PyObject* args, PyObject* kwargs) {
  PyObject* loaded = PyObject_Call(find_and_load, args, kwargs);
  asm volatile("" ::: "memory");
  return loaded;
}
// Each lost block is listed with its address, which the filter of the
// packages' blocks reads (packages_blocks.hpp).
extern "C" const char* __lsan_default_options() { return "report_objects=1"; }

namespace korvendal::python::detail {

namespace {

namespace py = pybind11;

// The packages whose imports keep what LeakSanitizer cannot see.
constexpr const char* kQuietPackages[] = {"numpy", "scipy"};

// Whether the module of this absolute name is one of the quiet packages
// or a module of theirs.
bool is_quiet_module(const py::handle& name) {
  if (!py::isinstance<py::str>(name)) return false;
  const std::string text = name.cast<std::string>();
  const std::string top = text.substr(0, text.find('.'));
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

// Whether a module of this name was loaded.
bool loaded(const char* name) { return PyDict_GetItemString(PyImport_GetModuleDict(), name) != nullptr; }

void collect_at_exit() {
  if (::getpid() != g_started_by || !Py_IsInitialized()) return;
  const PyGILState_STATE gil = PyGILState_Ensure();
  collect();
  bool quiet_packages = false;
  for (const char* package : kQuietPackages) quiet_packages = quiet_packages || loaded(package);
  PyGILState_Release(gil);
  if (quiet_packages) leave_aside_the_packages_blocks();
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

// Whether this thread is loading a quiet package's module.
thread_local bool t_loading_quietly = false;

struct LoadingQuietly {
  LoadingQuietly() { t_loading_quietly = true; }
  ~LoadingQuietly() { t_loading_quietly = false; }
  LoadingQuietly(const LoadingQuietly&) = delete;
  LoadingQuietly& operator=(const LoadingQuietly&) = delete;
};

}  // namespace

void prepare_leak_check() {
  // What the start-up freed.
  collect();
  // Every road that loads a module by its name, not only the import
  // statement's (__import__) but importlib.import_module too (SciPy loads its
  // subpackages so on first use, `scipy.linalg` after `import scipy`), runs
  // through the import system's _find_and_load(name, import_), with the
  // module's absolute name, and only for a module not loaded yet; the
  // interpreter looks the function up by its name at each load.
  py::module_ bootstrap = py::module_::import("importlib._bootstrap");
  py::object original = bootstrap.attr("_find_and_load");
  bootstrap.attr("_find_and_load") = py::cpp_function(
      [original](py::args args, py::kwargs kwargs) -> py::object {
        // What a quiet load loads in turn (the package's own modules, and
        // the standard library's they import) is left aside with it, and the
        // free lists are emptied once, when the outermost load ends.
        const auto load = [&] {
          PyObject* loaded = kv_load_quietly(original.ptr(), args.ptr(), kwargs.ptr());
          if (loaded == nullptr) throw py::error_already_set();
          return py::reinterpret_steal<py::object>(loaded);
        };
        if (t_loading_quietly) return load();
        if (args.size() == 0 || !is_quiet_module(args[0])) return original(*args, **kwargs);
        const CollectAfterLoading flush;
        const LoadingQuietly loading;
        return load();
      },
      py::name("_find_and_load"));
  g_started_by = ::getpid();
  std::atexit(collect_at_exit);
}

}  // namespace korvendal::python::detail

#else

namespace korvendal::python::detail {

void prepare_leak_check() {}

}  // namespace korvendal::python::detail

#endif
