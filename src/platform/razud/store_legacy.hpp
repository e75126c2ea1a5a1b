// The earlier form of a state: a JSON state file and its journal, read to
// be migrated into a database (see store.hpp).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "base/value.hpp"
#include "platform/razud/state.hpp"
#include "platform/razud/store.hpp"

namespace platform::razud {

struct Legacy {
  State state;
  std::deque<Snapshot> snapshots;  // newest first
  std::map<std::int64_t, TaskInfo> tasks;
  std::map<std::int64_t, base::Value> records;
};

// The earlier state file (its text, read from `path`) with its journal
// replayed. A journal record that cannot be read or applied is an error,
// unless it is the last one (a crash in mid-write left it; it was never
// acknowledged).
Legacy read_legacy(const std::string& path, const std::string& text);

// What the file `fd` has open holds, from its start (`path` names it).
std::string read_from(int fd, const std::string& path);

}  // namespace platform::razud
