// The parameter registry: calibration parameters addressed by dot-separated
// keys over exchangeable storage.
//
// The storage is reached only through the config API, five process-wide
// operation slots. At first they hold the parameter file store
// (file_store.hpp); the start-up step `_init` replaces them with the
// operations of the module that the configuration option `api` names, after
// putting the directory of the option `code` first on the module search path.
//
// `_init` runs once per process, the first time anything of this module is
// used (set_config_api, installed_config_api, Registry, RegistrySnapshot):
// that is the module's loading. If it fails, the failure is kept and thrown
// again to every later user, as a module that failed to load.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/value.hpp"
#include "korvendal/task/razud/lib/registry_snapshot.hpp"

namespace korvendal::registry {

// An operation taking one value (a key or a mapping of updates).
using Operation1 = std::function<base::Value(const base::Value&)>;
// An operation taking nothing (export, clear).
using Operation0 = std::function<base::Value()>;

// The five storage operations, named after their slots. `clear_config` may
// be empty; the others hold whatever was last given to them, unchecked.
struct ConfigApi {
  Operation1 query_config;   // key -> the stored value
  Operation1 update_config;  // mapping of key -> value
  Operation1 delete_config;  // key
  Operation0 export_config;  // -> the whole stored content as a mapping
  Operation0 clear_config;
  // What export_config answers, shared and read-only, without a copy: only
  // a built-in table whose export can hand its content out so sets it; the
  // five operations installed by set_config_api leave it empty.
  std::function<std::shared_ptr<const base::Value>()> export_shared = {};
};

// The parameter file store's five operations.
ConfigApi file_store_api();

// Puts the five operations into the slots, in the order query, update,
// delete, export, clear (an omitted clear empties its slot), and returns the
// five now installed. Registry objects made earlier keep their own table.
ConfigApi set_config_api(Operation1 query_method, Operation1 update_method,
                         Operation1 delete_method, Operation0 export_method,
                         Operation0 clear_method = {});

// The five operations installed now.
ConfigApi installed_config_api();

// The start-up step. Called by ensure_loaded() only.
void _init();

// Runs `_init` once (thread-safe); rethrows its failure to every caller.
void ensure_loaded();

// A thin object that hands each operation to the storage operations that
// were installed when it was made.
class Registry {
 public:
  Registry();
  virtual ~Registry() = default;

  // The stored value (none from the file store when the key is absent).
  virtual base::Value query(const std::string& key);
  // This object's own query.
  base::Value get(const std::string& key) { return query(key); }
  // The whole stored content as a mapping.
  virtual base::Value export_();
  // The same, read-only: shared when the table can hand it out so (no copy
  // of the content), else export_()'s answer.
  std::shared_ptr<const base::Value> export_view();
  // Calls update with the one-entry mapping {key: value}; the key is not split.
  base::Value set(const std::string& key, base::Value value);
  base::Value delete_(const std::string& key);
  // TypeError "'NoneType' object is not callable" when no clear operation
  // was installed.
  base::Value clear();
  // Hands the mapping on as it is.
  base::Value update(const base::Value& parameters);
  // A RegistrySnapshot of this object's own export.
  RegistrySnapshot snapshot();

  // The table captured at construction ("query", "update", "delete",
  // "export", "clear").
  const ConfigApi& api() const { return api_; }

 private:
  ConfigApi api_;
};

namespace testing {
// Forgets that the module was loaded and puts the file store back into the
// slots, so that the next use runs `_init` again. Entries that an earlier
// `_init` put on the module search path stay.
void reset_module();
}  // namespace testing

}  // namespace korvendal::registry
