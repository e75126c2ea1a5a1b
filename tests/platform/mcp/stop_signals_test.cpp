// SIGTERM and SIGINT stop the running servers (their calls cancelled, and
// answered so) so that a program ends through main; a second signal ends it
// at once.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

#include "base/cancel.hpp"
#include "base/errors.hpp"
#include "platform/mcp/server.hpp"
#include "platform/mcp/stop_signals.hpp"
#include "support.hpp"
#include "support/expect.hpp"

using namespace platform::mcp;
using mcp_test::call;
using mcp_test::request;

namespace {

using Clock = std::chrono::steady_clock;

// A tool that holds its call until it is cancelled (two minutes at most),
// keeps the reason and then ends as an experiment does (CancelledError).
struct Holder {
  std::atomic<bool> started{false};
  std::atomic<int> running{0};
  std::atomic<bool> ended{false};

  // The reason the last call that ended was cancelled with.
  std::string reason() {
    std::lock_guard lock(mu_);
    return reason_;
  }

  void add_to(Server& server) {
    server.tool({"hold", {}, std::nullopt, [this](const base::Dict&) -> base::Value {
                   ++running;
                   started = true;
                   const base::CancelToken token = call_cancel_token();
                   token.wait_for(std::chrono::minutes(2));
                   {
                     std::lock_guard lock(mu_);
                     reason_ = token.reason();
                   }
                   ended = true;
                   token.throw_if_cancelled();
                   return "held";
                 }});
  }

 private:
  std::mutex mu_;
  std::string reason_;
};

RunOptions http_on_any_port() {
  RunOptions o;
  o.transport = "http";
  o.port = 0;
  o.show_banner = false;
  return o;
}

// Opens a session of its own here, then posts a call of `hold` in it from a
// thread of its own, its answer asked as JSON or (`sse`) as an event
// stream; gives what came back. The session opens on the caller's thread:
// the HTTP client's first answer sets up, once for the process, what it
// reads answers with, and two threads doing that at once are reported as a
// race by the race detector, which does not see inside the client's library
// what orders them.
std::future<httplib::Result> post_hold(int port, bool sse = false) {
  const httplib::Headers accept{{"Accept", sse ? "text/event-stream" : "application/json, text/event-stream"}};
  httplib::Headers headers = accept;
  {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(300, 0);
    auto init = c.Post("/mcp", accept, request(1, "initialize", {{"protocolVersion", "2025-06-18"}}).dump(),
                       "application/json");
    if (init) headers.emplace("Mcp-Session-Id", init->get_header_value("Mcp-Session-Id"));
  }
  return std::async(std::launch::async, [port, headers] {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(300, 0);
    return c.Post("/mcp", headers, call(2, "hold").dump(), "application/json");
  });
}

bool wait_until(const std::atomic<int>& count, int n, std::chrono::seconds limit) {
  for (const auto end = Clock::now() + limit; Clock::now() < end;) {
    if (count >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return count >= n;
}

bool wait_until(const std::atomic<bool>& flag, std::chrono::seconds limit) {
  for (const auto end = Clock::now() + limit; Clock::now() < end;) {
    if (flag) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return flag;
}

}  // namespace

// Without the stop on signals the call would hold the server for two
// minutes; a minute tells the fault from its absence on a busy machine.
// Each call the stop cancels is answered before the run ends, in the form
// its client asked for, with an error that names the stop: never 202, which
// a client takes for "accepted" and then waits its whole time for.
TEST(StopOnSignals, ASignalCancelsTheCallsAndEndsTheRun) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    const std::string name = sig == SIGTERM ? "SIGTERM" : "SIGINT";
    Server server(mcp_test::fixture("e2e_tools.yaml"));
    Holder holder;
    holder.add_to(server);
    StopOnSignals stop_on_signals;
    auto run = std::async(std::launch::async, [&] { server.run(http_on_any_port()); });
    const int port = server.bound_port();
    ASSERT_GT(port, 0);
    auto as_json = post_hold(port);
    auto as_events = post_hold(port, true);
    ASSERT_TRUE(wait_until(holder.running, 2, std::chrono::seconds(60)));

    const auto start = Clock::now();
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    ASSERT_EQ(run.wait_for(std::chrono::minutes(1)), std::future_status::ready);
    run.get();
    EXPECT_LT(Clock::now() - start, std::chrono::minutes(1));
    EXPECT_EQ(stop_on_signals.signal(), sig);
    EXPECT_EQ(holder.reason(), "the server is stopping on " + name);
    const std::string error = R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"hold was cancelled: )"
                              R"(the server is stopping on )" + name + R"("}})";
    const httplib::Result json = as_json.get();
    ASSERT_TRUE(json) << httplib::to_string(json.error());
    EXPECT_EQ(json->status, 200);
    EXPECT_EQ(json->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(json->body, error);
    const httplib::Result events = as_events.get();
    ASSERT_TRUE(events) << httplib::to_string(events.error());
    EXPECT_EQ(events->status, 200);
    EXPECT_EQ(events->get_header_value("Content-Type"), "text/event-stream");
    EXPECT_EQ(events->body, "event: message\ndata: " + error + "\n\n");

    // A server that starts after the signal stops at once.
    EXPECT_EQ(std::async(std::launch::async, [&] { server.run(http_on_any_port()); })
                  .wait_for(std::chrono::minutes(1)),
              std::future_status::ready);
  }
}

