// The client against a server that does not keep to the protocol.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "base/errors.hpp"
#include "fixture.hpp"
#include "served.hpp"
#include "platform/razud/client.hpp"
#include "platform/razud/server_core.hpp"
#include "support/expect.hpp"
#include "support/sanitizer.hpp"

namespace {

using base::Value;
using platform::razud::Address;
using platform::razud::Connection;

bool send_text(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Serves `links` links on a loopback port: reads one request line from each
// and answers it with `answer(link number)`, which writes to the socket.
class FakeServer {
 public:
  FakeServer(int links, std::function<void(int fd, int link)> answer) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, links, answer = std::move(answer)] {
      for (int link = 0; link < links; ++link) {
        const int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) return;
        char c = 0;
        while (::recv(fd, &c, 1, 0) == 1 && c != '\n') {
        }
        answer(fd, link);
        ::close(fd);
      }
    });
  }
  ~FakeServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }
  int port() const { return port_; }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// An answer whose result is a text of `n` bytes, sent in pieces so that the
// sender holds little of it; with `end`, the line is finished.
void long_answer(int fd, std::size_t n, bool end) {
  if (!send_text(fd, "{\"id\":1,\"result\":\"")) return;
  const std::string piece(1 << 20, 'x');
  for (std::size_t sent = 0; sent < n; sent += piece.size()) {
    if (!send_text(fd, std::string_view(piece).substr(0, std::min(piece.size(), n - sent)))) return;
  }
  if (end) send_text(fd, "\"}\n");
}

struct AnswerLimit {
  explicit AnswerLimit(std::size_t n) : saved(platform::razud::max_answer_bytes()) {
    platform::razud::set_max_answer_bytes(n);
  }
  ~AnswerLimit() { platform::razud::set_max_answer_bytes(saved); }
  std::size_t saved;
};

long peak_rss_kb() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// An answer line past the bound is refused by name, whether or not it ever
// ends, and the next request works on a new link.
TEST(ClientAnswerLines, AnswerPastTheBoundIsRefusedAndTheNextRequestReconnects) {
  const AnswerLimit limit(1 << 20);
  const struct {
    const char* name;
    std::size_t bytes;
    bool end;
  } cases[] = {
      {"never ends", 8u << 20, false},
      {"ends past the bound", 2u << 20, true},
      {"one byte past the bound", (1u << 20) - 19, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(2, [&](int fd, int link) {
      if (link == 0) return long_answer(fd, c.bytes, c.end);
      send_text(fd, "{\"id\":2,\"result\":\"fine\"}\n");
    });
    Connection conn(Address{"127.0.0.1", server.port()});
    test_support::expect_error<base::ValueError>(
        [&] { conn.query("a"); },
        "the razud server at 127.0.0.1:" + std::to_string(server.port()) +
            " sent an answer to 'query' longer than 1048576 bytes (RAZUD_MAX_ANSWER_BYTES); the link is closed");
    EXPECT_EQ(conn.query("a"), Value("fine"));
  }
  // An answer of exactly the bound is read.
  FakeServer server(1, [](int fd, int) { long_answer(fd, (1u << 20) - 20, true); });
  EXPECT_EQ(Connection(Address{"127.0.0.1", server.port()}).query("a").as_text().size(), (1u << 20) - 20);
}

// With the default bound (64 MiB), a 200 MB answer costs the client at
// most about twice the bound (the line and one copy as it grows); the check
// allows three, since the peak also counts the fake server's buffers and the
// heap's slack, while a client without the bound holds the whole 200 MB line.
TEST(ClientAnswerLines, AHostileServersLongTextDoesNotGrowTheClient) {
  ASSERT_EQ(platform::razud::max_answer_bytes(), platform::razud::kDefaultMaxAnswerBytes);
  FakeServer server(1, [](int fd, int) { long_answer(fd, 200u << 20, true); });
  const long before = peak_rss_kb();
  Connection conn(Address{"127.0.0.1", server.port()});
  EXPECT_THROW(conn.query("a"), base::ValueError);
  KV_SKIP_UNDER_SANITIZERS("the growth of the peak resident memory is bounded");
  EXPECT_LT(peak_rss_kb() - before, 3 * 64 * 1024);
}

}  // namespace

