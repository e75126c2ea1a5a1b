// The files of a durable state, with razud-standin as its own process:
// the roads to a running server's state, and a user who plants files
// beside it while it starts again and again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/value.hpp"
#include "fixture.hpp"
#include "state_names.hpp"
#include "platform/razud/client.hpp"
#include "support/run_program.hpp"

namespace {

namespace fs = std::filesystem;
using razud_test::names_in;
using razud_test::two_names;
using base::Value;
using platform::razud::Address;
using platform::razud::Connection;

constexpr uid_t kNobody = 65534;

// razud-standin started with `args`, both of its streams read: it either
// serves (port() > 0) or has ended (status() and text()). Started with
// kNoWait, it is only started; settle() then waits for one or the other.
enum Wait { kWait, kNoWait };
class Start {
 public:
  explicit Start(const std::vector<std::string>& args, Wait wait = kWait) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const std::string bin = std::string(KORVENDAL_BINARY_DIR) + "/bin/razud-standin";
    std::vector<std::string> argv_text{bin};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    fd_ = out[0];
    if (wait == kWait) settle();
  }
  void settle() {
    // It tells "listening on HOST:PORT", or why it did not start.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      text_.append(buf, static_cast<std::size_t>(n));
      const auto at = text_.find("listening on");
      const auto nl = at == std::string::npos ? at : text_.find('\n', at);
      if (nl != std::string::npos) {
        port_ = std::stoi(text_.substr(text_.rfind(':', nl) + 1));
        return;
      }
    }
    status_ = stop(SIGKILL);
  }
  ~Start() {
    stop(SIGTERM);
    ::close(fd_);
  }
  Start(const Start&) = delete;
  Start& operator=(const Start&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  int status() const { return status_; }
  const std::string& text() const { return text_; }
  // Sends `sig` (to a server still running) and reaps it: its wait status.
  int stop(int sig) {
    if (pid_ <= 0) return status_;
    // A start that refused ends by itself; one that serves is stopped.
    if (port_ > 0) ::kill(pid_, sig);
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      ::usleep(1000);
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  int port_ = 0;
  int status_ = 0;
  std::string text_;
};

Connection to(const Start& s) { return Connection(Address{"127.0.0.1", s.port()}); }

std::string in_use(const std::string& state, pid_t holder) {
  return "OSError: the state '" + state + "' is in use by another razud server (process " + std::to_string(holder) +
         "); only one server at a time may keep a state, so this one did not start on it";
}

// A second server, by each road to the state of a running one, exits at
// its start naming the running one's process; the first serves on, and
// after it was killed the state, and then the road, have everything it
// acknowledged.
TEST(StateFileProcesses, EveryRoadToAServersStateIsRefused) {
  const fs::path dir = fs::temp_directory_path() / ("razud-roads-" + std::to_string(::getpid()));
  const struct {
    const char* name;
    std::function<std::string(const std::string& state)> road;
  } roads[] = {
      {"a hard link in another folder",
       [&](const std::string& state) {
         fs::create_directories(dir / "elsewhere");
         fs::create_hard_link(state, dir / "elsewhere" / "state");
         return (dir / "elsewhere" / "state").string();
       }},
      {"its lock file removed",
       [](const std::string& state) {
         fs::remove(state + ".lock");
         return state;
       }},
      {"its lock file renamed",
       [](const std::string& state) {
         fs::rename(state + ".lock", state + ".lock.old");
         return state;
       }},
  };
  for (const auto& r : roads) {
    SCOPED_TRACE(r.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string state = (dir / "state").string();
    std::string road;
    {
      Start first({"--port", "0", "--state", state});
      ASSERT_GT(first.port(), 0) << first.text();
      Connection c = to(first);
      c.update("tmp.k", 1);
      road = r.road(state);
      Start second({"--port", "0", "--state", road});
      EXPECT_EQ(second.port(), 0);
      EXPECT_TRUE(WIFEXITED(second.status()) && WEXITSTATUS(second.status()) == 1) << second.status();
      EXPECT_NE(second.text().find(in_use(road, first.pid())), std::string::npos) << second.text();
      c.update("tmp.k", 2);
      first.stop(SIGKILL);
    }
    if (road != state) {
      // A second name: refused (AfterAKillAStartByASecondNameIsRefused).
      Start again({"--port", "0", "--state", road});
      EXPECT_EQ(again.port(), 0) << again.text();
      fs::remove(road);
    }
    Start again({"--port", "0", "--state", state});
    ASSERT_GT(again.port(), 0) << again.text();
    EXPECT_EQ(to(again).query("tmp.k"), Value(2));
  }
  fs::remove_all(dir);
}

// A server acknowledges 60 writes and is killed; its write-ahead log lies
// beside the state's name. A start by a hard link in another folder is
// refused, as is one by the first name while the state has two, and
// nothing is made beside either; once the link is gone, the first name
// serves all 60 writes.
TEST(StateFileProcesses, AfterAKillAStartByASecondNameIsRefusedAndTheWritesStayOnTheFirst) {
  const fs::path dir = fs::temp_directory_path() / ("razud-names-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "elsewhere");
  const std::string state = (dir / "state").string();
  const std::string other = (dir / "elsewhere" / "state").string();
  {
    Start first({"--port", "0", "--state", state});
    ASSERT_GT(first.port(), 0) << first.text();
    Connection c = to(first);
    for (int k = 0; k < 60; ++k) c.update("tmp.k" + std::to_string(k), k);
    first.stop(SIGKILL);
  }
  ASSERT_TRUE(fs::exists(state + "-wal"));
  fs::create_hard_link(state, other);
  for (const std::string& at : {other, state}) {
    Start refused({"--port", "0", "--state", at});
    EXPECT_EQ(refused.port(), 0);
    EXPECT_TRUE(WIFEXITED(refused.status()) && WEXITSTATUS(refused.status()) == 1) << refused.status();
    EXPECT_NE(refused.text().find("OSError: " + two_names(at)), std::string::npos) << refused.text();
  }
  EXPECT_EQ(names_in(dir / "elsewhere"), std::vector<std::string>{"state"});
  fs::remove(other);
  Start again({"--port", "0", "--state", state});
  ASSERT_GT(again.port(), 0) << again.text();
  Connection c = to(again);
  for (int k = 0; k < 60; ++k) EXPECT_EQ(c.query("tmp.k" + std::to_string(k)), Value(k)) << k;
  again.stop(SIGTERM);
  fs::remove_all(dir);
}

// What a start that was killed left in the state's folder is either
// nothing of the state or the whole of it; the next start serves, on the
// state when there was one, and leaves only the state and its lock file.
// Returns whether it served.
bool expect_the_next_start_serves(const fs::path& dir, const std::string& state, bool whole) {
  Start next({"--port", "0", "--state", state});
  EXPECT_GT(next.port(), 0) << next.text();
  if (next.port() == 0) return false;
  EXPECT_EQ(to(next).query(".").repr(), whole ? "{'seed': 1}" : "{}");
  next.stop(SIGTERM);
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"state", "state.lock"}));
  EXPECT_EQ(fs::hard_link_count(state), 1u);
  return true;
}

