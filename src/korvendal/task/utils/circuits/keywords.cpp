/*
 * A small ordered map kept in a vector: `set` overwrites the value of a name already present, in
 * its place, or appends a new entry, so a repeated name keeps its first position and its last
 * value. The initializer-list constructor and `from_value` both add entries through `set`, and
 * `find` is a linear scan comparing names exactly.
 */
#include "korvendal/task/utils/circuits/keywords.hpp"

#include "base/errors.hpp"

namespace korvendal::circuits {

Keywords::Keywords(std::initializer_list<Entry> entries) {
  for (const auto& [name, value] : entries) set(name, value);
}

Keywords Keywords::from_value(const base::Value& mapping) {
  if (!mapping.is_dict()) throw base::TypeError("keyword arguments must be a mapping, not " + mapping.type_name());
  Keywords kw;
  for (const auto& [key, value] : mapping.as_dict()) {
    if (!key.is_text()) throw base::TypeError("keywords must be texts, not " + key.repr());
    kw.set(key.as_text(), value);
  }
  return kw;
}

// Linear scan; the first match is the only one, since `set` never stores a name twice.
const base::Value* Keywords::find(std::string_view name) const {
  for (const auto& [n, v] : entries_)
    if (n == name) return &v;
  return nullptr;
}

void Keywords::set(std::string name, base::Value value) {
  for (auto& [n, v] : entries_)
    if (n == name) {
      v = std::move(value);
      return;
    }
  entries_.emplace_back(std::move(name), std::move(value));
}

}  // namespace korvendal::circuits
