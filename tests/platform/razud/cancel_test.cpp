// Cancelling a task: by the calling thread's token, by Task::cancel, and by
// another client through the server's `cancel`.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <functional>
#include <future>
#include <thread>

#include "base/cancel.hpp"
#include "base/errors.hpp"
#include "fixture.hpp"
#include "platform/razud/app.hpp"
#include "support/expect.hpp"

namespace {

using base::Value;
namespace app = platform::razud::app;
using razud_test::InProcessServer;

base::Dict small_tree() {
  return base::dict({{"measure", base::dict({{"all_qubits", base::list({"Q0"})}})},
                     {"tmp", base::dict({{"after", 0}})}})
      .as_dict();
}

Value read_q0() { return base::list({base::tuple({base::tuple({"Measure", 0}), "Q0"})}); }

class Cancel : public ::testing::Test {
 protected:
  Cancel() : server(small_tree()) {
    app::Recipe::before_the_task.clear();
    app::Recipe::after_the_task = {{"tmp.after", 1}};
  }
  ~Cancel() override {
    app::Recipe::before_the_task.clear();
    app::Recipe::after_the_task.clear();
  }

  // A recipe of 100 points whose builder counts its calls and, at point
  // `at`, runs `hook` (which cancels one way or another).
  app::RecipeExport recipe(std::function<void()> hook, int at = 3) {
    app::Recipe r("Rabi", "iq_avg", 1);
    r.circuit = [this, hook, at](const base::Dict&, const base::Context&) {
      if (++points == at) hook();
      return read_q0();
    };
    base::List amps;
    for (int i = 0; i < 100; ++i) amps.push_back(Value(0.01 * i));
    r["drive_amp"] = Value(amps);
    return r.export_();
  }

  Value status_of(std::int64_t tid) { return app::s.call("task_status", {Value(tid)}); }
  std::int64_t last_tid() { return app::s.lookup().at(0)["tid"].as_int(); }

  InProcessServer server;
  std::atomic<int> points{0};
};

// Instruments whose points last until they are cancelled (at most two
// minutes), looking at the current token as they work, as the simulated
// chip does during a long pulse.
class EndlessPoints : public platform::razud::Backend {
 public:
  void check(const platform::razud::TaskSpec&) const override {}
  Value acquire(const platform::razud::PointRequest&) override {
    const base::CancelToken token = base::current_cancel_token();
    std::call_once(once_, [&] { entered.set_value(); });
    token.wait_for(std::chrono::seconds(120));
    token.throw_if_cancelled();
    return Value(1.0);
  }
  std::promise<void> entered;

 private:
  std::once_flag once_;
};

// Forwards to the test's server, but answers a task's start without its
// tree (under an id this process does not hold), so that the start goes on
// to fetch the task's snapshot, and meets `stop` there.
class StopAtSnapshot : public platform::razud::Transport {
 public:
  StopAtSnapshot(std::shared_ptr<platform::razud::Transport> inner, std::function<void()> stop)
      : inner_(std::move(inner)), stop_(std::move(stop)) {}
  std::string server_key() const override { return inner_->server_key(); }
  Value call(std::string_view method, const base::List& args, const base::Dict& kwargs) override {
    return call_in(platform::razud::wire::ResultForm::Whole, method, args, kwargs);
  }
  Value call_in(platform::razud::wire::ResultForm form, std::string_view method, const base::List& args,
                const base::Dict& kwargs) override {
    if (method == "snapshot") stop_();
    Value out = inner_->call_in(form, method, args, kwargs);
    if (method == "task_begin") {
      tid = out["tid"].as_int();
      out.as_dict().erase(Value("tree"));
      out.as_dict().set(Value("tree_id"), Value("a tree nobody holds"));
    }
    return out;
  }
  std::int64_t tid = 0;

 private:
  std::shared_ptr<platform::razud::Transport> inner_;
  std::function<void()> stop_;
};

}  // namespace

