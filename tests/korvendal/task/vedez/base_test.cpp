#include "korvendal/task/vedez/base.hpp"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/fake_vedez.hpp"
#include "korvendal/task/vedez/child_process.hpp"
#include "base/warnings.hpp"
#include "support/env.hpp"
#include "support/expect.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

using base::Value;
using korvendal::vedez::call_interface;
using korvendal::vedez::RunTask;
using test_support::LogCapture;
using vedez_test::FakeVedez;

TEST(CallInterface, LaunchesRunWithPrintedKeywordsInOrder) {
  FakeVedez fake("echo \"{'tid': 42}\"");
  const Value tid = call_interface("t.py", true, {},
                                   {{"qubits", base::list({"Q0", "Q1"})},
                                    {"delta", 2e7},
                                    {"width", 3e-08},
                                    {"sample_num", 101}});
  EXPECT_EQ(tid, Value(42));
  EXPECT_EQ(fake.argv(), (std::vector<std::string>{"run", "t.py", "-p", "qubits=['Q0', 'Q1']",
                                                   "delta=20000000.0", "width=3e-08", "sample_num=101"}));
  call_interface("t.py", false, {Value("extra")}, {{"stage", 0}});
  EXPECT_EQ(fake.argv(), (std::vector<std::string>{"run", "t.py", "extra", "stage=0"}));
}

TEST(CallInterface, AVariableTooLongForTheCommandLineStartsNothing) {
  FakeVedez fake("true");
  test_support::expect_error<base::ValueError>(
      [] { call_interface("t.py", true, {}, {{"freq", Value(std::string(200000, '1'))}}); },
      "the template variable freq is 200005 bytes as a key=value argument, more than one command-line argument can "
      "hold (131071)");
  EXPECT_FALSE(fake.ran());
}

TEST(CallInterface, FurtherPositionalArgumentsMustBeTexts) {
  FakeVedez fake("true");
  test_support::expect_error<base::TypeError>([] { call_interface("t.py", true, {Value(3)}); },
                                              "expected str, bytes or os.PathLike object, not int");
  EXPECT_FALSE(fake.ran());
}

struct OutputCase {
  const char* name;
  const char* script;
  Value tid;
  const char* log;  // a line the launcher must log
};

TEST(CallInterface, ReadsTheTaskIdLine) {
  const OutputCase cases[] = {
      {"amid other lines", "echo start; echo \"{'tid': 7}\"; echo end", Value(7), "info|找到的tid字符串: {'tid': 7}"},
      {"first of two", "echo \"{'tid': 7}\"; echo \"{'tid': 8}\"", Value(7), "info|解析后的tid字典: {'tid': 7}"},
      {"whole dictionary", "echo \"x {'tid': 9, 'rid': 3} y\"", Value(9), "info|解析后的tid字典: {'tid': 9, 'rid': 3}"},
      {"text id", "echo \"{'tid': '12'}\"", Value("12"), "info|找到的tid字符串: {'tid': '12'}"},
      {"another mapping first", "echo \"{'a': 1} {'tid': 5}\"", Value(), "warning|解析tid字典时出错: "},
      {"double quotes", "echo '{\"tid\": 5}'", Value(), "warning|未在输出中找到tid值"},
      {"split over lines", "printf \"{'tid':\\n 5}\\n\"", Value(), "warning|未在输出中找到tid值"},
      {"standard error only", "echo \"{'tid': 5}\" >&2", Value(), "warning|未在输出中找到tid值"},
      {"non-zero exit after the line", "echo \"{'tid': 6}\"; exit 3", Value(6),
       "warning|vedez run t.py exited with status 3 after its task-id line"},
      {"invalid UTF-8 before the line", "printf 'caf\\351\\r\\n'; echo \"{'tid': 11}\"", Value(11),
       "info|标准输出:caf\xef\xbf\xbd\n{'tid': 11}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeVedez fake(c.script);
    LogCapture log;
    EXPECT_EQ(call_interface("t.py"), c.tid);
    EXPECT_TRUE(log.contains(c.log)) << log.text();
  }
}

TEST(CallInterface, NoTaskIdAndAFailedChildIsAnError) {
  FakeVedez fake("echo 'Traceback' >&2; echo 'EOFError: EOF when reading a line' >&2; exit 3");
  test_support::expect_error<base::RuntimeError>(
      [] { call_interface("t.py"); },
      "vedez run t.py exited with status 3 without a task-id line: Traceback\nEOFError: EOF when reading a line\n");
}

TEST(CallInterface, AFailedRunSaysItsCauseFirst) {
  // What the program prints for an error of the template's calibrate: a
  // warning first, then its one "Error: " line naming the run's own copy of
  // the file. The cause leads; the step and the run follow.
  FakeVedez fake(
      "echo '[warning] the option retry is not a number; 1 is used' >&2; "
      "echo 'Error: CalibrationFailedError: Calibration of run/t_tmp3fa29c.py failed in calibrate: "
      "ValueError: lamb = -0.5 drives the drive channel of Q0 beyond full scale.' >&2; exit 1");
  LogCapture log;
  test_support::expect_error<base::RuntimeError>(
      [] { call_interface("/srv/share/templates/t.py"); },
      "lamb = -0.5 drives the drive channel of Q0 beyond full scale. (ValueError in calibrate; vedez run t.py "
      "exited with status 1 without a task-id line)");
  // Nothing is lost: the whole standard error goes to the log.
  EXPECT_TRUE(log.contains("warning|vedez run /srv/share/templates/t.py exited with status 1; its standard error: "
                           "[warning] the option retry is not a number"))
      << log.text();
}

TEST(CallInterface, TheChildReadsTheCallersStandardInput) {
  FakeVedez fake("read line; echo \"{'tid': $line}\"");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "31\n", 3), 3);
  ::close(fds[1]);
  const int saved = ::dup(0);
  ::dup2(fds[0], 0);
  ::close(fds[0]);
  const Value tid = call_interface("t.py");
  ::dup2(saved, 0);
  ::close(saved);
  EXPECT_EQ(tid, Value(31));
}

