#include "platform/razud/context.hpp"

#include "base/errors.hpp"
#include "platform/razud/tree.hpp"

namespace platform::razud {

TreeContext::TreeContext(base::Value tree) : TreeContext(std::make_shared<const base::Value>(std::move(tree))) {}

TreeContext::TreeContext(std::shared_ptr<const base::Value> tree) : tree_(std::move(tree)) {
  if (!tree_ || !tree_->is_dict()) {
    throw base::TypeError("a compile context needs a mapping, not " +
                          (tree_ ? tree_->type_name() : std::string("nothing")));
  }
}

base::Value TreeContext::query(std::string_view key) const {
  if (key.empty() || key == ".") return *tree_;
  return tree::at(tree_->as_dict(), key);
}

}  // namespace platform::razud
