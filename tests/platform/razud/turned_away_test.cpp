// A request that the server turned away before it read it (its words, an
// error without an id: it serves too many links, or took the link to serve
// another) was never served: every step it needs (a new link, the login
// again, the request) is asked again, a little later each time, within the
// request's time and until a cancel, for every kind of request the client
// makes. Words with the request's id answer it, and are not asked again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "base/errors.hpp"
#include "fixture.hpp"
#include "link_reader.hpp"
#include "platform/razud/client.hpp"
#include "platform/razud/socket_io.hpp"
#include "platform/razud/stored.hpp"
#include "platform/razud/wire.hpp"
#include "request_timeout.hpp"
#include "support/expect.hpp"
#include "support/sanitizer.hpp"

namespace {

using base::Value;
using platform::razud::Address;
using platform::razud::Connection;
using test_support::error_of;
using razud_test::RequestTimeout;
using razud_test::seconds_since;
using Clock = std::chrono::steady_clock;

constexpr const char* kFull = "too many connections: the server serves at most 1 at once";
constexpr const char* kTaken = "the server closed this link, idle for 1 s, to serve a new one: it serves at most 1 at once";

// Where the server turns a link away once it is told to.
enum class Point {
  // The client's idle link is taken (its client told so), and each new link
  // is answered kFull before anything is read, and closed: what meets it is
  // the first line of the link, the request itself when the client never
  // logged in, else its login again.
  link,
  // The line of the request's method is answered kTaken and the link closed
  // with it unread, as a server whose words that it took an idle link
  // crossed the request on it.
  request,
};

// A server that answers every request line ({"id": N, "result": "served"};
// a task's start {"id": N, "result": {"tid": 7}}) and keeps the methods it
// served, until it is told to turn links away (`turn_away`) some number of
// times at a point; then it serves again.
class TurningAwayServer {
 public:
  TurningAwayServer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 64);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~TurningAwayServer() {
    ::eventfd_write(stop_, 1);
    ::shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    std::list<std::thread> links;
    {
      const std::lock_guard lock(mu_);
      for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
      links.swap(links_);
    }
    for (auto& t : links) t.join();
    ::close(listen_);
    ::close(stop_);
  }
  TurningAwayServer(const TurningAwayServer&) = delete;
  TurningAwayServer& operator=(const TurningAwayServer&) = delete;

  int port() const { return port_; }

