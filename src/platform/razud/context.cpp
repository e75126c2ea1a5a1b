#include "platform/razud/context.hpp"

#include "base/errors.hpp"
#include "platform/razud/tree.hpp"

namespace platform::razud {

TreeContext::TreeContext(base::Value tree) : tree_(std::move(tree)) {
  if (!tree_.is_dict()) {
    throw base::TypeError("a compile context needs a mapping, not " + tree_.type_name());
  }
}

base::Value TreeContext::query(std::string_view key) const {
  if (key.empty() || key == ".") return tree_;
  return tree::at(tree_.as_dict(), key);
}

}  // namespace platform::razud
