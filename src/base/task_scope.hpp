// The span of a measurement task in this process, for answers that cannot
// change while a task runs (the configuration file a lookup finds, say):
// code that keeps such an answer keys it by `task_scope::current()` and
// finds it again while the same task runs, and anew for the next task.
//
// A `TaskScope` lives for a task's run. While none lives, `current()` is 0
// and nothing may be kept. Each new scope starts a new epoch, so an answer
// kept during one task is never used in the next (nor in a task that
// overlaps it: two tasks at once simply each look again once).
//
// Scopes nest on one thread: a scope made while another lives on the same
// thread belongs to it and starts no epoch of its own. A tool call that
// checks its arguments and then runs its task is one span this way (a
// scope around the whole call, the task's own inside it), and looks once.
#pragma once

#include <cstdint>

namespace base {

class TaskScope {
 public:
  TaskScope();
  ~TaskScope();
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

 private:
  bool outer_;
};

namespace task_scope {

// The epoch of the latest task that began while one or more run, or 0 when
// none runs.
std::uint64_t current();

}  // namespace task_scope

}  // namespace base
