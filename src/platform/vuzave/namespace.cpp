/*
 * Supplies the Store defaults and the in-memory DictDriver. Store's optional members all raise
 * AttributeError through no_member. DictDriver reads either its own mapping or a borrowed shared
 * tree, copies the shared one on the first write, and takes a fresh process-wide stamp when
 * constructed, copied or written, so equal stamps mean an unchanged tree.
 */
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

// These bodies need no return: no_member is noreturn and always throws.
Value Store::keys(std::string_view) const { no_member("keys"); }
void Store::update(std::string_view, Value) { no_member("update"); }
const base::Dict& Store::dct() const { no_member("dct"); }
const Value* Store::find(std::string_view) const { no_member("find"); }

void Store::update_many(const base::Dict& mapping) {
  for (const auto& [k, v] : mapping) {
    // Every key is checked in a first pass, so a non-text key leaves nothing written; a failing
    // update later can still leave earlier writes in place.
    if (!k.is_text()) {
      throw base::TypeError("update_many: keys must be texts, not " + k.type_name() + " " + k.repr());
    }
  }
  for (const auto& [k, v] : mapping) update(k.as_text(), v);
}

namespace {

// Pre-increment makes the first stamp 1, so a store never hands out 0, the stamp that means
// "cannot tell".
std::uint64_t next_stamp() {
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}

}  // namespace

DictDriver::DictDriver(base::Dict tree) : tree_(std::move(tree)), stamp_(next_stamp()) {}

// tree_ starts as an empty mapping so it stays a mapping as declared; a null pointer is reported
// as "nothing".
DictDriver::DictDriver(std::shared_ptr<const Value> tree) : tree_(base::Dict()), stamp_(next_stamp()) {
  if (!tree || !tree->is_dict()) {
    throw base::TypeError("a DictDriver reads a mapping, not " + (tree ? tree->type_name() : std::string("nothing")));
  }
  shared_ = std::move(tree);
}

// The copy reads the same shared tree as the original until one of them writes; only the stamp
// differs.
DictDriver::DictDriver(const DictDriver& other)
    : Store(other), tree_(other.tree_), shared_(other.shared_), stamp_(next_stamp()) {}

DictDriver& DictDriver::operator=(const DictDriver& other) {
  tree_ = other.tree_;
  shared_ = other.shared_;
  stamp_ = next_stamp();
  return *this;
}

// Copy on write: tree_ takes the shared value and shared_ is dropped, so every later read goes
// through tree_.
base::Dict& DictDriver::own() {
  if (shared_) {
    tree_ = *shared_;
    shared_.reset();
  }
  return tree_.as_dict();
}

const Value* DictDriver::find(std::string_view key) const {
  if (dotted::whole_tree(key)) return &tree();
  return dotted::find(tree().as_dict(), key);
}

Value DictDriver::query(std::string_view key) const {
  if (dotted::whole_tree(key)) return tree();
  return dotted::at(tree().as_dict(), key);
}

Value DictDriver::keys(std::string_view pattern) const {
  const dotted::Pattern p = dotted::split_pattern(pattern);
  return dotted::keys(tree().as_dict(), p.ns, p.keyword);
}

void DictDriver::update(std::string_view key, Value value) {
  // The stamp is taken before the write, so even a write that throws counts as a possible change.
  stamp_ = next_stamp();
  dotted::set(own(), key, std::move(value));
}

void DictDriver::update_many(const base::Dict& mapping) {
  for (const auto& [k, v] : mapping) {
    if (!k.is_text()) {
      throw base::TypeError("update_many: keys must be texts, not " + k.type_name() + " " + k.repr());
    }
    // Keys are checked against the current tree before own(), so a rejected mapping neither copies
    // a shared tree nor takes a new stamp.
    dotted::check_writable(tree().as_dict(), k.as_text());
  }
  stamp_ = next_stamp();
  base::Dict& root = own();
  for (const auto& [k, v] : mapping) dotted::set(root, k.as_text(), v);
}

}  // namespace platform::vuzave
