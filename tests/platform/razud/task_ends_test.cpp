// Where a task's end goes. Each run of the server is told apart: a task's
// client whose stand-in restarts on the same port while the task's points
// are measured fails the task at once in words naming the restart, and ends
// or cancels nothing on the new run (whose task of the same id is another
// client's); the server refuses an end or a cancel that names another of
// its runs. An end whose answer never came says that its record may have
// been stored, and an end that a full server turned away goes once it can
// hear it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.hpp"
#include "platform/razud/app.hpp"
#include "platform/razud/runner.hpp"
#include "platform/razud/server_core.hpp"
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
  std::thread asker([&] {
    while (asking) {
      other->lookup(1);
      ++answered;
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
  EXPECT_EQ(status(*other), "running");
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
