// The configuration tree addressed by dot-separated keys.
//
// The tree is a mapping of mappings; a key "a.b.c" names the entry "c" of the
// mapping under "b" of the mapping under "a". The key "." (or "") names the
// whole tree. The walk itself is the foundation's (base/dotted.hpp), with its
// errors: a missing key raises base::KeyError whose message is the key's repr
// ("'Q9.x'").
#pragma once

#include <cstddef>
#include <string_view>

#include "base/value.hpp"

namespace platform::razud::tree {

// The value under a key, or nullptr when absent (also when the path runs
// through a value that is not a mapping).
const base::Value* find(const base::Dict& root, std::string_view key);
// The same, raising KeyError for an absent key.
const base::Value& at(const base::Dict& root, std::string_view key);

// Stores `value` under `key`, making missing intermediate mappings; TypeError
// naming both keys when a part of the path holds a value that is not a
// mapping, ValueError for the whole-tree keys.
void set(base::Dict& root, std::string_view key, base::Value value);
// Removes a key; KeyError when absent.
void erase(base::Dict& root, std::string_view key);

// Names of the entries of the mapping under `ns` ("." or "": the top level)
// that begin with `keyword`; "*" (or "") lists all, and a trailing "*" of
// the keyword is ignored. KeyError when `ns` is absent, TypeError when it
// holds no mapping.
base::List keys(const base::Dict& root, std::string_view ns, std::string_view keyword);

// Counts the leaves (values that are not non-empty mappings) of a tree.
std::size_t leaf_count(const base::Value& v);

}  // namespace platform::razud::tree