TEST(CallInterface, TheChildInheritsNoDescriptorBeyondTheStandardThree) {
  // An inheritable pipe of the caller, as a socket of the HTTP transport is.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FakeVedez fake("if [ -e /proc/$$/fd/" + std::to_string(fds[1]) +
                 " ]; then echo \"{'tid': 1}\"; else echo \"{'tid': 0}\"; fi");
  const Value tid = call_interface("t.py");
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(tid, Value(0));
}

TEST(CallInterface, AMissingProgramIsAClearError) {
  test_support::TempDir empty;
  test_support::ScopedEnv env("PATH", empty.str());
  test_support::expect_error<base::FileNotFoundError>([] { call_interface("t.py"); },
                                                      "[Errno 2] No such file or directory: 'vedez'");
}

TEST(RunEntry, PassesOnlyTheOptionsThatDifferFromTheirDefaults) {
  korvendal::vedez::RunEntryOptions o;
  EXPECT_EQ(korvendal::vedez::entry_arguments(o), (std::vector<std::string>{"run", "entries/S21.py"}));
  o.workflow = "w.py";
  o.code = Value("/c");
  o.plot = true;
  o.retry = 3;
  o.veryfy_source_code = false;
  EXPECT_EQ(korvendal::vedez::entry_arguments(o),
            (std::vector<std::string>{"run", "w.py", "--code", "/c", "--plot", "--retry", "3",
                                      "--no-veryfy-source-code"}));
}

TEST(FindTaskText, OnlyTheFirstBraceOfALineCanStartAMatch) {
  using korvendal::vedez::find_task_text;
  EXPECT_EQ(find_task_text("a {b} {'tid': 1}"), std::optional<std::string_view>("{b} {'tid': 1}"));
  EXPECT_EQ(find_task_text("{'tid'} x\n{'tid': 2}"), std::optional<std::string_view>("{'tid': 2}"));
  EXPECT_EQ(find_task_text("{'tid': x}"), std::nullopt);
  EXPECT_EQ(find_task_text("{'tid': 12 }}"), std::optional<std::string_view>("{'tid': 12 }"));
}

}  // namespace

namespace {

TEST(CallInterface, AStopEndsTheChildsWholeProcessGroup) {
  // The fake starts a grandchild that would live two minutes and names it,
  // then waits for it: only the stop ends the call within a minute.
  // It marks when it has named the grandchild, and the stop comes after.
  test_support::TempDir marks;
  const std::string named = (marks.path() / "named").string();
  FakeVedez fake("sleep 120 & echo \"child $!\"; : > '" + named + "'; wait");
  std::stop_source stop;
  std::thread canceller([&] {
    const auto asked = std::chrono::steady_clock::now();
    while (!std::filesystem::exists(named) && std::chrono::steady_clock::now() - asked < std::chrono::seconds(60)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop.request_stop();
  });
  const auto t0 = std::chrono::steady_clock::now();
  std::string out;
  try {
    call_interface("t.py", true, {}, {}, stop.get_token());
    ADD_FAILURE() << "no error";
  } catch (const korvendal::vedez::Cancelled& e) {
    out = e.out();
  }
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
  ASSERT_TRUE(out.starts_with("child ")) << out;
  const std::string stat = "/proc/" + std::to_string(std::stoi(out.substr(6))) + "/stat";
  // Gone, or a zombie waiting to be reaped by whoever inherited it.
  auto alive = [&] {
    std::ifstream in(stat);
    std::string pid, comm, state;
    return static_cast<bool>(in >> pid >> comm >> state) && state != "Z";
  };
  for (int i = 0; i < 3000 && alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(alive());
}

// ---- bounded output, the time limit and the end of the service

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> value;
      return value;
    }
    std::getline(in, key);
  }
  return -1;
}

