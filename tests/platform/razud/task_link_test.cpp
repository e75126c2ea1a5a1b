// A task whose start its client gave up on (it closed the link before it
// heard of the task) does not stay running on the server; one whose client
// heard of it, or whose link the server closed, goes on.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "base/cancel.hpp"
#include "base/errors.hpp"
#include "fixture.hpp"
#include "platform/razud/client.hpp"
#include "platform/razud/server_core.hpp"
#include "platform/razud/socket_io.hpp"
#include "platform/razud/tcp_server.hpp"
#include "platform/razud/wire.hpp"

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
  // The next answer line (within a minute).
  platform::razud::wire::Answer answer() {
    std::string line;
    char c;
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if (::recv(fd_, &c, 1, 0) != 1) break;
      if (c == '\n') return platform::razud::wire::decode_answer(line);
      line.push_back(c);
    }
    ADD_FAILURE() << "no answer";
    return {};
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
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
};

}  // namespace

TEST(Standin, ATaskWhoseClientLeftBeforeHearingOfItsStartEndsCancelled) {
  const struct {
    After after;
    const char* name;
    const char* status;  // of the task, after a while
  } cases[] = {
      {After::closes_unheard, "the client closes the link after the start, unheard", "cancelled"},
      {After::client_call_cancelled, "the client's call is cancelled while the server starts the task", "cancelled"},
      {After::cancelled_after_another_read,
       "the client's call is cancelled after another request on its link read the start's answer", "cancelled"},
      {After::hears_and_asks_on, "the client hears of the start, asks on, then closes", "running"},
      {After::server_stops, "the server stops (its client reopens the link and goes on)", "running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto core = std::make_shared<ServerCore>(razud_test::demo_chip().as_dict(), platform::razud::ServerOptions{true});
    auto server = std::make_unique<TcpServer>(core, Address{"127.0.0.1", 0});
    server->start();
    Connection observer(Address{"127.0.0.1", server->port()});
    // Its number: the next task's.
    const std::int64_t tid = observer.call("checkpoint").as_int() + 1;
    RawLink link(server->port());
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
      } else {
        server->stop();
        server.reset();
      }
    }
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
      if (c.after == After::cancelled_after_another_read) {
        EXPECT_EQ(status["error"], Value("cancelled"));  // as its client's cancel() leaves it
      } else if (c.status == std::string("cancelled")) {
        EXPECT_EQ(status["error"],
                  Value("cancelled: its client closed the link before it heard of the task's start"));
        // Ended for good: its client's task_end, should it come after all,
        // stores no record, as after any cancel.
        EXPECT_EQ(observer.call("task_end", {Value(tid), base::List{}, Value("finished"), Value(""), base::Dict{}}),
                  Value());
      }
    } else {
      EXPECT_EQ(core->call("task_status", {Value(tid)})["status"], Value(c.status));
    }
  }
}
