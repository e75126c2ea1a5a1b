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
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/value.hpp"
#include "fixture.hpp"
#include "state_names.hpp"
#include "platform/razud/client.hpp"
#include "support/run_program.hpp"

namespace {

namespace fs = std::filesystem;
using razud_test::logs_without_state;
using razud_test::names_in;
using razud_test::not_stopped_cleanly;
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
// state when there was one, and its clean stop leaves only the state.
// Returns whether it served.
bool expect_the_next_start_serves(const fs::path& dir, const std::string& state, bool whole) {
  Start next({"--port", "0", "--state", state});
  EXPECT_GT(next.port(), 0) << next.text();
  if (next.port() == 0) return false;
  EXPECT_EQ(to(next).query(".").repr(), whole ? "{'seed': 1}" : "{}");
  next.stop(SIGTERM);
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"state"}));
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
// are refused naming it, and once it has stopped nothing but the state is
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
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"state"}));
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

// ---- What a user does to a state ------------------------------------------

constexpr int kWrites = 50;

// Every file under `dir`, by its path from there, with its size and a
// hash of what it holds (a lock file's process id aside: a start that
// takes the lock writes its own there).
std::map<std::string, std::string> files_under(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    if (e.path().extension() == ".lock") {
      files[fs::relative(e.path(), dir).string()] = "a lock file";
      continue;
    }
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    files[fs::relative(e.path(), dir).string()] =
        std::to_string(text.str().size()) + " bytes, " + std::to_string(std::hash<std::string>()(text.str()));
  }
  return files;
}

// A step of a row: what the user does to the files ("rm", "mv", "cp";
// "unmark": the file loses the mark, as one of an earlier version's has
// none), or a start and what it does ("all": serves every acknowledged
// write; "none": makes a new state; "lost": started with --without-log,
// serves what the file holds; "logs": refused for the log files that
// follow, found without the state; "marked": refused for the missing log
// of a server that ran on it as the file that follows, "" for itself).
// Files are named from the row's folder.
struct Step {
  std::string op;
  std::vector<std::string> files;
};

// What the row's server left when it ended: killed (after acknowledging
// kWrites writes), or stopped cleanly.
enum End { kKilled, kStopped };

