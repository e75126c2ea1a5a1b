// The stand-in's link handling in process, with its times shortened: how
// the rest of a refused line is dropped, how long a link may wait on its
// client, which link makes room for a new one, and which links are closed
// for the answers they hold.
#include "platform/razud/tcp_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixture.hpp"
#include "link_reader.hpp"
#include "platform/razud/client.hpp"
#include "platform/razud/server_core.hpp"
#include "served.hpp"
#include "standin_process.hpp"
#include "support/expect.hpp"

namespace {

using base::Value;
using platform::razud::Address;
using platform::razud::Connection;
using platform::razud::ServerCore;
using platform::razud::TcpServer;
using razud_test::LinkReader;
using razud_test::Served;
using razud_test::open_link;
using razud_test::seconds_since;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;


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

// A link asking with `lines` (in one write), its answers not read.
int asking(int port, const std::string& lines) {
  const int fd = open_link(port);
  EXPECT_GE(fd, 0);
  EXPECT_TRUE(send_all(fd, lines));
  return fd;
}

// Whether something (an answer's beginning, or the end) comes on the link
// within a minute (the servers here wait two on a client).
bool comes(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 60000) == 1;
}

// What comes on a link: up to `n` lines, until it ends or a minute passes.
struct Heard {
  std::vector<std::string> lines;
  bool ended = false;
};
Heard hear(int fd, std::size_t n) {
  Heard h;
  std::string got;
  std::vector<char> buf(1 << 16);
  for (const auto t0 = Clock::now(); h.lines.size() < n && seconds_since(t0) < 60;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t got_now = ::recv(fd, buf.data(), buf.size(), 0);
    if (got_now <= 0) {
      h.ended = true;
      break;
    }
    const std::size_t from = got.size();
    got.append(buf.data(), static_cast<std::size_t>(got_now));
    for (std::size_t nl = got.find('\n', from); h.lines.size() < n && nl != std::string::npos;
         nl = got.find('\n')) {
      h.lines.push_back(got.substr(0, nl));
      got.erase(0, nl + 1);
    }
  }
  return h;
}

// A line as a failure shows it: its head and its length.
std::string shown(const std::string& line) { return line.substr(0, 60) + "... (" + std::to_string(line.size()) + " bytes)"; }

std::vector<std::string> shown(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(shown(l));
  return out;
}

const std::string kBig(20'000'000, 'v');

std::string big_answer(int id) { return "{\"id\":" + std::to_string(id) + ",\"result\":\"" + kBig + "\"}"; }

