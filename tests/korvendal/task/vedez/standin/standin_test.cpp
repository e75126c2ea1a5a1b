// The launchers end to end: the real `vedez` program (the build's bin first
// on PATH) and razud-standin on a free loopback port.
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/output.hpp"
#include "korvendal/task/vedez/base.hpp"
#include "korvendal/task/vedez/base_v2.hpp"
#include "korvendal/task/vedez/child_process.hpp"
#include "base/literal.hpp"
#include "support/fake_vedez.hpp"
#include "korvendal/task/vedez/vedez.hpp"
#include "platform/razud/client.hpp"
#include "support/env.hpp"
#include "support/expect.hpp"
#include "support/log_capture.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace kv = korvendal::vedez;
using base::Value;

using Standin = test_support::StandinProcess;

const auto* const kStandin = ::testing::AddGlobalTestEnvironment(new Standin);

Value task_status(const Value& tid) {
  return platform::razud::connect("RazudServer", "127.0.0.1", Standin::port()).call("task_status", {tid});
}

// A code directory holding the fixture's, as the working directory.
class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy(fs::path(KV_VEDEZ_FIXTURES) / "code", code_.path(), fs::copy_options::recursive);
  }
  test_support::TempDir code_{true};
};

TEST_F(StandinTest, CallInterfaceRunsTheRealProgramAndAnswersAKnownTaskId) {
  const Value tid = kv::call_interface("templates/S21_template.py", false, {},
                                       {{"qubits_use", base::list({"Q0"})}, {"sample_num", 3}});
  ASSERT_TRUE(tid.is_int()) << tid.repr();
  EXPECT_NO_THROW(task_status(tid));
  bool instance = false;
  for (const auto& e : fs::directory_iterator(code_.path() / "run")) {
    const std::string name = e.path().filename().string();
    instance = instance || (name.starts_with("S21_tmp") && name.ends_with(".py") && name.size() == 7 + 16 + 3);
  }
  EXPECT_TRUE(instance);
}

TEST_F(StandinTest, RunEntryLogsTheExitCode) {
  kv::load_package();
  test_support::LogCapture log;
  kv::RunEntryOptions o;
  o.workflow = "templates/S21_template.py";
  o.no_dependents = true;
  base::SuppressStdout quiet;
  const Value task = kv::RunTask().run_entry(o);
  EXPECT_TRUE(log.contains("info|exit_code:0")) << log.text();
  EXPECT_TRUE(task.is_dict()) << task.repr();
}

TEST_F(StandinTest, TheInProcessLauncherAnswersNoneWhileATaskAppears) {
  kv::load_package();
  // The in-process launcher's code directory is WORK_DIR: the workflow lies
  // in a folder of its own below it.
  const std::string dir = "vedez-standin-" + std::to_string(::getpid());
  fs::create_directories(kv::WORK_DIR() + "/" + dir + "/templates");
  fs::copy(fs::path(KV_VEDEZ_FIXTURES) / "code/templates/S21_template.py",
           kv::WORK_DIR() + "/" + dir + "/templates/S21_template.py", fs::copy_options::overwrite_existing);
  const Value before = kv::call_interface("templates/S21_template.py", false, {}, {{"sample_num", 2}});
  Value answer;
  {
    base::SuppressStdout quiet;
    answer = kv::call_interface_in_process(dir + "/templates/S21_template.py", false, {}, {{"sample_num", 2}});
  }
  fs::remove_all(kv::WORK_DIR() + "/" + dir);
  EXPECT_TRUE(answer.is_none());
  EXPECT_NO_THROW(task_status(Value(before.as_int() + 1)));
}

TEST_F(StandinTest, AnUnknownCfgKeyFailsWithTheStatusAndTheEndOfInput) {
  code_.write("needs.py",
              "depends = ['cfg:Q0.no_such_key']\ncalibrate = builtin('razud_templates.S21_template.calibrate')\n"
              "analyze = builtin('razud_templates.S21_template.analyze')\n");
  const int saved = ::dup(0);
  const int null = ::open("/dev/null", O_RDONLY);
  ::dup2(null, 0);
  ::close(null);
  test_support::expect_error_containing<base::RuntimeError>(
      [] { kv::call_interface("needs.py", false, {}, {}); }, "exited with status 1 without a task-id line");
  // The cause first, then where: the dependency that failed is named.
  test_support::expect_error<base::RuntimeError>(
      [] { kv::call_interface("needs.py", false, {}, {}); },
      "EOF when reading a line (EOFError in calibrate of cfg:Q0.no_such_key; vedez run needs.py exited with status 1 "
      "without a task-id line)");
  ::dup2(saved, 0);
  ::close(saved);
}

}  // namespace

