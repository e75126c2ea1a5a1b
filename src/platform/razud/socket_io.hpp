// Small socket helpers shared by the client and the server, and the wait of
// a client's request on its server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/cancel.hpp"
#include "platform/razud/client.hpp"

namespace platform::razud {

// Sends all of `data` (retrying short writes and interruptions); false when
// the link is broken. Never raises SIGPIPE. Waits as long as the peer takes.
bool send_all(int fd, std::string_view data);

// Whether the peer of `fd` has closed the link or gone away (its end came,
// or the link was reset), rather than only gone quiet. Waits for nothing.
bool peer_closed(int fd);

// Whether the link `fd` was reset (a send to its peer failed, or its peer's
// system ended it so) or is shut both ways: its peer reads nothing more of
// it. A peer that only ended its side (a half-close) is still there, and
// reads what it is sent. Waits for nothing.
bool link_reset(int fd);

// "host:port" for messages.
std::string where(const Address& address);

// Seconds as a message writes them: "600", "0.5".
std::string seconds_text(double seconds);

// A mutex with a timed lock, as std::timed_mutex. That one waits in
// pthread_mutex_clocklock, which the thread sanitizer of our tool chain does
// not intercept: it never sees the lock taken, reports every unlock as one of
// an unlocked mutex, and loses the order the lock gives to what it guards.
// This one waits on a condition variable, which the sanitizer sees.
class TimedMutex {
 public:
  void lock();
  bool try_lock();
  // Until the lock is this thread's or `d` has passed.
  bool try_lock_for(std::chrono::steady_clock::duration d);
  void unlock();

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  bool held_ = false;
};

// One request's wait on its server: until a deadline (`seconds` from its
// start, the setting RAZUD_REQUEST_TIMEOUT, or the thread's ShortWait when
// that is shorter), and while neither the calling
// thread's current cancel token (base::current_cancel_token: a tool call's)
// nor the program's stop (base::program_stop_token) is cancelled; each is
// looked at every kLook.
//
// A request begun once either is cancelled is the work that ends what the
// cancel stopped (a task's end on the server, so that it ends "cancelled"):
// it watches neither, and waits at most kLastWords, so that a cancelled call
// ends within about that time whatever the server does.
class PeerWait {
 public:
  static constexpr std::chrono::milliseconds kLook{50};
  static constexpr std::chrono::milliseconds kLastWords{1000};

  explicit PeerWait(double seconds);

  enum class Outcome { ready, timed_out, cancelled };
  // Until `fd` shows one of `events` (or an error or its end).
  Outcome wait(int fd, short events);
  // Until `mu` is this thread's.
  Outcome lock(TimedMutex& mu);
  // Until `done_within(slice)` is true: it waits at most `slice` for what
  // the request awaits, and says whether that has come.
  Outcome until(const std::function<bool(std::chrono::steady_clock::duration)>& done_within);

  // The reason of the cancel that ended a wait.
  std::string reason() const;
  // What is left of the time, or nothing.
  std::chrono::steady_clock::duration left() const;
  // The time the request was given, for messages: "600 s
  // (RAZUD_REQUEST_TIMEOUT)", "30 s (what a request of the service's start
  // has)" (a ShortWait's), or after a cancel "1 s (what a request has once
  // its call is cancelled)".
  std::string limit() const;

 private:
  // Whether a watched token is cancelled.
  bool cancelled() const;

  double seconds_;
  std::string what_ = "RAZUD_REQUEST_TIMEOUT";  // what gave the time
  bool last_words_ = false;
  std::chrono::steady_clock::time_point deadline_;
  base::CancelToken call_;
  base::CancelToken stop_;
  bool watch_ = false;
};

}  // namespace platform::razud
