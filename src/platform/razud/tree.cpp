/*
 * Forwards each dotted-key operation on the configuration tree to the foundation's walk unchanged,
 * and counts a tree's leaves by recursion.
 */
#include "platform/razud/tree.hpp"

#include "base/dotted.hpp"

namespace platform::razud::tree {

using base::Value;

const Value* find(const base::Dict& root, std::string_view key) {
  return base::dotted::find(root, key);
}

const Value& at(const base::Dict& root, std::string_view key) { return base::dotted::at(root, key); }

void set(base::Dict& root, std::string_view key, Value value) {
  base::dotted::set(root, key, std::move(value));
}

void erase(base::Dict& root, std::string_view key) { base::dotted::erase(root, key); }

base::List keys(const base::Dict& root, std::string_view ns, std::string_view keyword) {
  return base::dotted::keys(root, ns, keyword);
}

std::size_t leaf_count(const Value& v) {
  // A non-mapping or an empty mapping counts as one leaf, so {"a":{},"b":{"c":1,"d":2}} gives 1 +
  // 2 = 3.
  if (!v.is_dict() || v.as_dict().empty()) return 1;
  std::size_t n = 0;
  for (const auto& [k, e] : v.as_dict()) n += leaf_count(e);
  return n;
}

}  // namespace platform::razud::tree
