#include "platform/vuzave/namespace.hpp"

#include <atomic>

#include "base/dotted.hpp"
#include "base/errors.hpp"

namespace platform::vuzave {

using base::Value;
namespace dotted = base::dotted;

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

namespace {

std::uint64_t next_stamp() {
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}

}  // namespace

DictDriver::DictDriver(base::Dict tree) : tree_(std::move(tree)), stamp_(next_stamp()) {}

DictDriver::DictDriver(const DictDriver& other) : Store(other), tree_(other.tree_), stamp_(next_stamp()) {}

DictDriver& DictDriver::operator=(const DictDriver& other) {
  tree_ = other.tree_;
  stamp_ = next_stamp();
  return *this;
}

const Value* DictDriver::find(std::string_view key) const {
  if (dotted::whole_tree(key)) return &tree_;
  return dotted::find(tree_.as_dict(), key);
}

Value DictDriver::query(std::string_view key) const {
  if (dotted::whole_tree(key)) return tree_;
  return dotted::at(tree_.as_dict(), key);
}

Value DictDriver::keys(std::string_view pattern) const {
  const dotted::Pattern p = dotted::split_pattern(pattern);
  return dotted::keys(tree_.as_dict(), p.ns, p.keyword);
}

void DictDriver::update(std::string_view key, Value value) {
  stamp_ = next_stamp();
  dotted::set(tree_.as_dict(), key, std::move(value));
}

void DictDriver::update_many(const base::Dict& mapping) {
  for (const auto& [k, v] : mapping) {
    if (!k.is_text()) {
      throw base::TypeError("update_many: keys must be texts, not " + k.type_name() + " " + k.repr());
    }
    dotted::check_writable(tree_.as_dict(), k.as_text());
  }
  stamp_ = next_stamp();
  for (const auto& [k, v] : mapping) dotted::set(tree_.as_dict(), k.as_text(), v);
}

}  // namespace platform::vuzave
