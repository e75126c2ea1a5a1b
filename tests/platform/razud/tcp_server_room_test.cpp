// What one client's large answers may hold of the stand-in, and what they
// never take from others: a client that keeps taking its answer keeps its
// link (another read that would pass the bound beside it is refused in
// words, and served once there is room); a slow reader is never closed to serve a new
// link; a link whose client has gone holds no place; a stored record is read
// beside every other request.
#include "platform/razud/tcp_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "link_reader.hpp"
#include "platform/razud/client.hpp"
#include "platform/razud/record_reader.hpp"
#include "platform/razud/server_core.hpp"
#include "platform/razud/socket_io.hpp"
#include "served.hpp"
#include "standin_process.hpp"
#include "support/temp_dir.hpp"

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


std::string query_line(int id, const std::string& key) {
  return "{\"id\":" + std::to_string(id) + ",\"method\":\"query\",\"args\":[\"" + key + "\"]}\n";
}

bool send_all(int fd, const std::string& data) { return platform::razud::send_all(fd, data); }

// A link whose client's system takes little at a time (its receive buffer
// is small), as a slow reader's.
int small_link(int port) { return open_link(port, 64 << 10); }

// Reads one line off `fd`, `chunk` bytes every `pause` while `slow()` says
// so and at once after: what came (the line and its break, or less when the
// link ended, or after two minutes).
std::string read_line_at(int fd, std::size_t chunk, milliseconds pause, const std::function<bool()>& slow) {
  std::string taken;
  std::vector<char> buf(std::max<std::size_t>(chunk, 1 << 16));
  for (const auto t0 = Clock::now(); (taken.empty() || taken.back() != '\n') && seconds_since(t0) < 120;) {
    const bool slowly = slow();
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buf.data(), slowly ? chunk : buf.size(), 0);
    if (n <= 0) break;
    taken.append(buf.data(), static_cast<std::size_t>(n));
    if (slowly) std::this_thread::sleep_for(pause);
  }
  return taken;
}

// A line as a failure shows it: its head and its length.
std::string shown(const std::string& line) {
  return line.substr(0, 80) + "... (" + std::to_string(line.size()) + " bytes)";
}

// The words of a read refused for want of room.
const std::regex kNoRoom(
    R"(\{"id":\d+,"error":\{"kind":"MemoryError","message":"query\(\): making its answer takes \d+ bytes, and with )"
    R"(the \d+ bytes of answers that other links hold for clients who are taking them, the server would pass its )"
    R"(--max-unsent-bytes \(40000000 bytes\); the request was not served: ask again once they have taken them"\}\}\n?)");

}  // namespace

// Two clients read a 30-MB value with a bound of 40 MB. The first takes its
// answer slowly (64 kB every 50 ms: at most 1.3 MB a second, so that it
// holds more than 10 MB of it for at least 12 s after its first bytes) until
// the second has been answered: the second's read, asked meanwhile, would
// pass the bound beside it and is refused in words. The first keeps its link
// and takes its whole answer; then the second, asking again, is served.
TEST(TcpServer, AClientTakingItsAnswerKeepsItsLinkAndAReadPastTheBoundIsRefusedInWords) {
  Served s(std::make_shared<ServerCore>(base::Dict{}), [](TcpServer& t) {
    t.max_unsent = 40'000'000;
    t.idle_timeout = milliseconds(120000);
  });
  const int port = s.server.port();
  const std::string value(30'000'000, 'v');
  Connection(Address{"127.0.0.1", port}).update("big", Value(value));
  const auto answer = [&](int id) { return "{\"id\":" + std::to_string(id) + ",\"result\":\"" + value + "\"}\n"; };
  const std::vector<int> fds{small_link(port), small_link(port)};
  std::atomic<bool> second_answered{false};
  ASSERT_TRUE(send_all(fds[0], query_line(1, "big")));
  // Its answer is made (and counted) once its first bytes come.
  pollfd first{fds[0], POLLIN, 0};
  ASSERT_EQ(::poll(&first, 1, 60000), 1);
  auto first_read = std::async(std::launch::async, [&] {
    return read_line_at(fds[0], 64 << 10, milliseconds(50), [&] { return !second_answered.load(); });
  });
  ASSERT_TRUE(send_all(fds[1], query_line(1, "big")));
  const std::string refused = read_line_at(fds[1], 0, milliseconds(0), [] { return false; });
  second_answered = true;
  EXPECT_TRUE(std::regex_match(refused, kNoRoom)) << shown(refused);
  EXPECT_EQ(shown(first_read.get()), shown(answer(1)));
  ASSERT_TRUE(send_all(fds[1], query_line(2, "big")));
  EXPECT_EQ(shown(read_line_at(fds[1], 0, milliseconds(0), [] { return false; })), shown(answer(2)));
  for (const int fd : fds) ::close(fd);
  for (const auto t0 = Clock::now(); s.server.held_bytes() != 0 && seconds_since(t0) < 60;) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(s.server.held_bytes(), 0u);
}

