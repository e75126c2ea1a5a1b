// A task whose start its client gave up on (it closed the link before it
// heard of the task) does not stay running on the server; one whose client
// heard of it, or whose link the server closed itself (to make room for
// another, after its idle time, after a line too long, at its stop), goes on
// and ends with its record, also when its end meets a server whose places
// are all taken.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <cstdint>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "base/errors.hpp"
#include "fixture.hpp"
#include "platform/razud/client.hpp"
#include "platform/razud/server_core.hpp"
#include "platform/razud/socket_io.hpp"
#include "platform/razud/tcp_server.hpp"
#include "platform/razud/wire.hpp"
#include "support/expect.hpp"

namespace {

using base::Value;
using platform::razud::Address;
using platform::razud::Connection;
using platform::razud::ServerCore;
using platform::razud::TcpServer;
using Clock = std::chrono::steady_clock;

// A client that writes request lines itself and reads what it chooses.
class RawLink {
 public:
  explicit RawLink(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~RawLink() { close(); }
  void send(std::int64_t id, std::string_view method, const base::List& args) {
    EXPECT_TRUE(platform::razud::send_all(fd_, platform::razud::wire::encode_request(id, method, args, {}) + "\n"));
  }
  void send_text(const std::string& text) { EXPECT_TRUE(platform::razud::send_all(fd_, text)); }
  // The next answer line (within a minute).
  platform::razud::wire::Answer answer() {
    if (const auto line = next_line()) return platform::razud::wire::decode_answer(*line);
    ADD_FAILURE() << "no answer";
    return {};
  }
  // The next line, or nothing once the link has ended (or after a minute).
  std::optional<std::string> next_line() {
    std::string line;
    char c;
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if (::recv(fd_, &c, 1, 0) != 1) return std::nullopt;
      if (c == '\n') return line;
      line.push_back(c);
    }
    ADD_FAILURE() << "the link neither ended nor sent a line within a minute";
    return std::nullopt;
  }
  // The lines that come until the server closes the link.
  std::vector<std::string> lines_to_the_end() {
    std::vector<std::string> lines;
    while (auto line = next_line()) lines.push_back(std::move(*line));
    return lines;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // The port of its own end.
  int port() const {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
  }
  // The lines that have come, until nothing more comes for 200 ms.
  std::vector<std::string> lines_come() {
    std::string got;
    char buf[4096];
    for (pollfd p{fd_, POLLIN, 0}; ::poll(&p, 1, 200) > 0;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    std::vector<std::string> lines;
    for (std::size_t nl; (nl = got.find('\n')) != std::string::npos; got.erase(0, nl + 1)) {
      lines.push_back(got.substr(0, nl));
    }
    return lines;
  }

 private:
  int fd_;
};

base::List start_args() { return {Value("Rabi"), Value("iq_avg"), Value(1024)}; }

// The status of task `tid`, once it is there and not `from` (or after a
// minute).
std::string status_after(Connection& c, std::int64_t tid, const std::string& from) {
  const auto until = Clock::now() + std::chrono::seconds(60);
  std::string status = "(no such task)";
  while (Clock::now() < until) {
    try {
      status = c.call("task_status", {Value(tid)})["status"].as_text();
      if (status != from) break;
    } catch (const base::KeyError&) {
      // Not begun yet.
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status;
}

enum class After {
  closes_unheard,
  client_call_cancelled,
  cancelled_after_another_read,
  hears_and_asks_on,
  server_stops,
  // The client hears of the start and sends nothing more (as the service
  // while it measures); the server closes the link:
  server_makes_room,  // to serve another link beyond its most
  server_idle_close,  // after its idle time
  server_line_close,  // after a line too long, whose sender paused within it
};

}  // namespace

TEST(Standin, ATaskWhoseClientLeftBeforeHearingOfItsStartEndsCancelled) {
  const std::string left =
      "task %d was cancelled before its end came: its client closed the link before it heard of the task's start; "
      "no record is stored, and its after-hooks are written";
  const std::string by_cancel =
      "task %d was cancelled before its end came, by a request to cancel it; no record is stored, and its "
      "after-hooks are written";
  const struct {
    After after;
    const char* name;
    const char* status;  // of the task, after a while
    // A pattern of the last line that the client hears when the server
    // closes the link itself.
    const char* words = nullptr;
  } cases[] = {
      {After::closes_unheard, "the client closes the link after the start, unheard", "cancelled"},
      {After::client_call_cancelled, "the client's call is cancelled while the server starts the task", "cancelled"},
      {After::cancelled_after_another_read,
       "the client's call is cancelled after another request on its link read the start's answer", "cancelled"},
      {After::hears_and_asks_on, "the client hears of the start, asks on, then closes", "running"},
      {After::server_stops, "the server stops (its client reopens the link and goes on)", "running"},
      // The task's link, though idle longest, keeps its place: the server
      // closes the observer's to serve another.
      {After::server_makes_room, "the server serves another while every place is taken", "running"},
      {After::server_idle_close, "the server closes the link after its idle time", "running",
       R"re(\{"id":null,"error":\{"kind":"ConnectionError","message":"the server closed this link: nothing came on )re"
       R"re(it for 1 s \(its --idle-timeout\)"\}\})re"},
      {After::server_line_close, "the server closes the link whose line, too long, stopped coming", "running",
       R"re(\{"id":3,"error":\{"kind":"ValueError","message":"update\(\): request line longer than 1000 bytes )re"
       R"re(\(the server's --max-line-bytes; start it with a larger one to take such a line\)"\}\})re"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Where the server closes the client's link itself, the client closes
    // its end too, after the server decided and before it looks at whose
    // end it was, having heard what came. (Declared before the server, which
    // ends first.)
    std::atomic<int> client_port = -1;
    // Once the test is done with the link, the server's thread takes it.
    std::promise<void> handed_over;
    std::shared_future<void> taken_over = handed_over.get_future().share();
    std::promise<std::vector<std::string>> heard_then;
    RawLink* closing = nullptr;
    std::optional<RawLink> raw;
    auto core = std::make_shared<ServerCore>(razud_test::demo_chip().as_dict(), platform::razud::ServerOptions{true});
    auto server = std::make_unique<TcpServer>(core, Address{"127.0.0.1", 0});
    // The observer's link and the client's: the client's alone waits
    // longest when the next link comes.
    if (c.after == After::server_makes_room) server->max_connections = 2;
    if (c.after == After::server_idle_close) server->idle_timeout = std::chrono::seconds(1);
    if (c.after == After::server_line_close) {
      server->max_line = 1000;
      server->drop_gap = std::chrono::milliseconds(300);
    }
    server->closing_itself = [&](int fd) {
      sockaddr_in a{};
      socklen_t n = sizeof a;
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &n);
      if (ntohs(a.sin_port) != client_port.load()) return;
      if (taken_over.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return;
      std::vector<std::string> lines = closing->lines_come();
      closing->close();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      heard_then.set_value(std::move(lines));
    };
    const bool server_closes_itself = c.after == After::server_idle_close || c.after == After::server_line_close;
    server->start();
    Connection observer(Address{"127.0.0.1", server->port()});
    // Its number: the next task's.
    const std::int64_t tid = observer.call("checkpoint").as_int() + 1;
    RawLink& link = raw.emplace(server->port());
    if (server_closes_itself) {
      closing = &link;
      client_port = link.port();
    }
    const Connection client(Address{"127.0.0.1", server->port()});
    const bool client_gives_up =
        c.after == After::client_call_cancelled || c.after == After::cancelled_after_another_read;
    if (client_gives_up) {
      // The cancel comes while the client works meanwhile (as it measures
      // a task's first point while the server stores its start).
      {
        base::CancelSource cancel;
        const base::CancelScope scope(cancel.token());
        EXPECT_THROW(client.call_while("task_begin", start_args(),
                                       [&] {
                                         if (c.after == After::cancelled_after_another_read) {
                                           EXPECT_EQ(client.query("Q0.probe"), Value("M0"));
                                         }
                                         cancel.cancel("the client gave up");
                                       }),
                     base::CancelledError);
      }
      // The client goes on (its next request is answered as its own).
      EXPECT_EQ(client.query("Q0.probe"), Value("M0"));
      link.close();
    } else {
      link.send(1, "task_begin", start_args());
    }
    if (c.after == After::closes_unheard || client_gives_up) {
      link.close();
    } else {
      ASSERT_EQ(link.answer().result["tid"], Value(tid));
      if (c.after == After::hears_and_asks_on) {
        link.send(2, "query", {Value("Q0.probe")});
        link.answer();
        link.close();
      } else if (c.after == After::server_stops) {
        server->stop();
        server.reset();
      } else {
        if (c.after == After::server_makes_room) {
          // The observer's link waits less long than the client's.
          observer.query("Q0.probe");
          std::this_thread::sleep_for(std::chrono::milliseconds(1500));
          RawLink another(server->port());
          another.send(1, "query", {Value("Q0.probe")});
          EXPECT_EQ(another.answer().result, Value("M0"));
          // The task's link still serves its client, which then leaves.
          link.send(2, "query", {Value("Q0.probe")});
          EXPECT_EQ(link.answer().result, Value("M0"));
          link.close();
        }
        if (c.after == After::server_line_close) {
          link.send_text("{\"id\":3,\"method\":\"update\",\"args\":[\"a\",\"" + std::string(2000, 'x'));
        }
        std::vector<std::string> heard;
        if (c.after == After::server_makes_room) {
          // Nothing more came on the task's link.
        } else if (server_closes_itself) {
          handed_over.set_value();
          auto future = heard_then.get_future();
          ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
          heard = future.get();
        } else {
          heard = link.lines_to_the_end();
        }
        if (c.words != nullptr) {
          ASSERT_FALSE(heard.empty());
          EXPECT_TRUE(std::regex_match(heard.back(), std::regex(c.words))) << heard.back();
        }
      }
    }
    const auto with_tid = [&](const std::string& text) {
      return std::regex_replace(text, std::regex("%d"), std::to_string(tid));
    };
    const auto end = [&](const auto& call) {
      return call("task_end", base::List{Value(tid), base::List{}, Value("finished"), Value(""), base::Dict{}});
    };
    if (server) {
      if (c.status == std::string("cancelled")) {
        EXPECT_EQ(status_after(observer, tid, "running"), c.status);
      } else {
        // What the server does as the link closes, it has done by then
        // (it takes a few milliseconds).
        EXPECT_EQ(status_after(observer, tid, "(begun)"), c.status);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
      const Value status = observer.call("task_status", {Value(tid)});
      EXPECT_EQ(status["status"], Value(c.status));
      const auto ask = [&](std::string_view method, const base::List& args) { return observer.call(method, args); };
      if (c.after == After::cancelled_after_another_read) {
        EXPECT_EQ(status["error"], Value("cancelled"));  // as its client's cancel() leaves it
        test_support::expect_error<base::CancelledError>([&] { end(ask); }, with_tid(by_cancel));
      } else if (c.status == std::string("cancelled")) {
        EXPECT_EQ(status["error"],
                  Value("cancelled: its client closed the link before it heard of the task's start"));
        // Ended for good: its client's end, should it come after all, is
        // refused in words, and stores no record.
        test_support::expect_error<base::CancelledError>([&] { end(ask); }, with_tid(left));
        test_support::expect_error<base::KeyError>([&] { observer.get_data_by_rid(1); }, "1");
      } else {
        // Its client ends it (on a link of its own), and its record is stored.
        Value rid;
        EXPECT_EQ(test_support::error_of([&] { rid = end(ask); }),
                  (std::pair<std::string, std::string>{"", "no error"}));
        EXPECT_EQ(rid, Value(1));
        if (rid == Value(1)) {
          EXPECT_EQ(observer.get_data_by_rid(1)["tid"], Value(tid));
        }
      }
    } else {
      EXPECT_EQ(core->call("task_status", {Value(tid)})["status"], Value(c.status));
      EXPECT_EQ(end([&](std::string_view method, const base::List& args) { return core->call(method, args); }),
                Value(1));
    }
  }
}

