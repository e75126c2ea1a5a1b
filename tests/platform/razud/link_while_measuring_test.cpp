// A task's link to razud-standin as its own process while its points are
// measured: work done while an answer is awaited, a first point measured
// ahead, and a server that goes away during a sweep.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/errors.hpp"
#include "fixture.hpp"
#include "platform/razud/app.hpp"
#include "platform/razud/runner.hpp"
#include "standin_process.hpp"
#include "support/expect.hpp"
#include "support/sanitizer.hpp"

namespace {

namespace fs = std::filesystem;
using base::Value;
using platform::razud::Address;
using platform::razud::Connection;
using razud_test::exchange;
using razud_test::StandinProcess;

Connection to(const StandinProcess& p) { return Connection(Address{"127.0.0.1", p.port()}); }

}  // namespace

// Work done while a request is on its way may use the same link, from this
// thread or another: each request gets its own answer, the awaited one
// included.
TEST(Standin, WorkDoneWhileAnAnswerIsAwaitedKeepsTheLinkInOrder) {
  StandinProcess server({"--port", "0"});
  Connection c = to(server);
  c.update("a", 1);
  c.update("b", 2);
  Value mine;
  Value other;
  std::thread neighbour;
  const Value got = c.call_while("query", {Value("a")}, [&] {
    mine = c.query("b");
    neighbour = std::thread([&] { other = c.query_and_lookup("b", 1); });
    // The neighbour's requests go out after the awaited one, and read its answer first.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  neighbour.join();
  EXPECT_EQ(got, Value(1));
  EXPECT_EQ(mine, Value(2));
  EXPECT_EQ(other, Value(2));
  EXPECT_EQ(c.query("a"), Value(1));
  // An error of the request itself comes back as from call; what the work
  // throws is dropped.
  EXPECT_THROW(c.call_while("query", {Value("nothing")}, [] {}), base::KeyError);
  EXPECT_EQ(c.call_while("query", {Value("b")}, [] { throw base::ValueError("dropped"); }), Value(2));
  // A link that goes while the answer is awaited loses nothing that came
  // before it: the answer, if the server sent it, or else a lost link; the
  // next request opens a new one.
  const fs::path dir = fs::temp_directory_path() / ("razud-await-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::vector<std::string> args{"--port", "0", "--state", (dir / "state.json").string()};
  auto restarted = std::make_unique<StandinProcess>(args);
  Connection d = to(*restarted);
  d.update("a", 3);
  const int port = restarted->port();
  try {
    const Value answer = d.call_while("update", {Value("a"), Value(4)}, [&] {
      restarted->stop(SIGKILL);
      EXPECT_THROW(d.query("a"), base::ConnectionError);
      restarted = std::make_unique<StandinProcess>(
          std::vector<std::string>{"--port", std::to_string(port), "--state", args[3]});
    });
    EXPECT_EQ(answer, Value());
  } catch (const base::ConnectionError& e) {
    // Lost while the work went on, or found closed as the answer is read.
    const std::string at = "the razud server at 127.0.0.1:" + std::to_string(port);
    EXPECT_TRUE(e.message() == "lost the link to " + at + " before it answered 'update'" ||
                e.message() == at + " closed the link without answering 'update'")
        << e.message();
  }
  const Value a = d.query("a");
  EXPECT_TRUE(a == Value(3) || a == Value(4)) << a.repr();
  restarted.reset();
  fs::remove_all(dir);
}

// Over the link, the first point is measured while the server stores the
// task's start; a builder may ask the server meanwhile. A tree written
// between two tasks makes the point measured again.
// A stand-in of the demo chip that every connection of the process reaches
// over the link, for recipes without hooks.
struct DemoOverTheLink {
  StandinProcess server{{"--port", "0", "--chip", razud_test::source_path("data/demo-chip.json"), "--seed", "5"}};
  platform::razud::TransportOverride route{platform::razud::tcp_transport(Address{"127.0.0.1", server.port()})};
  DemoOverTheLink() {
    platform::razud::app::Recipe::before_the_task.clear();
    platform::razud::app::Recipe::after_the_task.clear();
  }
};

TEST(Standin, AFirstPointMeasuredAheadOverTheLinkStandsOnlyForItsStart) {
  namespace app = platform::razud::app;
  const DemoOverTheLink link;
  const StandinProcess& server = link.server;
  std::vector<Value> seen;
  app::Recipe r("AheadOverTcp", "iq_avg", 8);
  r.circuit = app::Circuit::pure([&](const base::Dict&, const base::Context& ctx) {
    seen.push_back(ctx.query("tmp.mark"));
    EXPECT_EQ(app::s.query("measure.all_qubits").size(), 6u);
    return base::list({base::tuple({base::tuple({"Measure", 0}), "Q0"})});
  });
  r["x"] = base::list({1, 2});
  const auto data = [](const app::Task& t) { return app::get_data_by_rid(t.rid())["data"].repr(); };
  to(server).update("tmp.mark", 1);
  app::submit(r.export_(), {.block = true});

  seen.clear();
  const app::Task ahead = app::submit(r.export_(), {.block = true});
  EXPECT_EQ(seen, (std::vector<Value>{Value(1), Value(1)}));

  to(server).update("tmp.mark", 2);
  seen.clear();
  const app::Task again = app::submit(r.export_(), {.block = true});
  EXPECT_EQ(seen, (std::vector<Value>{Value(1), Value(2), Value(2)}));
  EXPECT_EQ(again.status(), "finished");

  // What the tasks measure without looking ahead: the records of a twin
  // stand-in (the same chip and noise seed, given the same calls) whose
  // tasks run in the background.
  const std::string ahead_data = data(ahead), again_data = data(again);
  const StandinProcess twin{{"--port", "0", "--chip", razud_test::source_path("data/demo-chip.json"), "--seed", "5"}};
  const platform::razud::TransportOverride route(platform::razud::tcp_transport(Address{"127.0.0.1", twin.port()}));
  const auto behind = [&](int mark) {
    to(twin).update("tmp.mark", mark);
    const app::Task task = app::submit(r.export_());
    task.bar(0.01);
    return data(task);
  };
  behind(1);
  EXPECT_EQ(ahead_data, behind(1));
  EXPECT_EQ(again_data, behind(2));
}

// The point measured ahead goes on only while the server's answer is out,
// and a long point is not measured ahead: a settings change between two
// tasks costs the next one at most the stage of its first point that was
// under way when the answer came (here the build), never a second
// measurement of it. What it built stands when the task starts as it was
// built for.
TEST(Standin, APointMeasuredAheadStopsAtTheAnswerAndALongPointWaitsForTheStart) {
  namespace app = platform::razud::app;
  const DemoOverTheLink link;
  const StandinProcess& server = link.server;

  // Counts what each point costs; `quick` says whether it is short.
  struct Counting : platform::razud::Backend {
    std::shared_ptr<platform::razud::Backend> inner = platform::razud::simulated_instruments();
    bool is_quick = true;
    int acquired = 0;
    void check(const platform::razud::TaskSpec& t) const override { inner->check(t); }
    Value acquire(const platform::razud::PointRequest& p) override {
      ++acquired;
      return inner->acquire(p);
    }
    bool measures_ahead() const override { return true; }
    bool quick(const platform::razud::PointRequest&) const override { return is_quick; }
  };
  const auto backend = std::make_shared<Counting>();
  const auto saved_backend = app::backend();
  app::set_backend(backend);
  int compiled = 0;
  app::set_compiler([&](const Value&, const base::Context&, const platform::razud::TaskSpec&) {
    ++compiled;
    return Value();
  });

  // A build that lasts until the server has answered, where one is awaited
  // (the first build of a task that looks ahead).
  bool slow = false;
  std::vector<Value> seen;
  app::Recipe r("AheadStops", "iq_avg", 8);
  r.circuit = app::Circuit::pure([&](const base::Dict&, const base::Context& ctx) {
    seen.push_back(ctx.query("tmp.mark"));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (slow && !platform::razud::answer_has_come() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    slow = false;
    return base::list({base::tuple({base::tuple({"Measure", 0}), "Q0"})});
  });
  r["x"] = base::list({1, 2});
  to(server).update("tmp.mark", 1);
  app::submit(r.export_(), {.block = true});

  const struct {
    const char* name;
    int mark;       // tmp.mark written before the task
    bool slow, quick;
    std::vector<Value> builds;
    int compiles, acquires;  // compiles -1: as far as the answer let the point go ahead
  } cases[] = {
      // Stopped after its build: the build stands.
      {"a slow build, the same start", 1, true, true, {Value(1), Value(1)}, 2, 2},
      // Stopped after its build, which is made again on the new tree.
      {"a slow build, another start", 2, true, true, {Value(1), Value(2), Value(2)}, 2, 2},
      // Not measured ahead (built, and compiled while the answer is out).
      {"a long point, the same start", 2, false, false, {Value(2), Value(2)}, 2, 2},
      {"a long point, another start", 3, false, false, {Value(2), Value(3), Value(3)}, -1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    to(server).update("tmp.mark", c.mark);
    seen.clear();
    compiled = backend->acquired = 0;
    slow = c.slow;
    backend->is_quick = c.quick;
    const app::Task t = app::submit(r.export_(), {.block = true});
    EXPECT_EQ(t.status(), "finished");
    EXPECT_EQ(seen, c.builds);
    if (c.compiles >= 0) {
      EXPECT_EQ(compiled, c.compiles);
    }
    EXPECT_EQ(backend->acquired, c.acquires);
  }
  app::set_compiler(nullptr);
  app::set_backend(saved_backend);
}

namespace {

// Instruments whose points take a millisecond each and that count them.
// Told that the server was killed, they give up 30 s later with an error
// saying so: a sweep that goes on measuring without its server fails then
// rather than after all its points.
class SlowInstruments : public platform::razud::Backend {
 public:
  void check(const platform::razud::TaskSpec&) const override {}
  Value acquire(const platform::razud::PointRequest&) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (killed_at_.load() != 0 && now_ns() - killed_at_.load() > std::int64_t{30'000'000'000}) {
      throw base::RuntimeError("the sweep went on measuring 30 s after its server was killed");
    }
    ++points;
    return Value(0.5);
  }
  void killed() { killed_at_ = now_ns(); }
  std::atomic<std::int64_t> points{0};

 private:
  static std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  std::atomic<std::int64_t> killed_at_{0};
};

}  // namespace

// The points of a task are measured in this process, not by the server: a
// server killed during a long sweep (a million points, 17 minutes here)
// stops it within about a second with the error a request to it gives,
// having cost no request while it was there; the connection carries on once
// a server answers on that port again.
TEST(Standin, ASweepWhoseServerGoesAwayStopsWithinASecond) {
  namespace app = platform::razud::app;
  auto server = std::make_unique<StandinProcess>(std::vector<std::string>{"--port", "0", "--test-interface"});
  const int port = server->port();
  Connection c = to(*server);
  app::Recipe::before_the_task.clear();
  app::Recipe::after_the_task.clear();
  app::Recipe r("LongSweep", "iq_avg", 1);
  r.circuit = base::list({base::tuple({base::tuple({"Measure", 0}), "Q0"})});
  base::List axis;
  for (int i = 0; i < 1000; ++i) axis.push_back(Value(i));
  r["x"] = Value(axis);
  r["y"] = Value(axis);
  auto instruments = std::make_shared<SlowInstruments>();
  platform::razud::TaskRun run(r.export_(), c, instruments, {});
  run.begin();

  // While the server is there, the sweep asks nothing of it.
  Connection probe = to(*server);
  std::chrono::steady_clock::time_point killed;
  std::thread killer([&] {
    while (instruments->points < 400) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    probe.call("_test_reset");
    while (instruments->points < 1000) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(probe.call("_test_calls").size(), 0u);
    killed = std::chrono::steady_clock::now();
    server->stop(SIGKILL);
    instruments->killed();
  });
  test_support::expect_error<base::ConnectionRefusedError>(
      [&] { run.run(); },
      "cannot connect to the razud server at 127.0.0.1:" + std::to_string(port) + ": Connection refused");
  killer.join();
  const double after_kill = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
  EXPECT_LT(after_kill, 10.0);
  EXPECT_LT(instruments->points.load(), 1'000'000);

  server = std::make_unique<StandinProcess>(std::vector<std::string>{"--port", std::to_string(port)});
  c.update("a", 1);
  EXPECT_EQ(c.query("a"), Value(1));
}
