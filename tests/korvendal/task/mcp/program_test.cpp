// The start of a program that serves a tool set: a stop (SIGTERM) that
// comes during it ends the program normally, whether it came while a
// request of the start waited on the measurement server or before one went
// out; any other failure of the start is the program's error.
#include "korvendal/task/mcp/program.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "base/cancel.hpp"
#include "base/errors.hpp"
#include "platform/mcp/server.hpp"
#include "platform/mcp/stop_signals.hpp"
#include "platform/razud/client.hpp"
#include "support/expect.hpp"
#include "support/misbehaving_server.hpp"
#include "support/sanitizer.hpp"

namespace {

using platform::razud::Address;
using platform::razud::Connection;
using test_support::Misbehaviour;
using test_support::MisbehavingServer;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Until the program's stop has come (what the signal's thread does).
void wait_for_the_stop() {
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (!base::program_stop_token().cancelled() && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(base::program_stop_token().cancelled());
}

}  // namespace

// SIGTERM while the start waits on a server that never answers, or before
// the start's next request goes out (which then has a second and no more):
// either way the start ends without the tool set and without an error, at
// once in the first case (well within a second, a sanitizer build's ten).
TEST(ProgramStart, AStopDuringTheStartEndsItWithoutAnError) {
  for (const bool before_the_request : {false, true}) {
    SCOPED_TRACE(before_the_request ? "the stop before a request goes out" : "the stop while a request waits");
    MisbehavingServer server(Misbehaviour::never_answers);
    const Connection conn(Address{"127.0.0.1", server.port()});
    platform::mcp::StopOnSignals stop;
    const auto load = [&]() -> platform::mcp::Server& {
      if (before_the_request) {
        ::kill(::getpid(), SIGTERM);
        wait_for_the_stop();
      }
      conn.query("a");
      throw base::RuntimeError("the server answered");
    };
    auto started = std::async(std::launch::async, [&] { return korvendal::task::mcp::start_tool_set(load, stop); });
    if (!before_the_request) {
      while (server.links() == 0 && started.wait_for(std::chrono::milliseconds(10)) == std::future_status::timeout) {
      }
      ASSERT_EQ(started.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
      ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    }
    const auto stopped = Clock::now();
    ASSERT_EQ(started.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    if (!before_the_request) {
      EXPECT_LT(seconds_since(stopped), kvtest::scaled(1.0));
    }
    EXPECT_EQ(started.get(), nullptr);
    EXPECT_EQ(stop.signal(), SIGTERM);
  }
}

// Without a stop, the start's error is the program's: here a request that
// runs out of its time.
TEST(ProgramStart, WithoutAStopTheStartsErrorIsThrown) {
  MisbehavingServer server(Misbehaviour::never_answers);
  const Connection conn(Address{"127.0.0.1", server.port()});
  platform::mcp::StopOnSignals stop;
  const double saved = platform::razud::request_timeout();
  platform::razud::set_request_timeout(0.3);
  test_support::expect_error<base::TimeoutError>(
      [&] {
        korvendal::task::mcp::start_tool_set(
            [&]() -> platform::mcp::Server& {
              conn.query("a");
              throw base::RuntimeError("the server answered");
            },
            stop);
      },
      "no answer from the razud server at 127.0.0.1:" + std::to_string(server.port()) +
          " to 'query' within 0.3 s (RAZUD_REQUEST_TIMEOUT); the link is closed");
  platform::razud::set_request_timeout(saved);
  EXPECT_EQ(stop.signal(), 0);
}