namespace {

TEST_F(StandinTest, AReadOnlyInstalledTemplateRunsWithItsInstanceUnderTheWorkingDirectory) {
  test_support::TempDir installed;
  const fs::path folder = installed.path() / "templates";
  fs::create_directories(folder);
  fs::copy(fs::path(KV_VEDEZ_FIXTURES) / "code/templates/S21_template.py", folder / "S21_template.py");
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  const Value tid = kv::call_interface((folder / "S21_template.py").string(), false, {}, {{"sample_num", 2}});
  fs::permissions(folder, fs::perms::owner_all);
  ASSERT_TRUE(tid.is_int()) << tid.repr();
  EXPECT_FALSE(fs::exists(installed.path() / "run"));
  bool found = false;
  for (const auto& e : fs::directory_iterator(code_.path() / "run")) found = found || e.path().filename().string().starts_with("S21_tmp");
  EXPECT_TRUE(found);
}

}  // namespace

namespace {

// The real program announces the task it begins on its task channel: the id
// of its task-id line.
TEST_F(StandinTest, TheRealProgramAnnouncesItsTask) {
  kv::ChildOptions options;
  options.task_channel = true;
  const kv::ChildResult child = kv::run_child(
      {"vedez", "run", "templates/S21_template.py", "qubits_use=['Q0']", "sample_num=3"}, {}, options);
  ASSERT_EQ(child.exit_status, 0) << child.err;
  const auto line = kv::find_task_text(child.out);
  ASSERT_TRUE(line.has_value()) << child.out;
  EXPECT_EQ(child.tasks, std::vector<std::int64_t>{kv::task_id_of(base::literal_eval(*line)).as_int()});
}

// A child that is stopped but cannot end its task itself (it ignores
// SIGTERM and is killed) leaves no task running on the server: the task it
// announced ends cancelled, on a stop as at the time limit.
TEST_F(StandinTest, TheTaskOfAKilledChildEndsCancelled) {
  for (const bool at_limit : {false, true}) {
    SCOPED_TRACE(at_limit ? "at the time limit" : "stopped");
    const Value started = platform::razud::connect("RazudServer", "127.0.0.1", Standin::port())
                              .call("task_begin", {Value("Fake"), Value("iq"), Value(1), Value(base::List{})});
    const Value tid = started["tid"];
    // The child says when it has announced its task; the stop comes after
    // that, and the time limit leaves a busy machine ample time to get there.
    vedez_test::FakeVedez fake("trap '' TERM; echo " + tid.str() + " >&3; : > \"$0.announced\"; sleep 60");
    const auto announced = fake.dir().path() / "bin/vedez.announced";
    test_support::ScopedEnv limit("KORVENDAL_WORKFLOW_TIME_LIMIT", at_limit ? std::optional<std::string>("2")
                                                                            : std::nullopt);
    std::stop_source stop;
    std::thread canceller([&] {
      for (int i = 0; i < 6000 && !std::filesystem::exists(announced); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!at_limit) stop.request_stop();
    });
    try {
      kv::call_interface("t.py", false, {}, {}, stop.get_token());
      ADD_FAILURE() << "no error";
    } catch (const kv::Cancelled&) {
      EXPECT_FALSE(at_limit);
    } catch (const base::TimeoutError&) {
      EXPECT_TRUE(at_limit);
    }
    canceller.join();
    EXPECT_EQ(task_status(tid)["status"], Value("cancelled"));
  }
}

}  // namespace

namespace {

// A task of a workflow run whose circuit plays a gate library's default
// (Q0's drive without its width) is noted in the service's log as the
// default tool set notes it: a warning led by the task's title, once.
TEST_F(StandinTest, ARunsTaskThatPlaysADefaultIsNotedInTheLog) {
  auto server = platform::razud::connect("RazudServer", "127.0.0.1", Standin::port());
  const Value key("gate.R.Q0.params.width");
  const Value width = server.call("query", {key});
  server.call("delete", {key});
  struct PutBack {
    platform::razud::Connection& server;
    const Value& key;
    const Value& width;
    ~PutBack() { server.call("update", {key, width}); }
  } put_back{server, key, width};
  {
    std::ofstream file(code_.path() / "templates/singleshot_template.py");
    file << "qubits = VAR(['Q0'])\nstage = VAR(1)\n__timeout__ = 604800\ndepends = []\n"
            "calibrate = builtin('razud_templates.singleshot_template.calibrate')\n"
            "analyze = builtin('razud_templates.singleshot_template.analyze')\n";
  }
  const test_support::LogCapture log;
  const Value tid = kv::call_interface("templates/singleshot_template.py", false, {}, {{"qubits", base::list({"Q0"})}});
  ASSERT_TRUE(tid.is_int()) << tid.repr();
  const std::string noted =
      "warning|SingleShot: gate 'R' on ('Q0',) has no width: it played the gate library's default 5e-09 s\n";
  const std::string text = log.text();
  const std::size_t at = text.find(noted);
  EXPECT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find(noted, at + 1), std::string::npos) << text;
}

}  // namespace