// When the answers that all links hold for their clients would come to
// more than max_unsent, the other links that hold answers their clients are
// not taking are closed, the one whose client has taken nothing for longest
// first, until there is room: here 45 MB, answers of 20 MB of which a link's
// buffers take 4 MB at most, and links 1.2 s apart (a client that took
// nothing for a second is not taking). Nothing waits for room meanwhile: a
// small request and a task's start on another link are answered at once.
// A task whose start is the answer that its link held ends "cancelled":
// its client never heard of it.
TEST(TcpServer, LinksHoldingAnswersPastTheBoundAreClosedTheLongestUntakenFirst) {
  auto core = std::make_shared<ServerCore>(razud_test::demo_chip().as_dict(), platform::razud::ServerOptions{true});
  Served s(core, [](TcpServer& t) {
    t.max_unsent = 45'000'000;
    t.idle_timeout = milliseconds(120000);
  });
  const int port = s.server.port();
  Connection observer(Address{"127.0.0.1", port});
  observer.update("big", Value(kBig));
  observer.update("k", Value(1));
  // A task's start carries the tree, and with it the large value, unless
  // its client holds the tree already.
  const Value first = observer.call("task_begin", {Value("Rabi"), Value("iq_avg"), Value(1024)});
  const std::string tree_id = first["tree_id"].as_text();
  const std::int64_t tid = first["tid"].as_int() + 1;
  const std::string begin = "{\"id\":1,\"method\":\"task_begin\",\"args\":[\"Rabi\",\"iq_avg\",1024]}\n";
  std::vector<int> links;
  for (int k = 0; k < 4; ++k) {
    links.push_back(asking(port, k == 0 ? begin : query_line(1, "big")));
    ASSERT_TRUE(comes(links.back()));
    std::this_thread::sleep_for(milliseconds(1200));
  }
  // The third closed the first, the fourth the second.
  const auto quick = [&](const std::string& line, std::size_t head) {
    const auto t0 = Clock::now();
    const int fd = asking(port, line);
    Heard h = hear(fd, 1);
    ::close(fd);
    EXPECT_LT(seconds_since(t0), 6.0) << line;
    return h.lines.empty() ? "(nothing)" : h.lines[0].substr(0, head);
  };
  EXPECT_EQ(quick(query_line(2, "k"), 100), "{\"id\":2,\"result\":1}");
  EXPECT_EQ(quick("{\"id\":3,\"method\":\"task_begin\",\"args\":[\"Rabi\",\"iq_avg\",1024],\"kwargs\":{\"tree_id\":\"" +
                      tree_id + "\"}}\n",
                  18),
            "{\"id\":3,\"result\":{");
  std::vector<bool> closed;
  for (const int fd : links) {
    const Heard h = hear(fd, 1);
    closed.push_back(h.ended && h.lines.empty());
    if (!closed.back()) {
      EXPECT_EQ(shown(h.lines), shown(std::vector<std::string>{big_answer(1)}));
    }
    ::close(fd);
  }
  EXPECT_EQ(closed, (std::vector<bool>{true, true, false, false}));
  // Its client never heard of its start, and nobody else knows its id.
  Value status;
  for (const auto t0 = Clock::now(); seconds_since(t0) < 60; std::this_thread::sleep_for(milliseconds(10))) {
    status = observer.call("task_status", {Value(tid)});
    if (status["status"] != Value("running")) break;
  }
  EXPECT_EQ(status["status"], Value("cancelled"));
  EXPECT_EQ(status["error"],
            Value("cancelled: the server closed its link before its client had taken the answer to the task's start"));
  for (const auto t0 = Clock::now(); s.server.held_bytes() != 0 && seconds_since(t0) < 60;) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(s.server.held_bytes(), 0u);
}

// Every byte of an answer counts until its client has taken it, however
// its requests came, and so does a large answer being made: of links that
// send a small request and a large one in one write and read nothing, one
// holds its large answer (two at most, where the first took nothing for a
// second before the next asked, and was closed); the others' large reads,
// which would pass the bound (25 MB, answers of 20 MB), are refused in
// words, never made.
TEST(TcpServer, EveryAnswerCountsUntilItsClientTakesItWhateverCameWithIt) {
  Served s([](TcpServer& t) {
    t.max_unsent = 25'000'000;
    t.idle_timeout = milliseconds(120000);
  });
  const int port = s.server.port();
  Connection(Address{"127.0.0.1", port}).update("big", Value(kBig));
  std::vector<int> links;
  for (int k = 0; k < 15; ++k) links.push_back(asking(port, query_line(1, "a") + query_line(2, "big")));
  for (const int fd : links) EXPECT_TRUE(comes(fd));
  // Each link's large answer is made by now, or waits (which this would
  // see as a link neither closed nor answered).
  std::this_thread::sleep_for(milliseconds(1000));
  EXPECT_LE(s.server.held_bytes(), 25'000'000u + big_answer(2).size() + 1);
  const std::regex no_room(
      R"(\{"id":2,"error":\{"kind":"MemoryError","message":"query\(\): making its answer takes 20000002 bytes, and )"
      R"(with the \d+ bytes of answers that other links hold for clients who are taking them, the server would pass )"
      R"(its --max-unsent-bytes \(25000000 bytes\); the request was not served: ask again once they have taken )"
      R"(them"\}\})");
  int holding = 0;
  int refused = 0;
  for (const int fd : links) {
    // A link closed before it sent its small answer (it held both) ends
    // without it.
    const Heard h = hear(fd, 2);
    if (!h.lines.empty()) {
      EXPECT_EQ(h.lines[0], "{\"id\":1,\"error\":{\"kind\":\"KeyError\",\"message\":\"'a'\"}}");
    }
    if (h.lines.size() == 2 && std::regex_match(h.lines[1], no_room)) {
      ++refused;
    } else if (h.lines.size() == 2) {
      EXPECT_EQ(shown(h.lines[1]), shown(big_answer(2)));
      ++holding;
    } else {
      EXPECT_TRUE(h.ended);
    }
    ::close(fd);
  }
  EXPECT_GE(holding, 1);
  EXPECT_LE(holding, 2);
  EXPECT_GE(refused, 1);
}

