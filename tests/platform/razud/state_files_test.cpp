// The files of a durable state: one server per database file, whatever the
// road to it, and no file of another user's, or of another type, used.
#include "platform/razud/state_files.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "fixture.hpp"
#include "state_names.hpp"
#include "platform/razud/client.hpp"
#include "platform/razud/server_core.hpp"
#include "platform/razud/store.hpp"
#include "platform/razud/wire.hpp"
#include "support/expect.hpp"
#include "support/python_run.hpp"

namespace {

namespace fs = std::filesystem;
using razud_test::logs_without_state;
using razud_test::names_in;
using razud_test::kDamaged;
using razud_test::not_stopped_cleanly;
using razud_test::two_names;
using base::Value;
using platform::razud::Connection;
using platform::razud::ServerCore;

constexpr uid_t kNobody = 65534;

std::string in_use(const std::string& at) {
  return "the state '" + at + "' is in use by another razud server (process " + std::to_string(::getpid()) +
         "); only one server at a time may keep a state, so this one did not start on it";
}

std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The mark that a server keeps the state, as the database file itself
// holds it: the user version in its header.
std::uint32_t mark_in_file(const std::string& p) {
  const std::string head = slurp(p).substr(0, 100);
  if (head.size() < 64) return 0;
  std::uint32_t mark = 0;
  for (int i = 60; i < 64; ++i) mark = mark << 8 | static_cast<unsigned char>(head[static_cast<std::size_t>(i)]);
  return mark;
}

// The path that the row 'running at' of the database file `p` names (read
// from the file alone), or "None".
std::string running_at(const std::string& p) {
  return kvtest::run_python("import sqlite3\nc = sqlite3.connect('file:' + " + Value(p).repr() +
                            " + '?immutable=1', uri=True)\nr = c.execute(\"SELECT value FROM meta WHERE name = "
                            "'running at'\").fetchone()\nprint(r[0] if r else None)\n");
}

class StateFiles : public ::testing::Test {
 protected:
  StateFiles() {
    dir = fs::temp_directory_path() / ("razud-files-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    afresh();
    path = (dir / "state").string();
  }
  ~StateFiles() override {
    platform::razud::testing::after_lock({});
    fs::remove_all(dir);
  }
  // An empty state folder.
  void afresh() {
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  static std::shared_ptr<ServerCore> open(const std::string& at, base::Dict seed = {},
                                          platform::razud::StoreOptions options = {}) {
    auto core = std::make_shared<ServerCore>(std::move(seed));
    core->persist(at, options);
    return core;
  }
  static Connection connect(const std::shared_ptr<ServerCore>& core) {
    return Connection(platform::razud::in_process_transport(core));
  }
  // A state at `path` holding a = 1, closed.
  void valid_state() { open(path, base::dict({{"a", 1}}).as_dict()); }

  fs::path dir;
  std::string path;
};

// The lock belongs to the database file: a second server is refused by
// every road to the file (naming the road it took), the first writes on,
// and every road then finds what the first acknowledged. A second name
// (a hard link) is refused by both names until one of them is removed.
TEST_F(StateFiles, EveryRoadToTheStateMeetsItsLock) {
  const struct {
    const char* name;
    std::function<std::string(const fs::path& dir, const std::string& path)> road;
    bool another_name;
  } roads[] = {
      {"a hard link beside it",
       [](const fs::path& d, const std::string& p) {
         fs::create_hard_link(p, d / "twin");
         return (d / "twin").string();
       },
       true},
      {"a hard link in another folder",
       [](const fs::path& d, const std::string& p) {
         fs::create_directories(d / "elsewhere");
         fs::create_hard_link(p, d / "elsewhere" / "state");
         return (d / "elsewhere" / "state").string();
       },
       true},
      {"its lock file removed",
       [](const fs::path&, const std::string& p) {
         fs::remove(p + ".lock");
         return p;
       },
       false},
      {"its lock file renamed",
       [](const fs::path&, const std::string& p) {
         fs::rename(p + ".lock", p + ".lock.old");
         return p;
       },
       false},
      {"another spelling of its path",
       [](const fs::path& d, const std::string&) { return (d / "." / ".." / d.filename() / "state").string(); },
       false},
  };
  for (const auto& r : roads) {
    SCOPED_TRACE(r.name);
    afresh();
    std::string road;
    {
      auto first = open(path);
      Connection c = connect(first);
      c.update("k", 1);
      road = r.road(dir, path);
      test_support::expect_error<base::OSError>([&] { open(road); }, in_use(road));
      c.update("k", 2);
      EXPECT_EQ(c.query("k"), Value(2));
    }
    if (r.another_name) {
      test_support::expect_error<base::OSError>([&] { open(road); }, two_names(road));
      test_support::expect_error<base::OSError>([&] { open(path); }, two_names(path));
      fs::remove(road);
    } else {
      EXPECT_EQ(connect(open(road)).query("k"), Value(2));
    }
    EXPECT_EQ(connect(open(path)).query("k"), Value(2));
  }
}

// SQLite's locks on the database are the process's and go with any
// descriptor of the file that closes; the lock is a flock, which they do
// not touch. A start refused in the same process keeps its descriptor, so
// the holder keeps its database locks: another process that reads the
// state and goes does not take the holder's write-ahead log with it (as
// the last reader would), and sees what the holder writes after it. A
// reader in this process that comes and goes leaves the lock in place.
TEST_F(StateFiles, ARefusedStartLeavesTheHolderItsDatabaseLocks) {
  auto first = open(path);
  Connection c = connect(first);
  c.update("k", 1);
  fs::create_hard_link(path, dir / "twin");
  test_support::expect_error<base::OSError>([&] { open(path); }, in_use(path));
  test_support::expect_error<base::OSError>([&] { open((dir / "twin").string()); }, in_use((dir / "twin").string()));

  const std::string last_change = "import sqlite3\nc = sqlite3.connect(" + Value(path).repr() +
                                  ")\nprint(c.execute('SELECT max(seq) FROM changes').fetchone()[0])\nc.close()\n";
  EXPECT_EQ(kvtest::run_python(last_change), "1\n");
  EXPECT_TRUE(fs::exists(path + "-wal"));
  c.update("k", 2);
  EXPECT_EQ(kvtest::run_python(last_change), "2\n");

  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "SELECT count(*) FROM changes", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(reader);
  test_support::expect_error<base::OSError>([&] { open(path); }, in_use(path));
  c.update("k", 3);
  EXPECT_EQ(kvtest::run_python(last_change), "3\n");
}

// What is not a regular file at any of the state's paths is refused at
// the start, by name, without waiting on it (a FIFO opened to read waits
// for a writer), and the state is left as it was.
TEST_F(StateFiles, AFifoOrAFolderAtAPathOfTheStateIsRefusedAtTheStart) {
  enum Made { kFifo, kFolder };
  const struct {
    const char* file;
    Made made;
    const char* type;
  } cases[] = {
      {"", kFifo, "a FIFO"},         {"-wal", kFifo, "a FIFO"},     {"-shm", kFifo, "a FIFO"},
      {"-journal", kFifo, "a FIFO"}, {".lock", kFifo, "a FIFO"},    {"", kFolder, "a folder"},
      {"-shm", kFolder, "a folder"}, {".lock", kFolder, "a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.type);
    afresh();
    const bool beside = *c.file != '\0';
    if (beside) valid_state();
    const std::string at = path + c.file;
    fs::remove(at);  // the lock file the state left
    if (c.made == kFifo) {
      ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
    } else {
      fs::create_directory(at);
    }
    const std::string before = beside ? slurp(path) : "";
    const std::string what = beside ? "the file '" + at + "' of the state" : "the state '" + at + "'";
    test_support::expect_error<base::OSError>(
        [&] { open(path); },
        what + " is " + c.type + ", not a regular file; it was not used (move it away to start)");
    if (!beside) continue;
    EXPECT_EQ(slurp(path), before);
    fs::remove(at);
    EXPECT_EQ(connect(open(path)).query("a"), Value(1));
  }
}

// The journal of the earlier form is read only when it is a regular file.
TEST_F(StateFiles, AFifoAsTheJournalOfTheEarlierFormIsRefused) {
  const Value earlier = base::dict({{"format", "razud-state"}, {"version", 1}, {"seq", 0}, {"last_tid", 0},
                                    {"last_rid", 0}, {"tree", base::dict({{"a", 1}})}, {"instruments", base::dict({})},
                                    {"snapshots", base::List{}}, {"tasks", base::dict({})},
                                    {"records", base::dict({})}});
  std::ofstream(path, std::ios::binary) << platform::razud::wire::encode(earlier) << "\n";
  ASSERT_EQ(::mkfifo((path + ".journal").c_str(), 0600), 0);
  test_support::expect_error<base::OSError>(
      [&] { open(path); }, "the file '" + path +
                               ".journal' of the state is a FIFO, not a regular file; it was not used (move it away "
                               "to start)");
  EXPECT_EQ(slurp(path), platform::razud::wire::encode(earlier) + "\n");
  fs::remove(path + ".journal");
  EXPECT_EQ(connect(open(path)).query("a"), Value(1));
}

// A file put at a path of the state after the start's checks (here once
// the lock is taken, before the database is opened) is checked on its
// descriptor as the database opens it, and refused by name; neither it nor
// the state is read or written.
TEST_F(StateFiles, FilesPutInPlaceAfterTheChecksAreRefusedAsTheyAreOpened) {
  enum Put { kFifo, kLink, kNobodys };
  const struct {
    const char* file;
    Put put;
    const char* refusal;  // after "the file 'P<file>' of the state"
  } cases[] = {
      {"-wal", kFifo, " is a FIFO, not a regular file; it was not used (move it away to start)"},
      {"-shm", kFifo, " is a FIFO, not a regular file; it was not used (move it away to start)"},
      {"-journal", kFifo, " is a FIFO, not a regular file; it was not used (move it away to start)"},
      {"-wal", kLink, " is a symbolic link; it is not followed (move it away to start)"},
      {"-shm", kLink, " is a symbolic link; it is not followed (move it away to start)"},
      {"-wal", kNobodys,
       " is owned by another user in a folder others can write; it was not used and nothing was read or written"},
      {"-shm", kNobodys,
       " is owned by another user in a folder others can write; it was not used and nothing was read or written"},
      {"-journal", kNobodys,
       " is owned by another user in a folder others can write; it was not used and nothing was read or written"},
  };
  const bool root = ::geteuid() == 0;
  for (const auto& c : cases) {
    if (c.put == kNobodys && !root) continue;
    SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.put));
    afresh();
    valid_state();
    if (c.put == kNobodys) {
      ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
    }
    const std::string at = path + c.file;
    const std::string victim = (dir / "victim").string();
    std::ofstream(victim) << "victim";
    const std::string before = slurp(path);
    platform::razud::testing::after_lock([&] {
      if (c.put == kFifo) {
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
      } else if (c.put == kLink) {
        fs::create_symlink(victim, at);
      } else {
        std::ofstream(at) << "planted";
        ASSERT_EQ(::chown(at.c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(::chmod(at.c_str(), 0666), 0);
      }
    });
    test_support::expect_error<base::OSError>([&] { open(path); }, "the file '" + at + "' of the state" + c.refusal);
    platform::razud::testing::after_lock({});
    EXPECT_EQ(slurp(path), before);
    EXPECT_EQ(slurp(victim), "victim");
    if (c.put == kNobodys) {
      EXPECT_EQ(slurp(at), "planted");
    }
    fs::remove(at);
    ::chmod(dir.c_str(), 0700);
    EXPECT_EQ(connect(open(path)).query("a"), Value(1));
  }
  if (!root) GTEST_SKIP() << "giving a file to another user takes root; those cases did not run";
}

// A start that finds no state makes it locked under a name of its own:
// the state has no name yet, another start at the same moment is refused
// by the lock, and a start that fails before the state is whole leaves
// nothing behind.
TEST_F(StateFiles, ANewStateIsMadeLockedAndRemovedWhenItsStartFails) {
  bool inner = false;
  platform::razud::testing::after_lock([&] {
    if (std::exchange(inner, true)) return;
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    test_support::expect_error<base::OSError>([&] { open(path); }, in_use(path));
  });
  { open(path); }
  EXPECT_TRUE(inner);
  EXPECT_GT(fs::file_size(path), 0u);
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"state"}));