// At the most links, a client that reads its 8-MB answer slowly (16 kB
// every 50 ms) is never the link closed to serve a new one: each new link
// is served in the place of the one before it, idle for a second and a half,
// while the slow client goes on taking.
TEST(TcpServer, AClientTakingSlowlyIsNeverClosedToServeANewLink) {
  Served s(std::make_shared<ServerCore>(base::Dict{}), [](TcpServer& t) {
    t.max_connections = 2;
    t.idle_timeout = milliseconds(120000);
  });
  const int port = s.server.port();
  const std::string value(8'000'000, 'v');
  Connection(Address{"127.0.0.1", port}).update("big", Value(value));
  const int slow = small_link(port);
  ASSERT_TRUE(send_all(slow, query_line(1, "big")));
  std::atomic<bool> churning{true};
  auto taken = std::async(std::launch::async, [&] {
    return read_line_at(slow, 16 << 10, milliseconds(50), [&] { return churning.load(); });
  });
  for (int k = 0; k < 4; ++k) {
    std::this_thread::sleep_for(milliseconds(1500));
    const int fd = open_link(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, query_line(2, "a")));
    LinkReader reader(fd);
    EXPECT_EQ(reader.next(), "{\"id\":2,\"error\":{\"kind\":\"KeyError\",\"message\":\"'a'\"}}") << "link " << k;
    // Left open, idle: the next link is served in its place.
  }
  churning = false;
  const std::string line = taken.get();
  EXPECT_EQ(shown(line), shown("{\"id\":1,\"result\":\"" + value + "\"}\n"));
  ::close(slow);
}

namespace {

// A server whose state is kept in a file (its records are read beside its
// lock), holding record 1 of `bytes` bytes of text.
struct WithRecord {
  explicit WithRecord(std::size_t bytes, const std::function<void(TcpServer&)>& set = [](TcpServer&) {})
      : core(make_core(dir)), served(core, set) {
    const Value begun = core->call("task_begin", {Value("Rabi"), Value("iq_avg"), Value(1024)});
    base::Dict record;
    record.set(Value("blob"), Value(std::string(bytes, 'r')));
    const Value rid = core->call("task_end", {begun["tid"], base::List{}, Value("finished"), Value(""),
                                              Value(std::move(record))});
    EXPECT_EQ(rid, Value(1));
  }
  static std::shared_ptr<ServerCore> make_core(const test_support::TempDir& dir) {
    auto core = std::make_shared<ServerCore>(base::Dict{});
    core->persist((dir.path() / "state").string());
    return core;
  }
  int port() const { return served.server.port(); }

  test_support::TempDir dir;
  std::shared_ptr<ServerCore> core;
  Served served;
};

// While it lives, every read of a record waits at its start until release()
// (or a minute); entered() tells when one waits.
class HeldReads {
 public:
  HeldReads() {
    platform::razud::testing::before_record_read([this] {
      entered_ = true;
      released_.wait_for(std::chrono::seconds(60));
    });
  }
  ~HeldReads() {
    release();
    platform::razud::testing::before_record_read(nullptr);
  }
  bool entered() const { return entered_.load(); }
  void wait_entered() const {
    for (const auto t0 = Clock::now(); !entered_ && seconds_since(t0) < 60;) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    ASSERT_TRUE(entered_.load());
  }
  void release() {
    if (!done_.exchange(true)) release_.set_value();
  }

