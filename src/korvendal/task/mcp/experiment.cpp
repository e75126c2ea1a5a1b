#include "korvendal/task/mcp/experiment.hpp"

#include "base/output.hpp"

namespace korvendal::task::mcp {

std::mutex& experiment_lock() {
  static std::mutex mu;
  return mu;
}

base::Value run_experiment(const std::function<base::Value()>& experiment) {
  std::lock_guard lock(experiment_lock());
  base::SuppressStdout silence;
  return experiment();
}

}  // namespace korvendal::task::mcp