// A client that keeps taking its answer, however slowly, keeps its link
// while links whose clients take nothing are closed around it: here one
// that reads 64 kB every 20 ms (a 30-MB answer in 10 s) among three that do
// not read, 1.5 s apart, against a bound of 65 MB. The second close chooses
// between it and a link newer than its start. On a slow machine the answers can take
// so long to make that it has taken enough for the links to stay below the
// bound, and nothing is chosen: that shows nothing, and the case runs again
// with a client that reads half as fast.
TEST(TcpServer, AClientThatKeepsTakingItsAnswerKeepsItsLink) {
  const std::string value(30'000'000, 'v');
  const std::string answer = "{\"id\":1,\"result\":\"" + value + "\"}\n";
  for (std::size_t chunk = 64 << 10;; chunk /= 2) {
    Served s([](TcpServer& t) {
      t.max_unsent = 65'000'000;
      t.idle_timeout = milliseconds(120000);
    });
    const int port = s.server.port();
    Connection(Address{"127.0.0.1", port}).update("big", Value(value));
    std::vector<int> stalled{asking(port, query_line(1, "big"))};
    ASSERT_TRUE(comes(stalled.back()));
    const int slow = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 64 << 10;
    ::setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ASSERT_EQ(::connect(slow, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_TRUE(send_all(slow, query_line(1, "big")));
    std::string taken;
    std::thread reader([&] {
      std::vector<char> buf(chunk);
      while (taken.empty() || taken.back() != '\n') {
        const ssize_t n = ::recv(slow, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
        if (n > 0) taken.append(buf.data(), static_cast<std::size_t>(n));
        std::this_thread::sleep_for(milliseconds(20));
      }
    });
    for (int k = 0; k < 2; ++k) {
      std::this_thread::sleep_for(milliseconds(1500));
      stalled.push_back(asking(port, query_line(1, "big")));
      EXPECT_TRUE(comes(stalled.back()));
    }
    std::vector<bool> closed;
    for (const int fd : stalled) {
      const Heard h = hear(fd, 1);
      closed.push_back(h.ended && h.lines.empty());
      ::close(fd);
    }
    reader.join();
    // Never the link whose client keeps taking.
    EXPECT_EQ(shown(taken), shown(answer)) << "read " << chunk << " bytes every 20 ms";
    const bool chosen = closed == std::vector<bool>{true, true, false};
    if (!chosen && taken == answer && closed == std::vector<bool>{true, false, false} && chunk > (8 << 10)) {
      std::cout << "[ figures  ] reading " << chunk << " bytes every 20 ms, the client took enough for the links to"
                << " stay below the bound; again at half the pace" << std::endl;
      ::close(slow);
      continue;
    }
    EXPECT_TRUE(chosen) << ::testing::PrintToString(closed) << ", reading " << chunk << " bytes every 20 ms";
    // Its link goes on.
    ASSERT_TRUE(send_all(slow, query_line(2, "a")));
    EXPECT_EQ(hear(slow, 1).lines,
              std::vector<std::string>{"{\"id\":2,\"error\":{\"kind\":\"KeyError\",\"message\":\"'a'\"}}"});
    ::close(slow);
    break;
  }
}

}  // namespace
