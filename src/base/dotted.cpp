#include "base/dotted.hpp"

#include <string>

#include "base/errors.hpp"
#include "base/text.hpp"

namespace base::dotted {

namespace {

[[noreturn]] void missing(std::string_view key) { throw KeyError(repr_text(key)); }

// The first n parts joined again: the key of the n-th mapping on the way.
std::string_view prefix(std::string_view key, const std::vector<std::string_view>& parts,
                        std::size_t n) {
  const std::string_view& last = parts[n - 1];
  return key.substr(0, static_cast<std::size_t>(last.data() - key.data()) + last.size());
}

[[noreturn]] void not_a_mapping(std::string_view key, const std::vector<std::string_view>& parts,
                                std::size_t n, const Value& v) {
  throw TypeError("cannot write " + repr_text(key) + ": " + repr_text(prefix(key, parts, n)) +
                  " holds a " + v.type_name() + ", not a mapping");
}

template <class D, class V>
V* walk(D& root, std::string_view key) {
  if (whole_tree(key)) return nullptr;
  D* d = &root;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = key.find('.', start);
    const std::string_view part =
        key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    V* v = d->find(Value(part));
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
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const Value* v = d->find(Value(parts[i]));
    if (!v) return;
    if (!v->is_dict()) not_a_mapping(key, parts, i + 1, *v);
    d = &v->as_dict();
  }
}

void set(Dict& root, std::string_view key, Value value) {
  check_writable(root, key);
  const auto parts = split(key);
  Dict* d = &root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    Value* v = d->find(Value(parts[i]));
    if (!v) {
      d->set(Value(parts[i]), Dict());
      v = d->find(Value(parts[i]));
    }
    d = &v->as_dict();
  }
  d->set(Value(parts.back()), std::move(value));
}

void erase(Dict& root, std::string_view key) {
  if (whole_tree(key)) missing(key);
  const auto parts = split(key);
  Dict* d = &root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    Value* v = d->find(Value(parts[i]));
    if (!v || !v->is_dict()) missing(key);
    d = &v->as_dict();
  }
  if (!d->erase(Value(parts.back()))) missing(key);
}

}  // namespace base::dotted
