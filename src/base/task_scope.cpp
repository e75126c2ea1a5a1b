#include "base/task_scope.hpp"

#include <mutex>

namespace base {

namespace {

std::mutex scope_mutex;
std::uint64_t epoch = 0;
std::uint64_t running = 0;

}  // namespace

TaskScope::TaskScope() {
  std::lock_guard lock(scope_mutex);
  ++epoch;
  ++running;
}

TaskScope::~TaskScope() {
  std::lock_guard lock(scope_mutex);
  --running;
}

std::uint64_t task_scope::current() {
  std::lock_guard lock(scope_mutex);
  return running > 0 ? epoch : 0;
}

}  // namespace base