// The service ends the processes below it there: its calls, still running,
// see their children end. The stop is under way from before then: no call
// begins its work meanwhile.
TEST(StopOnSignals, WhatRunsFirstRunsBeforeTheCallsAreCancelled) {
  Server server(mcp_test::fixture("e2e_tools.yaml"));
  Holder holder;
  holder.add_to(server);
  std::atomic<bool> ran_first{false};
  std::atomic<bool> call_running_then{false};
  std::atomic<bool> stopping_then{false};
  StopOnSignals stop_on_signals([&] {
    call_running_then = holder.started && !holder.ended;
    stopping_then = stopping();
    ran_first = true;
  });
  EXPECT_FALSE(stopping());
  auto run = std::async(std::launch::async, [&] { server.run(http_on_any_port()); });
  const int port = server.bound_port();
  ASSERT_GT(port, 0);
  auto answer = post_hold(port);
  ASSERT_TRUE(wait_until(holder.started, std::chrono::seconds(60)));
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_EQ(run.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  run.get();
  answer.get();
  EXPECT_TRUE(ran_first);
  EXPECT_TRUE(call_running_then);
  EXPECT_TRUE(stopping_then);
  EXPECT_EQ(holder.reason(), "the server is stopping on SIGTERM");
}

// A call's thread asks whether the stop is under way (as an experiment
// waiting for its lock does) while the stop's thread begins it, with
// nothing else passing between the two threads: it sees the stop begin
// before what runs first has ended. What it asks is shared as threads may
// share it: the thread build reports a flag that is not.
TEST(StopOnSignals, ACallsThreadSeesTheStopBeginWhileTheStopsThreadBeginsIt) {
  std::atomic<bool> asking{false};
  std::atomic<bool> seen{false};
  // What runs first holds the stop until the call's thread has seen it.
  StopOnSignals stop_on_signals([&] { wait_until(seen, std::chrono::seconds(60)); });
  std::jthread call([&] {
    // The signal goes to another thread: this one asks without a pause.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    asking = true;
    for (const auto end = Clock::now() + std::chrono::minutes(1); Clock::now() < end;) {
      if (stopping()) {
        seen = true;
        return;
      }
    }
  });
  ASSERT_TRUE(wait_until(asking, std::chrono::seconds(60)));
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  call.join();
  EXPECT_TRUE(seen);
}

// A stdio program at the end of its input stops as on a first signal, on
// the same thread and in the same order; a signal after that is a first
// signal still (it does not end the process at once).
TEST(StopOnSignals, TheEndOfAStdioProgramsInputStopsAsAFirstSignalDoes) {
  EXPECT_FALSE(detail::stop_at_end_of_input());  // none lives: nothing is done
  const std::string reason = "the server is stopping at the end of its input";
  Server server(mcp_test::fixture("e2e_tools.yaml"));
  Holder holder;
  holder.add_to(server);
  std::atomic<int> firsts{0};
  std::atomic<bool> call_running_then{false};
  StopOnSignals stop_on_signals([&] {
    if (firsts++ == 0) call_running_then = holder.started && !holder.ended;
  });
  auto run = std::async(std::launch::async, [&] { server.run(http_on_any_port()); });
  const int port = server.bound_port();
  ASSERT_GT(port, 0);
  auto answer = post_hold(port);
  ASSERT_TRUE(wait_until(holder.started, std::chrono::seconds(60)));
  ASSERT_TRUE(detail::stop_at_end_of_input());
  ASSERT_EQ(run.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  run.get();
  answer.get();
  EXPECT_TRUE(call_running_then);
  EXPECT_EQ(holder.reason(), reason);
  EXPECT_EQ(stop_on_signals.signal(), 0);
  // (The program's stop comes after the servers'.)
  EXPECT_TRUE(base::program_stop_token().wait_for(std::chrono::minutes(1)));
  EXPECT_EQ(base::program_stop_token().reason(), reason);

  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  for (const auto end = Clock::now() + std::chrono::minutes(1); Clock::now() < end && firsts < 2;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(firsts, 2);
  EXPECT_EQ(stop_on_signals.signal(), SIGTERM);
}

// What the program waits for outside its calls (a tool set's load) yields
// to its stop too, also while no server runs yet.
TEST(StopOnSignals, TheProgramsStopIsCancelledAsTheServersStop) {
  {
    StopOnSignals stop_on_signals;
    const base::CancelToken stop = base::program_stop_token();
    ASSERT_TRUE(stop.can_be_cancelled());
    EXPECT_FALSE(stop.cancelled());
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    EXPECT_TRUE(stop.wait_for(std::chrono::minutes(1)));
    EXPECT_EQ(stop.reason(), "the server is stopping on SIGTERM");
  }
  // Left, the program's stop is one that nothing cancels.
  EXPECT_FALSE(base::program_stop_token().can_be_cancelled());
}

TEST(StopOnSignals, LeavingRestoresTheHandlersAndOnlyOneLivesAtATime) {
  struct sigaction before {};
  ::sigaction(SIGTERM, nullptr, &before);
  {
    StopOnSignals stop_on_signals;
    struct sigaction during {};
    ::sigaction(SIGTERM, nullptr, &during);
    EXPECT_NE(during.sa_handler, before.sa_handler);
    test_support::expect_error<base::RuntimeError>([] { StopOnSignals another; },
                                                   "another StopOnSignals is in use");
  }
  struct sigaction after {};
  ::sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  // The next one starts afresh: no stop is under way.
  StopOnSignals again;
  EXPECT_EQ(again.signal(), 0);
  EXPECT_FALSE(stopping());
}

// The first signal starts a stop that does not end (a server that never
// returns); the second ends the process by the signal's default action.
TEST(StopOnSignals, ASecondSignalEndsTheProcessAtOnce) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    StopOnSignals stop_on_signals;
    ::kill(::getpid(), SIGTERM);
    for (int i = 0; i < 6000 && stop_on_signals.signal() == 0; ++i) ::usleep(10000);
    ::kill(::getpid(), SIGTERM);
    ::sleep(60);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}
