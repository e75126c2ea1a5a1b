// A change of the server's state (state.hpp) as its requests make one: its
// "op", then its fields, moved in.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

#include "base/value.hpp"

namespace platform::razud {

class ChangeOf {
 public:
  explicit ChangeOf(std::string_view op, std::size_t fields) {
    d_.reserve(fields + 1);
    d_.set_text("op", base::Value(op));
  }
  ChangeOf& with(std::string_view name, base::Value v) {
    d_.set_text(name, std::move(v));
    return *this;
  }
  base::Value done() { return base::Value(std::move(d_)); }

 private:
  base::Dict d_;
};

}  // namespace platform::razud
