// What every experiment tool of both tool sets shares: one process-wide
// experiment lock, held from before standard output is silenced until the
// answer is made, and the silencing itself. Cheap tools (`info`) take
// neither.
#pragma once

#include <functional>
#include <mutex>

#include "base/value.hpp"

namespace korvendal::task::mcp {

// The lock that keeps experiment tool calls from overlapping.
std::mutex& experiment_lock();

// Runs an experiment under the lock with standard output silenced and
// answers its result; the output is restored and the lock released also
// when it fails.
base::Value run_experiment(const std::function<base::Value()>& experiment);

}  // namespace korvendal::task::mcp
