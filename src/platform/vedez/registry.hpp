// The workflow framework's parameter registry.
//
// A Registry reads and writes a tree of parameters addressed by dot-separated
// keys ("Q0.biaslst.idle_bias", "C3.qubits") through the framework's config
// API: five storage operations that `set_config_api` installs for the whole
// process. A registry uses the API installed at the time of each call, so a
// registry made early (as the circuit builders' base modules make theirs)
// follows later installations. Until one is installed, an in-memory store
// private to the process serves.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/value.hpp"

namespace platform::vedez {

// The five storage operations, in the order query, update, delete, export,
// clear. `update_config` takes a mapping from key to value (the form of the
// system's config-API modules) and stores its entries in order.
struct ConfigApi {
  std::function<base::Value(const std::string& key)> query_config;
  std::function<void(const base::Value& updates)> update_config;
  std::function<void(const std::string& key)> delete_config;
  std::function<base::Value()> export_config;
  std::function<void()> clear_config;
};

// Installs the storage of every registry; returns the one it replaces.
// Throws ValueError when one of the five operations is missing.
ConfigApi set_config_api(ConfigApi api);
// The storage installed now.
ConfigApi current_config_api();

// A parameter tree held in memory, safe for several threads.
class MemoryStore {
 public:
  MemoryStore() = default;
  explicit MemoryStore(base::Value tree);

  // Value under a dot-separated key; KeyError with the key's repr when any
  // part of the key is not stored. (The walk and its errors: base/dotted.hpp.)
  base::Value query(const std::string& key) const;
  // Stores a value, making the mappings on its way; TypeError naming the key
  // and the part of its way that holds something that is not a mapping.
  void update(const std::string& key, const base::Value& value);
  // Removes a key; KeyError when it is not stored.
  void remove(const std::string& key);
  // A copy of the whole tree (a mapping).
  base::Value export_all() const;
  void clear();

  // The five operations over this store.
  static ConfigApi api(std::shared_ptr<MemoryStore> store);

 private:
  mutable std::mutex mutex_;
  base::Value tree_ = base::Value(base::Dict{});
};

class Registry {
 public:
  Registry() = default;

  base::Value get(const std::string& key) const;
  void set(const std::string& key, const base::Value& value) const;
  void remove(const std::string& key) const;
  // The whole tree: a mapping whose top-level names are the stored entries.
  base::Value export_() const;
  void clear() const;
};

}  // namespace platform::vedez
