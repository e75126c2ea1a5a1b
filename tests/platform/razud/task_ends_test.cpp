// Where a task's end goes. Each run of the server is told apart: a task's
// client whose stand-in restarts on the same port while the task's points
// are measured fails the task at once in words naming the restart, and ends
// or cancels nothing on the new run (whose task of the same id is another
// client's); the server refuses an end or a cancel that names another of
// its runs. An end whose answer never came says that its record may have
// been stored, and an end that a full server turned away goes once it can
// hear it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/errors.hpp"
#include "platform/razud/app.hpp"
#include "platform/razud/runner.hpp"
#include "platform/razud/server_core.hpp"
#include "link_reader.hpp"
#include "served.hpp"
#include "standin_process.hpp"
#include "support/expect.hpp"

namespace {

namespace fs = std::filesystem;
namespace app = platform::razud::app;
using base::Value;
using platform::razud::Address;
using platform::razud::Connection;
using razud_test::StandinProcess;

Connection to(const StandinProcess& p) { return Connection(Address{"127.0.0.1", p.port()}); }

// Points of a millisecond each, counted; `at_point` runs before point n
// when it is set.
class CountedInstruments : public platform::razud::Backend {
 public:
  void check(const platform::razud::TaskSpec&) const override {}
  Value acquire(const platform::razud::PointRequest&) override {
    if (at_point && points.load() == at_point_n) at_point();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++points;
    return Value(0.5);
  }
  std::atomic<std::int64_t> points{0};
  std::int64_t at_point_n = -1;
  std::function<void()> at_point;
};

app::RecipeExport sweep_of(std::size_t side) {
  app::Recipe::before_the_task.clear();
  app::Recipe::after_the_task.clear();
  app::Recipe r("LongSweep", "iq_avg", 1);
  r.circuit = base::list({base::tuple({base::tuple({"Measure", 0}), "Q0"})});
  base::List axis;
  for (std::size_t i = 0; i < side; ++i) axis.push_back(Value(static_cast<std::int64_t>(i)));
  r["x"] = Value(axis);
  r["y"] = Value(axis);
  return r.export_();
}

// Between the clients and a server on `port`: passes every line on, but
// drops the answer to the first `task_end` it passes, closing that link as
// a server that went before it answered would, and holds each later
// `task_end` until release_ends(). Counts the ends that it passes on and
// their answers that it passes back.
class EndRelay {
 public:
  explicit EndRelay(int port) : server_port_(port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t size = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
      throw std::runtime_error("the relay cannot listen");
    }
    port_ = ntohs(a.sin_port);
    accepting_ = std::thread([this] { accept_links(); });
  }
  ~EndRelay() {
    release_ends();
    ::shutdown(listener_, SHUT_RDWR);
    accepting_.join();
    {
      const std::lock_guard lock(mu_);
      for (const int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : pumps_) t.join();
    for (const int fd : fds_) ::close(fd);
    ::close(listener_);
  }
  int port() const { return port_; }
  void release_ends() {
    std::call_once(released_, [this] { release_.set_value(); });
  }


  std::atomic<int> ends{0};
  std::atomic<int> ends_answered{0};

 private:
  struct Link {
    int client;
    int server;
    // The ids of the end whose answer is dropped, and of the one whose
    // answer is counted: an answer is told by its id, as a request sent
    // before the end may be answered after the relay saw the end.
    std::atomic<long> drop_answer{-1};
    std::atomic<long> end_out{-1};
  };

  // The id of a request or answer line, -1 for a line without one.
  static long id_of(const std::string& line) {
    constexpr std::string_view kId = "\"id\":";
    const std::size_t at = line.find(kId);
    if (at == std::string::npos) return -1;
    long id = 0;
    const char* begin = line.data() + at + kId.size();
    const auto [end, error] = std::from_chars(begin, line.data() + line.size(), id);
    return error == std::errc() && end != begin ? id : -1;
  }

  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    return a;
  }
  static void send_line(int fd, const std::string& line) {
    const std::string out = line + "\n";
    for (std::size_t at = 0; at < out.size();) {
      const ssize_t n = ::send(fd, out.data() + at, out.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  }

  void accept_links() {
    const std::shared_future<void> released = release_.get_future().share();
    while (true) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in to = loopback(server_port_);
      ::connect(server, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      auto link = std::make_shared<Link>(client, server);
      const std::lock_guard lock(mu_);
      fds_.insert(fds_.end(), {client, server});
      pumps_.emplace_back([this, link, released] {
        razud_test::LinkReader in(link->client);
        while (const std::optional<std::string> line = in.next()) {
          if (line->find("\"task_end\"") != std::string::npos) {
            if (++ends == 1) {
              link->drop_answer = id_of(*line);
            } else {
              released.wait();
              link->end_out = id_of(*line);
            }
          }
          send_line(link->server, *line);
        }
        ::shutdown(link->server, SHUT_WR);
      });
      pumps_.emplace_back([this, link] {
        razud_test::LinkReader in(link->server);
        while (const std::optional<std::string> line = in.next()) {
          const long id = id_of(*line);
          if (id >= 0 && id == link->drop_answer) {
            ::shutdown(link->client, SHUT_RDWR);
            ::shutdown(link->server, SHUT_RDWR);
            return;
          }
          send_line(link->client, *line);
          if (id >= 0 && id == link->end_out) ++ends_answered;
        }
        ::shutdown(link->client, SHUT_WR);
      });
    }
  }

  std::promise<void> release_;
  std::once_flag released_;
  int server_port_;
  int listener_ = -1;
  int port_ = 0;
  std::thread accepting_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
};

std::vector<std::string> methods_called(const Connection& c) {
  std::vector<std::string> out;
  const Value calls = c.call("_test_calls");
  for (const Value& call : calls.items()) out.push_back(call.items()[0].as_text());
  return out;
}

}  // namespace

// A stand-in stopped (SIGTERM) 50 points into a sweep of 90 000 and
// started again on its port while the sweep waits, where another client begins a task: without a
// state that task takes the first one's id, with one the next. The sweep
// fails within seconds, in words naming both runs; the new run hears of
// nothing of the first task (no end, no cancel), so the other client's task
// runs on and stores its own record, and with a state the first task reads
// as the restart left it.
TEST(TaskEnds, ATaskFailsAtOnceAndLeavesTheNewRunAlone) {
  const fs::path dir = fs::temp_directory_path() / ("razud-restart-" + std::to_string(::getpid()));
  for (const bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "with a state" : "without a state");
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::vector<std::string> args{"--test-interface"};
    if (kept) args.insert(args.end(), {"--state", (dir / "state.json").string()});
    const auto on_port = [&](int port) {
      std::vector<std::string> a{"--port", std::to_string(port)};
      a.insert(a.end(), args.begin(), args.end());
      return a;
    };
    auto server = std::make_unique<StandinProcess>(on_port(0));
    const int port = server->port();
    Connection a = to(*server);
    a.lookup(1);
    const std::string first_run = a.server_run();
    ASSERT_EQ(first_run.size(), 16u);
    auto instruments = std::make_shared<CountedInstruments>();
    platform::razud::TaskRun run(sweep_of(300), a, instruments, {});
    ASSERT_EQ(run.begin(), 1);

    // The sweep waits at its 50th point while the server restarts (a sweep
    // that looks at the link while no server listens fails as it would
    // without a restart).
    std::atomic<bool> done{false};
    instruments->at_point_n = 50;
    instruments->at_point = [&] {
      while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    std::string second_run;
    std::int64_t other_tid = 0;
    std::chrono::steady_clock::time_point restarted;
    // The other client, which keeps its link (one that closed the link
    // its task began on would have it cancelled).
    std::unique_ptr<Connection> other;
    std::thread restart([&] {
      while (instruments->points < 50) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      server->stop(SIGTERM);
      server = std::make_unique<StandinProcess>(on_port(port));
      other = std::make_unique<Connection>(to(*server));
      other_tid = other->call("task_begin", {Value("Other"), Value("iq_avg"), Value(1)})["tid"].as_int();
      second_run = other->server_run();
      restarted = std::chrono::steady_clock::now();
      done = true;
    });
    std::optional<std::string> error;
    try {
      run.run();
    } catch (const base::ConnectionError& e) {
      error = e.message();
    }
    restart.join();
    const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count();
    ASSERT_TRUE(error.has_value());
    ASSERT_EQ(second_run.size(), 16u);
    EXPECT_NE(second_run, first_run);
    EXPECT_EQ(*error, "task 1 (LongSweep): the razud server restarted while the task ran (it began on the server's run '" +
                          first_run + "', and the server runs as '" + second_run +
                          "' now): the task is not ended there and its record is not stored");
    // The points take a minute and a half: the sweep stopped at its next look.
    EXPECT_LT(after, 30.0);
    EXPECT_LT(instruments->points.load(), 90'000);

    const Connection& b = *other;
    EXPECT_EQ(other_tid, kept ? 2 : 1);
    for (const std::string& m : methods_called(b)) {
      EXPECT_TRUE(m != "task_end" && m != "cancel") << m;
    }
    EXPECT_EQ(b.call("task_status", {Value(other_tid)})["status"].as_text(), "running");
    if (kept) {
      Value first = b.call("task_status", {Value(1)});
      EXPECT_EQ(first["status"].as_text(), "failed");
      EXPECT_EQ(first["error"].as_text(), platform::razud::kInterruptedByRestart);
    }
    const Value rid = b.call("task_end", {Value(other_tid), base::List{}, Value("finished"), Value(""),
                                          base::dict({{"title", "Other"}, {"data", 7}})});
    EXPECT_EQ(b.get_data_by_rid(rid.as_int())["data"].as_int(), 7);
    other.reset();
    server.reset();
  }
  fs::remove_all(dir);
}

// The check on the server, which holds also when a restart comes between a
// client's look and its request: an end or a cancel naming another run is
// refused in words and changes nothing; naming this run, or none, it is
// served.
TEST(TaskEnds, AnEndOrCancelNamingAnotherRunIsRefused) {
  auto core = std::make_shared<platform::razud::ServerCore>();
  const Connection c(platform::razud::in_process_transport(core));
  Value started = c.call("task_begin", {Value("T"), Value("iq_avg"), Value(1)});
  EXPECT_EQ(started["run"], Value(core->run()));
  EXPECT_EQ(c.call("server_run"), Value(core->run()));
  EXPECT_EQ(c.server_run(), core->run());
  EXPECT_NE(platform::razud::ServerCore().run(), core->run());
  const base::Dict other = base::dict({{"run", "0123456789abcdef"}}).as_dict();
  const std::string words = "task 1 began on the server's run '0123456789abcdef', and the server has restarted "
                            "since (this is its run '" + core->run() + "'): nothing is changed";
  test_support::expect_error<base::RuntimeError>([&] { c.call("cancel", {Value(1)}, other); }, "cancel(): " + words);
  test_support::expect_error<base::RuntimeError>(
      [&] { c.call("task_end", {Value(1), base::List{}, Value("failed"), Value("x")}, other); }, "task_end(): " + words);
  EXPECT_EQ(c.call("task_status", {Value(1)})["status"].as_text(), "running");
  EXPECT_EQ(c.call("cancel", {Value(1)}, base::dict({{"run", core->run()}}).as_dict()), Value(true));
  EXPECT_EQ(c.call("task_end", {Value(1), base::List{}, Value("cancelled"), Value("x")}, base::dict({{"run", core->run()}}).as_dict()),
            Value());
}

// A server that takes the end of a task and stops before it answers: the
// task fails in words saying that its record may have been stored, as it
// is once the server goes on.
TEST(TaskEnds, AnEndWhoseAnswerNeverCameMayHaveBeenStored) {
  StandinProcess server({"--port", "0"});
  Connection c = to(server);
  auto instruments = std::make_shared<CountedInstruments>();
  platform::razud::TaskRun run(sweep_of(2), c, instruments, {});
  ASSERT_EQ(run.begin(), 1);
  // Stopped as the last point is measured: the end goes out to it. A stop
  // signal takes each of the server's threads only as it next runs (on a
  // busy machine, one may serve the end that comes meanwhile): the end goes
  // out once the whole server has stopped.
  instruments->at_point_n = 3;
  instruments->at_point = [&] {
    ::kill(server.pid(), SIGSTOP);
    int status = 0;
    ASSERT_EQ(::waitpid(server.pid(), &status, WUNTRACED), server.pid());
    ASSERT_TRUE(WIFSTOPPED(status)) << status;
  };
  const double saved = platform::razud::request_timeout();
  platform::razud::set_request_timeout(1);
  const std::string at = "the razud server at 127.0.0.1:" + std::to_string(server.port());
  try {
    test_support::expect_error<base::TimeoutError>(
        [&] { run.run(); }, "no answer from " + at +
                                " to 'task_end' within 1 s (RAZUD_REQUEST_TIMEOUT); the link is closed; task 1's end "
                                "went out and no answer came: its record may have been stored");
  } catch (...) {
    ::kill(server.pid(), SIGCONT);
    platform::razud::set_request_timeout(saved);
    throw;
  }
  ::kill(server.pid(), SIGCONT);
  platform::razud::set_request_timeout(saved);
}

// A stand-in with one place and a second of idle time: the task's link is
// closed while its points are measured, and another client that asks
// without pause holds the place. The task is cancelled; its end, turned
// away for the second that a cancelled run's last requests have, goes once
// that client has gone, and the task ends cancelled rather than running
// for good.
TEST(TaskEnds, AnEndTheFullServerTurnedAwayGoesOnceItCanHearIt) {
  StandinProcess server({"--port", "0", "--max-connections", "1", "--idle-timeout", "1"});
  auto instruments = std::make_shared<CountedInstruments>();
  platform::razud::TaskRun run(sweep_of(1000), to(server), instruments, {});
  ASSERT_EQ(run.begin(), 1);
  std::thread measuring([&] {
    try {
      run.run();
    } catch (const base::CancelledError&) {
    }
  });
  auto other = std::make_unique<Connection>(to(server));
  std::atomic<bool> asking{true};
  std::atomic<std::int64_t> answered{0};
  // The other client holds the place only while it never leaves its link
  // waiting for a second: the longest time between two of its requests,
  // from its first answer on (a machine too busy to run it for that long
  // makes the server close its link, and the end may go then).
  using Clock = std::chrono::steady_clock;
  std::mutex pauses_mu;
  Clock::time_point since{};
  Clock::duration longest{};
  const auto longest_pause = [&] {
    const std::lock_guard lock(pauses_mu);
    return std::max(longest, Clock::now() - since);
  };
  std::thread asker([&] {
    while (asking) {
      const auto asked = Clock::now();
      {
        const std::lock_guard lock(pauses_mu);
        if (answered > 0) longest = std::max(longest, asked - since);
      }
      other->lookup(1);
      const std::lock_guard lock(pauses_mu);
      since = answered++ > 0 ? asked : Clock::now();
    }
  });
  const auto status = [&](const Connection& c) { return c.call("task_status", {Value(1)})["status"].as_text(); };
  // The task's link goes idle (a second) and is closed. The other client,
  // turned away until then and asking again a second apart, takes the place
  // on one of its tries: the sweep's looks at its server open a link of
  // their own, which holds it until it has waited a second, as often as the
  // server closes the one before. Once the other client is answered it
  // holds the place.
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
       answered == 0 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(answered.load(), 0) << "the other client had no place within 120 s";
  run.cancel("given up");
  measuring.join();
  const std::string while_held = status(*other);
  if (const auto pause = longest_pause(); pause < std::chrono::milliseconds(500)) {
    EXPECT_EQ(while_held, "running") << "the other client asked at most "
                                     << std::chrono::duration<double>(pause).count() << " s apart";
  }
  asking = false;
  asker.join();
  other.reset();
  // Each look on a link of its own, closed after it: the place is free
  // between looks.
  std::string now = status(to(server));
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       now == "running" && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    now = status(to(server));
  }
  EXPECT_EQ(now, "cancelled");
}

// A task's end is applied once. After its first end (of a task that was
// cancelled meanwhile, or of one that finished or failed) another client
// writes over what the end's after-hooks wrote; a second end, whatever its
// status, or a cancel then changes nothing (not a change is recorded) and
// says that the task has ended.
TEST(TaskEnds, AnEndAfterTheFirstOrACancelAfterItChangesNothing) {
  using platform::razud::ServerCore;
  const base::List after{base::list({"h.x", 1})};
  const auto end = [&](ServerCore& core, const char* status) {
    const Value record = std::string_view(status) == "finished" ? base::dict({{"data", 7}}) : Value();
    return core.call("task_end", {Value(1), after, Value(status), Value("why"), record});
  };
  struct First {
    const char* name;
    std::function<void(ServerCore&)> end;
  };
  const std::vector<First> firsts = {
      {"cancelled, then ended", [&](ServerCore& c) {
         ASSERT_EQ(c.call("cancel", {Value(1)}), Value(true));
         ASSERT_EQ(end(c, "cancelled"), Value());
       }},
      {"cancelled, then ended as failed", [&](ServerCore& c) {
         ASSERT_EQ(c.call("cancel", {Value(1)}), Value(true));
         EXPECT_THROW(end(c, "failed"), base::CancelledError);
       }},
      {"finished", [&](ServerCore& c) { ASSERT_EQ(end(c, "finished"), Value(1)); }},
      {"failed", [&](ServerCore& c) { ASSERT_EQ(end(c, "failed"), Value()); }},
  };
  for (const First& first : firsts) {
    for (const char* second : {"cancelled", "failed", "finished", "cancel"}) {
      SCOPED_TRACE(std::string(first.name) + ", then " + second);
      ServerCore core(base::dict({{"h", base::dict({{"x", 0}})}}).as_dict());
      core.call("task_begin", {Value("T"), Value("iq_avg"), Value(1), base::List{}});
      first.end(core);
      ASSERT_EQ(core.call("query", {Value("h.x")}), Value(1));
      core.call("update", {Value("h.x"), Value(2)});
      const std::int64_t changes = core.state().seq;
      const Value status = core.call("task_status", {Value(1)});
      if (std::string_view(second) == "cancel") {
        EXPECT_EQ(core.call("cancel", {Value(1)}), Value(false));
      } else {
        test_support::expect_error<base::ValueError>([&] { end(core, second); }, "task 1 has ended already");
      }
      EXPECT_EQ(core.call("query", {Value("h.x")}), Value(2));
      EXPECT_EQ(core.state().seq, changes);
      EXPECT_EQ(core.call("task_status", {Value(1)}), status);
    }
  }
}

// The client's side: a task cancelled while its points run ends, and the
// answer to its end is lost (the link closes before it comes), so the end
// is sent again a second later. Meanwhile another client writes over what
// the after-hooks wrote. The end sent again is answered that the task has
// ended: it writes nothing, and the client takes that answer as its end
// heard and sends it no more.
TEST(TaskEnds, AnEndSentAgainAfterItsAnswerWasLostWritesNothing) {
  auto core = std::make_shared<platform::razud::ServerCore>(base::dict({{"h", base::dict({{"x", 0}})}}).as_dict());
  razud_test::Served served(core, [](platform::razud::TcpServer&) {});
  EndRelay relay(served.server.port());
  auto instruments = std::make_shared<CountedInstruments>();
  app::RecipeExport recipe = sweep_of(30);
  recipe.after_the_task = {{"h.x", Value(1)}};
  platform::razud::TaskRun run(recipe, Connection(Address{"127.0.0.1", relay.port()}), instruments, {});
  ASSERT_EQ(run.begin(), 1);
  instruments->at_point_n = 3;
  instruments->at_point = [&] { run.cancel("enough"); };
  EXPECT_THROW(run.run(), base::CancelledError);
  // The first end was served; its answer never came back.
  EXPECT_EQ(relay.ends.load(), 1);
  EXPECT_EQ(relay.ends_answered.load(), 0);
  EXPECT_EQ(core->call("query", {Value("h.x")}), Value(1));
  EXPECT_EQ(core->call("task_status", {Value(1)})["status"], Value("cancelled"));
  core->call("update", {Value("h.x"), Value(2)});
  relay.release_ends();
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       relay.ends_answered < 1 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(relay.ends_answered.load(), 1);
  EXPECT_EQ(core->call("query", {Value("h.x")}), Value(2));
  // An end not taken as heard would go again every second.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(relay.ends.load(), 2);
}
