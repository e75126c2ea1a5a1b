// A compile context over a configuration tree held in memory.
//
// A task reads the tree once, as it was at task start, and hands its
// builders one such context; `query` walks the dot-separated key locally.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.hpp"
#include "base/value.hpp"

namespace platform::razud {

class TreeContext : public base::Context {
 public:
  // `tree` is the whole configuration (a mapping).
  explicit TreeContext(base::Value tree);
  // The same over a tree shared with its other holders (not copied).
  explicit TreeContext(std::shared_ptr<const base::Value> tree);
  // The value under the key (a sub-mapping for an inner key; the whole tree
  // for "." or ""); base::KeyError with the key's repr when not stored.
  base::Value query(std::string_view key) const override;
  const base::Value& tree() const { return *tree_; }
  const std::shared_ptr<const base::Value>& shared_tree() const { return tree_; }

 private:
  std::shared_ptr<const base::Value> tree_;
};

}  // namespace platform::razud