  afresh();
  platform::razud::testing::after_lock([] { throw base::OSError("the start failed"); });
  test_support::expect_error<base::OSError>([&] { open(path); }, "the start failed");
  platform::razud::testing::after_lock({});
  EXPECT_TRUE(names_in(dir).empty());
  EXPECT_EQ(connect(open(path, base::dict({{"a", 1}}).as_dict())).query("a"), Value(1));
}

// A start that fails at any step of making a new state leaves no state, or
// a whole one with a single name, and nothing else; the next start serves
// on it.
TEST_F(StateFiles, AStartThatFailsAtAnyStepOfMakingAStateLeavesNoneOrAWholeOne) {
  const struct {
    const char* step;
    bool named;  // the state has its name when the step is reached
  } steps[] = {{"created", false}, {"made", false},   {"tables", false},   {"written", false}, {"closed", false},
               {"synced", false},  {"linked", true},  {"unlinked", true},  {"named", true}};
  std::vector<std::string> seen;
  platform::razud::testing::at_new_state_step([&](const char* step) { seen.push_back(step); });
  open(path);
  std::vector<std::string> all;
  for (const auto& s : steps) all.push_back(s.step);
  EXPECT_EQ(seen, all);
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    afresh();
    platform::razud::testing::at_new_state_step([&](const char* step) {
      if (std::string(step) == s.step) throw base::OSError("stopped");
    });
    test_support::expect_error<base::OSError>([&] { open(path, base::dict({{"a", 1}}).as_dict()); }, "stopped");
    platform::razud::testing::at_new_state_step({});
    EXPECT_EQ(names_in(dir), s.named ? std::vector<std::string>{"state"} : std::vector<std::string>{});
    if (s.named) {
      EXPECT_EQ(fs::hard_link_count(path), 1u);
    }
    EXPECT_EQ(connect(open(path)).query(".").repr(), s.named ? "{'a': 1}" : "{}");
  }
  platform::razud::testing::at_new_state_step({});
}

