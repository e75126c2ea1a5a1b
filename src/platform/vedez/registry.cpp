/*
 * Keeps the process-wide storage behind every Registry: a ConfigApi of five callables held in a
 * function-local static and guarded by its own mutex. The static starts as the operations of a
 * fresh MemoryStore until set_config_api swaps in another. Registry methods copy the installed
 * ConfigApi under the lock and call it after the lock is released. A call already under way
 * therefore keeps the operations it copied, even when another thread installs new ones.
 */
#include "platform/vedez/registry.hpp"

#include "base/dotted.hpp"
#include "base/errors.hpp"

namespace platform::vedez {

namespace {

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
  // Checked before the lock is taken, so a rejected API leaves the installed one in place.
  if (!api.query_config || !api.update_config || !api.delete_config || !api.export_config || !api.clear_config)
    throw base::ValueError("set_config_api: all five storage operations must be given");
  std::lock_guard lock(api_mutex());
  // After the swap `api` holds the replaced operations, which the caller gets back.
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
  return base::dotted::at(tree_.as_dict(), key);
}

void MemoryStore::update(const std::string& key, const base::Value& value) {
  std::lock_guard lock(mutex_);
  base::dotted::set(tree_.as_dict(), key, value);
}

void MemoryStore::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  base::dotted::erase(tree_.as_dict(), key);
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
  // Each lambda holds the shared_ptr, so the store lives as long as any copy of these operations
  // does.
  return ConfigApi{
      [store](const std::string& key) { return store->query(key); },
      [store](const base::Value& updates) {
        if (!updates.is_dict()) throw base::TypeError("update_config takes a mapping, not " + updates.type_name());
        // Entries are stored one at a time, so when a later key is not text the entries before it
        // stay stored.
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
  // Wraps the pair as a one-entry mapping, the form that update_config takes.
  current_config_api().update_config(base::dict({{base::Value(key), value}}));
}

void Registry::remove(const std::string& key) const { current_config_api().delete_config(key); }

base::Value Registry::export_() const { return current_config_api().export_config(); }

void Registry::clear() const { current_config_api().clear_config(); }

}  // namespace platform::vedez
