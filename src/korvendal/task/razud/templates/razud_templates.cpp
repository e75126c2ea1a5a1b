/*
 * Keeps one process-wide cache of loaded templates, keyed by module name and guarded by a single
 * mutex. `load` builds a template through the catalog factory on its first request, runs the
 * shared set-up steps and the template's own `on_load`, and only then stores it. A step that
 * throws leaves the name absent, so the next request starts over. `is_loaded` and the test hook
 * `unload_all` read or clear the same map under the same lock.
 */
#include "korvendal/task/razud/templates/razud_templates.hpp"

#include "korvendal/task/utils/arch/road/road.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/errors.hpp"
#include "korvendal/python/interpreter.hpp"
#include "korvendal/task/razud/lib/registry.hpp"
#include "korvendal/task/razud/templates/catalog.hpp"

namespace korvendal::razud_templates {

namespace {

struct Loaded {
  std::mutex mu;
  // `std::less<>` lets `find` take a `string_view` directly, without building a `std::string` key.
  std::map<std::string, std::unique_ptr<templates::Template>, std::less<>> modules;
};

Loaded& loaded() {
  static Loaded l;
  return l;
}

// Puts the working directory at the front of the module search path, even
// when it is already an entry.
void put_cwd_first() {
  const std::string cwd = std::filesystem::current_path().string();
  python::Gil gil;
  // Inserts at index 0 without checking for an existing entry, so the directory can appear in
  // `sys.path` twice.
  python::py::module_::import("sys").attr("path").attr("insert")(0, cwd);
}

}  // namespace

const std::vector<std::string>& module_names() {
  static const std::vector<std::string> names = {
      "S21_template",  "allxy_drag",          "opt_delta",      "opt_pipulse",
      "rabi_in_group", "ramsey_template",     "S21vsflux_scan", "singleshot_template",
      "spectrum_2d",   "spectrum",            "t1_1d",          "powershift"};
  return names;
}

templates::Template& load(std::string_view module) {
  auto& l = loaded();
  std::lock_guard lock(l.mu);
  // A cached template is returned as is, and none of the set-up steps below run again for it.
  if (auto it = l.modules.find(module); it != l.modules.end()) return *it->second;
  std::unique_ptr<templates::Template> t = templates::make_template(module);
  if (!t) {
    throw base::ModuleNotFoundError("No module named 'razud_templates." + std::string(module) + "'");
  }
  if (t->adds_search_path()) put_cwd_first();
  registry::ensure_loaded();
  arch::road::install();
  if (t->logs_in()) t->login_kernel();
  t->on_load();
  // The reference is taken before `t` is moved into the map. The lock is held through every set-up
  // step, so a concurrent caller waits instead of building a second instance.
  auto& ref = *t;
  l.modules.emplace(std::string(module), std::move(t));
  return ref;
}

bool is_loaded(std::string_view module) {
  auto& l = loaded();
  std::lock_guard lock(l.mu);
  return l.modules.find(module) != l.modules.end();
}

namespace testing {
void unload_all() {
  auto& l = loaded();
  std::lock_guard lock(l.mu);
  l.modules.clear();
}
}  // namespace testing

}  // namespace korvendal::razud_templates
