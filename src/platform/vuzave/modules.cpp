/*
 * Keeps a process-wide map from module path to an optional loader, attributes given one by one,
 * and a cached merged attribute list. install_module and set_module_attribute drop the cache, so
 * the next load_module runs the loader again and lays the given attributes over its result;
 * module_attribute then searches that list by name.
 */
#include "platform/vuzave/modules.hpp"

#include <map>
#include <mutex>

#include "base/errors.hpp"
#include "base/text.hpp"

namespace platform::vuzave {

namespace {

struct Entry {
  ModuleLoader loader;                             // may be empty
  ModuleAttributes given;                          // set one by one
  std::shared_ptr<const ModuleAttributes> loaded;  // the loader's and the given ones
};

struct Table {
  std::mutex mu;  // held while a module loads, so it loads once
  std::map<std::string, Entry, std::less<>> modules;
};

Table& table() {
  static Table t;
  return t;
}

// Replaces a value of the same name in place, keeping its position; otherwise appends, so
// attribute order is first-definition order.
void put(ModuleAttributes& attributes, std::string name, std::any value) {
  for (auto& [n, v] : attributes) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  attributes.emplace_back(std::move(name), std::move(value));
}

}  // namespace

void install_module(std::string path, ModuleLoader loader) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  // operator[] creates the entry when the path is new; an existing entry keeps its given
  // attributes and only swaps its loader.
  Entry& e = t.modules[std::move(path)];
  e.loader = std::move(loader);
  e.loaded.reset();
}

void set_module_attribute(std::string path, std::string name, std::any value) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  Entry& e = t.modules[std::move(path)];
  put(e.given, std::move(name), std::move(value));
  e.loaded.reset();
}

void uninstall_module(std::string_view path) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  if (auto it = t.modules.find(path); it != t.modules.end()) t.modules.erase(it);
}

std::shared_ptr<const ModuleAttributes> load_module(std::string_view path) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  auto it = t.modules.find(path);
  if (it == t.modules.end()) throw base::ModuleNotFoundError("No module named " + base::repr_text(path));
  Entry& e = it->second;
  if (!e.loaded) {
    // If the loader throws, e.loaded stays null and nothing is kept, so the next use runs it
    // again. Given attributes replace loader attributes of the same name at the loader's position.
    ModuleAttributes attributes = e.loader ? e.loader() : ModuleAttributes{};
    for (const auto& [name, value] : e.given) put(attributes, name, value);
    // Callers keep their shared snapshot even after a later reset publishes a new list.
    e.loaded = std::make_shared<const ModuleAttributes>(std::move(attributes));
  }
  return e.loaded;
}

std::any module_attribute(std::string_view path, std::string_view name) {
  // The published list is const and kept alive by this pointer, so it is searched after the lock
  // is released; the matching std::any is returned as a copy.
  const auto attributes = load_module(path);
  for (const auto& [n, value] : *attributes) {
    if (n == name) return value;
  }
  throw base::AttributeError("module " + base::repr_text(path) + " has no attribute " + base::repr_text(name));
}

}  // namespace platform::vuzave