// What a start that died left beside the state goes at the next start:
// its temporary files and SQLite's beside them, and a temporary name it
// gave the state itself. What a live start may be making stays: files of a
// running process, and one that someone holds locked; so does what only
// looks alike, such as a number that a start does not write (a leading
// zero, a process id beyond the system's pid_max).
TEST_F(StateFiles, LeftoversOfStartsThatDiedAreRemovedAndNoOtherFile) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  const std::string dead = std::to_string(child);
  const std::string live = std::to_string(::getppid());
  valid_state();
  const auto put = [&](const std::string& name) { std::ofstream(dir / name) << "left"; };
  const std::vector<std::string> gone{
      "state." + dead + ".0.tmp",                                  // made, not written
      "state." + dead + ".1.tmp-journal",                          // its file gone already
      "state." + dead + ".2.tmp", "state." + dead + ".2.tmp-journal", "state." + dead + ".2.tmp-wal",
      "state." + dead + ".2.tmp-shm",
  };
  for (const auto& n : gone) put(n);
  // Killed as they named the state: the one of a process that has ended,
  // and one whose process id runs again (the state's own lock tells that
  // its maker has gone).
  fs::create_hard_link(path, dir / ("state." + dead + ".4.tmp"));
  fs::create_hard_link(path, dir / ("state." + live + ".1.tmp"));
  std::ifstream pid_max_file("/proc/sys/kernel/pid_max");
  long pid_max = 0;
  ASSERT_TRUE(pid_max_file >> pid_max);
  const std::vector<std::string> kept{
      "state." + live + ".0.tmp", "state." + live + ".0.tmp-journal",  // a live start's
      "state." + dead + ".3.tmp", "state." + dead + ".3.tmp-journal",  // held locked
      "state.1.tmp",        "state." + dead + ".x.tmp", "state." + dead + ".5.tmp.keep", "other." + dead + ".0.tmp",
      "state.0" + dead + ".0.tmp", "state.0" + dead + ".0.tmp-wal", "state." + dead + ".08.tmp",
      "state." + dead + ".00.tmp", "state.99999999.0.tmp", "state." + std::to_string(pid_max) + ".0.tmp",
      "state.+" + dead + ".0.tmp", "state." + dead + ".-1.tmp", "state." + dead + ".18446744073709551616.tmp",
  };
  for (const auto& n : kept) put(n);
  fs::create_directory(dir / ("state." + dead + ".6.tmp"));
  fs::create_symlink(dir / "victim", dir / ("state." + dead + ".7.tmp"));
  std::ofstream(dir / "victim") << "victim";
  const int holder = ::open((dir / ("state." + dead + ".3.tmp")).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  EXPECT_EQ(connect(open(path)).query("a"), Value(1));
  ::close(holder);
  EXPECT_EQ(fs::hard_link_count(path), 1u);
  std::vector<std::string> left = kept;
  for (const char* n : {"state", "victim"}) left.push_back(n);
  left.push_back("state." + dead + ".6.tmp");
  left.push_back("state." + dead + ".7.tmp");
  std::sort(left.begin(), left.end());
  EXPECT_EQ(names_in(dir), left);
}

