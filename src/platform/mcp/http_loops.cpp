// The HTTP transport's loops, helper threads and tool-call gate.
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/errors.hpp"
#include "platform/mcp/http_detail.hpp"
#include "platform/mcp/log.hpp"

namespace platform::mcp::http_detail {

// ---- Loop ---------------------------------------------------------------------

Loop::Loop() {
  // A monotonic clock means wall-clock jumps cannot fire the timer early. Non-blocking means the
  // watchdog's read never stalls. CLOEXEC keeps the descriptor out of child processes.
  stuck_timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (stuck_timer < 0)
    throw base::OSError(std::string("cannot create a timer for the HTTP transport: ") + std::strerror(errno));
}

Loop::~Loop() {
  if (stuck_timer >= 0) ::close(stuck_timer);
}

// A zeroed itimerspec disarms the timer. it_interval stays zero, so the timer fires only once; for
// 10 ms it_value is 0 s and 10,000,000 ns.
void Loop::set_stuck_timer(bool on) {
  itimerspec when{};
  if (on) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(kStuckAfter).count();
    when.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    when.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  }
  ::timerfd_settime(stuck_timer, 0, &when, nullptr);
}

void Loop::enter_call() {
  std::lock_guard lock(mu);
  ++in_call;
  // The mark is set when the last free thread enters a call. The `!stuck_since` test keeps the
  // first time, so later entries do not re-arm the timer.
  if (in_call >= threads && !stuck_since) {
    stuck_since = Clock::now();
    set_stuck_timer(true);
  }
}

void Loop::leave_call() {
  std::lock_guard lock(mu);
  --in_call;
  // As soon as one thread is free again the mark is cleared and the timer disarmed, so a quick
  // call never wakes the watchdog.
  if (in_call < threads && stuck_since) {
    stuck_since.reset();
    set_stuck_timer(false);
  }
}

std::optional<Clock::time_point> Loop::check_stuck(Clock::time_point now) {
  std::lock_guard lock(mu);
  if (!stuck_since) return std::nullopt;
  if (now - *stuck_since < kStuckAfter) return *stuck_since + kStuckAfter;
  // Every thread of this loop has been inside a call for a while: another
  // thread serves its other connections. It stays while the loop needs it
  // and for kHelperLinger after, so that the next call finds it there.
  try {
    helpers.emplace_back([this] {
      std::optional<Clock::time_point> spare_since;
      for (;;) {
        // This returns after one handler, or after kHelperLinger with nothing to do, so the helper
        // re-checks the spare count at least that often.
        ioc.run_one_for(kHelperLinger);
        std::lock_guard inner(mu);
        const auto t = Clock::now();
        // This count includes the helper itself. With threads 2 and in_call 1 it gives 1: only
        // this thread is free, so it is still needed.
        if (threads - in_call <= 1) {
          spare_since.reset();
        } else if (!spare_since) {
          spare_since = t;
        }
        if (ioc.stopped() || (spare_since && t - *spare_since >= kHelperLinger)) {
          // The count drops under `mu`, so enter_call sees it at once. A thread cannot join
          // itself, so its id is recorded for reap_helpers.
          --threads;
          finished_helpers.push_back(std::this_thread::get_id());
          if (wake_watchdog) wake_watchdog();  // to join this thread
          return;
        }
      }
    });
    // The count rises only after the thread started. With one more thread, in_call is below
    // threads, so the stuck state ends.
    ++threads;
    stuck_since.reset();
    set_stuck_timer(false);
    return std::nullopt;
  } catch (const std::system_error& e) {
    logger()->warn("HTTP transport: cannot start a helper thread: {}", e.what());
    // Restarting the mark retries the spawn kStuckAfter from now.
    stuck_since = now;  // try again later
    return now + kStuckAfter;
  }
}

void Loop::reap_helpers() {
  std::vector<std::jthread> done;
  {
    std::lock_guard lock(mu);
    for (auto id : finished_helpers) {
      auto it = std::find_if(helpers.begin(), helpers.end(), [&](const std::jthread& t) { return t.get_id() == id; });
      if (it != helpers.end()) {
        // Each finished jthread is moved out, so its join happens when `done` is destroyed, after
        // `mu` is released.
        done.push_back(std::move(*it));
        helpers.erase(it);
      }
    }
    finished_helpers.clear();
  }
  // jthreads join here, outside the lock.
}

std::vector<std::shared_ptr<Connection>> Loop::snapshot() {
  std::lock_guard lock(mu);
  std::vector<std::shared_ptr<Connection>> out;
  out.reserve(connections.size());
  // weak_ptr::lock skips connections already being destroyed. The shared_ptrs returned keep the
  // others alive while the caller posts to them.
  for (auto& [ptr, weak] : connections)
    if (auto c = weak.lock()) out.push_back(std::move(c));
  return out;
}

// ---- CallGate -----------------------------------------------------------------

bool CallGate::try_take() {
  // The decrement happens only while `n` is positive, so free_ never goes below zero. A failed
  // compare_exchange_weak reloads `n` and retries.
  std::int64_t n = free_.load();
  while (n > 0)
    if (free_.compare_exchange_weak(n, n - 1)) return true;
  return false;
}

void CallGate::give_back() { free_.fetch_add(1); }

bool CallGate::queue(std::function<void()> job) {
  std::lock_guard lock(mu_);
  if (queue_.size() >= max_queued_) return false;
  queue_.push_back(std::move(job));
  // queued_ mirrors the deque size, so has_queued and next can test for work without taking the
  // lock.
  queued_.store(queue_.size());
  return true;
}

std::function<void()> CallGate::next() {
  // A slot is taken before the lock. If another thread emptied the queue in between, the slot is
  // given back.
  if (queued_.load() == 0 || !try_take()) return {};
  std::lock_guard lock(mu_);
  if (queue_.empty()) {
    give_back();
    return {};
  }
  auto job = std::move(queue_.front());
  queue_.pop_front();
  queued_.store(queue_.size());
  return job;
}

void CallGate::end() {
  // Only the call that brings in_flight_ to zero notifies. Taking mu_ first keeps the wakeup from
  // slipping in between wait_idle's predicate check and its wait.
  if (in_flight_.fetch_sub(1) != 1) return;
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

void CallGate::wait_idle() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return in_flight_.load() == 0; });
}

// ---- Shared -------------------------------------------------------------------

void Shared::opened() {
  std::lock_guard lock(mu);
  ++live;
}

void Shared::closed() {
  std::lock_guard lock(mu);
  // The last connection to close wakes whoever waits on `cv`.
  if (--live == 0) cv.notify_all();
}

void drain_calls(Shared& shared, Loop& loop) {
  // next() has already taken a slot for each job, and give_back returns it afterwards. enter_call
  // and leave_call let the watchdog see this thread inside a call.
  while (auto job = shared.calls.next()) {
    loop.enter_call();
    // Catching here means a throwing job still leaves its call and returns its slot.
    try {
      job();
    } catch (const std::exception& e) {
      logger()->error("a queued tool call failed outside the tool: {}", e.what());
    }
    loop.leave_call();
    shared.calls.give_back();
  }
}

}  // namespace platform::mcp::http_detail
