// The stand-in's links at their most, while clients come and go around
// links that keep asking: what each client hears, and what the server holds
// once they have all gone. The links' threads and the acceptor, which
// closes the links of clients that have gone to serve new ones, share the
// links' books; a sanitizer build checks them here.
#include "platform/razud/tcp_server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/value.hpp"
#include "link_reader.hpp"
#include "platform/razud/server_core.hpp"
#include "platform/razud/socket_io.hpp"
#include "served.hpp"
#include "standin_process.hpp"

namespace {

using platform::razud::ServerCore;
using platform::razud::TcpServer;
using razud_test::LinkReader;
using razud_test::Served;
using razud_test::open_link;
using razud_test::seconds_since;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string query_line(int id, const std::string& key) {
  return "{\"id\":" + std::to_string(id) + ",\"method\":\"query\",\"args\":[\"" + key + "\"]}\n";
}

std::string answer_line(int id) { return "{\"id\":" + std::to_string(id) + ",\"result\":1}"; }

// A link whose reads give up after a minute, so that a server that neither
// answers nor closes fails the test rather than holding it.
int timed_link(int port) {
  const int fd = open_link(port);
  if (fd >= 0) {
    const timeval minute{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &minute, sizeof minute);
  }
  return fd;
}

constexpr int kMost = 6;    // links served at once
constexpr int kAsking = 4;  // links that keep asking among them

const std::string kTooMany = "{\"id\":null,\"error\":{\"kind\":\"ConnectionError\",\"message\":\"too many "
                             "connections: the server serves at most " +
                             std::to_string(kMost) + " at once\"}}";
// (What a link that keeps asking hears if a busy machine holds its client
// back for the second after which it may be closed to serve a new one: its
// client then stops asking.)
const std::string kIdleHead = "{\"id\":null,\"error\":{\"kind\":\"ConnectionError\",\"message\":\"the server "
                              "closed this link, idle for ";

// How a client that comes ends its link, once its next link is open.
enum class End { reset, close, half_close, read_then_close };
constexpr std::array kEnds{End::reset, End::close, End::half_close, End::read_then_close};

// At the most links, clients keep coming while others end theirs (a reset,
// a close with the answer unread, a half-close, a close once the answer is
// read), beside links that keep asking: each of these hears every answer
// right (or, held back a second by a busy machine, why its link was closed),
// and a client that comes hears its answer, the refusal for too many links,
// or nothing. Once all have gone, as many new links as the server serves at
// once are served together; one that comes where the links of all of them
// have gone as they wait in the core is served; and the links hold nothing.
TEST(TcpServer, LinksComeAndGoAtTheMostWhileOthersKeepAsking) {
  Served s(std::make_shared<ServerCore>(base::Dict{}), [](TcpServer& t) {
    t.max_connections = kMost;
    t.idle_timeout = milliseconds(120000);
  });
  const int port = s.server.port();
  {
    const int fd = timed_link(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(platform::razud::send_all(fd, "{\"id\":1,\"method\":\"update\",\"args\":[\"k\",1]}\n"));
    LinkReader reader(fd);
    ASSERT_EQ(reader.next(), "{\"id\":1,\"result\":null}");
    ::close(fd);
  }
  std::atomic<bool> done{false};
  std::atomic<int> answered_once{0};
  std::vector<std::future<std::string>> asking;
  for (int k = 0; k < kAsking; ++k) {
    asking.push_back(std::async(std::launch::async, [&] {
      const int fd = timed_link(port);
      LinkReader reader(fd);
      std::string failure;
      // Until the clients that come have come and gone.
      for (int asked = 1; failure.empty() && (asked == 1 || !done); ++asked) {
        const bool sent = platform::razud::send_all(fd, query_line(asked, "k"));
        const auto line = sent ? reader.next() : std::nullopt;
        if (asked == 1) ++answered_once;
        if (line && line->starts_with(kIdleHead)) break;
        if (line != answer_line(asked)) {
          failure = "request " + std::to_string(asked) + " was answered " + line.value_or("(nothing: closed)");
        }
      }
      ::close(fd);
      return failure;
    }));
  }
  // (The links that keep asking are served before any client comes.)
  while (answered_once < kAsking) std::this_thread::sleep_for(milliseconds(1));
  // Each client that comes asks once and, once its next link is open, ends
  // the one before in its own way (the ways taken in turn).
  constexpr int kComing = 3;
  constexpr int kCycles = 150;
  std::vector<std::future<std::string>> comers;
  for (int c = 0; c < kComing; ++c) {
    comers.push_back(std::async(std::launch::async, [&, c] {
      std::string failure;
      int before = -1;
      std::size_t way = static_cast<std::size_t>(c);
      const auto end = [&](int fd, End how) {
        std::optional<std::string> line;
        switch (how) {
          case End::reset: {
            const linger at_once{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once);
            break;
          }
          case End::close: break;
          case End::half_close:
            ::shutdown(fd, SHUT_WR);
            line = LinkReader(fd).next();
            break;
          case End::read_then_close: line = LinkReader(fd).next(); break;
        }
        ::close(fd);
        if (line && *line != answer_line(1) && *line != kTooMany && failure.empty()) {
          failure = "a client that came heard " + *line;
        }
      };
      for (int cycle = 0; cycle < kCycles && failure.empty(); ++cycle) {
        const int fd = timed_link(port);
        if (fd < 0) return std::string("a link could not be opened");
        platform::razud::send_all(fd, query_line(1, "k"));
        if (before >= 0) end(before, kEnds[way++ % kEnds.size()]);
        before = fd;
      }
      if (before >= 0) end(before, End::close);
      return failure;
    }));
  }
  for (auto& c : comers) EXPECT_EQ(c.get(), "");
  done = true;
  for (auto& a : asking) EXPECT_EQ(a.get(), "");
  // All have gone: as many new links as the server serves are served
  // together. (A link whose client ended it as it took its last answer keeps
  // its place until its thread sees the end, a moment later; a place held
  // for good keeps a new link out for the whole minute.)
  std::string refused = "no new links were tried";
  for (const auto t0 = Clock::now(); !refused.empty() && seconds_since(t0) < 60;) {
    std::vector<int> fresh;
    for (int k = 0; k < kMost; ++k) fresh.push_back(timed_link(port));
    refused.clear();
    for (std::size_t k = 0; k < fresh.size() && refused.empty(); ++k) {
      const bool sent = fresh[k] >= 0 && platform::razud::send_all(fresh[k], query_line(2, "k"));
      const auto line = sent ? LinkReader(fresh[k]).next() : std::nullopt;
      if (line != answer_line(2)) refused = "new link " + std::to_string(k) + " heard " + line.value_or("nothing");
    }
    for (const int fd : fresh) ::close(fd);
    if (!refused.empty()) std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(refused, "");
  // The core held, every place is taken by a link whose client sent a
  // request and reset the link, which its thread, waiting in the core,
  // cannot see: a client that comes then is served in the place of one
  // (and answered once the core is let go), not refused for too many links.
  {
    std::promise<void> let_go;
    std::shared_future<void> released = let_go.get_future().share();
    std::promise<void> held;
    std::atomic<bool> hold{true};
    s.core->clock = [&] {
      if (hold.exchange(false)) {
        held.set_value();
        released.wait();
      }
      return 1.0;
    };
    // (The new links just closed have ended by now.)
    std::this_thread::sleep_for(milliseconds(200));
    std::thread holder([&] { s.core->call("checkpoint"); });
    held.get_future().wait();
    std::vector<int> gone;
    for (int k = 0; k < kMost; ++k) {
      gone.push_back(timed_link(port));
      ASSERT_TRUE(platform::razud::send_all(gone.back(), query_line(1, "k")));
    }
    std::this_thread::sleep_for(milliseconds(100));
    for (const int fd : gone) {
      char c = 0;
      EXPECT_LT(::recv(fd, &c, 1, MSG_DONTWAIT), 0) << "a link that was to take a place was turned away";
      const linger at_once{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once);
      ::close(fd);
    }
    const int newcomer = timed_link(port);
    const bool sent = platform::razud::send_all(newcomer, query_line(3, "k"));
    std::this_thread::sleep_for(milliseconds(100));
    let_go.set_value();
    holder.join();
    const auto line = sent ? LinkReader(newcomer).next() : std::nullopt;
    EXPECT_EQ(line.value_or("nothing"), answer_line(3)) << "a client that came where links had gone";
    ::close(newcomer);
  }
  // What links held is given back as they end.
  const auto t0 = Clock::now();
  while (s.server.held_bytes() != 0 && seconds_since(t0) < 60) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(s.server.held_bytes(), 0u);
}

}  // namespace
