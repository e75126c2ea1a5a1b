/*
 * Holds the socket helpers and the bounded wait of a request on its server. The send, peek and
 * poll helpers loop past EINTR and never block beyond what they are asked to. TimedMutex builds a
 * lockable from a plain mutex, a condition variable and a held flag. PeerWait fixes its deadline
 * once, at construction: a shorter ShortWait replaces it, or an already cancelled token cuts it to
 * kLastWords. Its wait, lock and until methods then loop the same way: check cancellation, then
 * wait at most kLook while tokens are watched, else all the time left.
 */
#include "platform/razud/socket_io.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "base/text.hpp"

namespace platform::razud {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

// send may take only part of the buffer, so the loop drops what went out and sends the rest; any
// error but EINTR gives false.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool peer_closed(int fd) {
  char c;
  while (true) {
    // Peeks one byte without taking it and without blocking: 0 means an orderly end, while EAGAIN
    // or EWOULDBLOCK means only that nothing is waiting yet.
    const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n >= 0) return n == 0;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

bool link_reset(int fd) {
  // A zero timeout makes this a snapshot; only POLLHUP or POLLERR in revents count as a reset.
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

std::string where(const Address& a) { return a.host + ":" + std::to_string(a.port); }

std::string seconds_text(double s) {
  // Whole values print as integers, 600 as "600"; 0.5, or anything at 1e15 or above, goes to
  // repr_real.
  if (s == std::floor(s) && s < 1e15) return std::to_string(static_cast<long long>(s));
  return base::repr_real(s);
}

void TimedMutex::lock() {
  std::unique_lock l(mu_);
  // held_ is the lock itself; mu_ only guards it, so lock and unlock are pairs of short critical
  // sections.
  freed_.wait(l, [this] { return !held_; });
  held_ = true;
}

bool TimedMutex::try_lock() {
  const std::lock_guard l(mu_);
  if (held_) return false;
  held_ = true;
  return true;
}

bool TimedMutex::try_lock_for(Clock::duration d) {
  std::unique_lock l(mu_);
  if (!freed_.wait_for(l, d, [this] { return !held_; })) return false;
  held_ = true;
  return true;
}

void TimedMutex::unlock() {
  {
    const std::lock_guard l(mu_);
    held_ = false;
  }
  // Notified after mu_ is released; the woken waiter rechecks held_ under mu_ before taking it.
  freed_.notify_one();
}

PeerWait::PeerWait(double seconds)
    : seconds_(seconds), call_(base::current_cancel_token()), stop_(base::program_stop_token()) {
  if (const ShortWait* scope = ShortWait::current(); scope != nullptr && scope->seconds() < seconds_) {
    seconds_ = scope->seconds();
    what_ = scope->what();
  }
  const Clock::time_point now = Clock::now();
  // (A setting may be as long as a thousand million seconds: never an overflow.)
  deadline_ = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::min(seconds_, 1e9)));
  // A token already cancelled leaves watch_ false, so cancelled() stays false and the wait is
  // bounded only by its deadline.
  if (call_.cancelled() || stop_.cancelled()) {
    const auto last = now + kLastWords;
    if (last < deadline_) {
      deadline_ = last;
      seconds_ = std::chrono::duration<double>(kLastWords).count();
      last_words_ = true;
    }
  } else {
    watch_ = call_.can_be_cancelled() || stop_.can_be_cancelled();
  }
}

bool PeerWait::cancelled() const { return watch_ && (call_.cancelled() || stop_.cancelled()); }

Clock::duration PeerWait::left() const { return std::max(deadline_ - Clock::now(), Clock::duration::zero()); }

std::string PeerWait::limit() const {
  return seconds_text(seconds_) + " s (" + (last_words_ ? "what a request has once its call is cancelled" : what_) +
         ")";
}

std::string PeerWait::reason() const { return call_.cancelled() ? call_.reason() : stop_.reason(); }

PeerWait::Outcome PeerWait::wait(int fd, short events) {
  while (true) {
    if (cancelled()) return Outcome::cancelled;
    const Clock::duration left = this->left();
    if (left == Clock::duration::zero()) return Outcome::timed_out;
    // With 120 ms left and tokens watched, the slices run 50, 50, then 20 ms.
    const Clock::duration slice = watch_ ? std::min<Clock::duration>(left, kLook) : left;
    // Rounded up, so that a wait never spins on a slice below a millisecond.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(slice).count();
    pollfd p{fd, events, 0};
    // poll takes an int of milliseconds, hence the cap at 2^30.
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, 1 << 30)));
    if (n > 0) return Outcome::ready;
    if (n < 0 && errno != EINTR) return Outcome::ready;  // the call on the descriptor then tells what is wrong
  }
}

PeerWait::Outcome PeerWait::lock(TimedMutex& mu) {
  while (true) {
    if (cancelled()) return Outcome::cancelled;
    const Clock::duration left = this->left();
    // At the deadline one last try_lock still takes a mutex that is free.
    if (left == Clock::duration::zero()) return mu.try_lock() ? Outcome::ready : Outcome::timed_out;
    if (mu.try_lock_for(watch_ ? std::min<Clock::duration>(left, kLook) : left)) return Outcome::ready;
  }
}

PeerWait::Outcome PeerWait::until(const std::function<bool(Clock::duration)>& done_within) {
  while (true) {
    if (cancelled()) return Outcome::cancelled;
    const Clock::duration left = this->left();
    if (left == Clock::duration::zero()) {
      // A zero slice asks done_within for a final check without waiting.
      return done_within(Clock::duration::zero()) ? Outcome::ready : Outcome::timed_out;
    }
    if (done_within(watch_ ? std::min<Clock::duration>(left, kLook) : left)) return Outcome::ready;
  }
}

}  // namespace platform::razud