// Takes `step`; false when the row cannot go on.
bool take_step(const fs::path& dir, const Step& step) {
  const auto at = [&](std::size_t i) { return (dir / step.files.at(i)).string(); };
  if (step.op == "rm") {
    for (std::size_t i = 0; i < step.files.size(); ++i) {
      if (!fs::remove(at(i))) {
        ADD_FAILURE() << "no " << at(i);
        return false;
      }
    }
  } else if (step.op == "mv" || step.op == "cp") {
    std::error_code ec;
    fs::create_directories(fs::path(at(1)).parent_path(), ec);
    if (step.op == "mv") {
      fs::rename(at(0), at(1), ec);
    } else {
      fs::copy_file(at(0), at(1), ec);
    }
    if (ec) {
      ADD_FAILURE() << step.op << " " << at(0) << " " << at(1) << ": " << ec.message();
      return false;
    }
  } else if (step.op == "unmark") {
    std::fstream f(at(0), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(60);
    f.write("\0\0\0\0", 4);
  } else if (step.op == "logs" || step.op == "marked") {
    const auto before = files_under(dir);
    Start refused({"--port", "0", "--state", at(0)});
    EXPECT_EQ(refused.port(), 0);
    EXPECT_TRUE(WIFEXITED(refused.status()) && WEXITSTATUS(refused.status()) == 1) << refused.text();
    std::string text;
    if (step.op == "logs") {
      std::vector<std::string> logs;
      for (std::size_t i = 1; i < step.files.size(); ++i) logs.push_back(at(i));
      text = logs_without_state(at(0), logs);
    } else {
      text = not_stopped_cleanly(at(0), step.files.at(1).empty() ? "" : at(1), "missing");
    }
    EXPECT_NE(refused.text().find("OSError: " + text), std::string::npos) << refused.text();
    EXPECT_EQ(files_under(dir), before) << "a refused start changes nothing";
  } else {
    std::vector<std::string> args{"--port", "0", "--state", at(0)};
    if (step.op == "lost") args.push_back("--without-log");
    Start s(args);
    EXPECT_GT(s.port(), 0) << s.text();
    if (s.port() == 0) return false;
    Connection c = to(s);
    const Value tree = c.query(".");
    if (step.op == "none") {
      EXPECT_EQ(tree.repr(), "{}");
    }
    if (step.op == "all") {
      EXPECT_EQ(tree["tmp"].size(), static_cast<std::size_t>(kWrites));
    }
    if (tree.repr() != "{}") {
      // Every write there is one that was acknowledged, with its value.
      for (const auto& [key, value] : tree["tmp"].as_dict()) EXPECT_EQ(key.as_text(), "k" + value.repr());
    }
    EXPECT_EQ(s.stop(SIGTERM), 0);
    for (const char* beside : {"-wal", "-shm", "-journal", ".lock"}) {
      EXPECT_FALSE(fs::exists(at(0) + beside)) << "a clean stop leaves the state's file alone: " << beside;
    }
  }
  return true;
}

// A server acknowledges 50 writes and is killed (its log holds them) or
// stopped; then a user does to its files what the row says. Every start
// that follows serves every acknowledged write, or makes a new state when
// the state was removed, or is refused, changing nothing, when the files
// it finds cannot give every write: what was acknowledged is never served
// short, and never comes back where it was removed.
TEST(StateFileProcesses, WhatAUserDoesToAStateAfterACrashOrACleanStop) {
  const fs::path dir = fs::temp_directory_path() / ("razud-after-" + std::to_string(::getpid()));
  const struct {
    const char* name;
    End end;
    std::vector<Step> steps;
  } rows[] = {
      {"killed; the state deleted, its logs left", kKilled,
       {{"rm", {"s.db"}}, {"logs", {"s.db", "s.db-wal", "s.db-shm"}}, {"rm", {"s.db-wal", "s.db-shm"}},
        {"none", {"s.db"}}}},
      {"killed; the state deleted with its logs", kKilled,
       {{"rm", {"s.db", "s.db-wal", "s.db-shm"}}, {"none", {"s.db"}}}},
      {"killed; the state renamed, its logs left", kKilled,
       {{"mv", {"s.db", "t.db"}}, {"marked", {"t.db", "s.db"}}, {"logs", {"s.db", "s.db-wal", "s.db-shm"}},
        {"mv", {"s.db-wal", "t.db-wal"}}, {"all", {"t.db"}}, {"logs", {"s.db", "s.db-shm"}},
        {"rm", {"s.db-shm"}}, {"none", {"s.db"}}}},
      {"killed; the state renamed with its logs", kKilled,
       {{"mv", {"s.db", "t.db"}}, {"mv", {"s.db-wal", "t.db-wal"}}, {"mv", {"s.db-shm", "t.db-shm"}},
        {"all", {"t.db"}}, {"none", {"s.db"}}}},
      {"killed; the state copied, its logs left", kKilled,
       {{"cp", {"s.db", "t.db"}}, {"marked", {"t.db", "s.db"}}, {"all", {"s.db"}}, {"marked", {"t.db", "s.db"}}}},
      {"killed; the state copied with its log", kKilled,
       {{"cp", {"s.db", "t.db"}}, {"cp", {"s.db-wal", "t.db-wal"}}, {"all", {"t.db"}}, {"all", {"s.db"}}}},
      {"killed; the state moved to another folder, its logs left", kKilled,
       {{"mv", {"s.db", "other/s.db"}}, {"marked", {"other/s.db", "s.db"}},
        {"logs", {"s.db", "s.db-wal", "s.db-shm"}}, {"mv", {"s.db-wal", "other/s.db-wal"}},
        {"all", {"other/s.db"}}}},
      {"killed; the state moved to another folder with its logs", kKilled,
       {{"mv", {"s.db", "other/s.db"}}, {"mv", {"s.db-wal", "other/s.db-wal"}},
        {"mv", {"s.db-shm", "other/s.db-shm"}}, {"all", {"other/s.db"}}, {"none", {"s.db"}}}},
      {"killed; its logs deleted", kKilled,
       {{"rm", {"s.db-wal", "s.db-shm"}}, {"marked", {"s.db", ""}}, {"lost", {"s.db"}}}},
      {"killed; its log deleted, the shared memory left", kKilled,
       {{"rm", {"s.db-wal"}}, {"marked", {"s.db", ""}}}},
      {"killed; the state has no mark, as an earlier version's has none", kKilled,
       {{"unmark", {"s.db"}}, {"all", {"s.db"}}}},
      {"stopped; started again", kStopped, {{"all", {"s.db"}}}},
      {"stopped; the state deleted", kStopped, {{"rm", {"s.db"}}, {"none", {"s.db"}}}},
      {"stopped; the state renamed", kStopped, {{"mv", {"s.db", "t.db"}}, {"all", {"t.db"}}, {"none", {"s.db"}}}},
      {"stopped; the state copied", kStopped, {{"cp", {"s.db", "t.db"}}, {"all", {"t.db"}}, {"all", {"s.db"}}}},
      {"stopped; the state moved to another folder", kStopped,
       {{"mv", {"s.db", "other/s.db"}}, {"all", {"other/s.db"}}, {"none", {"s.db"}}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    {
      Start first({"--port", "0", "--state", (dir / "s.db").string()});
      ASSERT_GT(first.port(), 0) << first.text();
      Connection c = to(first);
      for (int k = 0; k < kWrites; ++k) c.update("tmp.k" + std::to_string(k), k);
      first.stop(row.end == kKilled ? SIGKILL : SIGTERM);
    }
    EXPECT_EQ(names_in(dir), row.end == kKilled
                                 ? (std::vector<std::string>{"s.db", "s.db-shm", "s.db-wal", "s.db.lock"})
                                 : std::vector<std::string>{"s.db"});
    for (const Step& step : row.steps) {
      SCOPED_TRACE(step.op + " " + step.files.front());
      if (!take_step(dir, step)) break;
    }
  }
  fs::remove_all(dir);
}

}  // namespace