namespace {

// While a read memo lives, a second read of one key on one server is
// answered from the first; any other request to that server, another
// thread, another server or the memo's end reads anew.
TEST(ReadMemo, ARepeatedReadIsAnsweredUntilAnotherRequestOrTheMemoEnds) {
  auto core = std::make_shared<platform::razud::ServerCore>(razud_test::demo_chip().as_dict(),
                                                            platform::razud::ServerOptions{true});
  auto other = std::make_shared<platform::razud::ServerCore>(razud_test::demo_chip().as_dict(),
                                                             platform::razud::ServerOptions{true});
  Connection a(platform::razud::in_process_transport(core));
  Connection b(platform::razud::in_process_transport(core));  // another link to the same server
  Connection elsewhere(platform::razud::in_process_transport(other));
  const auto reads = [&](platform::razud::ServerCore& c) {
    int n = 0;
    for (const auto& call : c.calls()) n += call.items()[0] == Value("query");
    return n;
  };
  {
    const platform::razud::ReadMemo memo;
    const Value qubits = a.query("measure.all_qubits");
    EXPECT_EQ(b.query("measure.all_qubits"), qubits);
    EXPECT_EQ(reads(*core), 1);
    a.query("Q0.probe");
    EXPECT_EQ(reads(*core), 2);
    elsewhere.query("measure.all_qubits");
    EXPECT_EQ(reads(*other), 1);
    std::thread([&] { a.query("measure.all_qubits"); }).join();
    EXPECT_EQ(reads(*core), 3);
    // A write forgets what was read from that server only.
    b.update("Q0.probe", "M9");
    EXPECT_EQ(a.query("Q0.probe"), Value("M9"));
    EXPECT_EQ(reads(*core), 4);
    elsewhere.query("measure.all_qubits");
    EXPECT_EQ(reads(*other), 1);
    {
      const platform::razud::ReadMemo inner;
    }
    a.query("Q0.probe");
    EXPECT_EQ(reads(*core), 4);
  }
  a.query("Q0.probe");
  EXPECT_EQ(reads(*core), 5);
}

// A read of a key with the newest snapshots: each answered as alone; in a
// memo the list answers the next lookup of the same limit, and an error of
// the list is left for that lookup to meet.
TEST(ReadMemo, AQueryWithTheListOfSnapshotsAnswersTheNextLookup) {
  auto core = std::make_shared<platform::razud::ServerCore>(razud_test::demo_chip().as_dict(),
                                                            platform::razud::ServerOptions{true});
  Connection c(platform::razud::in_process_transport(core));
  c.checkpoint();
  c.checkpoint();
  const auto asked = [&](const char* method) {
    int n = 0;
    for (const auto& call : core->calls()) n += call.items()[0] == Value(method);
    return n;
  };
  EXPECT_EQ(c.query_and_lookup("measure.all_qubits", 1), c.query("measure.all_qubits"));
  {
    const platform::razud::ReadMemo memo;
    const Value qubits = c.query_and_lookup("measure.all_qubits", 1);
    EXPECT_EQ(qubits.repr(), "['Q0', 'Q1', 'Q2', 'Q3', 'Q4', 'Q5']");
    const int lookups = asked("lookup"), queries = asked("query");
    EXPECT_EQ(c.lookup(1).items().front()["tid"], Value(2));
    EXPECT_EQ(c.lookup(1).repr(), c.call("lookup", {}, base::Dict{{Value("limit"), Value(1)}}).repr());
    EXPECT_EQ(asked("lookup"), lookups);  // all from the memo
    EXPECT_EQ(c.query("measure.all_qubits"), qubits);
    EXPECT_EQ(asked("query"), queries);
    c.lookup(2);  // another limit is another read
    EXPECT_EQ(asked("lookup"), lookups + 1);
    c.checkpoint();  // a write: the list is asked again
    EXPECT_EQ(c.lookup(1).items().front()["tid"], Value(3));
    EXPECT_EQ(asked("lookup"), lookups + 2);
    // The list's error is not the query's; the lookup meets it itself.
    EXPECT_EQ(c.query_and_lookup("measure.all_qubits", -1), qubits);
    EXPECT_THROW(c.lookup(-1), base::ValueError);
    EXPECT_THROW(c.query_and_lookup("Q9.x", 1), base::KeyError);
  }
}

}  // namespace

// Two threads on one connection, one logging in again and again as the
// link's login stands, the other changing that login back and forth: every
// login is the link's, answered under its lock (a repeated one looked at
// beside a change of it is a race that the thread build sees).
TEST(ClientLogins, ARepeatedLoginBesideAnotherThreadsLoginsIsTheLinks) {
  razud_test::Served served([](platform::razud::TcpServer&) {});
  Connection c(Address{"127.0.0.1", served.server.port()});
  c.login("lab");
  std::thread other([&] {
    for (int k = 0; k < 200; ++k) {
      c.login(k % 2 == 0 ? "other" : "lab");
      c.call("start");
    }
  });
  for (int k = 0; k < 2000; ++k) EXPECT_EQ(c.login("lab"), Value());
  other.join();
  EXPECT_EQ(c.call("start"), Value());
}
