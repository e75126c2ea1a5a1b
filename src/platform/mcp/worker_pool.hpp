// A fixed set of threads running queued jobs (the transports' tool calls).
//
// The queue is bounded: `try_post` refuses a job when `max_queued` jobs are
// waiting, so a flood of calls costs memory for at most that many and never
// a thread each. Threads are started by the constructor; when the system
// refuses some, the pool runs with those it got (a warning is logged), and
// when it refuses all, the constructor throws OSError. A job's exception is
// logged and dropped. `shutdown` runs what is queued, then joins.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::mcp {

class WorkerPool {
 public:
  WorkerPool(std::size_t threads, std::size_t max_queued);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a job; false (and the job is dropped) when the queue is full or
  // the pool is shutting down.
  bool try_post(std::function<void()> job);
  // Runs every queued job, then joins the threads. Idempotent.
  void shutdown();

  std::size_t threads() const { return threads_.size(); }
  std::size_t max_queued() const { return max_queued_; }

 private:
  void work();

  std::size_t max_queued_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace platform::mcp
