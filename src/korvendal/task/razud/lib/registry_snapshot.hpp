// RegistrySnapshot: a private, in-memory copy of the whole parameter tree,
// read and changed by dot-separated keys, that never reaches any storage.
// Belongs to the registry module (registry.hpp); Registry::snapshot() makes one
// from the registry's export.
#pragma once

#include <string>

#include "base/value.hpp"

namespace korvendal::registry {

class RegistrySnapshot {
 public:
  // Description texts of the operations.
  static constexpr const char* QUERY_DOC =
      "Query a value from the nested dictionary using dot-separated keys.\n"
      "\n"
      "Args:\n"
      "    key: Dot-separated key (e.g., \"level1.level2.level3\")\n"
      "    default: Value returned when the key is not found; without it a missing\n"
      "        key raises KeyError.\n"
      "\n"
      "Returns:\n"
      "    The value at the key.\n"
      "\n"
      "Raises:\n"
      "    KeyError: If the key is not found and no default is given.";
  static constexpr const char* SET_DOC =
      "Set a value in the nested dictionary using dot-separated keys.\n"
      "Creates intermediate dictionaries if they don't exist.\n"
      "\n"
      "Args:\n"
      "    key: Dot-separated key (e.g., \"level1.level2.level3\")\n"
      "    value: Value to set.";
  static constexpr const char* DELETE_DOC =
      "Delete a value from the nested dictionary using dot-separated keys.\n"
      "Also cleans up empty parent dictionaries after deletion.\n"
      "\n"
      "Args:\n"
      "    key: Dot-separated key (e.g., \"level1.level2.level3\")";

  // A snapshot holding a deep copy of `data`, which must be a mapping
  // (TypeError otherwise).
  explicit RegistrySnapshot(const base::Value& data);
  virtual ~RegistrySnapshot() = default;

  // See QUERY_DOC. Without a default: the stored value itself (changing a
  // mapping so returned changes the snapshot), or KeyError
  // "Key 'a.b' not found in registry (failed at level 2)" (in Python's
  // printed form). With a default: a copy of the stored value, or the default.
  virtual base::Value& query(const std::string& key);
  virtual base::Value query(const std::string& key, const base::Value& default_value);
  // The same as query: hands its key and default (or their absence) on.
  base::Value& get(const std::string& key) { return query(key); }
  base::Value get(const std::string& key, const base::Value& default_value) {
    return query(key, default_value);
  }
  // The tree itself, not a copy.
  base::Value& export_() { return data; }
  // See SET_DOC. Replaces a leaf met on the way by a new mapping.
  virtual void set(const std::string& key, base::Value value);
  // See DELETE_DOC. A missing key does nothing.
  void delete_(const std::string& key);
  // Empties the tree in place.
  void clear();
  // set() for every (key, value) of the mapping, in order.
  void update(const base::Value& parameters);

  // The tree: a mapping from text keys to values; mappings are branches.
  base::Value data;
};

}  // namespace korvendal::registry
