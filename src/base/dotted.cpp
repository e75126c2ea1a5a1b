/*
 * Walks, writes and lists trees of Dict values addressed by dotted keys. Lookups share one
 * template walk, used by both the const and the mutable find, which reads the key dot by dot
 * without splitting it. Writes and erasures split the key first and step through every part but
 * the last. set runs check_writable before it changes anything, so a path blocked by a value that
 * is not a mapping raises before any missing mapping is made. split_pattern takes a key pattern
 * apart into the namespace and keyword that keys expects.
 */
#include "base/dotted.hpp"

#include <algorithm>

#include <string>

#include "base/errors.hpp"
#include "base/kind_words.hpp"
#include "base/text.hpp"

namespace base::dotted {

namespace {

[[noreturn]] void missing(std::string_view key) { throw KeyError(repr_text(key)); }

// The first n parts joined again: the key of the n-th mapping on the way.
std::string_view prefix(std::string_view key, const std::vector<std::string_view>& parts,
                        std::size_t n) {
  // `parts` must come from split of this same key: the prefix ends where the n-th view ends,
  // measured from the start of key. For "a.b.c" and n 2 that is offset 2 plus size 1, giving
  // "a.b".
  const std::string_view& last = parts[n - 1];
  return key.substr(0, static_cast<std::size_t>(last.data() - key.data()) + last.size());
}

// What a value that keys do not walk through is, in words. A handle that
// stands for a mapping is one that a store keeps whole, as its text, since
// its keys are not all texts (the measurement server's form of one).
std::string no_mapping(const Value& v) {
  // Callers reach this only for values that is_dict refuses, so a type name of "dict" marks the
  // mapping kept as its text; any other kind is named by kind_in_words.
  if (v.type_name() == "dict") return "a mapping whose keys are not all texts, which keys do not walk through";
  return kind_in_words(v) + ", not a mapping";
}

[[noreturn]] void not_a_mapping(std::string_view key, const std::vector<std::string_view>& parts,
                                std::size_t n, const Value& v) {
  throw TypeError("cannot write " + repr_text(key) + ": " + repr_text(prefix(key, parts, n)) + " holds " +
                  no_mapping(v));
}

template <class D, class V>
V* walk(D& root, std::string_view key) {
  // The whole-tree keys name the root itself, which is no Value, so the walk gives nullptr.
  if (whole_tree(key)) return nullptr;
  D* d = &root;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = key.find('.', start);
    const std::string_view part =
        key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    V* v = d->find_text(part);
    // A missing part ends the walk with nullptr. At the last part the value is returned whatever
    // its kind, while a non-mapping earlier on the path also gives nullptr rather than an error.
    if (!v || dot == std::string_view::npos) return v;
    if (!v->is_dict()) return nullptr;
    d = &v->as_dict();
    start = dot + 1;
  }
}

}  // namespace

bool whole_tree(std::string_view key) { return key.empty() || key == "."; }

std::vector<std::string_view> split(std::string_view key) {
  std::vector<std::string_view> parts;
  if (whole_tree(key)) return parts;
  // One part per dot plus one, so empty parts are kept: "a..b" gives 3 parts and "a." gives 2.
  parts.reserve(static_cast<std::size_t>(std::count(key.begin(), key.end(), '.')) + 1);
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = key.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(key.substr(start));
      return parts;
    }
    parts.push_back(key.substr(start, dot - start));
    start = dot + 1;
  }
}

const Value* find(const Dict& root, std::string_view key) {
  return walk<const Dict, const Value>(root, key);
}

Value* find(Dict& root, std::string_view key) { return walk<Dict, Value>(root, key); }

const Value& at(const Dict& root, std::string_view key) {
  const Value* v = find(root, key);
  if (!v) missing(key);
  return *v;
}

void check_writable(const Dict& root, std::string_view key) {
  if (whole_tree(key)) {
    throw ValueError("cannot write the whole tree under the key " + repr_text(key));
  }
  const auto parts = split(key);
  const Dict* d = &root;
  // Only the parts before the last are checked, and the first absent one ends the check, since set
  // then makes it and everything under it as new mappings.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const Value* v = d->find_text(parts[i]);
    if (!v) return;
    // The first i + 1 parts name the blocking value: for "a.b.c" with an int under "a.b", i is 1
    // and the message names 'a.b'.
    if (!v->is_dict()) not_a_mapping(key, parts, i + 1, *v);
    d = &v->as_dict();
  }
}

void set(Dict& root, std::string_view key, Value value) {
  // Checking first means a blocked path raises before any mapping is made, and as_dict below only
  // ever meets mappings. It also rules out the whole-tree keys, which would leave parts empty for
  // parts.back().
  check_writable(root, key);
  const auto parts = split(key);
  Dict* d = &root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    Value* v = d->find_text(parts[i]);
    if (!v) {
      d->set(Value(parts[i]), Dict());
      // The new mapping is looked up again after set, so v points at the stored entry.
      v = d->find_text(parts[i]);
    }
    d = &v->as_dict();
  }
  d->set(Value(parts.back()), std::move(value));
}

void erase(Dict& root, std::string_view key) {
  // Erasing the whole tree is a KeyError, while writing it is a ValueError from check_writable.
  if (whole_tree(key)) missing(key);
  const auto parts = split(key);
  Dict* d = &root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    Value* v = d->find_text(parts[i]);
    // A path through a value that is not a mapping counts as absent here, not as a TypeError.
    if (!v || !v->is_dict()) missing(key);
    d = &v->as_dict();
  }
  if (!d->erase(Value(parts.back()))) missing(key);
}

Pattern split_pattern(std::string_view pattern) {
  if (pattern == "*" || pattern == ".*") return {".", "*"};
  const std::size_t dot = pattern.rfind('.');
  std::string_view keyword = dot == std::string_view::npos ? pattern : pattern.substr(dot + 1);
  const std::string_view ns = dot == std::string_view::npos ? std::string_view() : pattern.substr(0, dot);
  if (keyword.empty()) {
    throw IndexError("key pattern " + repr_text(pattern) + " ends in an empty part: nothing to select by");
  }
  // "Q1.set*" gives {"Q1", "set"}, while "Q1.setting" and "a.*" keep every name: {"Q1", "*"} and
  // {"a", "*"}. ".x" has an empty namespace and becomes {".", "*"}.
  if (keyword.back() == '*' && keyword != "*") {
    keyword.remove_suffix(1);
  } else {
    keyword = "*";
  }
  // (Built in place: GCC 12 warns on a text assigned from a literal here.)
  return {ns.empty() ? std::string(1, '.') : std::string(ns), std::string(keyword)};
}

List keys(const Dict& root, std::string_view ns, std::string_view keyword) {
  const Dict* d = &root;
  if (!whole_tree(ns)) {
    const Value& v = at(root, ns);
    if (!v.is_dict()) throw TypeError(repr_text(ns) + " holds " + no_mapping(v));
    d = &v.as_dict();
  }
  // Stripping the star turns "*" into "", which every text name starts with, so both forms list
  // all names.
  if (!keyword.empty() && keyword.back() == '*') keyword.remove_suffix(1);
  List out;
  for (const auto& [k, v] : *d) {
    // Keys that are not texts are never listed.
    if (k.is_text() && k.as_text().starts_with(keyword)) out.push_back(k);
  }
  return out;
}

}  // namespace base::dotted