// Whether a process runs (a zombie does not).
bool runs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string id, comm, state;
  return static_cast<bool>(in >> id >> comm >> state) && state != "Z";
}

bool gone_soon(pid_t pid) {
  for (int i = 0; i < 3000 && runs(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return !runs(pid);
}

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// A child writing a gibibyte on each stream: the task-id line (before or
// after the flood) is still found, the error names the end of standard
// error, and the memory of the caller (sampled while the child runs) grows
// by far less than the output.
TEST(CallInterface, OutputIsKeptAsABoundedTail) {
  struct Case {
    const char* name;
    std::string script;
    Value tid;
  };
  const Case cases[] = {
      {"line first", "echo \"{'tid': 5}\"; yes | head -c 1073741824; head -c 1073741824 /dev/zero >&2", Value(5)},
      {"line last", "head -c 1073741824 /dev/zero; echo; echo \"{'tid': 6}\"", Value(6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeVedez fake(c.script);
    const long before = rss_kib();
    std::atomic<long> peak{before};
    std::atomic<bool> done{false};
    std::thread sampler([&] {
      while (!done) {
        peak = std::max(peak.load(), rss_kib());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    Value tid;
    {
      LogCapture log;  // the output is logged: its tail only
      tid = call_interface("t.py");
    }
    done = true;
    sampler.join();
    EXPECT_EQ(tid, c.tid);
    EXPECT_LT(peak.load() - before, 100 * 1024) << "KiB more than before";
    EXPECT_LT(rss_kib() - before, 100 * 1024) << "KiB more than before";
  }
  test_support::ScopedEnv tail("KORVENDAL_WORKFLOW_ERROR_TAIL", "8");
  FakeVedez fake("head -c 100000 /dev/zero >&2; echo 'the end' >&2; exit 2");
  test_support::expect_error<base::RuntimeError>(
      [] { call_interface("t.py"); }, "vedez run t.py exited with status 2 without a task-id line: ...the end\n");
}

// A setting that is no number is named in a warning, and its default used.
TEST(CallInterface, SettingsThatAreNoNumbersAreNamedAndTheirDefaultsUsed) {
  FakeVedez fake("echo \"{'tid': 5}\"");
  test_support::ScopedEnv limit("KORVENDAL_WORKFLOW_TIME_LIMIT", "soon");
  base::CatchWarnings warnings;
  EXPECT_EQ(call_interface("t.py"), Value(5));
  ASSERT_EQ(warnings.records().size(), 1u);
  EXPECT_EQ(warnings.records()[0].message,
            "KORVENDAL_WORKFLOW_TIME_LIMIT must be a positive number of seconds, not 'soon'; using the default 86400.0");
}

// A child that ignores SIGTERM and never ends is killed at the time limit,
// with everything it started; the call is a TimeoutError naming the setting.
TEST(CallInterface, AHungChildIsEndedAtTheTimeLimit) {
  FakeVedez fake("trap '' TERM; sleep 60 & echo \"child $!\" >&2; echo $! > \"$0.pid\"; wait; sleep 60");
  test_support::ScopedEnv limit("KORVENDAL_WORKFLOW_TIME_LIMIT", "0.5");
  const auto t0 = std::chrono::steady_clock::now();
  test_support::expect_error<base::TimeoutError>(
      [] { call_interface("t.py"); },
      "vedez run t.py ran longer than 0.5 s (KORVENDAL_WORKFLOW_TIME_LIMIT) and was ended");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  const std::string pid = read_all((fake.dir().path() / "bin/vedez.pid").string());
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(gone_soon(std::stoi(pid)));
  EXPECT_EQ(korvendal::vedez::running_children(), 0u);
}

// The service stopped by a signal ends its children's groups first, even a
// child that ignores SIGTERM, and then ends as the signal says.
TEST(CallInterface, StoppingTheServiceEndsEveryChild) {
  FakeVedez fake("trap '' TERM; sleep 60 & echo $! > \"$0.pid\"; wait; sleep 60");
  const std::string pid_file = (fake.dir().path() / "bin/vedez.pid").string();
  const pid_t service = ::fork();
  if (service == 0) {
    try {
      call_interface("t.py");
    } catch (...) {
    }
    ::_exit(0);
  }
  for (int i = 0; i < 6000 && read_all(pid_file).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string pid = read_all(pid_file);
  ASSERT_FALSE(pid.empty());
  // The child's process group: the fake itself leads it.
  const pid_t child = ::getpgid(std::stoi(pid));
  ASSERT_GT(child, 0);
  ::kill(service, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(service, &status, 0), service);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_TRUE(gone_soon(std::stoi(pid)));
  EXPECT_TRUE(gone_soon(child));
}

}  // namespace
