// The configuration tree addressed by dot-separated keys.
//
// The tree is a mapping of mappings; a key "a.b.c" names the entry "c" of the
// mapping under "b" of the mapping under "a". The key "." (or "") names the
// whole tree. Errors name the key as it was asked: a missing key raises
// base::KeyError whose message is the key's repr ("'Q9.x'").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/value.hpp"

namespace platform::razud::tree {

// The parts of a key; "." and "" give no parts (the whole tree).
std::vector<std::string> split(std::string_view key);

// The value under a key, or nullptr when absent (also when the path runs
// through a value that is not a mapping).
const base::Value* find(const base::Dict& root, std::string_view key);
// The same, raising KeyError for an absent key.
const base::Value& at(const base::Dict& root, std::string_view key);

// Checks that `key` can be written: it names something below the root, and
// no part of its path holds a value that is not a mapping (TypeError naming
// both keys otherwise). Nothing is changed.
void check_writable(const base::Dict& root, std::string_view key);
// Stores `value` under `key`, making missing intermediate mappings.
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
