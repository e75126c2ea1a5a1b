// What clients' requests may hold of the stand-in, all links together: a
// large request past the bound waits for room while the one begun first is
// read on, and is refused in words naming the bound when none comes back;
// a small request beside them never waits; a link that ends gives its bytes
// back at once.
#include "platform/razud/tcp_server.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "base/errors.hpp"
#include "link_reader.hpp"
#include "platform/razud/client.hpp"
#include "platform/razud/server_core.hpp"
#include "platform/razud/socket_io.hpp"
#include "served.hpp"
#include "standin_process.hpp"

namespace {

using platform::razud::Address;
using platform::razud::Connection;
using platform::razud::TcpServer;
using razud_test::LinkReader;
using razud_test::Served;
using razud_test::open_link;
using razud_test::seconds_since;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The bound of these tests: 6 MB of requests, counted twice.
constexpr std::size_t kBound = 12'000'000;
// Room for a read of a chunk beyond the bound: the server reads 64 kB at a
// time, each counted twice.
constexpr std::size_t kChunk = 2 * 65536;

// The start of an update of `key` to a text of `bytes` v's, without its end.
std::string update_head(int id, const std::string& key, std::size_t bytes) {
  return "{\"id\":" + std::to_string(id) + ",\"method\":\"update\",\"args\":[\"" + key + "\",\"" +
         std::string(bytes, 'v');
}
const std::string kUpdateEnd = "\"]}\n";

std::string query_line(int id, const std::string& key) {
  return "{\"id\":" + std::to_string(id) + ",\"method\":\"query\",\"args\":[\"" + key + "\"]}\n";
}

// Whether a line comes on `fd` within `ms`.
bool answered_within(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

// Sends what the link takes of `data` without waiting long: the bytes sent.
std::size_t send_what_fits(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 500) != 1) break;
  }
  return sent;
}

void reset(int fd) {
  const linger now{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  ::close(fd);
}

// Until `done` holds (a minute at most).
template <class F>
bool within_a_minute(F done) {
  for (const auto t0 = Clock::now(); seconds_since(t0) < 60; std::this_thread::sleep_for(milliseconds(10))) {
    if (done()) return true;
  }
  return done();
}

// Link `first` sends the start of a 4-MB update (8 MB counted) and holds it
// there; link `second` then sends a 4-MB update whole, which the bound
// leaves waiting once its first megabyte is read.
struct TwoWriters {
  explicit TwoWriters(TcpServer& server)
      : first(open_link(server.port())), second(open_link(server.port())) {
    const std::string head = update_head(1, "first", 4'000'000);
    EXPECT_TRUE(platform::razud::send_all(first, head));
    // All of it read before the second begins: the first is the one begun first.
    EXPECT_TRUE(within_a_minute([&] { return server.unserved_bytes() == 2 * head.size(); }));
    second_sent = std::async(std::launch::async, [this] {
      return platform::razud::send_all(second, update_head(7, "second", 4'000'000) + kUpdateEnd);
    });
  }
  ~TwoWriters() {
    ::shutdown(second, SHUT_RDWR);
    if (second_sent.valid()) second_sent.wait();
    ::close(first);
    ::close(second);
  }
  int first;
  int second;
  std::future<bool> second_sent;
};

}  // namespace

