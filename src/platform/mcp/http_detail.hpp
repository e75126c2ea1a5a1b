// Private parts of the HTTP transport (http_transport.cpp, http_connection.cpp,
// http_routes.cpp): what the connections share, and the routing of a request.
//
// Threads. A few loops (io_contexts) serve the connections; each loop is
// run by one thread, and each connection has a strand of its loop, so its
// handlers never overlap. A tool call runs on the thread that read its
// request, so a quick call costs no hand-over between threads. A call that
// takes long would hold up the other connections of its loop: when every
// thread of a loop has been inside a call for a moment (kStuckAfter), a
// watchdog adds a helper thread to that loop (a timer that the loop sets as
// its last thread enters a call, and clears as one leaves, wakes the
// watchdog: a quick call wakes no other thread), which leaves again once the
// loop has had a thread to spare for a while (kHelperLinger), so that calls
// that follow each other do not start a thread each. At most `workers` calls run at once; more
// wait in a bounded queue and are run by the loops as calls end.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/mcp/http_transport.hpp"

namespace platform::mcp::http_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using Request = http::request<http::string_body>;
using Clock = std::chrono::steady_clock;

// How long every thread of a loop may be inside tool calls before a helper
// thread joins the loop: longer than a usual experiment call (one to a few
// milliseconds, more with a slow disk under the journal), so that a client
// calling one after another is served by one thread; a loop with two
// threads hands each event from one to the other.
inline constexpr auto kStuckAfter = std::chrono::milliseconds(10);
// How long a helper thread stays after its loop has a thread to spare.
inline constexpr auto kHelperLinger = std::chrono::seconds(1);

// An answer before it becomes an HTTP response.
struct Reply {
  unsigned status = 200;
  std::string body;
  std::string content_type;  // none when empty
  std::vector<std::pair<std::string, std::string>> headers;
};

class Connection;

// One loop: its io_context, its connections, and how many of its threads
// are inside tool calls.
struct Loop {
  Loop();
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  asio::io_context ioc;
  asio::steady_timer ticker{ioc};

  std::mutex mu;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
  int threads = 0;  // running ioc
  int in_call = 0;  // of them, inside a tool call
  std::optional<Clock::time_point> stuck_since;  // every thread in a call since then
  std::vector<std::jthread> helpers;
  std::vector<std::thread::id> finished_helpers;
  // Expires kStuckAfter after every thread of the loop entered a call,
  // unless one leaves its call before (a timerfd, which the watchdog
  // waits on).
  int stuck_timer = -1;

  // Around a tool call run on one of the loop's threads.
  void enter_call();
  void leave_call();
  // Called by the watchdog; adds a helper thread when the loop has been
  // stuck for kStuckAfter. Returns when to look again (nothing: not until
  // the loop becomes stuck again).
  std::optional<Clock::time_point> check_stuck(Clock::time_point now);
  // Joins helpers that have left.
  void reap_helpers();
  std::vector<std::shared_ptr<Connection>> snapshot();

  // Set by the transport: wakes the watchdog (a helper thread has left).
  std::function<void()> wake_watchdog;

 private:
  void set_stuck_timer(bool on);
};

// Tool calls: at most `slots` run at once; up to `max_queued` more wait.
// The common path (take a slot, give it back) takes no lock.
class CallGate {
 public:
  CallGate(std::size_t slots, std::size_t max_queued)
      : free_(static_cast<std::int64_t>(slots)), max_queued_(max_queued) {}

  bool try_take();
  void give_back();
  // Queues a call for the next free slot; false when the queue is full.
  bool queue(std::function<void()> job);
  // The next queued call if a slot is free for it (the slot is then taken).
  std::function<void()> next();
  bool has_queued() const { return queued_.load() > 0; }
  std::size_t max_queued() const { return max_queued_; }

  // Calls accepted and not yet answered; wait_idle waits for none.
  void begin() { in_flight_.fetch_add(1); }
  void end();
  void wait_idle();

 private:
  std::atomic<std::int64_t> free_;
  std::size_t max_queued_;
  std::atomic<std::size_t> queued_{0};
  std::atomic<std::size_t> in_flight_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

// What every connection of a transport shares.
struct Shared {
  Shared(const Dispatcher& d, const HttpConfig& c)
      : dispatcher(d), config(c), calls(std::max<std::size_t>(1, c.workers), c.max_queued) {}

  const Dispatcher& dispatcher;
  HttpConfig config;
  Sessions sessions;
  std::optional<std::string> token;
  CallGate calls;
  std::atomic<bool> stopping{false};

  // Open connections; serve() waits for them to end.
  std::mutex mu;
  std::condition_variable cv;
  int live = 0;
  void opened();
  void closed();
};

// Runs queued calls on `loop` while slots are free.
void drain_calls(Shared& shared, Loop& loop);

// The outcome of routing a request: an answer now, or a tool call to run
// (whose answer then goes through post_reply).
struct Routed {
  std::optional<Reply> reply;
  std::unique_ptr<PendingCall> call;
  bool sse = false;     // the client reads answers as an event stream
  std::string session;  // the session the call belongs to
};

Routed route(Shared& shared, const Request& request);

// The reply to a POST once its JSON-RPC answer is known (nothing: 202).
Reply post_reply(Shared& shared, const std::optional<ojson>& answer, bool initialize, bool sse);

Reply error_reply(unsigned status, int code, const std::string& message);

// Starts serving an accepted socket (its executor a strand of loop.ioc).
void serve_connection(Shared& shared, Loop& loop, tcp::socket socket);
// Closes the connections of `loop` that wait for a request (or, with `all`,
// every one not running a call); the others close after their answer.
void close_connections(Loop& loop, bool all);
// Closes the connections of `loop` whose deadline has passed.
void close_overdue(Loop& loop);

}  // namespace platform::mcp::http_detail
