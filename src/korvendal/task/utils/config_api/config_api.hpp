// The config API over the measurement server's configuration tree: the five
// storage operations of a parameter registry, made through the measurement
// system's server proxy `s`. Every operation logs in first (s.login(), no
// arguments, once) and then makes its request(s); errors of the client pass
// through unchanged.
//
// Module names under which the registry's start-up finds it (its module
// table, korvendal/task/razud/lib/modules.cpp, wraps the five as storage
// operations): "korvendal.task.utils.config_api" and "utils.config_api".
#pragma once

#include <memory>
#include <string>

#include "base/value.hpp"

namespace korvendal::config_api {

// The value stored at a dot-separated key, unchanged.
base::Value query_config(const std::string& name);

// One write per entry, in order: a key that contains "." goes to
// s.update(key, value), any other key to s.ss().create(key, value) (the
// table taken afresh for each). Stops at the first failing write.
void update_config(const base::Dict& params);

// The whole tree of the newest stored snapshot (the first row of
// s.lookup()), or a new empty mapping when none is stored.
base::Value export_config();
// The same tree, shared and read-only: the tree kept from this process's
// last task start when it is that snapshot, without a copy. Either is held
// as a task's start tree is (platform/razud/stored.hpp, opened_small): a
// value of more than a few KiB may be kept as its wire text, a handle that
// materialize() reads whole.
std::shared_ptr<const base::Value> export_config_shared();

// Empties the whole configuration table (s.ss().clear()).
void clear_config();

// Removes one key (s.delete).
void delete_config(const std::string& name);

}  // namespace korvendal::config_api
