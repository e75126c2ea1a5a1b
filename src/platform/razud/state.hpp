// The measurement server's state and the changes that move it.
//
// The server holds in memory what every request needs: the configuration
// tree, the instrument settings and the id counters (`State`). Snapshots,
// tasks and records live in the store (store.hpp) and are read on demand.
//
// Every change of the state is one value (a mapping with "op"), applied by
// `apply` both when a request makes it and when the store's change log is
// replayed at start, so a restarted server ends in exactly the state it
// acknowledged. `apply` checks before it changes: a change that fails leaves
// the state as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "base/value.hpp"

namespace platform::razud {

inline constexpr std::size_t kSnapshotLimit = 100;

struct Snapshot {
  std::int64_t tid = 0;
  std::string kind;  // "task" or "checkpoint"
  double time = 0;
  base::Value tree;
};

struct TaskInfo {
  std::string title;
  std::string signal;
  std::string status;  // "running", "finished", "failed", "cancelled"
  std::string error;
  std::int64_t rid = 0;  // 0: no record
};

struct State {
  base::Dict tree;
  base::Dict instruments;            // "DEV.CH.Prop" -> value
  std::int64_t last_tid = 0;         // task ids and checkpoint ids
  std::int64_t last_rid = 0;         // record ids
  std::int64_t seq = 0;              // number of changes applied
  // Counts the changes that may have changed the tree (a write of what is
  // there already does not): a tree of the same count is the same tree.
  // Held in memory only.
  std::uint64_t tree_changes = 0;
  // What the tree and the instrument settings take in their encoded form
  // (wire.hpp), kept by every change (recount() works them out afresh).
  // Held in memory only.
  std::size_t tree_bytes = 2;
  std::size_t instrument_bytes = 2;
  // The entries that the mappings of each hold at any depth (stored.hpp's
  // entries), kept the same way.
  std::size_t tree_entries = 0;
  std::size_t instrument_entries = 0;
};

// What the changes of one request may make the tree and the instrument
// settings take: with `reserve` bytes beside them (the chip and the rest
// of a task's start), no more than `limit`, the longest answer a client
// reads. A change that would go beyond it and grow them is refused with a
// ValueError that begins with "METHOD(): " and names the key, its size and
// the limit; nothing of it is applied. A change that does not grow them is
// applied also when they are beyond it (a state of an earlier version).
// So is a write that would make them nest more than `max_nesting`
// containers one inside another (counted as stored.hpp's nesting does) on
// the way to the key it writes: the reader of every message refuses one
// that nests deeper than it allows. And so is a write that would make
// their mappings hold more than `max_entries` entries together (what a
// client's memory and its reading of a task's start grow with, beside the
// bytes), naming the key, its entries and the limit.
struct Budget {
  std::string_view method;
  std::size_t limit = std::numeric_limits<std::size_t>::max();
  std::size_t reserve = 0;
  std::size_t max_nesting = std::numeric_limits<std::size_t>::max();
  std::size_t max_entries = std::numeric_limits<std::size_t>::max();
  // The room that the settings of running tasks keep in the tree, bytes
  // and entries, until each task ends (they are written as it finishes):
  // counted beside the tree, and named in a refusal when there is some.
  std::size_t held = 0;
  std::size_t held_entries = 0;
};

// How a refusal names what `held` and `held_entries` keep room for.
inline constexpr std::string_view kHeldSettings = "the settings of running tasks";

// "more than the N that they may hold together (RAZUD_MAX_TREE_ENTRIES)",
// after the entries of the configuration tree and the instrument settings:
// how a refusal states the bound on entries.
std::string beyond_entries(std::size_t max_entries);

// Applies one change to the tree, the instruments and the counters. Changes:
//   {"op": "update", "key", "value"}     {"op": "create", "key", "value"}
//   {"op": "batchup", "pairs"}           {"op": "delete", "key"}
//   {"op": "clear"}                      {"op": "write", "name", "value"}
//   {"op": "checkpoint", "tid", "time"}
//   {"op": "task_begin", "tid", "title", "signal", "hooks", "time"}
//   {"op": "task_end", "tid", "hooks", "status", "error", "rid"[, "settings"]}
//     (a finished task's settings, written ahead of its hooks, as one
//     write with them)
//   {"op": "cancel", "tid"}
// Pairs and hooks are lists of [key, value] pairs (lists of the server's
// form, stored.hpp, are opened). What a change does to tasks, snapshots and
// records the store records beside it. The values of a change taken over
// move into the state; values of the server's form keep it small.
void apply(State& state, base::Value&& change, const Budget& budget = {});
void apply(State& state, const base::Value& change);

// The tree as a task that starts with `settings` and `hooks` ([key, value]
// pairs, taken over) has it: the settings written as a "batchup", then the
// hooks as a "task_begin" writes them, each all or none within `budget`
// and refused as those changes are: `use` is given the state with its tree
// and counters so written, which are then put back as they were, also when
// a write or `use` raises (the state is left as it is). What it costs grows
// with the pairs, not with the tree (no copy of it is made).
void with_written(State& state, base::Value&& settings, base::Value&& hooks, const Budget& budget,
                  const std::function<void(const State&)>& use);

// Raises the refusal of `budget` that applying an "update", "create" or
// "write" would raise, before anything is recorded of it (other changes
// are checked as they are applied).
void check_budget(const State& state, const base::Value& change, const Budget& budget);

// Works out tree_bytes, instrument_bytes and the entries afresh.
void recount(State& state);

}  // namespace platform::razud
