// Trees of mappings addressed by dot-separated keys: "a.b.c" names the entry
// "c" of the mapping under "b" of the mapping under "a". The key "." (or "")
// names the whole tree.
//
// One walk for every store that keeps such a tree (the measurement server's
// configuration tree, the workflow framework's parameter registry). Errors
// name the key as it was asked:
//  - a missing key: KeyError whose message is the key's repr ("'Q9.x'");
//  - a write through a value that is not a mapping: TypeError "cannot write
//    'a.b.c': 'a.b' holds a int, not a mapping" (of a mapping kept whole as
//    its text, its keys not all texts: "... 'a.b' holds a mapping whose keys
//    are not all texts, which keys do not walk through");
//  - a write to the whole tree: ValueError "cannot write the whole tree under
//    the key '.'".
//
// Key patterns select names of one mapping of the tree (the configuration
// adapters' `keys`, local and server-backed alike): "*" and ".*" list the top
// level; otherwise the last dot-separated part is the keyword and the parts
// before it the namespace ("." when there are none). A keyword that ends in
// "*" and is not "*" itself selects the names that begin with it without that
// one "*"; any other keyword selects every name of the namespace. So "Q*"
// lists the top-level names beginning with "Q", "Q1.set*" the names under Q1
// beginning with "set", and "Q1.setting" every name under Q1. A pattern whose
// last part is empty ("" or "Q1.") raises IndexError naming it.
#pragma once

#include <string>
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

// A key pattern taken apart: the namespace ("." for the top level) and the
// keyword ("*" for every name, else the beginning of the names selected).
struct Pattern {
  std::string ns;
  std::string keyword;
  friend bool operator==(const Pattern&, const Pattern&) = default;
};
Pattern split_pattern(std::string_view pattern);

// The text names of the entries of the mapping under `ns` ("." or "": the
// top level) that begin with `keyword`, in stored order; "*" (or "") lists
// all, and a trailing "*" of the keyword is ignored. KeyError when `ns` is
// absent, TypeError when it holds no mapping.
List keys(const Dict& root, std::string_view ns, std::string_view keyword);

}  // namespace base::dotted
