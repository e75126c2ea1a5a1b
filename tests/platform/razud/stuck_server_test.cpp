// The client's waits on a server that misbehaves: each ends within its
// request's time or at once on a cancel, says what the server did, and the
// next request is served on a new link.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "base/cancel.hpp"
#include "base/errors.hpp"
#include "base/warnings.hpp"
#include "link_reader.hpp"
#include "platform/razud/client.hpp"
#include "request_timeout.hpp"
#include "support/env.hpp"
#include "support/expect.hpp"
#include "support/misbehaving_server.hpp"
#include "support/sanitizer.hpp"

namespace {

using base::Value;
using platform::razud::Address;
using platform::razud::Connection;
using test_support::Misbehaviour;
using test_support::MisbehavingServer;
using razud_test::RequestTimeout;
using razud_test::seconds_since;
using Clock = std::chrono::steady_clock;

// A request whose line takes more than the socket buffers hold: a server
// that does not read holds its sender.
const std::string kBig(32 << 20, 'x');

// A query, an update of 32 MiB, or a query sent together with the list of
// snapshots (two requests on the link at once).
enum class Ask { query, big_update, together };

Value ask(const Connection& c, Ask what) {
  switch (what) {
    case Ask::query:
      return c.query("a");
    case Ask::big_update:
      return c.update("a", Value(kBig));
    case Ask::together:
      return c.query_and_lookup("a", 1);
  }
  return Value();
}

std::string ask_name(Ask what) {
  switch (what) {
    case Ask::query:
      return "";
    case Ask::big_update:
      return " (a request of 32 MiB)";
    case Ask::together:
      return " (two requests at once)";
  }
  return "";
}

// `text` with each "#" standing for a whole number.
bool matches(const std::string& text, const std::string& pattern) {
  std::size_t t = 0;
  for (std::size_t p = 0; p < pattern.size(); ++p) {
    if (pattern[p] != '#') {
      if (t >= text.size() || text[t] != pattern[p]) return false;
      ++t;
      continue;
    }
    const std::size_t digits = t;
    while (t < text.size() && std::isdigit(static_cast<unsigned char>(text[t]))) ++t;
    if (t == digits) return false;
  }
  return t == text.size();
}

struct Case {
  Misbehaviour what;
  Ask ask;
  const char* kind;
  std::string text;  // after "the razud server at 127.0.0.1:PORT" where it begins so ("@"), "#" a number
  // Whether the error tells that the request went out whole and its answer
  // did not come (platform::razud::WentOutUnanswered): the server may have
  // served it.
  bool unanswered = false;
};

const Case kCases[] = {
    {Misbehaviour::never_reads, Ask::query, "TimeoutError",
     "no answer from @ to 'query' within 0.5 s (RAZUD_REQUEST_TIMEOUT); the link is closed", true},
    {Misbehaviour::never_reads, Ask::big_update, "TimeoutError",
     "@ took # of the # bytes of the request 'update' and no more within 0.5 s (RAZUD_REQUEST_TIMEOUT): it does not "
     "read; the link is closed"},
    {Misbehaviour::never_answers, Ask::query, "TimeoutError",
     "no answer from @ to 'query' within 0.5 s (RAZUD_REQUEST_TIMEOUT); the link is closed", true},
    {Misbehaviour::never_answers, Ask::together, "TimeoutError",
     "no answer from @ to 'query' within 0.5 s (RAZUD_REQUEST_TIMEOUT); the link is closed", true},
    {Misbehaviour::half_answer, Ask::query, "TimeoutError",
     "@ began its answer to 'query' and sent no more of it within 0.5 s (RAZUD_REQUEST_TIMEOUT): 12 bytes came; the "
     "link is closed",
     true},
    {Misbehaviour::shuts_writing, Ask::query, "ConnectionError", "@ closed the link without answering 'query'", true},
    {Misbehaviour::closes_mid_answer, Ask::query, "ConnectionError",
     "@ closed the link in the middle of its answer to 'query' (12 bytes came)", true},
    {Misbehaviour::garbage, Ask::query, "ValueError",
     "@ answered 'query' with a line that is no answer (malformed message at byte 0: invalid literal): 'this is no "
     "answer'; the link is closed"},
    {Misbehaviour::refuses_line, Ask::big_update, "ValueError",
     "update(): request line longer than 65536 bytes; the link is closed"},
    {Misbehaviour::answers_previous, Ask::query, "ValueError",
     "@ answered request # ('query') with its answer to request #: its answers are out of step with the requests; "
     "the link is closed"},
    // The server's refusal of the link says that it read nothing on it:
    // every request sent on it is asked again on a new link (and served
    // there). A refusal is the link's end, though the end itself may come
    // later.
    {Misbehaviour::refuses_link, Ask::query, "", "no error"},
    {Misbehaviour::refuses_link, Ask::together, "", "no error"},
    {Misbehaviour::refuses_link_late, Ask::query, "", "no error"},
};

// Runs `ask`, telling in `unanswered` whether its error (rethrown as it
// came) says that the request went out whole and no answer came.
template <class Ask>
void noting_unanswered(bool& unanswered, Ask&& ask) {
  try {
    ask();
  } catch (const platform::razud::WentOutUnanswered&) {
    unanswered = true;
    throw;
  }
}

std::string expected_text(const Case& c, int port) {
  std::string text = c.text;
  if (const std::size_t at = text.find('@'); at != std::string::npos) {
    text.replace(at, 1, "the razud server at 127.0.0.1:" + std::to_string(port));
  }
  return text;
}

std::string name_of(Misbehaviour what) {
  for (const auto& m : test_support::misbehaviours())
    if (m.what == what) return m.name;
  return "?";
}

using test_support::error_of;

}  // namespace