  // From now on, the next `times` links (Point::link) or lines of `method`
  // (Point::request) are turned away; the methods served are counted anew.
  void turn_away(Point point, int times, std::string method) {
    const std::lock_guard lock(mu_);
    point_ = point;
    left_ = times;
    method_ = std::move(method);
    served_.clear();
    serving_.clear();
    if (point != Point::link) return;
    for (const int fd : open_) {
      send_line(fd, words(kTaken));
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  // The methods served since then, in order.
  std::vector<std::string> served() const {
    const std::lock_guard lock(mu_);
    return served_;
  }
  // The first method of each link that served any since then.
  std::vector<std::string> links_began_with() const {
    const std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const int link : serving_) out.push_back(first_.at(link));
    return out;
  }
  // How many links or lines it turned away in all, and when it last did.
  int turned_away() const { return turned_.load(); }
  Clock::time_point last_turned_away() const {
    const std::lock_guard lock(mu_);
    return last_turned_;
  }

 private:
  static std::string words(const char* message) {
    return std::string("{\"id\":null,\"error\":{\"kind\":\"ConnectionError\",\"message\":\"") + message + "\"}}\n";
  }
  static void send_line(int fd, const std::string& line) {
    [[maybe_unused]] const ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  }
  static std::string field(const std::string& line, const std::string& name, const char* ends) {
    const std::size_t at = line.find("\"" + name + "\":");
    if (at == std::string::npos) return "null";
    const std::size_t from = at + name.size() + 3;
    return line.substr(from, line.find_first_of(ends, from) - from);
  }

  void accept_loop() {
    while (true) {
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      const std::lock_guard lock(mu_);
      if (point_ == Point::link && left_ > 0) {
        --left_;
        ++turned_;
        send_line(fd, words(kFull));
        last_turned_ = Clock::now();
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        continue;
      }
      open_.insert(fd);
      const int link = ++links_begun_;
      links_.emplace_back([this, fd, link] { serve(fd, link); });
    }
  }

  void serve(int fd, int link) {
    std::string buffer;
    char chunk[65536];
    while (true) {
      pollfd p[2] = {{fd, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno == EINTR) continue;
      if (p[1].revents != 0) break;
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      const std::size_t scanned = buffer.size();
      buffer.append(chunk, static_cast<std::size_t>(n));
      bool open = true;
      for (std::size_t nl, from = scanned; open && (nl = buffer.find('\n', from)) != std::string::npos;
           buffer.erase(0, nl + 1), from = 0) {
        const std::string line = buffer.substr(0, nl);
        const std::string method = field(line, "method", ",}");
        const std::string id = field(line, "id", ",}");
        const std::lock_guard lock(mu_);
        if (point_ == Point::request && left_ > 0 && method == "\"" + method_ + "\"") {
          --left_;
          ++turned_;
          send_line(fd, words(kTaken));
          last_turned_ = Clock::now();
          ::shutdown(fd, SHUT_RDWR);
          open = false;
          continue;
        }
        served_.push_back(method.substr(1, method.size() - 2));
        first_.emplace(link, served_.back());
        serving_.insert(link);
        send_line(fd, "{\"id\":" + id + ",\"result\":" +
                          (method == "\"task_begin\"" ? std::string("{\"tid\":7}") : std::string("\"served\"")) +
                          "}\n");
      }
      if (!open) break;
    }
    const std::lock_guard lock(mu_);
    open_.erase(fd);
    ::close(fd);
  }

  int listen_ = -1;
  int stop_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::list<std::thread> links_;
  std::set<int> open_;
  Point point_ = Point::link;
  int left_ = 0;
  std::string method_;
  std::vector<std::string> served_;
  int links_begun_ = 0;
  std::map<int, std::string> first_;  // of every link
  std::set<int> serving_;             // the links that served since then
  std::atomic<int> turned_{0};
  Clock::time_point last_turned_{};
};

// A kind of request the client makes: `ask` makes it (calling `turn_away`
// where the server is to begin turning links away) and gives what it
// answered; `methods` are the requests it sends from then on, `cued` the
// one whose line the server turns away at Point::request.
struct Kind {
  const char* name;
  const char* cued;
  std::vector<std::string> methods;
  std::function<Value(const Connection&, const std::function<void()>& turn_away)> ask;
  Value answer;
  // The time it is given where the server keeps turning it away (in the
  // plain build).
  double seconds = 0.5;
  // Whether a try that the server reads whole takes long (a request of
  // megabytes on a busy machine).
  bool long_tries = false;
};

const base::List kStart{Value("Rabi"), Value("iq_avg"), Value(1024)};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> all = {
      {"call", "query", {"query"},
       [](const Connection& c, const std::function<void()>& turn_away) {
         turn_away();
         return c.query("a");
       },
       Value("served")},
      // (Longer than the socket buffers hold: a link turned away fails while
      // it goes out.)
      {"call, a request of 8 MiB", "update", {"update"},
       [](const Connection& c, const std::function<void()>& turn_away) {
         static const Value big(std::string(8 << 20, 'x'));
         turn_away();
         return c.update("big", big);
       },
       Value("served"), 3, true},
      {"call_in, its result in the stored form", "snapshot", {"snapshot"},
       [](const Connection& c, const std::function<void()>& turn_away) {
         turn_away();
         return platform::razud::wire::materialize(c.call_in(platform::razud::wire::ResultForm::Stored, "snapshot"));
       },
       Value("served")},
      {"call_while", "task_begin", {"task_begin"},
       [](const Connection& c, const std::function<void()>& turn_away) {
         turn_away();
         return c.call_while("task_begin", kStart, [] {});
       },
       base::dict({{"tid", Value(7)}})},
      {"call_while, the refusal heard by a request made meanwhile", "task_begin", {"task_begin", "query"},
       [](const Connection& c, const std::function<void()>& turn_away) {
         turn_away();
         return c.call_while("task_begin", kStart, [&] { EXPECT_EQ(c.query("b"), Value("served")); });
       },
       base::dict({{"tid", Value(7)}})},
      // (The second is turned away once the first was answered.)
      {"call_together", "lookup", {"query", "lookup"},
       [](const Connection& c, const std::function<void()>& turn_away) {
         turn_away();
         return c.query_and_lookup("a", 1);
       },
       Value("served")},
      {"login", "login", {"login"},
       [](const Connection& c, const std::function<void()>& turn_away) {
         turn_away();
         return c.login("another");
       },
       Value("served")},
      // The start's answer is read by a request made meanwhile, and the call
      // is cancelled: the task is cancelled on the server in its stead,
      // within the second that a cancelled call's requests have.
      {"the cancel of a start whose call gave up", "cancel", {"cancel"},
       [](const Connection& c, const std::function<void()>& turn_away) {
         base::CancelSource cancel;
         const base::CancelScope scope(cancel.token());
         test_support::expect_error<base::CancelledError>(
             [&] {
               c.call_while("task_begin", kStart, [&] {
                 EXPECT_EQ(c.query("b"), Value("served"));
                 turn_away();
                 cancel.cancel("the client gave up");
               });
             },
             "the client gave up");
         return Value();
       },
       Value()},
  };
  return all;
}

// Where the refusal meets the request: `point`, and whether the client
// logged in before (its new links log in again first).
struct Meeting {
  const char* name;
  Point point;
  bool logged_in;
};
constexpr Meeting kMeetings[] = {
    {"the link's refusal meets the request", Point::link, false},
    {"the link's refusal meets the login again", Point::link, true},
    {"the request is turned away", Point::request, true},
};

// How many times a request is asked at most within `seconds`: once, then
// again after each pause (50 ms, doubling up to a second) that ends within
// them, and a few more for tries that run late. Without pauses that grow,
// many more.
int most_asked(double seconds) {
  int tries = 1;
  double pause = 0.05;
  for (double at = pause; at < seconds; pause = std::min(2 * pause, 1.0), at += pause) ++tries;
  return tries + 3;
}

// A connection to `server` with its link open (and logged in, when asked).
Connection linked(const TurningAwayServer& server, bool logged_in) {
  const Connection c(Address{"127.0.0.1", server.port()});
  if (logged_in) c.login("lab");
  EXPECT_EQ(c.query("ready"), Value("served"));
  return c;
}

}  // namespace

