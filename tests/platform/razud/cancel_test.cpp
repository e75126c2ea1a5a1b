// Cancelling a task: by the calling thread's token, by Task::cancel, and by
// another client through the server's `cancel`.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include <atomic>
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

}  // namespace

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
      "task 1 cancelled on the server");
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
    EXPECT_EQ(core.call("task_end", {Value(1), base::List{}, Value("finished"), Value(""), base::dict({})}),
              Value());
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