// A state with a second name is refused by each, before anything of it is
// read or written; with one name again it serves what it held.
TEST_F(StateFiles, AStateWithASecondNameIsRefused) {
  valid_state();
  const std::string before = slurp(path);
  fs::create_directories(dir / "elsewhere");
  const std::string other = (dir / "elsewhere" / "state").string();
  fs::create_hard_link(path, other);
  test_support::expect_error<base::OSError>([&] { open(other); }, two_names(other));
  test_support::expect_error<base::OSError>([&] { open(path); }, two_names(path));
  fs::create_hard_link(path, dir / "third");
  test_support::expect_error_containing<base::OSError>([&] { open(path); }, "' has 3 names (hard links to one file)");
  EXPECT_EQ(slurp(path), before);
  EXPECT_EQ(names_in(dir / "elsewhere"), std::vector<std::string>{"state"});
  fs::remove(other);
  fs::remove(dir / "third");
  EXPECT_EQ(connect(open(path)).query("a"), Value(1));
}

}  // namespace

namespace {

// While a server keeps a state, its database file itself bears the mark
// (the process id, and the path it runs on), not only its log; a clean stop
// clears it and leaves the file alone, which starts with every write by
// another name.
TEST_F(StateFiles, TheFileBearsTheMarkWhileAServerKeepsItAndACleanStopLeavesItAlone) {
  {
    auto core = open(path, base::dict({{"a", 1}}).as_dict());
    Connection c = connect(core);
    c.update("k", 1);
    EXPECT_EQ(mark_in_file(path), static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(running_at(path), path + "\n");
  }
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"state"});
  EXPECT_EQ(mark_in_file(path), 0u);
  EXPECT_EQ(running_at(path), "None\n");
  const std::string moved = (dir / "moved").string();
  fs::rename(path, moved);
  EXPECT_EQ(connect(open(moved)).query("k"), Value(1));
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"moved"});
}