// A start killed at each step of making a new state (by a probe that
// kills itself there) leaves no state before the state is linked into
// place and a whole one from then on; the next start serves either way.
TEST(StateFileProcesses, AStartKilledAtEachStepOfMakingAStateIsFollowedByOneThatServes) {
  const fs::path dir = fs::temp_directory_path() / ("razud-steps-" + std::to_string(::getpid()));
  const std::string state = (dir / "state").string();
  const std::string probe = std::string(KORVENDAL_BINARY_DIR) + "/tests/platform/razud/start_probe/razud_start_probe";
  const std::vector<std::string> named_from{"linked", "unlinked", "named"};
  std::vector<std::string> steps;
  int served = 0;
  for (int n = 1; n < 100; ++n) {
    SCOPED_TRACE(n);
    fs::remove_all(dir);
    fs::create_directories(dir);
    const test_support::ProgramResult r = test_support::run_program({probe, state, std::to_string(n)});
    if (r.out == "served\n") break;
    ASSERT_EQ(r.exit_code, -1) << r.out << r.err;  // killed
    const std::string step = r.out.substr(0, r.out.find('\n'));
    steps.push_back(step);
    const bool named = std::find(named_from.begin(), named_from.end(), step) != named_from.end();
    EXPECT_EQ(fs::exists(state), named) << step;
    served += expect_the_next_start_serves(dir, state, named);
  }
  std::printf("killed at each of %zu steps; the next start served after %d\n", steps.size(), served);
  EXPECT_EQ(steps, (std::vector<std::string>{"created", "made", "tables", "written", "closed", "synced", "linked",
                                             "unlinked", "named"}));
  fs::remove_all(dir);
}

// The stand-in killed at 41 moments of its first start on a new state,
// from its launch to as long as a first start takes here (80 ms at least):
// every next start serves, on a whole state or a new one.
TEST(StateFileProcesses, AFirstStartKilledAtAnyMomentIsFollowedByOneThatServes) {
  const fs::path dir = fs::temp_directory_path() / ("razud-moments-" + std::to_string(::getpid()));
  const std::string state = (dir / "state").string();
  const fs::path chip = dir.parent_path() / ("razud-moments-chip-" + std::to_string(::getpid()) + ".json");
  std::ofstream(chip) << "{\"seed\": 1}";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto launched = std::chrono::steady_clock::now();
  { Start timed({"--port", "0", "--chip", chip.string(), "--state", state}); }
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - launched);
  const long span = std::max<long>(80'000, static_cast<long>(took.count()));
  int whole = 0;
  int tries = 0;
  int served = 0;
  for (int k = 0; k <= 40; ++k, ++tries) {
    const long us = span * k / 40;
    SCOPED_TRACE(us);
    fs::remove_all(dir);
    fs::create_directories(dir);
    {
      Start first({"--port", "0", "--chip", chip.string(), "--state", state}, kNoWait);
      ::usleep(static_cast<useconds_t>(us));
      ::kill(first.pid(), SIGKILL);
      first.stop(SIGKILL);
    }
    const bool named = fs::exists(state);
    whole += named;
    if (named) {
      EXPECT_GT(fs::file_size(state), 0u);
    }
    served += expect_the_next_start_serves(dir, state, named);
  }
  fs::remove(chip);
  std::printf("%d kills 0-%ld ms into a first start (%d left a whole state, %d none): the next start served after "
              "%d\n",
              tries, span / 1000, whole, tries - whole, served);
  fs::remove_all(dir);
}