// Turned away twice at each point, each kind of request is asked again and
// answered once the server has room: each of its requests served once, on a
// link that logged in again first where the client had logged in.
TEST(TurnedAway, EveryKindOfRequestIsAskedAgainAndServedOnceTheServerHasRoom) {
  for (const Kind& kind : kinds()) {
    for (const Meeting& m : kMeetings) {
      SCOPED_TRACE(std::string(kind.name) + ": " + m.name);
      TurningAwayServer server;
      const Connection c = linked(server, m.logged_in);
      Value answer;
      EXPECT_EQ(error_of([&] { answer = kind.ask(c, [&] { server.turn_away(m.point, 2, kind.cued); }); }),
                (std::pair<std::string, std::string>{"", "no error"}));
      EXPECT_EQ(answer, kind.answer);
      EXPECT_EQ(server.turned_away(), 2);
      const std::vector<std::string> served = server.served();
      for (const std::string& method : kind.methods) {
        EXPECT_EQ(std::count(served.begin(), served.end(), method), 1) << method;
      }
      // Each link logged in before anything else.
      if (m.logged_in && kind.cued != std::string("login")) {
        for (const std::string& first : server.links_began_with()) EXPECT_EQ(first, "login");
      }
      // The client goes on.
      Value next;
      EXPECT_EQ(error_of([&] { next = c.query("next"); }), (std::pair<std::string, std::string>{"", "no error"}));
      EXPECT_EQ(next, Value("served"));
    }
  }
}

