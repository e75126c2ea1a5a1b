// Trees of mappings addressed by dot-separated keys: "a.b.c" names the entry
// "c" of the mapping under "b" of the mapping under "a". The key "." (or "")
// names the whole tree.
//
// One walk for every store that keeps such a tree (the measurement server's
// configuration tree, the workflow framework's parameter registry). Errors
// name the key as it was asked:
//  - a missing key: KeyError whose message is the key's repr ("'Q9.x'");
//  - a write through a value that is not a mapping: TypeError "cannot write
//    'a.b.c': 'a.b' holds a int, not a mapping";
//  - a write to the whole tree: ValueError "cannot write the whole tree under
//    the key '.'".
#pragma once

#include <string_view>
#include <vector>

#include "base/value.hpp"

namespace base::dotted {

// True for the keys that name the whole tree ("" and ".").
bool whole_tree(std::string_view key);

// The parts of a key ("a..b" has an empty middle part); the whole-tree keys
// give none. The views point into `key`.
std::vector<std::string_view> split(std::string_view key);

// The value under a key, or nullptr when absent (also when the path runs
// through a value that is not a mapping, and for the whole-tree keys).
const Value* find(const Dict& root, std::string_view key);
Value* find(Dict& root, std::string_view key);
// The same, raising KeyError for an absent key.
const Value& at(const Dict& root, std::string_view key);

// Checks that `key` can be written: it names something below the root and no
// part of its path holds a value that is not a mapping. Nothing is changed.
void check_writable(const Dict& root, std::string_view key);
// Stores `value` under `key`, making the missing mappings on its way.
void set(Dict& root, std::string_view key, Value value);
// Removes a key; KeyError when absent.
void erase(Dict& root, std::string_view key);

}  // namespace base::dotted
