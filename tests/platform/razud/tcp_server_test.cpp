// The stand-in's link handling in process, with its times shortened: how
// the rest of a refused line is dropped, how long a link may wait on its
// client, and which link makes room for a new one.
#include "platform/razud/tcp_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "link_reader.hpp"
#include "platform/razud/client.hpp"
#include "platform/razud/server_core.hpp"
#include "standin_process.hpp"
#include "support/expect.hpp"

namespace {

using base::Value;
using platform::razud::Address;
using platform::razud::Connection;
using platform::razud::ServerCore;
using platform::razud::TcpServer;
using razud_test::LinkReader;
using razud_test::open_link;
using razud_test::seconds_since;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A server on a free loopback port, its settings made by `set` before it
// starts.
struct Served {
  explicit Served(const std::function<void(TcpServer&)>& set)
      : core(std::make_shared<ServerCore>(base::Dict{})), server(core, Address{"127.0.0.1", 0}) {
    set(server);
    server.start();
  }
  std::shared_ptr<ServerCore> core;
  TcpServer server;
};

bool send_all(int fd, const std::string& data) {
  return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

std::string query_line(std::int64_t id, const std::string& key) {
  return "{\"id\":" + std::to_string(id) + ",\"method\":\"query\",\"args\":[\"" + key + "\"]}\n";
}

const std::string kRefusal =
    "{\"id\":7,\"error\":{\"kind\":\"ValueError\",\"message\":\"update(): request line longer than 1000 bytes (the "
    "server's --max-line-bytes; start it with a larger one to take such a line)\"}}";
const std::string kHead = "{\"id\":7,\"method\":\"update\",\"args\":[\"a\",\"";
const std::string kUnknown = "{\"id\":8,\"error\":{\"kind\":\"KeyError\",\"message\":\"'a'\"}}";

// The rest of a refused line is dropped while it keeps coming, however long
// (within drop_time) and slowly (gaps within drop_gap): the link goes on
// after it. A sender that pauses drop_gap within it, or goes on past
// drop_time, has its link closed; never before.
TEST(TcpServer, TheRestOfARefusedLineIsDroppedWhileItKeepsComing) {
  const struct {
    const char* what;
    milliseconds gap, time;
    milliseconds pause;  // between pieces of 10 kB
    int pieces;          // -1: until the link is closed
    bool goes_on;        // the line ends and the link answers the next request
  } cases[] = {
      {"a slow sender, 30 pauses of 100 ms", milliseconds(2000), milliseconds(60000), milliseconds(100), 30, true},
      {"a sender that pauses longer than the gap", milliseconds(300), milliseconds(60000), milliseconds(0), 1, false},
      {"a sender that goes on past the drop time", milliseconds(2000), milliseconds(1000), milliseconds(50), -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Served s([&](TcpServer& t) {
      t.max_line = 1000;
      t.drop_gap = c.gap;
      t.drop_time = c.time;
    });
    const int fd = open_link(s.server.port());
    ASSERT_GE(fd, 0);
    // (Before the server can have refused the line.)
    const auto t0 = Clock::now();
    ASSERT_TRUE(send_all(fd, kHead + std::string(2000, 'x')));
    LinkReader reader(fd);
    ASSERT_EQ(reader.next(), kRefusal);
    std::atomic<bool> sending = true;
    std::atomic<int> sent = 0;
    std::thread sender([&] {
      for (int k = 0; (c.pieces < 0 || k < c.pieces) && sending; ++k) {
        std::this_thread::sleep_for(c.pause);
        if (!send_all(fd, std::string(10000, 'x'))) return;
        ++sent;
      }
      if (c.goes_on) send_all(fd, "\"]}\n" + query_line(8, "a"));
    });
    if (c.goes_on) {
      EXPECT_EQ(reader.next(), kUnknown);
    } else {
      EXPECT_EQ(reader.next(), std::nullopt);
      const double closed = seconds_since(t0);
      EXPECT_GE(closed, std::chrono::duration<double>(std::min(c.gap, c.time)).count());
      EXPECT_LT(closed, 60.0);
    }
    sending = false;
    sender.join();
    if (c.pieces > 0) {
      EXPECT_EQ(sent, c.pieces);
    }
    ::close(fd);
  }
}

// A link on which the server has waited idle_timeout for its client is
// closed: one that sends nothing, or stops within a request line, is told
// why, once its time has passed and not much later (the bound is measured
// from the answer after which the server waits, and leaves four times the
// idle time to a slow build); one whose client takes none of its answers is
// closed without them. A client of this system whose link was closed so
// opens a new one at its next request, which is answered.
TEST(TcpServer, ALinkThatWaitsOnItsClientForItsTimeIsClosed) {
  Served s([](TcpServer& t) { t.idle_timeout = milliseconds(1000); });
  const std::string words =
      "{\"id\":null,\"error\":{\"kind\":\"ConnectionError\",\"message\":\"the server closed this link: nothing came "
      "on it for 1 s (its --idle-timeout)\"}}";
  for (const std::string sent : {"", "{\"id\":2,\"method\":\"que"}) {
    SCOPED_TRACE("sent after a request: " + sent);
    const int fd = open_link(s.server.port());
    ASSERT_GE(fd, 0);
    const auto t0 = Clock::now();
    ASSERT_TRUE(send_all(fd, "{\"id\":1,\"method\":\"login\"}\n" + sent));
    LinkReader reader(fd);
    EXPECT_EQ(reader.next(), "{\"id\":1,\"result\":null}");
    // The server waits from its answer on, which came before this.
    const auto answered = Clock::now();
    EXPECT_EQ(reader.next(), words);
    EXPECT_EQ(reader.next(), std::nullopt);
    EXPECT_GE(seconds_since(t0), 1.0);
    EXPECT_LT(seconds_since(answered), 5.0);
    ::close(fd);
  }
  {
    SCOPED_TRACE("a client that does not read");
    Connection(Address{"127.0.0.1", s.server.port()}).update("big", Value(std::string(1'000'000, 'v')));
    const int fd = open_link(s.server.port());
    ASSERT_GE(fd, 0);
    // 100 MB of answers to take, and the start of a line after them that
    // the server, held by the answers, does not read: its close then resets
    // the link, which the client sees without reading.
    std::string lines;
    for (int id = 1; id <= 100; ++id) lines += query_line(id, "big");
    ASSERT_TRUE(send_all(fd, lines));
    // That start goes out until the server's buffer is full, or until the
    // server gives up (a slow build may answer that slowly); the write
    // waits two minutes at most.
    const timeval most{120, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &most, sizeof most);
    send_all(fd, std::string(1 << 20, ' '));
    bool reset = false;
    for (const auto t0 = Clock::now(); !reset && seconds_since(t0) < 120;) {
      pollfd p{fd, 0, 0};
      ::poll(&p, 1, 100);
      reset = (p.revents & (POLLHUP | POLLERR)) != 0;
    }
    EXPECT_TRUE(reset);
    // What the server sent before it gave up comes, then the end.
    LinkReader reader(fd);
    int answers = 0;
    while (reader.next()) ++answers;
    EXPECT_LT(answers, 100);
    ::close(fd);
  }
  {
    SCOPED_TRACE("a client of this system");
    Connection c(Address{"127.0.0.1", s.server.port()});
    c.update("k", Value(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(c.query("k"), Value(1));
    c.update("k", Value(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(c.query("k"), Value(2));
  }
}

// At the most links served at once, a new link is served in the place of
// the one that has waited longest on its client (a second at least), whose
// client is told why; the others, which have waited less long, go on.
TEST(TcpServer, ANewLinkIsServedInThePlaceOfTheOneIdleLongest) {
  Served s([](TcpServer& t) { t.max_connections = 3; });
  const auto unknown = [](int id) {
    return "{\"id\":" + std::to_string(id) + ",\"error\":{\"kind\":\"KeyError\",\"message\":\"'a'\"}}";
  };
  // Each link's last request 1.2 s after the one before: when the new link
  // comes, they have waited about 3.6, 2.4 and 1.2 s.
  std::vector<int> links;
  for (int id = 1; id <= 3; ++id) {
    if (id > 1) std::this_thread::sleep_for(milliseconds(1200));
    links.push_back(open_link(s.server.port()));
    ASSERT_TRUE(send_all(links.back(), query_line(id, "a")));
    LinkReader reader(links.back());
    EXPECT_EQ(reader.next(), unknown(id));
  }
  std::this_thread::sleep_for(milliseconds(1200));
  // Served, at once or (on a machine so busy that the others have not been
  // seen waiting for a second yet) a little later.
  std::vector<std::string> answers;
  for (const auto t0 = Clock::now(); seconds_since(t0) < 60; std::this_thread::sleep_for(milliseconds(50))) {
    answers = razud_test::exchange(s.server.port(), query_line(4, "a"), 1);
    if (answers.empty() || answers[0].find("too many connections") == std::string::npos) break;
  }
  EXPECT_EQ(answers, std::vector<std::string>{unknown(4)});
  const std::regex words(
      R"(\{"id":null,"error":\{"kind":"ConnectionError","message":"the server closed this link, idle for \d+ s, )"
      R"(to serve a new one: it serves at most 3 at once"\}\})");
  std::vector<bool> closed;
  for (const int fd : links) {
    LinkReader reader(fd);
    if (!send_all(fd, query_line(5, "a"))) {
      closed.push_back(true);
    } else {
      const auto line = reader.next();
      closed.push_back(line && std::regex_match(*line, words));
      if (closed.back()) {
        EXPECT_EQ(reader.next(), std::nullopt);
      } else {
        EXPECT_EQ(line, unknown(5));
      }
    }
    ::close(fd);
  }
  EXPECT_EQ(closed, (std::vector<bool>{true, false, false}));
}

// What all links hold for their clients together is bounded: a link makes
// an answer only while the answers that links hold come to less than
// max_unsent, and otherwise waits (each link holds one answer at most: it
// reads on once its client took it). An answer larger than the bound goes
// out while the others hold less; a link that waits the idle time for room
// has its request refused in words and goes on; the stop ends every wait.
TEST(TcpServer, TheAnswersThatAllLinksHoldForTheirClientsAreBoundedTogether) {
  // Far more than a link's buffers take, so that a client that does not
  // read leaves its answer held.
  const std::string big(20'000'000, 'v');
  // A line as a failure shows it: its head and its length.
  const auto shown = [](const std::optional<std::string>& line) {
    return line ? line->substr(0, 60) + "... (" + std::to_string(line->size()) + " bytes)" : "(the end)";
  };
  const auto answer_to = [&](int id) {
    return shown("{\"id\":" + std::to_string(id) + ",\"result\":\"" + big + "\"}");
  };
  const auto quiet_for = [](int fd, milliseconds d) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(d.count())) == 0;
  };
  // A link that asks for the large value, once its answer begins to come.
  const auto holder = [&](int port, int id) {
    const int fd = open_link(port);
    EXPECT_TRUE(send_all(fd, query_line(id, "big")));
    EXPECT_FALSE(quiet_for(fd, milliseconds(60000)));
    return fd;
  };
  {
    SCOPED_TRACE("a bound of 25 MB: two answers of 20 MB are held, the links after them wait");
    Served s([](TcpServer& t) { t.max_unsent = 25'000'000; });
    Connection(Address{"127.0.0.1", s.server.port()}).update("big", Value(big));
    std::vector<int> links{holder(s.server.port(), 1), holder(s.server.port(), 2)};
    for (int id = 3; id <= 4; ++id) {
      links.push_back(open_link(s.server.port()));
      ASSERT_TRUE(send_all(links.back(), id == 3 ? query_line(id, "big") : query_line(id, "a")));
    }
    // The third and the fourth (a small answer too) wait while the first
    // two hold 40 MB unread.
    EXPECT_TRUE(quiet_for(links[2], milliseconds(1000)));
    EXPECT_TRUE(quiet_for(links[3], milliseconds(0)));
    // Once the first is taken, they are served; the second is still there.
    LinkReader first(links[0]);
    EXPECT_EQ(shown(first.next()), answer_to(1));
    LinkReader third(links[2]);
    EXPECT_EQ(shown(third.next()), answer_to(3));
    LinkReader fourth(links[3]);
    EXPECT_EQ(shown(fourth.next()), shown("{\"id\":4,\"error\":{\"kind\":\"KeyError\",\"message\":\"'a'\"}}"));
    LinkReader second(links[1]);
    EXPECT_EQ(shown(second.next()), answer_to(2));
    for (const int fd : links) ::close(fd);
  }
  {
    SCOPED_TRACE("a bound of 1 byte: an answer larger goes out; one that waits the idle time is refused");
    Served s([](TcpServer& t) {
      t.max_unsent = 1;
      t.idle_timeout = milliseconds(1000);
    });
    // Its client takes it at most 64 kB at a time, 6 MB/s at most, through
    // a small receive buffer: its link is never idle for long, and holds
    // most of its answer for seconds.
    Connection(Address{"127.0.0.1", s.server.port()}).update("big", Value(big));
    const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 64 << 10;
    ::setsockopt(held, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(s.server.port()));
    ASSERT_EQ(::connect(held, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_TRUE(send_all(held, query_line(1, "big")));
    EXPECT_FALSE(quiet_for(held, milliseconds(60000)));
    std::atomic<bool> reading = true;
    std::thread reader_of_held([&] {
      std::vector<char> buf(64 << 10);
      while (reading && ::recv(held, buf.data(), buf.size(), MSG_DONTWAIT) != 0) {
        std::this_thread::sleep_for(milliseconds(10));
      }
    });
    const int waiting = open_link(s.server.port());
    ASSERT_TRUE(send_all(waiting, query_line(2, "big")));
    LinkReader reader(waiting);
    EXPECT_EQ(reader.next().value_or("(the end)").substr(0, 1000),
              "{\"id\":2,\"error\":{\"kind\":\"TimeoutError\",\"message\":\"query(): the answers that other links "
              "hold for their clients filled the server's --max-unsent-bytes (1 bytes) for 1 s (its --idle-timeout); "
              "the request was not served: try again\"}}");
    reading = false;
    reader_of_held.join();
    ::close(held);
    // The link goes on, and once the other is gone its request is served.
    ASSERT_TRUE(send_all(waiting, query_line(3, "a")));
    EXPECT_EQ(shown(reader.next()), shown("{\"id\":3,\"error\":{\"kind\":\"KeyError\",\"message\":\"'a'\"}}"));
    ::close(waiting);
  }
  {
    SCOPED_TRACE("the stop, while a link waits for room");
    Served s([](TcpServer& t) { t.max_unsent = 1; });
    Connection(Address{"127.0.0.1", s.server.port()}).update("big", Value(big));
    const int held = holder(s.server.port(), 1);
    const int waiting = open_link(s.server.port());
    ASSERT_TRUE(send_all(waiting, "{\"id\":2,\"method\":\"update\",\"args\":[\"k\",1]}\n"));
    EXPECT_TRUE(quiet_for(waiting, milliseconds(500)));
    // Its idle time is five minutes: the stop ends the wait at once, and its
    // request is not served (its client would never hear of it).
    const auto t0 = Clock::now();
    s.server.stop();
    EXPECT_LT(seconds_since(t0), 30.0);
    EXPECT_EQ(shown(LinkReader(waiting).next()), "(the end)");
    EXPECT_EQ(test_support::error_of([&] { s.core->call("query", {Value("k")}); }),
              (std::pair<std::string, std::string>{"KeyError", "'k'"}));
    ::close(held);
    ::close(waiting);
  }
}

}  // namespace