// A copy of a state made while its server runs bears the mark, without
// the log: it is refused, naming the log and where it was, and nothing is
// made beside it; an empty file in the log's place is no log. Started
// without the log, it serves what the file holds, without the write that
// only the log had; the server of the original serves on.
TEST_F(StateFiles, ACopyMadeWhileItsServerRunsIsRefusedWithoutItsLog) {
  auto core = open(path, base::dict({{"a", 1}}).as_dict());
  Connection c = connect(core);
  c.update("k", 1);
  const std::string copy = (dir / "copy").string();
  fs::copy_file(path, copy);
  const std::vector<std::string> before = names_in(dir);
  test_support::expect_error<base::OSError>([&] { open(copy); }, not_stopped_cleanly(copy, path, "missing"));
  EXPECT_EQ(names_in(dir), before);
  std::ofstream(copy + "-wal").flush();
  test_support::expect_error<base::OSError>([&] { open(copy); }, not_stopped_cleanly(copy, path, "empty"));
  fs::remove(copy + "-wal");
  {
    Connection d = connect(open(copy, {}, {.without_log = true}));
    EXPECT_EQ(d.query("a"), Value(1));
    EXPECT_THROW(d.query("k"), base::KeyError);
  }
  EXPECT_EQ(mark_in_file(copy), 0u);
  c.update("k", 2);
  EXPECT_EQ(c.query("k"), Value(2));
}

// A copy of a running state made with sqlite3's backup holds every write
// acknowledged before it, and bears the mark without a log: refused in words
// that say what it may be and to start such a copy with --without-log, which
// then serves every write. A copy whose file is damaged (its file and its
// log copied at different moments) is refused saying so and what to do.
TEST_F(StateFiles, ACopyOfARunningStateIsRefusedInWordsThatSayHowToCopyOne) {
  // (Appended, not "k" + a number: GCC 12 warns of an overlap there that
  // cannot be.)
  const auto key = [](int k) {
    std::string text = "k";
    text += std::to_string(k);
    return text;
  };
  auto core = open(path, base::dict({{"a", 1}}).as_dict());
  Connection c = connect(core);
  for (int k = 0; k < 50; ++k) c.update(key(k), k);
  const std::string copy = (dir / "copy").string();
  {
    sqlite3* from = nullptr;
    sqlite3* to = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &from, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_open(copy.c_str(), &to), SQLITE_OK);
    sqlite3_backup* b = sqlite3_backup_init(to, "main", from, "main");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(sqlite3_backup_step(b, -1), SQLITE_DONE);
    EXPECT_EQ(sqlite3_backup_finish(b), SQLITE_OK);
    sqlite3_close(to);
    sqlite3_close(from);
  }
  test_support::expect_error<base::OSError>([&] { open(copy); }, not_stopped_cleanly(copy, path, "missing"));
  {
    Connection d = connect(open(copy, {}, {.without_log = true}));
    for (int k = 0; k < 50; ++k) EXPECT_EQ(d.query(key(k)), Value(k));
  }
  // Stopped cleanly, then damaged where the tables are listed.
  {
    std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f.write("\x0d\xff\xff\xff\xff\xff\xff\xff", 8);
  }
  test_support::expect_error<base::ValueError>(
      [&] { open(copy); }, "cannot read the state '" + copy + "': database disk image is malformed" + kDamaged);
}

