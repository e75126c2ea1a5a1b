// What the settings written as a task starts replaced, so that a task that
// does not finish can put them back (server_core.hpp: task_begin's
// "settings").
//
// Settings are (key, value) pairs written in order into the configuration
// tree. Each pair is remembered with what its key held just before its
// write (what an earlier pair of the same start wrote there included) and
// the highest mapping of its path that the write made. Putting back goes
// latest first: a key that still holds exactly what the start wrote (kind
// and all: 0 is not 0.0) gets back what it held, or is removed when it held
// nothing, and so is the mapping its write made once that holds nothing but
// empty mappings. A key that another client has written since keeps that
// write, and so does every key the start did not write.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/value.hpp"

namespace platform::razud::put_back {

struct Step {
  std::string key;
  base::Value written;
  std::optional<base::Value> before;  // none: the key held nothing
  // Where it held nothing: the highest key of its path that held nothing
  // either (the key itself when its mapping was there).
  std::string made;
};
using Steps = std::vector<Step>;

// The steps of `pairs` ([key, value] lists, as the server binds them),
// worked out on `tree` as it stands before the first is written. None when
// a key is not a text (such pairs are refused when written).
Steps of(const base::Dict& tree, const base::List& pairs);

// Puts `steps` back on `tree` as it stands now, latest first: each change
// ({"op": "update", "key", "value"} or {"op": "delete", "key"}, as
// state.hpp's apply takes them) goes to `change`, which applies it to
// `tree` before the next one is worked out.
void put_back(const base::Dict& tree, const Steps& steps, const std::function<void(base::Value)>& change);

}  // namespace platform::razud::put_back