// Within the request's time, each misbehaviour is answered in words that say
// what the server did; the next request opens a new link and is served. A
// wait that missed its time would last as long as the server (for ever) or
// the default ten minutes: three minutes tell it, with ten times the margin
// that a thread-sanitizer build at load 40 needed (17.8 s, most of it the
// request of 32 MiB made and written).
TEST(StuckServer, EachMisbehaviourEndsTheRequestInWordsAndTheNextIsServed) {
  const RequestTimeout timeout(0.5);
  for (const Case& c : kCases) {
    SCOPED_TRACE(name_of(c.what) + ask_name(c.ask));
    MisbehavingServer server(c.what);
    const Connection conn(Address{"127.0.0.1", server.port()});
    const auto t0 = Clock::now();
    bool unanswered = false;
    const auto [kind, text] = error_of([&] { noting_unanswered(unanswered, [&] { ask(conn, c.ask); }); });
    EXPECT_EQ(kind, c.kind);
    EXPECT_TRUE(matches(text, expected_text(c, server.port()))) << text;
    EXPECT_EQ(unanswered, c.unanswered);
    EXPECT_LT(seconds_since(t0), 180.0);
    // (Its error, should it fail, is told with the case's name.)
    Value next;
    EXPECT_EQ(error_of([&] { next = conn.query("b"); }), (std::pair<std::string, std::string>{"", "no error"}));
    EXPECT_EQ(next, Value("served"));
    EXPECT_EQ(server.links(), 2);
  }
}

// A new link logs in again before the request: a login that the server
// does not answer leaves the request unsent, and its error says nothing of
// a request that went out (the one before, on the link that the server
// stopped answering, did).
TEST(StuckServer, ALoginUnansweredOnANewLinkIsNoRequestThatWentOut) {
  const RequestTimeout timeout(0.5);
  MisbehavingServer server(Misbehaviour::never_answers, MisbehavingServer::Options{0, std::nullopt, "stop here"});
  const Connection conn(Address{"127.0.0.1", server.port()});
  conn.login("alice");
  const std::string at = "no answer from the razud server at 127.0.0.1:" + std::to_string(server.port());
  bool unanswered = false;
  test_support::expect_error<base::TimeoutError>(
      [&] { noting_unanswered(unanswered, [&] { conn.query("stop here"); }); },
      at + " to 'query' within 0.5 s (RAZUD_REQUEST_TIMEOUT); the link is closed");
  EXPECT_TRUE(unanswered);
  unanswered = false;
  test_support::expect_error<base::TimeoutError>(
      [&] { noting_unanswered(unanswered, [&] { conn.query("a"); }); },
      at + " to 'login' within 0.5 s (RAZUD_REQUEST_TIMEOUT); the link is closed");
  EXPECT_FALSE(unanswered);
  EXPECT_EQ(server.links(), 2);
}

