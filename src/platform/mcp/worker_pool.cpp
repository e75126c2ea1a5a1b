/*
 * Runs jobs on a fixed set of threads fed from one bounded queue guarded by mu_. try_post appends
 * under the lock and wakes one worker; each worker waits on cv_, takes the front job and runs it.
 * shutdown sets stopping_, wakes every worker and joins them; a worker leaves only once the queue
 * is empty.
 */
#include "platform/mcp/worker_pool.hpp"

#include <exception>
#include <string>
#include <system_error>

#include "base/errors.hpp"
#include "platform/mcp/log.hpp"

namespace platform::mcp {

WorkerPool::WorkerPool(std::size_t threads, std::size_t max_queued) : max_queued_(max_queued) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  std::string refused;
  for (std::size_t i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error& e) {
      refused = e.what();
      break;
    }
  }
  if (threads_.empty())
    throw base::OSError("cannot start a thread for tool calls: " + refused);
  if (threads_.size() < threads)
    logger()->warn("tool calls run on {} threads instead of {}: {}", threads_.size(), threads, refused);
}

// work never looks at the jthread's stop token, so without shutdown the threads' own join would
// wait forever.
WorkerPool::~WorkerPool() { shutdown(); }

bool WorkerPool::try_post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || queue_.size() >= max_queued_) return false;
    queue_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

void WorkerPool::shutdown() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void WorkerPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, nothing left
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      // Run outside the lock, so a long job holds up neither the other workers nor try_post.
      job();
    } catch (const std::exception& e) {
      logger()->error("a queued job failed: {}", e.what());
    } catch (...) {
      logger()->error("a queued job failed with an exception of unknown type");
    }
  }
}

}  // namespace platform::mcp