 private:
  std::atomic<bool> entered_{false};
  std::atomic<bool> done_{false};
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

std::string record_request(int id, int rid) {
  return "{\"id\":" + std::to_string(id) + ",\"method\":\"get_data_by_rid\",\"args\":[" + std::to_string(rid) +
         "]}\n";
}

}  // namespace

// A record is read beside every other request: while one link's read of a
// record is held at its start, a query on another link is answered, and a
// task begins and ends. The record's answer is its stored text, whole.
TEST(TcpServer, ARecordIsReadBesideEveryOtherRequest) {
  // (The reads are released before the server stops and joins its links.)
  HeldReads held;
  WithRecord w(3'000'000);
  const int reader = open_link(w.port());
  ASSERT_TRUE(send_all(reader, record_request(7, 1)));
  held.wait_entered();
  auto others = std::async(std::launch::async, [&] {
    Connection c(Address{"127.0.0.1", w.port()});
    c.update("k", Value(1));
    const Value begun = c.call("task_begin", {Value("Rabi"), Value("iq_avg"), Value(1024)});
    return std::make_pair(c.query("k"), c.call("task_end", {begun["tid"], base::List{}, Value("finished"), Value(""),
                                                              base::Dict{}}));
  });
  // Answered at once; a read under the server's lock would wait the held
  // read's minute.
  ASSERT_EQ(others.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(others.get(), std::make_pair(Value(1), Value(2)));
  held.release();
  LinkReader lines(reader);
  const auto line = lines.next();
  ASSERT_TRUE(line.has_value());
  const auto answer = platform::razud::wire::decode_answer(*line);
  ASSERT_TRUE(answer.ok) << shown(*line);
  EXPECT_EQ(answer.id, Value(7));
  EXPECT_EQ(answer.result["blob"], Value(std::string(3'000'000, 'r')));
  EXPECT_EQ(answer.result["rid"], Value(1));
  ::close(reader);
  // The same whole record in process, and none of an unknown id.
  EXPECT_EQ(w.core->call("get_data_by_rid", {Value(1)}), answer.result);
  EXPECT_EQ(razud_test::exchange(w.port(), record_request(8, 9), 1),
            std::vector<std::string>{"{\"id\":8,\"error\":{\"kind\":\"KeyError\",\"message\":\"9\"}}"});
}

// At the most links, a link whose client has gone holds no place, though
// its request is still being answered: here its client reset the link
// while its read of a record was held, and the other link has waited on its
// client less than the second that would let it be closed to make room. A
// client that only ended its side (or closed the link, which looks the
// same until a send to it fails) keeps its place, and gets its answer.
TEST(TcpServer, ALinkWhoseClientHasGoneHoldsNoPlace) {
  for (const bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "half-closed");
    HeldReads held;
    WithRecord w(1000, [](TcpServer& t) { t.max_connections = 2; });
    const int gone = open_link(w.port());
    ASSERT_TRUE(send_all(gone, record_request(1, 1)));
    held.wait_entered();
    if (reset) {
      const linger at_once{1, 0};
      ::setsockopt(gone, SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once);
      ::close(gone);
    } else {
      ::shutdown(gone, SHUT_WR);
    }
    const int idle = open_link(w.port());
    ASSERT_TRUE(send_all(idle, query_line(2, "a")));
    LinkReader idle_reader(idle);
    EXPECT_EQ(idle_reader.next(), "{\"id\":2,\"error\":{\"kind\":\"KeyError\",\"message\":\"'a'\"}}");
    if (reset) {
      EXPECT_EQ(razud_test::exchange(w.port(), query_line(3, "a"), 1),
                std::vector<std::string>{"{\"id\":3,\"error\":{\"kind\":\"KeyError\",\"message\":\"'a'\"}}"});
    }
    held.release();
    if (!reset) {
      EXPECT_EQ(LinkReader(gone).next().value_or("nothing").substr(0, 29), R"({"id":1,"result":{"blob":"rrr)");
      ::close(gone);
    }
    ::close(idle);
  }
}

// Links whose clients keep taking small answers go on untouched while, round
// after round (1.5 s apart), an 8-MB answer passes a 10-MB bound and the link
// that holds the one before it, untaken for more than a second, is closed: a close is
// chosen and made, and what it held is given back, under the links' lock,
// beside what the busy links count of their own answers.
TEST(TcpServer, BusyLinksGoOnWhileStalledLinksAreClosedAroundThem) {
  Served s(std::make_shared<ServerCore>(base::Dict{}), [](TcpServer& t) {
    t.max_unsent = 10'000'000;
    t.idle_timeout = milliseconds(120000);
  });
  const int port = s.server.port();
  {
    Connection c(Address{"127.0.0.1", port});
    c.update("big", Value(std::string(8'000'000, 'v')));
    c.update("k", Value(1));
  }
  std::atomic<bool> done{false};
  std::vector<std::future<std::string>> busy;
  for (int k = 0; k < 5; ++k) {
    busy.push_back(std::async(std::launch::async, [&] {
      const int fd = open_link(port);
      LinkReader reader(fd);
      std::string failure;
      int asked = 0;
      while (!done && failure.empty()) {
        ++asked;
        const std::string expected = "{\"id\":" + std::to_string(asked) + ",\"result\":1}";
        if (!send_all(fd, query_line(asked, "k"))) {
          failure = "the link was closed (request " + std::to_string(asked) + ")";
        } else if (const auto line = reader.next(); line != expected) {
          failure = "request " + std::to_string(asked) + " was answered " + line.value_or("(nothing: closed)");
        }
      }
      ::close(fd);
      return failure.empty() && asked < 10 ? "only " + std::to_string(asked) + " requests" : failure;
    }));
  }
  std::vector<int> stalled;
  for (int round = 0; round < 4; ++round) {
    stalled.push_back(open_link(port));
    ASSERT_TRUE(send_all(stalled.back(), query_line(1, "big")));
    pollfd p{stalled.back(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60000), 1);
    std::this_thread::sleep_for(milliseconds(1500));
  }
  done = true;
  for (auto& b : busy) EXPECT_EQ(b.get(), "");
  // Every stalled link but the last was closed, its answer unsent whole.
  std::vector<std::string> heard;
  for (const int fd : stalled) {
    LinkReader reader(fd);
    const auto line = reader.next();
    heard.push_back(!line ? "closed" : line->size() == 8'000'000 + 20 ? "answered" : shown(*line));
    ::close(fd);
  }
  EXPECT_EQ(heard, (std::vector<std::string>{"closed", "closed", "closed", "answered"}));
}
