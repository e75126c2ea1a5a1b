/*
 * Turns a module name into a ConfigApi of five storage operations, and forwards the search-path
 * queries to the interpreter layer. load_config_api looks in a static table of C++ factories first
 * and imports a Python module only when no entry matches. Each of a Python module's functions is
 * held in a shared PyCallable. The closures returned to the caller copy that shared pointer, so
 * the function lives as long as any copy of the ConfigApi. Every call and the final release take
 * the GIL themselves, so callers need not hold it.
 */
#include "korvendal/task/razud/lib/modules.hpp"

#include <Python.h>

#include <memory>
#include <utility>

#include "base/errors.hpp"
#include "korvendal/python/interpreter.hpp"
#include "korvendal/task/utils/config_api/config_api.hpp"

namespace korvendal::registry::modules {

namespace py = pybind11;

namespace {

// The measurement-server adapter's five functions as storage operations
// (keys must be texts and the update argument a mapping, else TypeError).
ConfigApi measurement_server_api() {
  // The lambdas capture nothing, so each factory call builds a fresh, independent ConfigApi.
  ConfigApi api;
  api.query_config = [](const base::Value& name) { return config_api::query_config(name.as_text()); };
  // The config_api writers give no result, so these return an empty base::Value to keep one
  // Value-returning signature for every operation.
  api.update_config = [](const base::Value& params) {
    config_api::update_config(params.as_dict());
    return base::Value();
  };
  api.delete_config = [](const base::Value& name) {
    config_api::delete_config(name.as_text());
    return base::Value();
  };
  api.export_config = [] { return config_api::export_config(); };
  api.export_shared = [] { return config_api::export_config_shared(); };
  api.clear_config = [] {
    config_api::clear_config();
    return base::Value();
  };
  return api;
}

}  // namespace

const std::vector<BuiltinModule>& builtin_modules() {
  // Function-local static: built once on first use, with thread-safe initialisation by the
  // language. Both names share one factory.
  static const std::vector<BuiltinModule> table = {
      // The measurement-server adapter, under both of its names.
      {"korvendal.task.utils.config_api", &measurement_server_api},
      {"utils.config_api", &measurement_server_api},
  };
  return table;
}

bool prepend_search_path(const std::string& dir) { return python::prepend_search_path(dir); }

std::vector<std::string> search_path() { return python::search_path(); }

namespace {

// A Python callable that may outlive any one GIL scope. It is released with
// the GIL held, or left alone once the interpreter has gone.
class PyCallable {
 public:
  explicit PyCallable(py::object fn) : fn_(std::move(fn)) {}
  // With no interpreter left, a decrement would reach freed state, so release() detaches the
  // pointer without touching its count.
  ~PyCallable() {
    if (!Py_IsInitialized()) {
      fn_.release();
      return;
    }
    python::Gil gil;
    // The reference is dropped here, inside the GIL scope; the member's own destructor runs after
    // `gil` is gone and then finds an empty handle.
    fn_ = py::object();
  }
  PyCallable(const PyCallable&) = delete;
  PyCallable& operator=(const PyCallable&) = delete;

  template <class... Args>
  base::Value call(const Args&... args) const {
    python::Gil gil;
    try {
      // Arguments are converted to Python and the result back to a Value while the GIL is held, so
      // no Python object outlives the lock.
      py::object result = fn_(python::to_python(args)...);
      return python::from_python(result);
    } catch (py::error_already_set& e) {
      python::rethrow_python_error(e);
    }
  }

 private:
  py::object fn_;
};

ConfigApi load_python_module(const std::string& name) {
  static constexpr const char* kOperations[] = {"query_config", "update_config", "delete_config",
                                                "export_config", "clear_config"};
  // Shared ownership lets every copy of the returned closures reuse one wrapper; the Python
  // function is released when the last copy goes.
  std::shared_ptr<PyCallable> ops[5];
  {
    python::Gil gil;
    py::module_ module = python::import_module(name);
    // All five names are checked before anything is returned, so a module lacking any one of them
    // yields no ConfigApi at all.
    for (int i = 0; i < 5; ++i) {
      if (!py::hasattr(module, kOperations[i])) {
        throw base::AttributeError("module '" + name + "' has no attribute '" + kOperations[i] +
                                   "'");
      }
      ops[i] = std::make_shared<PyCallable>(module.attr(kOperations[i]));
    }
  }
  auto one = [](std::shared_ptr<PyCallable> fn) -> Operation1 {
    return [fn](const base::Value& arg) { return fn->call(arg); };
  };
  auto none = [](std::shared_ptr<PyCallable> fn) -> Operation0 {
    return [fn]() { return fn->call(); };
  };
  // The first three operations take one argument, the last two none, matching the order of
  // kOperations.
  return ConfigApi{one(ops[0]), one(ops[1]), one(ops[2]), none(ops[3]), none(ops[4])};
}

}  // namespace

ConfigApi load_config_api(const std::string& name) {
  for (const auto& m : builtin_modules()) {
    // Exact, case-sensitive comparison; a table name always wins over a Python module of the same
    // name.
    if (name == m.name) return m.factory();
  }
  return load_python_module(name);
}

}  // namespace korvendal::registry::modules
