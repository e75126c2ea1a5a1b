/*
 * Sources, tokens and registrations share one CancelState through shared_ptr. cancel sets the
 * atomic flag and the reason under the mutex and wakes waiters. It then drains the callback map
 * one entry at a time with the lock released, recording which id is running and on which thread,
 * so that a Registration reset on another thread can wait for that callback to return. cancelled()
 * reads the atomic without the lock; everything else goes through the mutex. A thread-local token
 * and a mutex-guarded program-wide token are swapped in by scope objects, each of which restores
 * the token it replaced.
 */
#include "base/cancel.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace base {

namespace detail {

// mu guards reason, callbacks, next_id, running and running_on; cancelled is atomic so that
// cancelled() needs no lock.
struct CancelState {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> cancelled{false};
  std::string reason;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  // Ids start at 1 so that 0 can mean both an empty Registration and nothing running.
  std::uint64_t next_id = 1;
  // The callback being run by the cancelling thread, if any.
  std::uint64_t running = 0;
  // The thread that cancels. reset compares against it so that a callback which resets its own
  // registration does not wait on itself.
  std::thread::id running_on;
};

}  // namespace detail

using detail::CancelState;

// ---- Registration -----------------------------------------------------------

CancelToken::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

// The self-check matters: reset would otherwise drop the very state about to be moved in.
CancelToken::Registration& CancelToken::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CancelToken::Registration::~Registration() { reset(); }

// A default-made or moved-from Registration has no state and does nothing. After reset returns,
// its callback neither runs nor will start.
void CancelToken::Registration::reset() {
  if (!state_) return;
  {
    std::unique_lock lock(state_->mu);
    // erase finds nothing once cancel has extracted the entry. The wait is needed only when that
    // entry is the one another thread is running now; otherwise it has already returned.
    if (state_->callbacks.erase(id_) == 0 && state_->running == id_ &&
        state_->running_on != std::this_thread::get_id()) {
      // cancel notifies after each callback, and the predicate rechecks, so spurious wakeups are
      // harmless.
      state_->cv.wait(lock, [&] { return state_->running != id_; });
    }
  }
  state_.reset();
  id_ = 0;
}

// ---- CancelToken ------------------------------------------------------------

bool CancelToken::cancelled() const { return state_ && state_->cancelled.load(std::memory_order_acquire); }

std::string CancelToken::reason() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  return state_->reason;
}

// Without a source there is nothing to wake on: it sleeps the whole timeout and reports false.
bool CancelToken::wait_for(std::chrono::steady_clock::duration timeout) const {
  if (!state_) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  std::unique_lock lock(state_->mu);
  // cancel sets the flag and notifies under this mutex, so a wakeup cannot slip between the check
  // and the wait.
  return state_->cv.wait_for(lock, timeout, [&] { return state_->cancelled.load(); });
}

void CancelToken::throw_if_cancelled() const {
  if (cancelled()) throw CancelledError(reason());
}

// A token without a source never cancels, so the callback is dropped and never called.
CancelToken::Registration CancelToken::on_cancel(std::function<void()> callback) const {
  if (!state_) return {};
  {
    std::lock_guard lock(state_->mu);
    // Checking the flag and inserting under the lock cancel takes means each callback either lands
    // in the map before the drain or sees the flag here. It runs exactly once either way.
    if (!state_->cancelled.load()) {
      const std::uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(callback));
      return Registration(state_, id);
    }
  }
  // Runs outside the lock, so the callback may call reason() or on_cancel on the same state
  // without deadlocking on the non-recursive mutex.
  callback();
  return {};
}

// ---- CancelSource -----------------------------------------------------------

CancelSource::CancelSource() : state_(std::make_shared<CancelState>()) {}

CancelToken CancelSource::token() const { return CancelToken(state_); }

bool CancelSource::cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

bool CancelSource::cancel(std::string reason) {
  std::unique_lock lock(state_->mu);
  // Only the first call stores its reason; later ones return false.
  if (state_->cancelled.load()) return false;
  state_->reason = std::move(reason);
  state_->cancelled.store(true, std::memory_order_release);
  // Waiters are woken before any callback runs, so a slow callback does not delay wait_for.
  state_->cv.notify_all();
  state_->running_on = std::this_thread::get_id();
  while (!state_->callbacks.empty()) {
    // Taking the lowest id runs callbacks in registration order. Extracting means a concurrent
    // reset finds nothing to erase and waits on running instead. The map only shrinks here,
    // because on_cancel now runs late callbacks at once.
    auto node = state_->callbacks.extract(state_->callbacks.begin());
    state_->running = node.key();
    // Unlocked so that callbacks can use the token or reset registrations without deadlocking.
    lock.unlock();
    try {
      node.mapped()();
    } catch (...) {
      // A callback's failure must not keep the others from running.
    }
    lock.lock();
    state_->running = 0;
    // Wakes any reset waiting for the callback that just returned.
    state_->cv.notify_all();
  }
  return true;
}

// ---- the current token ------------------------------------------------------

namespace {
// Each thread starts with a default-made token, which is never cancelled.
thread_local CancelToken t_current;
}

CancelToken current_cancel_token() { return t_current; }

// The previous token is kept and put back by the destructor, so nested scopes unwind to the outer
// token.
CancelScope::CancelScope(CancelToken token) : saved_(std::exchange(t_current, std::move(token))) {}

CancelScope::~CancelScope() { t_current = std::move(saved_); }

// ---- the program's stop -----------------------------------------------------

namespace {
struct ProgramStop {
  std::mutex mu;
  CancelToken token;
};
// A function-local static, built on first use with thread-safe initialisation.
ProgramStop& program_stop() {
  static ProgramStop stop;
  return stop;
}
}  // namespace

// Copied under the mutex so that a scope changing the token on another thread cannot tear the
// read.
CancelToken program_stop_token() {
  ProgramStop& s = program_stop();
  std::lock_guard lock(s.mu);
  return s.token;
}

ProgramStopScope::ProgramStopScope(CancelToken token) {
  ProgramStop& s = program_stop();
  std::lock_guard lock(s.mu);
  saved_ = std::exchange(s.token, std::move(token));
}

ProgramStopScope::~ProgramStopScope() {
  ProgramStop& s = program_stop();
  std::lock_guard lock(s.mu);
  s.token = std::move(saved_);
}

}  // namespace base