// While the server turns every link away, a request ends in its words once
// its time has passed, having been asked a few times, later each time (the
// cancel of a start whose call gave up has the second that a cancelled
// call's requests have: its call hears the cancel).
TEST(TurnedAway, ARequestAskedAgainEndsInTheServersWordsWhenItsTimeRunsOut) {
  for (const Kind& kind : kinds()) {
    if (kind.cued == std::string("cancel")) continue;
    for (const Meeting& m : kMeetings) {
      // (A try that sends 8 MiB to be read whole may itself outlast the
      // time on a busy machine: a time that runs out within a try ends it
      // as any request's does.)
      if (kind.long_tries && m.point == Point::request) continue;
      SCOPED_TRACE(std::string(kind.name) + ": " + m.name);
      TurningAwayServer server;
      const Connection c = linked(server, m.logged_in);
      // (Ten times as long in a sanitizer build, whose tries take longer.)
      const double seconds = kvtest::scaled(kind.seconds);
      const RequestTimeout timeout(seconds);
      const auto t0 = Clock::now();
      const auto [error, text] = error_of([&] { kind.ask(c, [&] { server.turn_away(m.point, INT_MAX, kind.cued); }); });
      const double took = seconds_since(t0);
      const auto time_out = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
      // (What the server had taken of the last try when the time ran out, it
      // turns away all the same: once it is done, when did it last?)
      for (int seen = -1, i = 0; error == "TimeoutError" && seen != server.turned_away() && i < 100; ++i) {
        seen = server.turned_away();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
      if (error == "TimeoutError" && server.last_turned_away() > time_out - std::chrono::milliseconds(20)) {
        // A machine too busy to turn the last try away before the time ran
        // out: it ends as any request whose answer did not come in time (the
        // login that a new link begins with, where the client logged in, or
        // another of the kind's requests).
        const auto no_answer_to = [&](const std::string& method) {
          return "no answer from the razud server at 127.0.0.1:" + std::to_string(server.port()) + " to '" + method +
                 "' within " + platform::razud::seconds_text(seconds) + " s (RAZUD_REQUEST_TIMEOUT); the link is closed";
        };
        bool named = m.logged_in && text == no_answer_to("login");
        for (const std::string& method : kind.methods) named = named || text == no_answer_to(method);
        EXPECT_TRUE(named) << text;
      } else {
        EXPECT_EQ(error, "ConnectionError");
        EXPECT_EQ(text, std::string(m.point == Point::link ? kFull : kTaken) + "; asked again on new links for " +
                            platform::razud::seconds_text(seconds) + " s (RAZUD_REQUEST_TIMEOUT)");
      }
      EXPECT_GE(took, seconds);
      EXPECT_LT(took, seconds + 60);
      // Asked again a little later each time: 50, 100, 200 ms, ...
      EXPECT_GE(server.turned_away(), 2);
      EXPECT_LE(server.turned_away(), most_asked(seconds));
    }
  }
}

// A cancel of the call (or the program's stop) ends a request that the
// server keeps turning away within about the time the wait looks at it
// (50 ms; a second tells it from a wait that looks too seldom, ten in a
// sanitizer build), though its own time is ten minutes.
TEST(TurnedAway, ACancelEndsARequestAskedAgainAtOnce) {
  ASSERT_EQ(platform::razud::request_timeout(), platform::razud::kDefaultRequestTimeout);
  for (const bool program_stop : {false, true}) {
    for (const Kind& kind : kinds()) {
      if (kind.cued == std::string("cancel")) continue;  // its request is what a cancelled call sends
      for (const Meeting& m : kMeetings) {
        SCOPED_TRACE(std::string(kind.name) + ": " + m.name + (program_stop ? ", the program's stop" : ", a cancel"));
        TurningAwayServer server;
        const Connection c = linked(server, m.logged_in);
        base::CancelSource cancel;
        std::optional<base::ProgramStopScope> stop_scope;
        if (program_stop) stop_scope.emplace(cancel.token());
        auto asked = std::async(std::launch::async, [&] {
          const base::CancelScope scope(program_stop ? base::CancelToken() : cancel.token());
          return error_of([&] { kind.ask(c, [&] { server.turn_away(m.point, INT_MAX, kind.cued); }); });
        });
        // Once it asks again (or has ended, without asking again).
        while (server.turned_away() < 2 && asked.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
        }
        const auto cancelled = Clock::now();
        cancel.cancel("the client gave up");
        ASSERT_EQ(asked.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_LT(seconds_since(cancelled), kvtest::scaled(1.0));
        EXPECT_EQ(asked.get(), std::make_pair(std::string("CancelledError"), std::string("the client gave up")));
      }
    }
  }
}

// The cancel of a start whose call gave up is asked again within its
// second, and then its call ends as cancelled as it would anyway.
TEST(TurnedAway, TheCancelOfAnUnheardStartIsAskedAgainWithinItsSecond) {
  for (const Meeting& m : kMeetings) {
    SCOPED_TRACE(m.name);
    TurningAwayServer server;
    const Connection c = linked(server, m.logged_in);
    const Kind& kind = kinds().back();
    const auto t0 = Clock::now();
    kind.ask(c, [&] { server.turn_away(m.point, INT_MAX, kind.cued); });
    EXPECT_LT(seconds_since(t0), 60.0);
    EXPECT_GE(server.turned_away(), 3);
    const std::vector<std::string> served = server.served();
    EXPECT_EQ(std::count(served.begin(), served.end(), "cancel"), 0);
  }
}

// A look at an idle link that the server closed logs in again on a new one;
// when that is turned away, the server is there: the look says nothing, and
// the next request asks again.
TEST(TurnedAway, ALookAtTheLinkThatMeetsARefusalLeavesItToTheNextRequest) {
  TurningAwayServer server;
  const Connection c = linked(server, true);
  server.turn_away(Point::link, 2, "");
  // (The server's words have reached the idle link.)
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(error_of([&] { c.check_server(); }), (std::pair<std::string, std::string>{"", "no error"}));
  EXPECT_EQ(server.turned_away(), 1);
  EXPECT_EQ(c.query("a"), Value("served"));
  EXPECT_EQ(server.turned_away(), 2);
  EXPECT_EQ(server.served(), (std::vector<std::string>{"login", "query"}));
}

// A refusal that carries the request's id answers the request: it was read
// (a read refused for want of room, say), and is not asked again. Nor is a
// request whose server is not listening at all: that is told at once.
TEST(TurnedAway, WordsWithTheRequestsIdAndNoServerAreNotAskedAgain) {
  // A server that answers the first line of each link so, and closes it.
  const auto listening = [](int backlog) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (backlog > 0) ::listen(fd, backlog);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return std::make_pair(fd, static_cast<int>(ntohs(a.sin_port)));
  };
  const auto [fd, port] = listening(4);
  std::atomic<int> links = 0;
  std::thread answering([&, fd = fd] {
    while (true) {
      // The client's request asked again would come within its first pause
      // (50 ms).
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(kvtest::scaled(1000))) <= 0) return;
      const int link = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (link < 0) return;
      ++links;
      std::string line;
      char buf[4096];
      while (line.find('\n') == std::string::npos) {
        const ssize_t n = ::recv(link, buf, sizeof buf, 0);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
      }
      const Value id = platform::razud::wire::request_id(line.substr(0, line.find('\n')));
      const std::string answer = "{\"id\":" + id.repr() +
                                 ",\"error\":{\"kind\":\"MemoryError\",\"message\":\"query(): no room now\"}}\n";
      ::send(link, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::shutdown(link, SHUT_RDWR);
      ::close(link);
    }
  });
  {
    // (Asked again, it would be for no more than that.)
    const RequestTimeout timeout(5);
    test_support::expect_error<base::MemoryError>(
        [&, port = port] { Connection(Address{"127.0.0.1", port}).query("a"); }, "query(): no room now");
  }
  answering.join();
  ::close(fd);
  EXPECT_EQ(links.load(), 1);

  // A port bound by nobody who listens.
  const auto [bound, unheard] = listening(0);
  const auto t0 = Clock::now();
  test_support::expect_error_containing<base::ConnectionRefusedError>(
      [&, unheard = unheard] { Connection(Address{"127.0.0.1", unheard}).query("a"); },
      "cannot connect to the razud server at 127.0.0.1:");
  EXPECT_LT(seconds_since(t0), kvtest::scaled(5.0));
  ::close(bound);
}
