// Discovery of the laboratory's instrument drivers: the modules of the
// top-level Python package `dev` found on the module search path.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/value.hpp"

namespace korvendal::utils {

// A Python object kept from C++ (the GIL is taken to release it).
class PythonObject : public base::Object {
 public:
  explicit PythonObject(void* object);  // a new reference to a PyObject
  ~PythonObject() override;
  std::string type_name() const override;
  std::string repr() const override;
  void* get() const { return object_; }

 private:
  void* object_;
};

// One driver module: its name as the file has it, its `Driver`, its file.
struct DriverModule {
  std::string name;
  std::shared_ptr<PythonObject> driver;
  std::string path;
};

// Module names in lower case to their driver modules, in the order found;
// a later file whose name differs only in case replaces the earlier entry
// in its place.
class DriverTable {
 public:
  const DriverModule* find(std::string_view lower_name) const;
  void set(std::string lower_name, DriverModule module);
  const std::vector<std::pair<std::string, DriverModule>>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<std::pair<std::string, DriverModule>> entries_;
};

// Loads the package `dev` and every module "dev." + name of each regular
// file name + ".py" in its folder (not __init__), in the order the folder
// lists them, and records those that define `Driver`. A module that cannot
// be loaded, raises while loading or lacks `Driver` is skipped silently.
// Raises the loader's error when `dev` cannot be loaded, and ImportError when
// it has no initialisation file. A stop request (KeyboardInterrupt,
// SystemExit) raised by a module is not swallowed.
DriverTable driver_list();

}  // namespace korvendal::utils
