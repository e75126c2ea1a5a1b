#include "platform/vuzave/namespace.hpp"

#include "base/errors.hpp"
#include "base/text.hpp"
#include "platform/razud/tree.hpp"

namespace platform::vuzave {

using base::Value;
namespace tree = platform::razud::tree;

KeyPattern split_key_pattern(std::string_view pattern) {
  if (pattern == "*" || pattern == ".*") return {".", "*"};
  const std::size_t dot = pattern.rfind('.');
  std::string_view keyword = dot == std::string_view::npos ? pattern : pattern.substr(dot + 1);
  std::string_view ns = dot == std::string_view::npos ? std::string_view() : pattern.substr(0, dot);
  if (keyword.empty()) {
    throw base::IndexError("key pattern " + base::repr_text(pattern) +
                           " ends in an empty part: nothing to select by");
  }
  if (keyword.back() == '*' && keyword != "*") {
    keyword.remove_suffix(1);
  } else {
    keyword = "*";
  }
  return {ns.empty() ? std::string(1, '.') : std::string(ns), std::string(keyword)};
}

void Store::no_member(std::string_view member) const {
  throw base::AttributeError("'" + type_name() + "' object has no attribute '" + std::string(member) + "'");
}

Value Store::keys(std::string_view) const { no_member("keys"); }
void Store::update(std::string_view, Value) { no_member("update"); }
const base::Dict& Store::dct() const { no_member("dct"); }
const Value* Store::find(std::string_view) const { no_member("find"); }

void Store::update_many(const base::Dict& mapping) {
  for (const auto& [k, v] : mapping) {
    if (!k.is_text()) {
      throw base::TypeError("update_many: keys must be texts, not " + k.type_name() + " " + k.repr());
    }
  }
  for (const auto& [k, v] : mapping) update(k.as_text(), v);
}

DictDriver::DictDriver(base::Dict tree) : tree_(std::move(tree)) {}

const Value* DictDriver::find(std::string_view key) const {
  if (key.empty() || key == ".") return &tree_;
  return tree::find(tree_.as_dict(), key);
}

Value DictDriver::query(std::string_view key) const {
  if (key.empty() || key == ".") return tree_;
  return tree::at(tree_.as_dict(), key);
}

Value DictDriver::keys(std::string_view pattern) const {
  const KeyPattern p = split_key_pattern(pattern);
  return tree::keys(tree_.as_dict(), p.ns, p.keyword);
}

void DictDriver::update(std::string_view key, Value value) {
  tree::set(tree_.as_dict(), key, std::move(value));
}

void DictDriver::update_many(const base::Dict& mapping) {
  for (const auto& [k, v] : mapping) {
    if (!k.is_text()) {
      throw base::TypeError("update_many: keys must be texts, not " + k.type_name() + " " + k.repr());
    }
    tree::check_writable(tree_.as_dict(), k.as_text());
  }
  for (const auto& [k, v] : mapping) tree::set(tree_.as_dict(), k.as_text(), v);
}

}  // namespace platform::vuzave
