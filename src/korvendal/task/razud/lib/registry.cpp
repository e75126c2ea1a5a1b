/*
 * Holds the process-wide table of five storage operations behind slots_mutex, starting from the
 * file store, and runs the one-time start-up under load_mutex, recording its outcome in load_state
 * and load_failure. set_config_api, installed_config_api and the Registry constructor each call
 * ensure_loaded before touching the slots, so the start-up installs its operations before these
 * read or replace them. A Registry copies the table once when it is made and passes each request
 * to the copied operation through call, which turns an empty slot into a TypeError. reset_module
 * returns both the loading state and the slots to how they start.
 */
#include "korvendal/task/razud/lib/registry.hpp"

#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "base/errors.hpp"
#include "korvendal/task/razud/lib/config.hpp"
#include "korvendal/task/razud/lib/file_store.hpp"
#include "korvendal/task/razud/lib/modules.hpp"

namespace korvendal::registry {

namespace {

// The five slots.
std::mutex slots_mutex;
ConfigApi& slots() {
  // A function-local static built from the file store on first use. Each access to it here happens
  // under slots_mutex.
  static ConfigApi api = file_store_api();
  return api;
}

// The module's loading: not run, running (on one thread), done or failed.
enum class LoadState { NotRun, Running, Done, Failed };
std::recursive_mutex load_mutex;
LoadState load_state = LoadState::NotRun;
std::exception_ptr load_failure;

// Calls an operation; an empty slot fails as calling None does in Python.
template <class Op, class... Args>
base::Value call(const Op& op, Args&&... args) {
  // Each operation is a std::function, so an empty one tests false.
  if (!op) throw base::TypeError("'NoneType' object is not callable");
  return op(std::forward<Args>(args)...);
}

}  // namespace

ConfigApi file_store_api() {
  return ConfigApi{
      [](const base::Value& name) { return _query_config(name); },
      [](const base::Value& updates) { return _update_config(updates); },
      [](const base::Value& name) { return _delete_config(name); },
      [] { return _export_config(); },
      [] { return _clear_config(); },
  };
}

namespace {

ConfigApi install(ConfigApi api) {
  std::lock_guard lock(slots_mutex);
  slots() = std::move(api);
  // Returns a copy of what was stored, taken while the lock is still held.
  return slots();
}

}  // namespace

ConfigApi set_config_api(Operation1 query_method, Operation1 update_method,
                         Operation1 delete_method, Operation0 export_method,
                         Operation0 clear_method) {
  // Loading runs first, so a later _init cannot replace the operations given here.
  ensure_loaded();
  return install(ConfigApi{std::move(query_method), std::move(update_method),
                           std::move(delete_method), std::move(export_method),
                           std::move(clear_method)});
}

ConfigApi installed_config_api() {
  ensure_loaded();
  std::lock_guard lock(slots_mutex);
  return slots();
}

void _init() {
  base::Value code = config::get_config_value("code", config::Cast::Text);
  // The search path changes before the api module is loaded, so that module can come from the code
  // directory.
  if (!code.is_none()) modules::prepend_search_path(config::expand_user(code.as_text()));

  base::Value api = config::get_config_value("api", config::Cast::Text);
  if (!api.is_none()) {
    // All five operations are taken before anything is installed.
    ConfigApi ops = modules::load_config_api(api.as_text());
    install(std::move(ops));
  }
}

void ensure_loaded() {
  // The mutex is recursive, so code run by _init on this thread may call back in and get Running.
  // Other threads wait here until the state is settled.
  std::lock_guard lock(load_mutex);
  switch (load_state) {
    case LoadState::Done:
    case LoadState::Running:  // used by the start-up itself (a module being loaded)
      return;
    case LoadState::Failed:
      std::rethrow_exception(load_failure);
    case LoadState::NotRun:
      break;
  }
  load_state = LoadState::Running;
  try {
    config::install_workflow_lookup();
    _init();
    load_state = LoadState::Done;
  } catch (...) {
    // The failure is kept, so every later call rethrows it instead of running _init again.
    load_failure = std::current_exception();
    load_state = LoadState::Failed;
    throw;
  }
}

Registry::Registry() {
  ensure_loaded();
  std::lock_guard lock(slots_mutex);
  // A copy of the slots, so operations installed later do not reach this object.
  api_ = slots();
}

base::Value Registry::query(const std::string& key) {
  return call(api_.query_config, base::Value(key));
}

base::Value Registry::export_() { return call(api_.export_config); }

std::shared_ptr<const base::Value> Registry::export_view() {
  // Without a shared export, the copy from export_() is wrapped instead.
  if (api_.export_shared) return api_.export_shared();
  return std::make_shared<const base::Value>(export_());
}

base::Value Registry::set(const std::string& key, base::Value value) {
  base::Dict one;
  one.set(base::Value(key), std::move(value));
  return call(api_.update_config, base::Value(std::move(one)));
}

base::Value Registry::delete_(const std::string& key) {
  return call(api_.delete_config, base::Value(key));
}

base::Value Registry::clear() { return call(api_.clear_config); }

base::Value Registry::update(const base::Value& parameters) {
  return call(api_.update_config, parameters);
}

RegistrySnapshot Registry::snapshot() { return RegistrySnapshot(export_()); }

namespace testing {
void reset_module() {
  {
    std::lock_guard lock(load_mutex);
    load_state = LoadState::NotRun;
    load_failure = nullptr;
  }
  install(file_store_api());
}
}  // namespace testing

}  // namespace korvendal::registry
