#include "platform/razud/context.hpp"

#include "base/errors.hpp"
#include "platform/razud/stored.hpp"
#include "platform/razud/tree.hpp"

namespace platform::razud {

using base::Value;

TreeContext::TreeContext(base::Value tree) : TreeContext(std::make_shared<const base::Value>(std::move(tree))) {}

TreeContext::TreeContext(std::shared_ptr<const base::Value> tree) : tree_(std::move(tree)) {
  if (!tree_ || !tree_->is_dict()) {
    throw base::TypeError("a compile context needs a mapping, not " +
                          (tree_ ? tree_->type_name() : std::string("nothing")));
  }
}

base::Value TreeContext::query(std::string_view key) const {
  // Values kept as their wire text (a client's task-start tree, see
  // wire::opened_small) are read whole here, where they are asked for.
  if (key.empty() || key == ".") return wire::materialize(*tree_);
  return wire::materialize(Value(tree::at(tree_->as_dict(), key)));
}

}  // namespace platform::razud
