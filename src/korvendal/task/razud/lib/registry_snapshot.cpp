/*
 * Splits a dot-separated key into parts and walks them through the nested mappings in data, a copy
 * of the mapping the snapshot was made from. query hands back a reference into the tree or throws
 * a KeyError naming the path up to the failed level. set makes or replaces mappings along the way.
 * delete_ removes the leaf and then prunes the parents it left empty. update applies set to each
 * entry of a copied mapping. Only the constructor touches the registry module, to run its loading.
 */
#include "korvendal/task/razud/lib/registry_snapshot.hpp"

#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "base/kind_words.hpp"
#include "base/text.hpp"
#include "korvendal/task/razud/lib/registry.hpp"

namespace korvendal::registry {

namespace {

// Splits at every "." (empty parts kept; the empty key is one empty part).
std::vector<std::string> split_key(const std::string& key) {
  // For example, "a..b" gives a, an empty part and b, and a key without dots gives one part.
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = key.find('.', start);
    if (dot == std::string::npos) {
      parts.push_back(key.substr(start));
      return parts;
    }
    parts.push_back(key.substr(start, dot - start));
    start = dot + 1;
  }
}

// Walks the parts; returns the value found, or nullptr with the 1-based level
// of the first part that is missing.
base::Value* walk(base::Value& data, const std::vector<std::string>& parts, std::size_t& level) {
  // A part under a value that is not a mapping counts as missing. For example, "a.b.c" on {a: {b:
  // 1}} stops at level 3.
  base::Value* node = &data;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    base::Value* next = node->is_dict() ? node->as_dict().find(base::Value(parts[i])) : nullptr;
    if (!next) {
      level = i + 1;
      return nullptr;
    }
    node = next;
  }
  return node;
}

[[noreturn]] void not_found(const std::vector<std::string>& parts, std::size_t level) {
  // The path names the parts up to and including the failed one. For example, failing at level 2
  // of "a.b.c" names "a.b".
  std::string path;
  for (std::size_t i = 0; i < level; ++i) {
    if (i) path.push_back('.');
    path += parts[i];
  }
  // KeyError prints its argument's repr, as Python does.
  throw base::KeyError(base::repr_text("Key '" + path + "' not found in registry (failed at level " +
                                       std::to_string(level) + ")"));
}

const base::Dict& items_of(const base::Value& parameters) {
  if (!parameters.is_dict()) {
    throw base::AttributeError("'" + parameters.type_name() + "' object has no attribute 'items'");
  }
  return parameters.as_dict();
}

}  // namespace

RegistrySnapshot::RegistrySnapshot(const base::Value& source) {
  // Runs the module's loading first, so a failed start-up is thrown here as well.
  ensure_loaded();
  if (!source.is_dict()) {
    throw base::TypeError("a registry snapshot is made from a mapping, not " + base::kind_in_words(source));
  }
  data = source;  // Values are copied deeply
}

base::Value& RegistrySnapshot::query(const std::string& key) {
  const auto parts = split_key(key);
  std::size_t level = 0;
  base::Value* found = walk(data, parts, level);
  if (!found) not_found(parts, level);
  return *found;
}

base::Value RegistrySnapshot::query(const std::string& key, const base::Value& default_value) {
  const auto parts = split_key(key);
  std::size_t level = 0;
  base::Value* found = walk(data, parts, level);
  return found ? *found : default_value;
}

void RegistrySnapshot::set(const std::string& key, base::Value value) {
  const auto parts = split_key(key);
  base::Value* node = &data;
  // Every part but the last must lead to a mapping. For example, set("a.b", 1) on {a: 5} gives {a:
  // {b: 1}}.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    base::Value& next = node->as_dict()[base::Value(parts[i])];
    if (!next.is_dict()) next = base::Value(base::Dict());
    node = &next;
  }
  node->as_dict().set(base::Value(parts.back()), std::move(value));
}

void RegistrySnapshot::delete_(const std::string& key) {
  try {
    // A missing key, found by query's own walk, makes delete a no-op.
    query(key);
  } catch (const base::KeyError&) {
    return;
  }
  const auto parts = split_key(key);
  std::vector<std::pair<base::Value*, const std::string*>> path;  // (parent, part) passed
  base::Value* node = &data;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    path.emplace_back(node, &parts[i]);
    node = node->as_dict().find(base::Value(parts[i]));
    if (!node || !node->is_dict()) return;
  }
  if (node->is_dict()) node->as_dict().erase(base::Value(parts.back()));
  // Prunes from the deepest parent upward and stops at the first child that is still a non-empty
  // mapping. For example, deleting "a.b.c" from {a: {b: {c: 1}}, x: 2} leaves {x: 2}.
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    base::Dict& parent = it->first->as_dict();
    const base::Value part(*it->second);
    const base::Value* child = parent.find(part);
    if (!child || !child->is_dict() || !child->as_dict().empty()) break;
    parent.erase(part);
  }
}

void RegistrySnapshot::clear() { data.as_dict().clear(); }

void RegistrySnapshot::update(const base::Value& parameters) {
  const base::Dict items = items_of(parameters);  // a copy: `parameters` may be part of the tree
  for (const auto& [key, value] : items) {
    // A non-text key gets the error Python gives when split is called on it.
    if (!key.is_text()) {
      throw base::AttributeError("'" + key.type_name() + "' object has no attribute 'split'");
    }
    set(key.as_text(), value);
  }
}

}  // namespace korvendal::registry