// With the default time (ten minutes), a cancel of the call or the
// program's stop ends a request that waits on the server within about the
// time the wait looks at them (50 ms): a second tells that from a wait that
// looks too seldom, ten in a sanitizer build. The next request is served.
TEST(StuckServer, ACancelOrTheProgramsStopEndsAStuckRequestAtOnce) {
  ASSERT_EQ(platform::razud::request_timeout(), platform::razud::kDefaultRequestTimeout);
  for (const bool program_stop : {false, true}) {
    for (const Case& c : kCases) {
      if (c.kind != std::string("TimeoutError")) continue;  // the others end at once
      SCOPED_TRACE(name_of(c.what) + ask_name(c.ask) + (program_stop ? ", the program's stop" : ", a cancel"));
      MisbehavingServer server(c.what);
      const Connection conn(Address{"127.0.0.1", server.port()});
      base::CancelSource cancel;
      std::optional<base::ProgramStopScope> stop_scope;
      if (program_stop) stop_scope.emplace(cancel.token());
      auto asked = std::async(std::launch::async, [&] {
        const base::CancelScope scope(program_stop ? base::CancelToken() : cancel.token());
        return error_of([&] { ask(conn, c.ask); });
      });
      // Once the request waits on its link.
      while (server.links() == 0 && asked.wait_for(std::chrono::milliseconds(10)) == std::future_status::timeout) {
      }
      ASSERT_EQ(asked.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
      const auto cancelled = Clock::now();
      cancel.cancel("the client gave up");
      ASSERT_EQ(asked.wait_for(std::chrono::seconds(60)), std::future_status::ready);
      EXPECT_LT(seconds_since(cancelled), kvtest::scaled(1.0));
      EXPECT_EQ(asked.get(), std::make_pair(std::string("CancelledError"), std::string("the client gave up")));
      stop_scope.reset();
      EXPECT_EQ(conn.query("b"), Value("served"));
    }
  }
}

// A request made once its call is cancelled (ending the call's task on the
// server) still goes out and is answered; on a server that does not answer
// it waits a second at most (a minute tells that from the ten minutes of
// the request's own time on a busy machine, under a sanitizer too).
TEST(StuckServer, ARequestAfterTheCancelGoesOutAndWaitsASecondAtMost) {
  base::CancelSource cancel;
  cancel.cancel("the client gave up");
  const base::CancelScope scope(cancel.token());
  {
    MisbehavingServer served(Misbehaviour::never_reads, 0);
    EXPECT_EQ(Connection(Address{"127.0.0.1", served.port()}).query("a"), Value("served"));
  }
  MisbehavingServer stuck(Misbehaviour::never_answers);
  const auto t0 = Clock::now();
  test_support::expect_error<base::TimeoutError>(
      [&] { Connection(Address{"127.0.0.1", stuck.port()}).query("a"); },
      "no answer from the razud server at 127.0.0.1:" + std::to_string(stuck.port()) +
          " to 'query' within 1 s (what a request has once its call is cancelled); the link is closed");
  EXPECT_LT(seconds_since(t0), 60.0);
}

// A request that waits for the link while another one holds it waits
// within its own time, and yields to its own cancel.
TEST(StuckServer, ARequestWaitingForTheLinkYieldsToItsTimeAndItsCancel) {
  MisbehavingServer server(Misbehaviour::never_answers);
  const Connection conn(Address{"127.0.0.1", server.port()});
  base::CancelSource first;
  auto holder = std::async(std::launch::async, [&] {
    const base::CancelScope scope(first.token());
    return error_of([&] { conn.query("a"); });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the first holds the link
  {
    const RequestTimeout timeout(0.3);
    bool unanswered = false;
    test_support::expect_error<base::TimeoutError>(
        [&] { noting_unanswered(unanswered, [&] { conn.query("b"); }); },
        "no answer from the razud server at 127.0.0.1:" + std::to_string(server.port()) +
            " to 'query' within 0.3 s (RAZUD_REQUEST_TIMEOUT): another request held the link all that time");
    EXPECT_FALSE(unanswered);  // it never went out
  }
  base::CancelSource second;
  auto waiter = std::async(std::launch::async, [&] {
    const base::CancelScope scope(second.token());
    return error_of([&] { conn.query("c"); });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  second.cancel("the second gave up");
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(waiter.get().second, "the second gave up");
  first.cancel("the first gave up");
  ASSERT_EQ(holder.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(holder.get().second, "the first gave up");
  EXPECT_EQ(conn.query("d"), Value("served"));
}

// RAZUD_REQUEST_TIMEOUT takes a positive number of seconds; anything else
// is named in a warning and the default (600 s) used.
TEST(StuckServer, TheRequestTimeIsAPositiveNumberOfSeconds) {
  const struct {
    const char* text;
    double seconds;
    bool warns;
  } cases[] = {{"0.25", 0.25, false}, {"1e9", 1e9, false}, {"1e300", 1e300, false}, {"0", 600, true},
               {"-1", 600, true},     {"abc", 600, true},  {"inf", 600, true},     {"1e999", 600, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const test_support::ScopedEnv env("RAZUD_REQUEST_TIMEOUT", c.text);
    base::CatchWarnings warnings;
    EXPECT_EQ(platform::razud::request_timeout_from_env(), c.seconds);
    ASSERT_EQ(warnings.records().size(), c.warns ? 1u : 0u);
    if (c.warns) {
      EXPECT_EQ(warnings.records()[0].message, std::string("RAZUD_REQUEST_TIMEOUT must be a positive number of "
                                                           "seconds, not '") +
                                                   c.text + "'; using the default 600.0");
    }
  }
  // The longest time a request may be given never overflows its clock: a
  // request given 1e300 s is served as any other.
  const RequestTimeout longest(1e300);
  MisbehavingServer server(Misbehaviour::never_reads, 0);
  EXPECT_EQ(Connection(Address{"127.0.0.1", server.port()}).query("a"), Value("served"));
}
