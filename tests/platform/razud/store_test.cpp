// Durable state: what a server acknowledged is there after a restart.
#include "platform/razud/store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "platform/razud/client.hpp"
#include "fixture.hpp"
#include "platform/razud/server_core.hpp"
#include "platform/razud/wire.hpp"
#include "support/expect.hpp"

namespace {

namespace fs = std::filesystem;
using base::Value;
using platform::razud::Connection;
using platform::razud::ServerCore;

class Store : public ::testing::Test {
 protected:
  Store() {
    dir = fs::temp_directory_path() / ("razud-store-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    afresh();
    path = (dir / "state").string();
  }
  // An empty state folder.
  void afresh() {
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~Store() override { fs::remove_all(dir); }

  std::shared_ptr<ServerCore> open(base::Dict seed = {}) {
    auto core = std::make_shared<ServerCore>(std::move(seed));
    core->persist(path);
    return core;
  }
  static Connection connect(const std::shared_ptr<ServerCore>& core) {
    return Connection(platform::razud::in_process_transport(core));
  }
  // A state file of the earlier form (JSON, with a journal beside it).
  void write_earlier_form(const Value& state, const std::string& journal) {
    std::ofstream(path, std::ios::binary) << platform::razud::wire::encode(state) << "\n";
    if (!journal.empty()) std::ofstream(path + ".journal", std::ios::binary) << journal;
  }
  static std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir;
  std::string path;
};

TEST_F(Store, ARestartedServerHasEverythingItAcknowledged) {
  {
    auto core = open(base::dict({{"Q0", base::dict({{"probe", "M0"}})}}).as_dict());
    Connection c = connect(core);
    c.update("Q0.probe", "M1");
    c.update("tmp.t", base::tuple({1, 2.0}));
    c.write("NA.CH1.Power", -25);
    c.checkpoint();
    c.call("task_begin", {Value("T"), Value("iq_avg"), Value(8), base::list({base::list({"Q0.w", "zero()"})})});
    c.call("task_end", {Value(2), base::List{}, Value("finished"), Value(""),
                        base::dict({{"data", base::dict({{"iq_avg", base::Array::complex({{1, 2}})}})}})});
    c.delete_("Q0.w");
  }
  auto core = open(base::dict({{"ignored", 1}}).as_dict());  // an existing state wins over a seed
  Connection c = connect(core);
  EXPECT_EQ(c.query(".").repr(), "{'Q0': {'probe': 'M1'}, 'tmp': {'t': (1, 2.0)}}");
  EXPECT_EQ(c.read("NA.CH1.Power"), Value(-25));
  EXPECT_EQ(c.lookup().size(), 2u);
  EXPECT_EQ(c.lookup().items().front()["kind"], Value("task"));
  EXPECT_EQ(c.snapshot(2)["Q0"]["w"], Value("zero()"));
  EXPECT_EQ(c.get_data_by_rid(1)["data"]["iq_avg"].repr(), Value(base::Array::complex({{1, 2}})).repr());
  EXPECT_EQ(c.get_data_by_rid(1)["tid"], Value(2));
  EXPECT_EQ(c.call("task_status", {Value(2)})["rid"], Value(1));
  // The counters go on where they stopped.
  EXPECT_EQ(c.checkpoint(), Value(3));
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// A write or sync that fails (a full disk, a broken device) is answered
// with the error and changes nothing, in memory or on disk; the next change
// is recorded and a restart has every acknowledged change and not the
// failed one.
TEST_F(Store, AFailedWriteChangesNothingAndBreaksNothing) {
  for (const bool fail_sync : {false, true}) {
    SCOPED_TRACE(fail_sync ? "sync fails" : "write fails");
    afresh();
    {
      auto core = open();
      Connection conn = connect(core);
      conn.update("a", 1);
      platform::razud::testing::fail_next_write(platform::razud::testing::WriteFault{fail_sync});
      test_support::expect_error_containing<base::OSError>(
          [&] { conn.update("failed", std::string(100, 'f')); }, "cannot write the state '" + path + "': ");
      platform::razud::testing::fail_next_write(std::nullopt);
      EXPECT_EQ(conn.query(".").repr(), "{'a': 1}");
      conn.update("b", 2);
      conn.checkpoint();
    }
    Connection after = connect(open());
    EXPECT_EQ(after.query(".").repr(), "{'a': 1, 'b': 2}");
    EXPECT_EQ(after.lookup().size(), 1u);
  }
}

// A change that fails to apply leaves no record.
TEST_F(Store, AChangeThatFailsToApplyLeavesNoRecord) {
  {
    Connection c = connect(open());
    c.update("a", 1);
    EXPECT_THROW(c.update("a.b", 2), base::TypeError);
    c.update("c", 3);
  }
  EXPECT_EQ(connect(open()).query(".").repr(), "{'a': 1, 'c': 3}");
}

// A task's status is what was recorded: an end, a start or a cancel whose
// write failed leaves it as it was, and the task ends normally afterwards.
TEST_F(Store, ATaskChangeThatFailedToBeWrittenLeavesItsStatus) {
  for (const bool fail_sync : {false, true}) {
    SCOPED_TRACE(fail_sync ? "sync fails" : "write fails");
    afresh();
    {
      auto core = open();
      Connection c = connect(core);
      const auto fail_next = [&] {
        platform::razud::testing::fail_next_write(platform::razud::testing::WriteFault{fail_sync});
      };
      const auto status = [&](int tid) { return c.call("task_status", {Value(tid)})["status"]; };
      const base::List end{Value(1), base::List{}, Value("finished"), Value(""), base::dict({})};
      c.call("task_begin", {Value("T"), Value("iq_avg"), Value(8), base::List{}});
      fail_next();
      EXPECT_THROW(c.call("task_end", end), base::OSError);
      EXPECT_EQ(status(1), Value("running"));
      fail_next();
      EXPECT_THROW(c.call("cancel", {Value(1)}), base::OSError);
      EXPECT_EQ(status(1), Value("running"));
      fail_next();
      EXPECT_THROW(c.call("task_begin", {Value("U"), Value("iq_avg"), Value(8), base::List{}}), base::OSError);
      EXPECT_THROW(c.call("task_status", {Value(2)}), base::KeyError);
      platform::razud::testing::fail_next_write(std::nullopt);
      EXPECT_EQ(c.call("task_end", end), Value(1));
      EXPECT_EQ(status(1), Value("finished"));
      test_support::expect_error<base::ValueError>([&] { c.call("task_end", end); }, "task 1 has ended already");
    }
    // As recorded: read again after a restart.
    Connection after = connect(open());
    EXPECT_EQ(after.call("task_status", {Value(1)})["status"], Value("finished"));
    EXPECT_THROW(after.call("task_status", {Value(2)}), base::KeyError);
  }
}

TEST_F(Store, TasksRunningWhenTheServerStoppedAreFailedAtStart) {
  {
    Connection c = connect(open());
    c.call("task_begin", {Value("T"), Value("iq_avg"), Value(8), base::List{}});
    c.call("task_begin", {Value("U"), Value("iq_avg"), Value(8), base::List{}});
    c.call("task_end", {Value(2), base::List{}, Value("finished"), Value(""), base::dict({})});
  }
  {
    Connection c = connect(open());
    EXPECT_EQ(c.call("task_status", {Value(1)}).repr(),
              "{'title': 'T', 'signal': 'iq_avg', 'status': 'failed', 'error': 'interrupted by a "
              "restart', 'rid': None}");
    EXPECT_EQ(c.call("task_status", {Value(2)})["status"], Value("finished"));
  }
  // Recorded: the next start finds it failed too, and the ids go on.
  Connection again = connect(open());
  EXPECT_EQ(again.call("task_status", {Value(1)})["status"], Value("failed"));
  EXPECT_EQ(again.checkpoint(), Value(3));
}

// The state is never opened through a link.
TEST_F(Store, TheStateIsNeverOpenedThroughALink) {
  const std::string victim = (dir / "victim").string();
  std::ofstream(victim) << "victim";
  fs::create_symlink(victim, path);
  test_support::expect_error_containing<base::OSError>([&] { open(); }, "is a symbolic link");
  fs::remove(path);
  fs::create_symlink(dir / "nowhere", path);
  test_support::expect_error_containing<base::OSError>([&] { open(); }, "is a symbolic link");
  EXPECT_EQ(slurp(victim), "victim");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

// Only the last snapshots are kept, newest first.
TEST_F(Store, SnapshotsBeyondTheLimitAreDropped) {
  Connection c = connect(open());
  for (int i = 0; i < 105; ++i) c.checkpoint();
  const Value rows = c.lookup();
  ASSERT_EQ(rows.size(), platform::razud::kSnapshotLimit);
  EXPECT_EQ(rows.items().front()["tid"], Value(105));
  EXPECT_EQ(rows.items().back()["tid"], Value(6));
  EXPECT_THROW(c.snapshot(5), base::KeyError);
}

// The write-ahead log is copied into the database and written again from
// its start before it grows large: its file keeps its size while tasks go
// on (a commit over blocks the file has needs no file-system journal
// commit), and everything acknowledged is there after a restart.
TEST_F(Store, TheLogIsWrittenAgainFromItsStartInsteadOfGrowing) {
  {
    Connection c = connect(open());
    for (int i = 0; i < 400; ++i) c.update("Q0.f", Value(i));
    const auto wal = fs::file_size(path + "-wal");
    EXPECT_LT(wal, 2u * 1024 * 1024) << "400 writes of several pages each, in a log of at most ~250 pages";
    for (int i = 400; i < 800; ++i) c.update("Q0.f", Value(i));
    EXPECT_EQ(fs::file_size(path + "-wal"), wal) << "the log is written over, not grown";
  }
  EXPECT_EQ(connect(open()).query("Q0.f"), Value(799));
}

// Rows of the table `table` in the state's database.
std::int64_t rows_of(const std::string& path, const char* table) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return -1;
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db, (std::string("SELECT count(*) FROM ") + table).c_str(), -1, &q, nullptr);
  const std::int64_t n = q && sqlite3_step(q) == SQLITE_ROW ? sqlite3_column_int64(q, 0) : -1;
  sqlite3_finalize(q);
  sqlite3_close(db);
  return n;
}

// The format the state's database gives itself.
std::string format_of(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return "";
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db, "SELECT value FROM meta WHERE name = 'format'", -1, &q, nullptr);
  std::string format;
  if (q && sqlite3_step(q) == SQLITE_ROW) format = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
  sqlite3_finalize(q);
  sqlite3_close(db);
  return format;
}

// A commit that fails leaves the kept snapshots as the database holds
// them (the oldest is not dropped, the new one is not listed), and the
// next changes begin, commit and name their trees as before: what lookup
// lists is what another reader of the file and a restarted server find.
TEST_F(Store, AFailedCommitLeavesTheKeptSnapshotsAsRecorded) {
  for (const bool fail_sync : {false, true}) {
    SCOPED_TRACE(fail_sync ? "sync fails" : "write fails");
    afresh();
    const auto fail_next = [&] {
      platform::razud::testing::fail_next_write(platform::razud::testing::WriteFault{fail_sync});
    };
    Value kept;
    {
      Connection c = connect(open(base::dict({{"Q0", base::dict({{"f", 1}})}}).as_dict()));
      for (int i = 0; i < 100; ++i) c.checkpoint();
      const Value before = c.lookup();
      fail_next();
      EXPECT_THROW(c.call("task_begin", {Value("T"), Value("iq_avg"), Value(8), base::list({base::list({"Q0.f", 3})})}),
                   base::OSError);
      // A new tree, whose snapshot fails: the tree is not taken as stored.
      c.update("Q0.f", 2);
      fail_next();
      EXPECT_THROW(c.checkpoint(), base::OSError);
      platform::razud::testing::fail_next_write(std::nullopt);
      EXPECT_EQ(c.lookup(), before);
      EXPECT_EQ(c.snapshot(1)["Q0"]["f"], Value(1));
      EXPECT_EQ(c.query("Q0.f"), Value(2));
      EXPECT_EQ(c.checkpoint(), Value(101));
      EXPECT_EQ(c.snapshot(101)["Q0"]["f"], Value(2));
      EXPECT_THROW(c.snapshot(1), base::KeyError);
      kept = c.lookup();
      ASSERT_EQ(kept.size(), platform::razud::kSnapshotLimit);
      EXPECT_EQ(kept.items().front()["tid"], Value(101));
      EXPECT_EQ(kept.items().back()["tid"], Value(2));
      EXPECT_EQ(rows_of(path, "snapshots"), 100);
      EXPECT_EQ(rows_of(path, "trees"), 2);
    }
    Connection after = connect(open());
    EXPECT_EQ(after.lookup(), kept);
    EXPECT_EQ(after.snapshot(101)["Q0"]["f"], Value(2));
  }
}

// A transaction that cannot begin (another process writes the file) is
// refused with the database's reason, and the next change begins as usual.
TEST_F(Store, AChangeThatCannotBeginIsRefusedAndTheNextOneIsWritten) {
  {
    auto core = open();
    Connection c = connect(core);
    c.update("a", 1);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    test_support::expect_error<base::OSError>([&] { c.update("b", 2); },
                                              "cannot write the state '" + path + "': database is locked");
    test_support::expect_error<base::OSError>([&] { c.checkpoint(); },
                                              "cannot write the state '" + path + "': database is locked");
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    c.update("b", 2);
    EXPECT_EQ(c.checkpoint(), Value(1));
    EXPECT_EQ(c.query(".").repr(), "{'a': 1, 'b': 2}");
  }
  EXPECT_EQ(connect(open()).lookup().size(), 1u);
}

// Another process that reads the file finds each change as soon as it is
// acknowledged, also while the log is copied into the database and
// written again from its start.
TEST_F(Store, AnotherReaderOfTheFileFindsEveryAcknowledgedChange) {
  Connection c = connect(open());
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* last = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(other, "SELECT change FROM changes ORDER BY seq DESC LIMIT 1", -1, &last, nullptr),
            SQLITE_OK);
  for (int i = 0; i < 300; ++i) {
    c.update("Q0.f", std::string(static_cast<std::size_t>(i % 7) * 300, 'x') + std::to_string(i));
    ASSERT_EQ(sqlite3_step(last), SQLITE_ROW) << i;
    const Value change = platform::razud::wire::decode(reinterpret_cast<const char*>(sqlite3_column_text(last, 0)));
    sqlite3_reset(last);
    ASSERT_EQ(change["value"].as_text(), std::string(static_cast<std::size_t>(i % 7) * 300, 'x') + std::to_string(i));
  }
  sqlite3_finalize(last);
  sqlite3_close(other);
}

TEST_F(Store, SnapshotsOfOneTreeStoreItOnceAndDropItWithTheLast) {
  {
    Connection c = connect(open(base::dict({{"Q0", base::dict({{"f", 1}})}}).as_dict()));
    for (int i = 0; i < 3; ++i) c.checkpoint();
    c.update("Q0.f", 2);
    c.checkpoint();
    EXPECT_EQ(rows_of(path, "trees"), 2);
    EXPECT_EQ(c.snapshot(1)["Q0"]["f"], Value(1));
    EXPECT_EQ(c.snapshot(4)["Q0"]["f"], Value(2));
    for (int i = 0; i < 100; ++i) c.checkpoint();  // the first tree's snapshots go
    EXPECT_EQ(rows_of(path, "trees"), 1);
  }
  // Read again after a restart.
  Connection c = connect(open());
  EXPECT_EQ(c.snapshot(104)["Q0"]["f"], Value(2));
}

// A tree named again after another goes only with its last snapshot too,
// whichever tree the dropped snapshots and the newest one name.
TEST_F(Store, ATreeNamedAgainStaysWhileASnapshotNamesIt) {
  Connection c = connect(open(base::dict({{"Q0", base::dict({{"f", 1}})}}).as_dict()));
  c.checkpoint();
  c.update("Q0.f", 2);
  c.checkpoint();
  c.update("Q0.f", 1);
  for (int i = 0; i < 99; ++i) c.checkpoint();  // f = 2 is named by the oldest kept snapshot
  EXPECT_EQ(rows_of(path, "trees"), 2);
  const std::int64_t newest = c.lookup(1).items()[0]["tid"].as_int();
  EXPECT_EQ(c.snapshot(newest - 99)["Q0"]["f"], Value(2));
  c.checkpoint();  // it goes, and its tree with it; f = 1 stays, named by all
  EXPECT_EQ(rows_of(path, "trees"), 1);
  EXPECT_EQ(c.snapshot(newest + 1)["Q0"]["f"], Value(1));
  EXPECT_EQ(c.snapshot(newest - 98)["Q0"]["f"], Value(1));
}

TEST_F(Store, SnapshotsStoredWholeByAnEarlierVersionAreRead) {
  open(base::dict({{"Q0", base::dict({{"f", 1}})}}).as_dict());
  {
    // The database as an earlier version left it: no table of trees, and
    // a snapshot that holds its tree.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const std::string tree = platform::razud::wire::encode(base::dict({{"Q0", base::dict({{"f", 7}})}}));
    const std::string sql = "DROP TABLE trees; INSERT INTO snapshots(tid, kind, time, tree) VALUES (1, 'checkpoint', 5.0, '" +
                            tree + "'); UPDATE base SET last_tid = 1; UPDATE meta SET value = 'razud-state 2' WHERE name = 'format'";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  Connection c = connect(open());
  EXPECT_EQ(c.snapshot(1).repr(), "{'Q0': {'f': 7}}");
  c.checkpoint();
  EXPECT_EQ(c.snapshot(2).repr(), "{'Q0': {'f': 1}}");
  EXPECT_EQ(rows_of(path, "trees"), 1);
  EXPECT_EQ(c.lookup().size(), 2u);
  // The file now says that its snapshots name their trees.
  EXPECT_EQ(format_of(path), "razud-state 3");
}

TEST_F(Store, CompactionMovesTheChangeLogIntoTheBase) {
  platform::razud::State state;
  auto store = platform::razud::StateStore::open(path, state);
  store->compact_bytes = 200;
  for (int i = 0; i < 20; ++i) {
    std::string key = "k";
    key += std::to_string(i);
    const Value change = base::dict({{"op", "update"}, {"key", key}, {"value", i}});
    store->begin();
    platform::razud::apply(state, change);
    store->log(state.seq, change);
    store->commit();
    store->applied(state);
  }
  store.reset();
  platform::razud::State reread;
  platform::razud::StateStore::open(path, reread);
  EXPECT_EQ(Value(reread.tree).repr(), Value(state.tree).repr());
  EXPECT_EQ(reread.seq, 20);
}

// A state file of the earlier form is migrated at start: everything it and
// its journal acknowledged is there, a torn last journal line is dropped,
// journal lines that the file already holds are not replayed twice, and
// the earlier files stay beside the database.
TEST_F(Store, AStateFileOfTheEarlierFormIsMigrated) {
  const Value tree = base::dict({{"Q0", base::dict({{"probe", "M0"}})}});
  const Value earlier = base::dict(
      {{"format", "razud-state"}, {"version", 1}, {"seq", 5}, {"last_tid", 3}, {"last_rid", 1},
       {"tree", tree}, {"instruments", base::dict({{"NA.CH1.Power", -20}})},
       {"snapshots", base::list({base::dict({{"tid", 2}, {"kind", "task"}, {"time", 2.0}, {"tree", tree}}),
                                 base::dict({{"tid", 1}, {"kind", "checkpoint"}, {"time", 1.0}, {"tree", tree}})})},
       {"records", base::Dict{{Value(1), base::dict({{"title", "T"}, {"rid", 1}, {"tid", 2}})}}},
       {"tasks", base::Dict{{Value(2), base::dict({{"title", "T"}, {"signal", "iq_avg"}, {"status", "finished"},
                                                 {"error", ""}, {"rid", 1}})},
                            {Value(3), base::dict({{"title", "U"}, {"signal", "iq_avg"}, {"status", "running"},
                                                 {"error", ""}, {"rid", 0}})}}}});
  const std::string journal =
      "{\"seq\":5,\"change\":{\"op\":\"update\",\"key\":\"old\",\"value\":1}}\n"
      "{\"seq\":6,\"change\":{\"op\":\"update\",\"key\":\"Q0.probe\",\"value\":\"M1\"}}\n"
      "{\"seq\":7,\"change\":{\"op\":\"task_end\",\"tid\":3,\"hooks\":[[\"Q0.w\",\"zero()\"]],\"status\":"
      "\"finished\",\"error\":\"\",\"rid\":2,\"record\":{\"title\":\"U\",\"rid\":2,\"tid\":3}}}\n"
      "{\"seq\":8,\"change\":{\"op\":\"update\",\"key\":\"torn\",\"va";
  write_earlier_form(earlier, journal);
  {
    Connection c = connect(open());
    EXPECT_EQ(c.query(".").repr(), "{'Q0': {'probe': 'M1', 'w': 'zero()'}}");
    EXPECT_EQ(c.read("NA.CH1.Power"), Value(-20));
    EXPECT_EQ(c.get_data_by_rid(1)["title"], Value("T"));
    EXPECT_EQ(c.get_data_by_rid(2)["title"], Value("U"));
    EXPECT_EQ(c.call("task_status", {Value(3)})["status"], Value("finished"));
    EXPECT_EQ(c.lookup().repr(),
              "[{'tid': 2, 'kind': 'task', 'time': 2.0}, {'tid': 1, 'kind': 'checkpoint', 'time': 1.0}]");
    EXPECT_EQ(c.checkpoint(), Value(4));
  }
  EXPECT_EQ(slurp(path + ".v1"), platform::razud::wire::encode(earlier) + "\n");
  EXPECT_EQ(slurp(path + ".v1.journal"), journal);
  EXPECT_FALSE(fs::exists(path + ".journal"));
  EXPECT_EQ(slurp(path).substr(0, 15), "SQLite format 3");
  Connection again = connect(open());
  EXPECT_EQ(again.query("Q0.probe"), Value("M1"));
  EXPECT_EQ(again.checkpoint(), Value(5));
}

// One server keeps a state at a time: a second one on the same file is
// refused before it reads anything, naming the file and the holder; once
// the first has gone, the next one finds everything the first acknowledged.
TEST_F(Store, ASecondServerOnTheSameStateIsRefusedUntilTheFirstHasGone) {
  {
    auto first = open();
    Connection c = connect(first);
    c.update("Q0.probe", "M1");
    c.call("task_begin", {Value("T"), Value("iq_avg"), Value(8), base::List{}});
    test_support::expect_error<base::OSError>(
        [&] { open(); }, "the state '" + path + "' is in use by another razud server (process " +
                             std::to_string(::getpid()) +
                             "); only one server at a time may keep a state, so this one did not start on it");
    // The refused one changed nothing: the first goes on.
    c.call("task_end", {Value(1), base::List{}, Value("finished"), Value(""), base::dict({})});
  }
  Connection c = connect(open());
  EXPECT_EQ(c.query("Q0.probe"), Value("M1"));
  EXPECT_EQ(c.call("task_status", {Value(1)})["status"], Value("finished"));
  EXPECT_EQ(c.call("get_data_by_rid", {Value(1)})["tid"], Value(1));
}

// A state of the earlier form is migrated under the same lock: while
// another server holds it, nothing of it is read or moved.
TEST_F(Store, AnEarlierStateIsNotMigratedWhileAnotherServerHoldsIt) {
  const Value earlier = base::dict({{"format", "razud-state"}, {"version", 1}, {"seq", 0}, {"last_tid", 0},
                                    {"last_rid", 0}, {"tree", base::dict({{"a", 1}})}, {"instruments", base::dict({})},
                                    {"snapshots", base::List{}}, {"tasks", base::dict({})},
                                    {"records", base::dict({})}});
  write_earlier_form(earlier, "");
  const int holder = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  test_support::expect_error_containing<base::OSError>([&] { open(); }, "is in use by another razud server");
  EXPECT_EQ(slurp(path), platform::razud::wire::encode(earlier) + "\n");
  EXPECT_FALSE(fs::exists(path + ".v1"));
  ::close(holder);
  EXPECT_EQ(connect(open()).query("a"), Value(1));
  EXPECT_TRUE(fs::exists(path + ".v1"));
}

// In a folder that others can write, a file of the state that another user
// owns, or that group or others may write, could have been planted there
// to feed the server a tree and records, or could be rewritten under it:
// it is refused before anything of it is read. In a folder of the server's
// own the same modes are left alone.
TEST_F(Store, FilesOfTheStateThatOthersCouldHavePlantedAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user takes root";
  constexpr uid_t kNobody = 65534;
  const std::string kRefused = " in a folder others can write; it was not used and nothing was read or written";
  const auto valid_state = [&](const std::string& at) {
    auto core = std::make_shared<ServerCore>(base::dict({{"a", 1}}).as_dict());
    core->persist(at);
  };
  const struct {
    const char* name;
    const char* file;  // the planted one, beside or at the state
    bool empty;        // an empty file rather than a valid state
    uid_t owner;
    mode_t mode;
    mode_t folder;
    const char* refusal;  // nullptr: used
  } cases[] = {
      {"another user's valid state", "", false, kNobody, 0666, 01777,
       "the state '{}' is owned by another user"},
      {"another user's empty file", "", true, kNobody, 0666, 01777, "the state '{}' is owned by another user"},
      {"another user's private state", "", false, kNobody, 0600, 01777, "the state '{}' is owned by another user"},
      {"a state others may write", "", false, 0, 0666, 01777, "the state '{}' may be written by group or others"},
      {"a state the group may write", "", false, 0, 0620, 0777, "the state '{}' may be written by group or others"},
      {"another user's log", "-wal", false, kNobody, 0600, 01777,
       "the file '{}-wal' of the state is owned by another user"},
      {"another user's shared memory", "-shm", false, kNobody, 0644, 01777,
       "the file '{}-shm' of the state is owned by another user"},
      {"a lock file others may write", ".lock", false, 0, 0666, 01777,
       "the file '{}.lock' of the state may be written by group or others"},
      {"the same modes in a folder of its own", "", false, 0, 0666, 0755, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    afresh();
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
    if (c.empty) {
      std::ofstream(path).flush();
    } else {
      valid_state(path);
    }
    const std::string planted = path + c.file;
    if (!fs::exists(planted)) std::ofstream(planted).flush();
    ASSERT_EQ(::chown(planted.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(planted.c_str(), c.mode), 0);
    ASSERT_EQ(::chmod(dir.c_str(), c.folder), 0);
    const std::string before = slurp(path);
    if (!c.refusal) {
      EXPECT_EQ(connect(open()).query("a"), Value(1));
      continue;
    }
    std::string expected = c.refusal;
    expected.replace(expected.find("{}"), 2, path);
    test_support::expect_error<base::PermissionError>([&] { open(); }, expected + kRefused);
    EXPECT_EQ(slurp(path), before);
  }
  ::chmod(dir.c_str(), 0700);
}

// What is not a state of this program says what it is, and is left as it
// was: an empty file that this start did not make, a database of a newer
// version of the state.
TEST_F(Store, AnEmptyFileOrANewerStateIsRefusedByName) {
  std::ofstream(path).flush();
  test_support::expect_error<base::ValueError>(
      [&] { open(); }, "cannot read the state '" + path +
                           "': it is an empty file, not a razud state; it was not used (remove it to start anew)");
  EXPECT_EQ(fs::file_size(path), 0u);

  fs::remove(path);
  { open(base::dict({{"a", 1}}).as_dict()); }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "UPDATE meta SET value = 'razud-state 4' WHERE name = 'format'", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  test_support::expect_error<base::ValueError>(
      [&] { open(); }, "cannot read the state '" + path +
                           "': written by a newer version: razud-state 4; this program reads up to razud-state 3");
}

// A task's settings are written only as it finishes: a start refused (here
// a hook that cannot be written) writes nothing, not even a synced write; a
// start that succeeds takes one synced write, its tree and snapshot holding
// them; a restart while the task runs leaves the tree without them (the
// hooks written as it started stand), and a finished task's stay.
TEST_F(Store, ATasksSettingsAreWrittenOnlyAsItFinishes) {
  const Value settings = base::list({base::list({"gate.R.Q0.shape", "coshPulse"}),
                                      base::list({"gate.R.Q0.buffer", 3e-08})});
  const auto start = [&](Connection& c, Value hooks) {
    return c.call("task_begin", {Value("T"), Value("iq_avg"), Value(8), hooks, Value(), Value(), settings});
  };
  {
    auto core = open(base::dict({{"Q1", base::dict({{"waveform", 5}})},
                                 {"gate", base::dict({{"R", base::dict({{"Q0", base::dict({{"shape", "cosPulse"},
                                                                                          {"buffer", 0}})}})}})}})
                         .as_dict());
    Connection c = connect(core);
    const std::uint64_t synced = platform::razud::testing::synced_writes();
    test_support::expect_error_containing<base::TypeError>(
        [&] { start(c, base::list({base::list({"Q1.waveform.Z", "zero()"})})); }, "Q1.waveform");
    EXPECT_EQ(c.query("gate.R.Q0.shape"), Value("cosPulse"));
    EXPECT_EQ(c.query("gate.R.Q0.buffer"), Value(0));
    EXPECT_THROW(c.call("task_status", {Value(1)}), base::KeyError);
    EXPECT_EQ(platform::razud::testing::synced_writes() - synced, 0u);
  }
  {
    auto core = open();
    Connection c = connect(core);
    c.update("gate.R.Q0.buffer", 0);  // (the first write after the state is opened begins its log)
    const std::uint64_t before_start = platform::razud::testing::synced_writes();
    const Value started = start(c, base::list({base::list({"Q1.waveform", base::dict({})})}));
    EXPECT_EQ(platform::razud::testing::synced_writes() - before_start, 1u);
    EXPECT_EQ(started["tree"]["gate"]["R"]["Q0"]["shape"], Value("coshPulse"));
    EXPECT_EQ(c.snapshot(started["tid"].as_int())["gate"]["R"]["Q0"]["shape"], Value("coshPulse"));
    EXPECT_EQ(c.query("gate.R.Q0.shape"), Value("cosPulse"));
  }
  {
  Connection c = connect(open());
  EXPECT_EQ(c.call("task_status", {Value(1)})["status"], Value("failed"));  // interrupted by the restart
  EXPECT_EQ(c.query("gate.R.Q0").repr(), "{'shape': 'cosPulse', 'buffer': 0}");
  EXPECT_EQ(c.query("Q1.waveform"), Value(base::Dict{}));
  // Settings that cannot be written fail the start as a whole.
  test_support::expect_error_containing<base::TypeError>(
      [&] {
        c.call("task_begin", {Value("T"), Value("iq_avg"), Value(8), base::List{}, Value(), Value(),
                              base::list({base::list({"gate.R.Q0.shape.x", 1})})});
      },
      "gate.R.Q0.shape");
  EXPECT_THROW(c.call("task_status", {Value(2)}), base::KeyError);
  const Value started = start(c, base::List{});
  const std::uint64_t before_end = platform::razud::testing::synced_writes();
  c.call("task_end", {started["tid"], base::List{}, Value("finished"), Value(""), Value(base::Dict{})});
  EXPECT_EQ(platform::razud::testing::synced_writes() - before_end, 1u);
  }
  EXPECT_EQ(connect(open()).query("gate.R.Q0").repr(), "{'shape': 'coshPulse', 'buffer': 3e-08}");
}

TEST_F(Store, DamagedFilesAreReportedWithTheirPath) {
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"another format", "{\"format\": \"something else\"}"},
      {"not JSON", "\x01garbage"},
      {"a database of something else", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    afresh();
    if (c.content.empty()) {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
      sqlite3_exec(db, "CREATE TABLE other(x)", nullptr, nullptr, nullptr);
      sqlite3_close(db);
    } else {
      std::ofstream(path) << c.content;
    }
    const std::string before = slurp(path);
    test_support::expect_error_containing<base::ValueError>([&] { open(); }, "'" + path + "'");
    if (!c.content.empty()) {
      EXPECT_EQ(slurp(path), before);
    }
    EXPECT_FALSE(fs::exists(path + ".v1"));
  }
}

}  // namespace
