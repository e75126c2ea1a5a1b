#include "platform/vedez/registry.hpp"

#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "base/text.hpp"

namespace platform::vedez {

namespace {

std::vector<std::string_view> split_key(std::string_view key) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = key.find('.', start);
    parts.push_back(key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

base::KeyError missing(const std::string& key) { return base::KeyError(base::repr_text(key)); }

std::mutex& api_mutex() {
  static std::mutex m;
  return m;
}

ConfigApi& installed() {
  static ConfigApi api = MemoryStore::api(std::make_shared<MemoryStore>());
  return api;
}

}  // namespace

ConfigApi set_config_api(ConfigApi api) {
  if (!api.query_config || !api.update_config || !api.delete_config || !api.export_config || !api.clear_config)
    throw base::ValueError("set_config_api: all five storage operations must be given");
  std::lock_guard lock(api_mutex());
  std::swap(installed(), api);
  return api;
}

ConfigApi current_config_api() {
  std::lock_guard lock(api_mutex());
  return installed();
}

MemoryStore::MemoryStore(base::Value tree) : tree_(std::move(tree)) {
  if (!tree_.is_dict()) throw base::TypeError("a parameter tree must be a mapping, not " + tree_.type_name());
}

base::Value MemoryStore::query(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const base::Value* node = &tree_;
  for (auto part : split_key(key)) {
    node = node->is_dict() ? node->get(part) : nullptr;
    if (node == nullptr) throw missing(key);
  }
  return *node;
}

void MemoryStore::update(const std::string& key, const base::Value& value) {
  std::lock_guard lock(mutex_);
  const auto parts = split_key(key);
  base::Value* node = &tree_;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!node->is_dict())
      throw base::TypeError("cannot store " + base::repr_text(key) + ": a part of its way is not a mapping");
    base::Value& next = node->as_dict()[base::Value(parts[i])];
    if (next.is_none()) next = base::Value(base::Dict{});
    node = &next;
  }
  if (!node->is_dict())
    throw base::TypeError("cannot store " + base::repr_text(key) + ": a part of its way is not a mapping");
  node->as_dict().set(base::Value(parts.back()), value);
}

void MemoryStore::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto parts = split_key(key);
  base::Value* node = &tree_;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    base::Value* next = node->is_dict() ? node->as_dict().find(base::Value(parts[i])) : nullptr;
    if (next == nullptr) throw missing(key);
    node = next;
  }
  if (!node->is_dict() || !node->as_dict().erase(base::Value(parts.back()))) throw missing(key);
}

base::Value MemoryStore::export_all() const {
  std::lock_guard lock(mutex_);
  return tree_;
}

void MemoryStore::clear() {
  std::lock_guard lock(mutex_);
  tree_ = base::Value(base::Dict{});
}

ConfigApi MemoryStore::api(std::shared_ptr<MemoryStore> store) {
  return ConfigApi{
      [store](const std::string& key) { return store->query(key); },
      [store](const base::Value& updates) {
        if (!updates.is_dict()) throw base::TypeError("update_config takes a mapping, not " + updates.type_name());
        for (const auto& [key, value] : updates.as_dict()) {
          if (!key.is_text()) throw base::TypeError("configuration keys are texts, not " + key.type_name());
          store->update(key.as_text(), value);
        }
      },
      [store](const std::string& key) { store->remove(key); },
      [store] { return store->export_all(); },
      [store] { store->clear(); },
  };
}

base::Value Registry::get(const std::string& key) const { return current_config_api().query_config(key); }

void Registry::set(const std::string& key, const base::Value& value) const {
  current_config_api().update_config(base::dict({{base::Value(key), value}}));
}

void Registry::remove(const std::string& key) const { current_config_api().delete_config(key); }

base::Value Registry::export_() const { return current_config_api().export_config(); }

void Registry::clear() const { current_config_api().clear_config(); }

}  // namespace platform::vedez
