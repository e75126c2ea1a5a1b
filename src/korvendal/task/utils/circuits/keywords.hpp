// Further named arguments of a builder: element name to a bias override, or
// qubit (amplifier) name to the with clause of its statement. Insertion
// order is kept; a name given twice keeps its first place and its last value.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/value.hpp"

namespace korvendal::circuits {

class Keywords {
 public:
  using Entry = std::pair<std::string, base::Value>;

  Keywords() = default;
  Keywords(std::initializer_list<Entry> entries);
  // From a mapping with text keys; TypeError for any other value or key.
  static Keywords from_value(const base::Value& mapping);

  // The value given under `name`, or nullptr.
  const base::Value* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  void set(std::string name, base::Value value);

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

}  // namespace korvendal::circuits