// Ten first starts at once on a new state: exactly one serves, the others
// are refused naming it, and nothing but the state and its lock file is
// left in the folder.
TEST(StateFileProcesses, FirstStartsAtOnceServeExactlyOneAndLeaveNothingElse) {
  const fs::path dir = fs::temp_directory_path() / ("razud-at-once-" + std::to_string(::getpid()));
  const std::string state = (dir / "state").string();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::vector<std::unique_ptr<Start>> starts;
    for (int i = 0; i < 10; ++i) starts.push_back(std::make_unique<Start>(std::vector<std::string>{"--port", "0", "--state", state}, kNoWait));
    int served = 0;
    pid_t server = 0;
    for (auto& s : starts) {
      s->settle();
      if (s->port() > 0) {
        ++served;
        server = s->pid();
      }
    }
    ASSERT_EQ(served, 1);
    for (auto& s : starts) {
      if (s->port() > 0) continue;
      EXPECT_TRUE(WIFEXITED(s->status()) && WEXITSTATUS(s->status()) == 1) << s->text();
      EXPECT_NE(s->text().find(in_use(state, server).substr(0, in_use(state, server).find(" (process"))),
                std::string::npos)
          << s->text();
    }
    starts.clear();
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"state", "state.lock"}));
  }
  fs::remove_all(dir);
}

// In a folder that everyone may write (sticky, as /tmp), another user keeps
// putting files of its own, writable by all, at the state's -wal and -shm
// and taking them away again, while the server starts again and again and
// is stopped or killed. Every start either is refused, naming the file, or
// runs on files of its own that no one else may write; and every change
// that a server acknowledged is there at the end.
TEST(StateFileProcesses, FilesThatAnotherUserKeepsPlantingAreNeverUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user takes root";
  const fs::path dir = fs::temp_directory_path() / ("razud-planter-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
  const std::string state = (dir / "s.db").string();
  const std::string wal = state + "-wal";
  const std::string shm = state + "-shm";
  { Start made({"--port", "0", "--state", state}); }

  const pid_t planter = ::fork();
  if (planter == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    ::umask(0);
    for (;;) {
      for (const char* file : {wal.c_str(), shm.c_str()}) {
        const int fd = ::open(file, O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) ::close(fd);
      }
      ::usleep(300);
      ::unlink(wal.c_str());  // only its own: the server's stay
      ::unlink(shm.c_str());
      ::usleep(300);
    }
  }
  ASSERT_GT(planter, 0);

  const std::string refused = " of the state is owned by another user in a folder others can write; it was not used "
                              "and nothing was read or written";
  const std::string refusals[] = {"PermissionError: the file '" + wal + "'" + refused,
                                  "PermissionError: the file '" + shm + "'" + refused};
  std::vector<int> acknowledged;
  int served = 0;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    Start s({"--port", "0", "--state", state});
    if (s.port() == 0) {
      EXPECT_TRUE(WIFEXITED(s.status()) && WEXITSTATUS(s.status()) == 1) << s.text();
      EXPECT_TRUE(s.text().find(refusals[0]) != std::string::npos ||
                  s.text().find(refusals[1]) != std::string::npos)
          << s.text();
      continue;
    }
    ++served;
    for (const std::string& file : {wal, shm}) {
      struct stat st{};
      ASSERT_EQ(::lstat(file.c_str(), &st), 0) << file;
      EXPECT_EQ(st.st_uid, 0u) << file;
      EXPECT_EQ(st.st_mode & 077, 0u) << file;
    }
    to(s).update("tmp.k" + std::to_string(round), round);
    acknowledged.push_back(round);
    s.stop(round % 2 ? SIGKILL : SIGTERM);
  }
  ::kill(planter, SIGKILL);
  ::waitpid(planter, nullptr, 0);
  for (const std::string& file : {wal, shm}) {
    struct stat st{};
    if (::lstat(file.c_str(), &st) == 0 && st.st_uid == kNobody) fs::remove(file);
  }
  std::printf("%d of 60 starts served, the others were refused\n", served);
  EXPECT_GT(served, 0);
  Start last({"--port", "0", "--state", state});
  ASSERT_GT(last.port(), 0) << last.text();
  Connection c = to(last);
  for (const int k : acknowledged) EXPECT_EQ(c.query("tmp.k" + std::to_string(k)), Value(k)) << k;
  last.stop(SIGTERM);
  fs::remove_all(dir);
}

}  // namespace
