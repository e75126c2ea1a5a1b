// The span of a measurement task in this process, for answers that cannot
// change while a task runs (the configuration file a lookup finds, say):
// code that keeps such an answer keys it by `task_scope::current()` and
// finds it again while the same task runs, and anew for the next task.
//
// A `TaskScope` lives for a task's run. While none lives, `current()` is 0
// and nothing may be kept. Each new scope starts a new epoch, so an answer
// kept during one task is never used in the next (nor in a task that
// overlaps it: two tasks at once simply each look again once).
#pragma once

#include <cstdint>

namespace base {

class TaskScope {
 public:
  TaskScope();
  ~TaskScope();
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;
};

namespace task_scope {

// The epoch of the latest task that began while one or more run, or 0 when
// none runs.
std::uint64_t current();

}  // namespace task_scope

}  // namespace base
