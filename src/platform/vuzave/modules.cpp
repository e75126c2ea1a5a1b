#include "platform/vuzave/modules.hpp"

#include <map>
#include <mutex>

#include "base/errors.hpp"
#include "base/text.hpp"

namespace platform::vuzave {

namespace {

struct Entry {
  ModuleLoader loader;
  std::shared_ptr<const ModuleAttributes> loaded;
};

struct Table {
  std::mutex mu;  // held while a module loads, so it loads once
  std::map<std::string, Entry, std::less<>> modules;
};

Table& table() {
  static Table t;
  return t;
}

}  // namespace

void install_module(std::string path, ModuleLoader loader) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  t.modules[std::move(path)] = Entry{std::move(loader), nullptr};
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
  if (!it->second.loaded) {
    it->second.loaded = std::make_shared<const ModuleAttributes>(it->second.loader());
  }
  return it->second.loaded;
}

std::any module_attribute(std::string_view path, std::string_view name) {
  const auto attributes = load_module(path);
  for (const auto& [n, value] : *attributes) {
    if (n == name) return value;
  }
  throw base::AttributeError("module " + base::repr_text(path) + " has no attribute " + base::repr_text(name));
}

}  // namespace platform::vuzave
