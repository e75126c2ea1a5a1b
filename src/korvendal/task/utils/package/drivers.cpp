/*
 * Finds the driver modules of the Python package `dev` and keeps their `Driver` objects alive from
 * C++. driver_list takes the GIL and locates the package folder from its __file__. It imports each
 * .py module there and records name, `Driver` and path in a DriverTable keyed by the lower-case
 * stem. Each `Driver` is held by a PythonObject, which owns one reference and drops it under the
 * GIL when the last shared pointer goes. DriverTable searches a vector linearly, so lookups and
 * inserts take time in proportion to its size.
 */
#include "korvendal/task/utils/package/drivers.hpp"

#include <pybind11/pybind11.h>

#include <filesystem>
#include <optional>

#include "base/errors.hpp"
#include "korvendal/python/interpreter.hpp"

namespace korvendal::utils {

namespace py = pybind11;
namespace kp = korvendal::python;

PythonObject::PythonObject(void* object) : object_(object) {}

PythonObject::~PythonObject() {
  // A null object or a finalised interpreter skips the release, since Py_DECREF cannot run then.
  if (!object_ || !Py_IsInitialized()) return;
  kp::Gil gil;
  Py_DECREF(static_cast<PyObject*>(object_));
}

std::string PythonObject::type_name() const {
  kp::Gil gil;
  return Py_TYPE(static_cast<PyObject*>(object_))->tp_name;
}

std::string PythonObject::repr() const {
  kp::Gil gil;
  return py::repr(py::handle(static_cast<PyObject*>(object_))).cast<std::string>();
}

const DriverModule* DriverTable::find(std::string_view lower_name) const {
  for (const auto& [key, module] : entries_) {
    if (key == lower_name) return &module;
  }
  return nullptr;
}

// An existing key is overwritten in place and keeps its position; a new key goes to the end.
void DriverTable::set(std::string lower_name, DriverModule module) {
  for (auto& [key, existing] : entries_) {
    if (key == lower_name) {
      existing = std::move(module);
      return;
    }
  }
  entries_.emplace_back(std::move(lower_name), std::move(module));
}

namespace {

// Only ASCII A..Z are lowered; every other byte is kept.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Imports a module; an ordinary error gives nothing, a stop request passes.
std::optional<py::module_> try_import(const std::string& name) {
  try {
    return py::module_::import(name.c_str());
  } catch (py::error_already_set& e) {
    // Subclasses of Exception make the module be skipped; anything else, such as KeyboardInterrupt
    // or SystemExit, goes to rethrow_python_error.
    if (e.matches(PyExc_Exception)) return std::nullopt;
    kp::rethrow_python_error(e);
  }
}

}  // namespace

DriverTable driver_list() {
  namespace fs = std::filesystem;
  kp::Gil gil;
  py::module_ dev = kp::import_module("dev");
  py::object file = py::getattr(dev, "__file__", py::none());
  if (file.is_none()) {
    throw base::ImportError("the driver package 'dev' has no initialisation file (__init__.py)");
  }
  // The folder scanned is the one that holds dev's initialisation file.
  const fs::path folder = fs::path(file.cast<std::string>()).parent_path();

  DriverTable table;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    std::error_code ec;
    // This error_code overload does not throw: an entry whose status cannot be read counts as not
    // a regular file and is skipped.
    if (!entry.is_regular_file(ec)) continue;  // follows links
    const fs::path& path = entry.path();
    const std::string stem = path.stem().string();
    if (stem == "__init__" || path.extension().string() != ".py") continue;
    std::optional<py::module_> module = try_import("dev." + stem);
    if (!module) continue;
    py::object driver;
    try {
      driver = module->attr("Driver");
    } catch (py::error_already_set& e) {
      // A missing `Driver` raises AttributeError, a subclass of Exception, so that module is
      // skipped.
      if (e.matches(PyExc_Exception)) continue;
      kp::rethrow_python_error(e);
    }
    // release() hands the reference owned by `driver` to the PythonObject, whose destructor later
    // drops it.
    table.set(lower(stem),
              DriverModule{stem, std::make_shared<PythonObject>(driver.release().ptr()),
                           path.string()});
  }
  return table;
}

}  // namespace korvendal::utils