// A start that fails once the server has begun the task (a cancel while the
// task's tree is fetched) ends that task, rather than leave it running for
// good with nobody to end it.
TEST_F(Cancel, ATaskWhoseStartIsStoppedAfterTheServerBeganItEnds) {
  const struct {
    const char* kind;
    std::function<void(base::CancelSource&)> stop;
    const char* status;
  } cases[] = {
      {"CancelledError",
       [](base::CancelSource& source) {
         source.cancel("the client gave up");
         throw base::CancelledError("the client gave up");
       },
       "cancelled"},
      {"TimeoutError", [](base::CancelSource&) -> void { throw base::TimeoutError("no answer to 'snapshot'"); },
       "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    base::CancelSource source;
    auto stopping = std::make_shared<StopAtSnapshot>(platform::razud::in_process_transport(server.core),
                                                     [&] { c.stop(source); });
    const platform::razud::TransportOverride route(stopping);
    const base::CancelScope scope(source.token());
    const auto [kind, text] = test_support::error_of([&] { app::submit(recipe([] {}), {.block = true}); });
    EXPECT_EQ(kind, c.kind);
    ASSERT_NE(stopping->tid, 0);
    EXPECT_EQ(status_of(stopping->tid)["status"], Value(c.status));
    EXPECT_EQ(status_of(stopping->tid)["rid"], Value());
    EXPECT_EQ(points, 0);
  }
}

// A run whose call was cancelled before its task began begins none, in the
// foreground or in the background: the server's requests that a cancelled
// call may still make (its last words) include no task's start.
TEST_F(Cancel, ARunCancelledBeforeItsTaskBeganBeginsNone) {
  for (const bool block : {true, false}) {
    SCOPED_TRACE(block);
    base::CancelSource source;
    source.cancel("the client gave up");
    const base::CancelScope scope(source.token());
    test_support::expect_error<base::CancelledError>([&] { app::submit(recipe([] {}), {.block = block}); },
                                                     "Rabi: cancelled before its task began: the client gave up");
  }
  for (const Value& call : server.core->calls()) EXPECT_NE(call.items()[0], Value("task_begin"));
  EXPECT_EQ(points, 0);
}

TEST_F(Cancel, ACancelReachesThePointBeingMeasured) {
  // Both roads of a cancel end the point in progress at once: the caller's
  // token (a tool call), and Task::cancel from another thread (a script's
  // background task). The task ends cancelled and the next one runs.
  for (const bool by_token : {true, false}) {
    const auto original = app::backend();
    auto endless = std::make_shared<EndlessPoints>();
    app::set_backend(endless);
    base::CancelSource source;
    std::chrono::steady_clock::time_point cancelled;
    std::string error;
    std::int64_t tid = 0;
    std::thread canceller;
    try {
      if (by_token) {
        base::CancelScope scope(source.token());
        canceller = std::thread([&] {
          endless->entered.get_future().wait();
          cancelled = std::chrono::steady_clock::now();
          source.cancel("the client gave up");
        });
        app::submit(recipe([] {}), {.block = true});
      } else {
        app::Task task = app::submit(recipe([] {}));
        endless->entered.get_future().wait();
        cancelled = std::chrono::steady_clock::now();
        task.cancel("the client gave up");
        tid = task.tid();
        task.bar(0.01);
      }
    } catch (const base::CancelledError& e) {
      error = e.what();
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - cancelled).count();
    if (canceller.joinable()) canceller.join();
    app::set_backend(original);
    if (tid == 0) tid = last_tid();
    EXPECT_EQ(error, "task " + std::to_string(tid) + " cancelled: the client gave up") << by_token;
    EXPECT_LT(took, 30.0) << by_token;  // the point would last two minutes
    EXPECT_EQ(status_of(tid)["status"], Value("cancelled")) << by_token;
    app::Task next = app::submit(recipe([] {}), {.block = true});
    EXPECT_EQ(status_of(next.tid())["status"], Value("finished")) << by_token;
  }
}

TEST_F(Cancel, TheCallersTokenStopsTheSweepBeforeItsNextPoint) {
  base::CancelSource source;
  base::CancelScope scope(source.token());
  test_support::expect_error<base::CancelledError>(
      [&] { app::submit(recipe([&] { source.cancel("the client cancelled the request"); }), {.block = true}); },
      "task 1 cancelled: the client cancelled the request");
  EXPECT_EQ(points, 3);  // the point being built when the cancellation came, none after
  const Value status = status_of(1);
  EXPECT_EQ(status["status"], Value("cancelled"));
  EXPECT_EQ(status["rid"], Value());
  EXPECT_EQ(app::s.query("tmp.after"), Value(1));  // the after-hooks still ran
  // The task has ended: there is nothing left to cancel.
  EXPECT_EQ(app::s.call("cancel", {Value(1)}), Value(false));
}

TEST_F(Cancel, TaskCancelFromAnotherThreadStopsABackgroundTask) {
  std::promise<void> reached;
  std::promise<void> go_on;
  app::Task task = app::submit(recipe([&] {
    reached.set_value();
    go_on.get_future().wait();
  }));
  reached.get_future().wait();
  task.cancel("enough");
  EXPECT_EQ(status_of(task.tid())["status"], Value("cancelled"));  // the server knows at once
  go_on.set_value();
  EXPECT_THROW(task.bar(0.01), base::CancelledError);
  EXPECT_EQ(task.status(), "cancelled");
  EXPECT_EQ(points, 3);
}

TEST_F(Cancel, AnotherClientsCancelEndsTheTaskWithoutARecord) {
  std::int64_t tid = 0;
  test_support::expect_error<base::CancelledError>(
      [&] {
        app::submit(recipe([&] {
                      tid = last_tid();
                      // Another client of the server, by task id.
                      platform::razud::Connection other;
                      EXPECT_EQ(other.cancel(tid), Value(true));
                    }),
                    {.block = true});
      },
      "task 1 was cancelled before its end came, by a request to cancel it; no record is stored, and its after-hooks "
      "are written");
  EXPECT_EQ(status_of(tid)["status"], Value("cancelled"));
  EXPECT_EQ(status_of(tid)["rid"], Value());
  EXPECT_EQ(app::s.query("tmp.after"), Value(1));
}

TEST_F(Cancel, CancelOfAnEndedOrUnknownTask) {
  app::Task done = app::submit(recipe([] {}), {.block = true});
  const std::int64_t rid = done.rid();
  EXPECT_EQ(app::s.cancel(done.tid()), Value(false));
  EXPECT_EQ(status_of(done.tid())["status"], Value("finished"));
  EXPECT_EQ(app::get_data_by_rid(rid)["tid"], Value(done.tid()));
  test_support::expect_error<base::KeyError>([&] { app::s.cancel(99); }, "99");
  done.cancel();  // nothing left to stop
  EXPECT_EQ(done.status(), "finished");
}

TEST_F(Cancel, ACancelledTaskSurvivesARestartAsCancelled) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("razud-cancel-" + std::to_string(::getpid()) + ".db")).string();
  std::filesystem::remove(path);
  {
    platform::razud::ServerCore core;
    core.persist(path);
    core.call("task_begin", {Value("t"), Value("s"), Value(8), base::List{}});
    EXPECT_EQ(core.call("cancel", {Value(1)}), Value(true));
    EXPECT_EQ(core.call("task_end", {Value(1), base::List{}, Value("cancelled"), Value(""), Value()}), Value());
  }
  platform::razud::ServerCore core;
  core.persist(path);
  const Value status = core.call("task_status", {Value(1)});
  EXPECT_EQ(status["status"], Value("cancelled"));
  EXPECT_EQ(status["rid"], Value());
  EXPECT_EQ(core.call("cancel", {Value(1)}), Value(false));
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-wal");
  std::filesystem::remove(path + "-shm");
  std::filesystem::remove(path + ".lock");
}