// A request past the bound waits for room while the one begun first is
// read; a write of 300 kB beside them (more than the room left, less than a
// megabyte) is served at once; once the first is served, the second is read
// and served too.
TEST(TcpServerRequests, ALargeRequestPastTheBoundWaitsForRoomAndASmallOneBesideItDoesNot) {
  Served s([](TcpServer& t) { t.max_unserved = kBound; });
  TwoWriters w(s.server);
  EXPECT_FALSE(answered_within(w.second, 1000));
  EXPECT_LE(s.server.most_unserved_bytes(), kBound + kChunk);
  const int small = open_link(s.server.port());
  const auto t0 = Clock::now();
  ASSERT_TRUE(platform::razud::send_all(small, update_head(3, "k", 300'000) + kUpdateEnd));
  ASSERT_TRUE(answered_within(small, 20000));
  EXPECT_EQ(LinkReader(small).next(), std::optional<std::string>(R"({"id":3,"result":null})"));
  EXPECT_LT(seconds_since(t0), 2.0);
  ::close(small);
  // The first ends its request: both are served.
  ASSERT_TRUE(platform::razud::send_all(w.first, kUpdateEnd));
  EXPECT_EQ(LinkReader(w.first).next(), std::optional<std::string>(R"({"id":1,"result":null})"));
  EXPECT_EQ(LinkReader(w.second).next(), std::optional<std::string>(R"({"id":7,"result":null})"));
  EXPECT_TRUE(w.second_sent.get());
  // (Past the bound by the small write at most.)
  EXPECT_LE(s.server.most_unserved_bytes(), kBound + kChunk + 2 * 300'100);
  EXPECT_TRUE(within_a_minute([&] { return s.server.unserved_bytes() == 0; }));
}

// A request larger than the bound, begun first, is read past it and served.
TEST(TcpServerRequests, ARequestLargerThanTheBoundIsReadWhenItIsTheFirstBegun) {
  Served s([](TcpServer& t) {
    t.max_unserved = 4'000'000;
    t.room_wait = milliseconds(500);
  });
  const int fd = open_link(s.server.port());
  ASSERT_TRUE(platform::razud::send_all(fd, update_head(1, "big", 5'000'000) + kUpdateEnd));
  EXPECT_EQ(LinkReader(fd).next(), std::optional<std::string>(R"({"id":1,"result":null})"));
  ::close(fd);
  EXPECT_EQ(Connection(Address{"127.0.0.1", s.server.port()}).query("big").as_text().size(), 5'000'000u);
}

// A request that finds no room within room_wait is refused in words naming
// the bound, and its link goes on: what was answered on it before stands,
// what follows is served, and the refused value is not stored.
TEST(TcpServerRequests, ARequestThatFindsNoRoomIsRefusedInWordsNamingTheBoundAndItsLinkGoesOn) {
  Served s([](TcpServer& t) {
    t.max_unserved = kBound;
    t.room_wait = milliseconds(1000);
  });
  const int port = s.server.port();
  const int first = open_link(port);
  const std::string head = update_head(1, "first", 4'000'000);
  ASSERT_TRUE(platform::razud::send_all(first, head));
  ASSERT_TRUE(within_a_minute([&] { return s.server.unserved_bytes() == 2 * head.size(); }));
  const int second = open_link(port);
  LinkReader answers(second);
  ASSERT_TRUE(platform::razud::send_all(second, "{\"id\":6,\"method\":\"update\",\"args\":[\"kept\",5]}\n"));
  EXPECT_EQ(answers.next(), std::optional<std::string>(R"({"id":6,"result":null})"));
  auto sent = std::async(std::launch::async, [&] {
    return platform::razud::send_all(second, update_head(7, "second", 4'000'000) + kUpdateEnd + query_line(8, "kept"));
  });
  const std::optional<std::string> refused = answers.next();
  ASSERT_TRUE(refused);
  EXPECT_TRUE(std::regex_match(
      *refused,
      std::regex(R"(\{"id":7,"error":\{"kind":"MemoryError","message":"update\(\): reading its request takes \d+ )"
                 R"(bytes so far \(its text, and as much again for its parsed form\), and with the \d+ bytes of )"
                 R"(requests that other links hold, the server would pass its --max-unserved-bytes \(12000000 )"
                 R"(bytes\); no room came for 1 s: the request was not served \(the rest of its line is dropped\): )"
                 R"(ask again once they have been served"\}\})")))
      << refused->substr(0, 400);
  EXPECT_EQ(answers.next(), std::optional<std::string>(R"({"id":8,"result":5})"));
  EXPECT_TRUE(sent.get());
  // What the refused request had taken is back; the first's is held still.
  EXPECT_TRUE(within_a_minute([&] { return s.server.unserved_bytes() == 2 * head.size(); }));
  ASSERT_TRUE(platform::razud::send_all(first, kUpdateEnd));
  EXPECT_EQ(LinkReader(first).next(), std::optional<std::string>(R"({"id":1,"result":null})"));
  Connection c(Address{"127.0.0.1", port});
  EXPECT_THROW(c.query("second"), base::KeyError);
  EXPECT_EQ(c.query("first").as_text().size(), 4'000'000u);
  ::close(first);
  ::close(second);
}

// A link that is reset in the middle of a request gives back what its
// request had taken, whether it was being read or waited for room; the
// room is then there for the next large request.
TEST(TcpServerRequests, ALinkResetInTheMiddleOfARequestGivesItsBytesBack) {
  for (const bool waiting : {false, true}) {
    SCOPED_TRACE(waiting ? "reset while it waits for room" : "reset while it is read");
    // (A wait that missed the reset would end only after two minutes.)
    Served s([](TcpServer& t) {
      t.max_unserved = kBound;
      t.room_wait = milliseconds(120000);
    });
    const int port = s.server.port();
    const int first = open_link(port);
    const std::string head = update_head(1, "first", 4'000'000);
    ASSERT_TRUE(platform::razud::send_all(first, head));
    ASSERT_TRUE(within_a_minute([&] { return s.server.unserved_bytes() == 2 * head.size(); }));
    int going = first;
    std::size_t stays = 0;
    if (waiting) {
      going = open_link(port);
      send_what_fits(going, update_head(7, "second", 4'000'000));
      ASSERT_TRUE(within_a_minute([&] { return s.server.reads_waiting_for_room() == 1; }));
      EXPECT_GT(s.server.unserved_bytes(), kBound - kChunk);
      stays = 2 * head.size();
    }
    reset(going);
    EXPECT_TRUE(within_a_minute([&] { return s.server.unserved_bytes() == stays; }))
        << s.server.unserved_bytes() << " bytes counted, not " << stays;
    EXPECT_EQ(s.server.reads_waiting_for_room(), 0u);
    // The room is there: a third writer is read and served at once.
    const int third = open_link(port);
    ASSERT_TRUE(platform::razud::send_all(third, update_head(9, "third", 1'500'000) + kUpdateEnd));
    ASSERT_TRUE(answered_within(third, 20000));
    EXPECT_EQ(LinkReader(third).next(), std::optional<std::string>(R"({"id":9,"result":null})"));
    ::close(third);
    if (waiting) ::close(first);
  }
}

// A read that waits for room yields to the server's stop.
TEST(TcpServerRequests, AReadWaitingForRoomEndsAtTheStop) {
  // (A wait that missed the stop would end only after two minutes.)
  Served s([](TcpServer& t) {
    t.max_unserved = kBound;
    t.room_wait = milliseconds(120000);
  });
  TwoWriters w(s.server);
  ASSERT_TRUE(within_a_minute([&] { return s.server.reads_waiting_for_room() == 1; }));
  EXPECT_GT(s.server.unserved_bytes(), kBound - kChunk);
  const auto t0 = Clock::now();
  s.server.stop();
  EXPECT_LT(seconds_since(t0), 20.0);
  EXPECT_EQ(s.server.unserved_bytes(), 0u);
  EXPECT_EQ(s.server.reads_waiting_for_room(), 0u);
}

// A request that waits for room is refused room_wait after its wait began,
// though a client beside it is served every half second (each time giving
// back room that is not enough for it); one that gets its room within that
// time beside the same client reads on and is served.
TEST(TcpServerRequests, ARequestWaitingForRoomIsRefusedOnTimeWhateverElseIsServed) {
  for (const bool room_comes : {false, true}) {
    SCOPED_TRACE(room_comes ? "room comes after 2 s" : "no room comes");
    Served s([&](TcpServer& t) {
      t.max_unserved = kBound;
      t.room_wait = room_comes ? milliseconds(30000) : milliseconds(2000);
    });
    const int port = s.server.port();
    ASSERT_TRUE(Connection(Address{"127.0.0.1", port}).update("kept", base::Value(5)).is_none());
    TwoWriters w(s.server);
    ASSERT_TRUE(within_a_minute([&] { return s.server.reads_waiting_for_room() == 1; }));
    const auto t0 = Clock::now();
    // The client served every half second, for 40 s at most.
    std::atomic<bool> stop{false};
    std::atomic<int> served{0};
    std::thread asking([&] {
      Connection c(Address{"127.0.0.1", port});
      for (const auto a0 = Clock::now(); !stop && seconds_since(a0) < 40; std::this_thread::sleep_for(milliseconds(500))) {
        if (c.query("kept").as_int() == 5) ++served;
      }
    });
    if (room_comes) {
      std::this_thread::sleep_for(milliseconds(2000));
      ASSERT_TRUE(platform::razud::send_all(w.first, kUpdateEnd));
      EXPECT_EQ(LinkReader(w.first).next(), std::optional<std::string>(R"({"id":1,"result":null})"));
    }
    const bool answered = answered_within(w.second, 20000);
    const double waited = seconds_since(t0);
    stop = true;
    asking.join();
    ASSERT_TRUE(answered);
    const std::optional<std::string> line = LinkReader(w.second).next();
    ASSERT_TRUE(line);
    EXPECT_GE(served.load(), 3);
    if (room_comes) {
      EXPECT_EQ(*line, R"({"id":7,"result":null})");
    } else {
      EXPECT_TRUE(line->starts_with(R"({"id":7,"error":{"kind":"MemoryError","message":"update(): reading its )"))
          << line->substr(0, 400);
      EXPECT_NE(line->find("no room came for 2 s: the request was not served"), std::string::npos)
          << line->substr(0, 400);
      EXPECT_GT(waited, 1.5);
    }
    EXPECT_LT(waited, 20.0);
  }
}