// The end of a task carries what it measured. While clients that ask
// without pause hold every other place of the server, the task's link, idle
// while its client measures, keeps its place: a client that comes meanwhile
// is turned away (and asks again), and the task's end goes out on that
// link, its record stored, though no client ever leaves. Once the task has
// ended, its link is served in the place of the newcomer like any other.
TEST(Standin, ATaskEndsWithItsRecordThoughEveryOtherPlaceIsTakenWithoutPause) {
  auto core = std::make_shared<ServerCore>(razud_test::demo_chip().as_dict(), platform::razud::ServerOptions{true});
  TcpServer server(core, Address{"127.0.0.1", 0});
  server.max_connections = 3;
  server.start();
  const Connection lab(Address{"127.0.0.1", server.port()});
  lab.login("lab");
  const std::int64_t tid = lab.call("task_begin", start_args())["tid"].as_int();

  // Each poller asks one key without pause on a link of its own, and one
  // turned away asks again on a new link at once.
  std::atomic<bool> going = true;
  std::array<std::atomic<int>, 3> answered{};
  std::array<std::atomic<int>, 3> turned_away{};
  const auto poll = [&](std::atomic<int>& count, std::atomic<int>& refused) {
    const std::string ask = platform::razud::wire::encode_request(1, "query", {Value("Q0.probe")}, {}) + "\n";
    while (going) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(server.port()));
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      bool served = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      while (served && going) {
        std::string line;
        char c = 0;
        served = platform::razud::send_all(fd, ask);
        while (served && c != '\n') {
          served = ::recv(fd, &c, 1, 0) == 1;
          line.push_back(c);
        }
        if (line.find("too many connections") != std::string::npos) ++refused;
        served = served && line.find("\"result\"") != std::string::npos;
        if (served) ++count;
      }
      ::close(fd);
    }
  };
  // Two pollers beside the task's link fill the places; a third comes once
  // that link has waited more than a second on its client.
  std::vector<std::thread> pollers;
  pollers.emplace_back(poll, std::ref(answered[0]), std::ref(turned_away[0]));
  pollers.emplace_back(poll, std::ref(answered[1]), std::ref(turned_away[1]));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  pollers.emplace_back(poll, std::ref(answered[2]), std::ref(turned_away[2]));
  for (const auto until = Clock::now() + std::chrono::seconds(60);
       turned_away[2].load() < 3 && Clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(turned_away[2].load(), 3);
  EXPECT_EQ(answered[2].load(), 0) << "a newcomer was served in the place of the task's link";
  Value rid;
  const auto error = test_support::error_of([&] {
    rid = lab.call("task_end", base::List{Value(tid), base::List{}, Value("finished"), Value(""),
                                          base::dict({{"data", base::dict({{"iq", base::list({Value(1), Value(2)})}})}})});
  });
  // Ended, its link is the one that waits longest: the newcomer takes it.
  for (const auto until = Clock::now() + std::chrono::seconds(60);
       answered[2].load() == 0 && Clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  going = false;
  for (auto& t : pollers) t.join();
  EXPECT_EQ(error, (std::pair<std::string, std::string>{"", "no error"}));
  EXPECT_EQ(rid, Value(1));
  EXPECT_GT(answered[2].load(), 0);
  EXPECT_EQ(core->call("task_status", {Value(tid)})["status"], Value("finished"));
  const Value record = core->call("get_data_by_rid", {Value(1)});
  EXPECT_EQ(record["tid"], Value(tid));
  EXPECT_EQ(record["data"]["iq"], base::list({Value(1), Value(2)}));
  server.stop();
}
