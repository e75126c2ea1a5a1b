#include "platform/razud/tree.hpp"

#include "base/errors.hpp"
#include "base/text.hpp"

namespace platform::razud::tree {

using base::Value;

namespace {

bool whole_tree(std::string_view key) { return key.empty() || key == "."; }

[[noreturn]] void missing(std::string_view key) { throw base::KeyError(base::repr_text(key)); }

std::string prefix(const std::vector<std::string>& parts, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out.push_back('.');
    out += parts[i];
  }
  return out;
}

[[noreturn]] void not_a_mapping(std::string_view key, const std::vector<std::string>& parts,
                                std::size_t n, const Value& v) {
  throw base::TypeError("cannot write " + base::repr_text(key) + ": " +
                        base::repr_text(prefix(parts, n)) + " holds a " + v.type_name() +
                        ", not a mapping");
}

}  // namespace

std::vector<std::string> split(std::string_view key) {
  std::vector<std::string> parts;
  if (whole_tree(key)) return parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = key.find('.', start);
    if (dot == std::string_view::npos) {
      parts.emplace_back(key.substr(start));
      return parts;
    }
    parts.emplace_back(key.substr(start, dot - start));
    start = dot + 1;
  }
}

const Value* find(const base::Dict& root, std::string_view key) {
  if (whole_tree(key)) return nullptr;
  const base::Dict* d = &root;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = key.find('.', start);
    const std::string_view part =
        key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    const Value* v = d->find_text(part);
    if (!v) return nullptr;
    if (dot == std::string_view::npos) return v;
    if (!v->is_dict()) return nullptr;
    d = &v->as_dict();
    start = dot + 1;
  }
}

const Value& at(const base::Dict& root, std::string_view key) {
  const Value* v = find(root, key);
  if (!v) missing(key);
  return *v;
}

void check_writable(const base::Dict& root, std::string_view key) {
  if (whole_tree(key)) throw base::ValueError("cannot write the whole tree under the key " +
                                              base::repr_text(key));
  const auto parts = split(key);
  const base::Dict* d = &root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const Value* v = d->find(Value(parts[i]));
    if (!v) return;
    if (!v->is_dict()) not_a_mapping(key, parts, i + 1, *v);
    d = &v->as_dict();
  }
}

void set(base::Dict& root, std::string_view key, Value value) {
  check_writable(root, key);
  const auto parts = split(key);
  base::Dict* d = &root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    Value* v = d->find(Value(parts[i]));
    if (!v) {
      d->set(Value(parts[i]), base::Dict());
      v = d->find(Value(parts[i]));
    }
    d = &v->as_dict();
  }
  d->set(Value(parts.back()), std::move(value));
}

void erase(base::Dict& root, std::string_view key) {
  if (whole_tree(key)) missing(key);
  const auto parts = split(key);
  base::Dict* d = &root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    Value* v = d->find(Value(parts[i]));
    if (!v || !v->is_dict()) missing(key);
    d = &v->as_dict();
  }
  if (!d->erase(Value(parts.back()))) missing(key);
}

base::List keys(const base::Dict& root, std::string_view ns, std::string_view keyword) {
  const base::Dict* d = &root;
  if (!whole_tree(ns)) {
    const Value& v = at(root, ns);
    if (!v.is_dict()) {
      throw base::TypeError(base::repr_text(ns) + " holds a " + v.type_name() +
                            ", not a mapping");
    }
    d = &v.as_dict();
  }
  if (!keyword.empty() && keyword.back() == '*') keyword.remove_suffix(1);
  base::List out;
  for (const auto& [k, v] : *d) {
    if (!k.is_text()) continue;
    if (k.as_text().starts_with(keyword)) out.push_back(k);
  }
  return out;
}

std::size_t leaf_count(const Value& v) {
  if (!v.is_dict() || v.as_dict().empty()) return 1;
  std::size_t n = 0;
  for (const auto& [k, e] : v.as_dict()) n += leaf_count(e);
  return n;
}

}  // namespace platform::razud::tree
