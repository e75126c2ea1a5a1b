#include "base/task_scope.hpp"

#include <mutex>

namespace base {

namespace {

std::mutex scope_mutex;
std::uint64_t epoch = 0;
std::uint64_t running = 0;

// Whether a scope lives on this thread (the outermost one counts).
thread_local bool in_scope = false;

}  // namespace

TaskScope::TaskScope() : outer_(!in_scope) {
  if (!outer_) return;
  in_scope = true;
  std::lock_guard lock(scope_mutex);
  ++epoch;
  ++running;
}

TaskScope::~TaskScope() {
  if (!outer_) return;
  in_scope = false;
  std::lock_guard lock(scope_mutex);
  --running;
}

std::uint64_t task_scope::current() {
  std::lock_guard lock(scope_mutex);
  return running > 0 ? epoch : 0;
}

}  // namespace base