// A stop that cannot clear the mark (here its write fails, as on a full
// disk) keeps the log beside the file: the next start goes on from both,
// with every write.
TEST_F(StateFiles, AStopThatCannotClearTheMarkKeepsTheLog) {
  {
    auto core = open(path);
    Connection c = connect(core);
    c.update("k", 1);
    platform::razud::testing::fail_next_write(platform::razud::testing::WriteFault{});
  }
  platform::razud::testing::fail_next_write(std::nullopt);
  EXPECT_NE(mark_in_file(path), 0u);
  EXPECT_TRUE(fs::exists(path + "-wal"));
  EXPECT_EQ(connect(open(path)).query("k"), Value(1));
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"state"});
}

// What a crash leaves of a state that is then deleted: its log files
// without it. A first start is refused naming them, and neither makes a
// state nor serves or damages what they hold; once they are removed, a
// start makes the state anew from its seed.
TEST_F(StateFiles, LogFilesWithoutTheirStateAreRefusedAtAFirstStart) {
  std::string wal;
  std::string shm;
  {
    auto core = open(path, base::dict({{"a", 1}}).as_dict());
    Connection c = connect(core);
    for (int k = 0; k < 20; ++k) c.update("old.k" + std::to_string(k), k);
    wal = slurp(path + "-wal");
    shm = slurp(path + "-shm");
  }
  ASSERT_FALSE(wal.empty());
  const std::vector<std::string> cases[] = {
      {"-wal"}, {"-shm"}, {"-journal"}, {"-wal", "-shm"}, {"-wal", "-shm", "-journal"},
  };
  for (const auto& endings : cases) {
    SCOPED_TRACE(endings.size());
    afresh();
    std::vector<std::string> files;
    for (const std::string& e : endings) {
      files.push_back(path + e);
      std::ofstream(files.back(), std::ios::binary) << (e == "-wal" ? wal : e == "-shm" ? shm : "journal");
    }
    const std::vector<std::string> before = names_in(dir);
    test_support::expect_error<base::OSError>([&] { open(path, base::dict({{"b", 2}}).as_dict()); },
                                              logs_without_state(path, files));
    EXPECT_EQ(names_in(dir), before);
    if (endings.front() == "-wal") {
      EXPECT_EQ(slurp(path + "-wal"), wal);
    }
    for (const std::string& f : files) fs::remove(f);
    EXPECT_EQ(connect(open(path, base::dict({{"b", 2}}).as_dict())).query(".").repr(), "{'b': 2}");
  }
}

// A reader in another process that holds a snapshot from before the start
// keeps the mark from being copied into the file: the start waits for it
// to let go (here after half a second), and then serves with the mark in
// the file.
TEST_F(StateFiles, AStartWaitsForAReaderBeforeItMarksTheFile) {
  valid_state();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const std::string reader = "import sqlite3, sys, time\nc = sqlite3.connect(" + Value(path).repr() +
                             ", isolation_level=None)\nc.execute('BEGIN')\nc.execute('SELECT count(*) FROM "
                             "changes').fetchone()\nsys.stdout.write('reading\\n')\nsys.stdout.flush()\n"
                             "time.sleep(0.5)\nc.execute('COMMIT')\nc.close()\n";
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(ready[1], 1);
    ::execl("/usr/bin/python3", "python3", "-c", reader.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  ::close(ready[1]);
  char line[16] = {};
  ASSERT_EQ(::read(ready[0], line, 8), 8);
  EXPECT_EQ(std::string(line), "reading\n");
  ::close(ready[0]);
  {
    Connection c = connect(open(path));
    EXPECT_EQ(mark_in_file(path), static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(c.query("a"), Value(1));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(mark_in_file(path), 0u);
}

}  // namespace
