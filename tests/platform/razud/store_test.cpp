// Durable state: what a server acknowledged is there after a restart.
#include "platform/razud/store.hpp"

#include <gtest/gtest.h>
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
    fs::remove_all(dir);
    fs::create_directories(dir);
    path = (dir / "state.json").string();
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
  EXPECT_EQ(c.snapshot(2)["Q0"]["w"], Value("zero()"));
  EXPECT_TRUE(c.get_data_by_rid(1)["data"]["iq_avg"].is_array());
  // The counters go on where they stopped.
  EXPECT_EQ(c.checkpoint(), Value(3));
}

// A journal write that fails (a full disk, a failed sync) is answered with
// the error and changes nothing; the journal still ends with a complete
// record, so the next change is recorded after it and a restart has every
// acknowledged change and not the failed one.
TEST_F(Store, AFailedJournalWriteChangesNothingAndBreaksNothing) {
  struct Case {
    const char* name;
    platform::razud::testing::JournalFault fault;
  };
  const Case cases[] = {
      {"write cut short", {15, false, ENOSPC}},
      {"nothing written", {0, false, ENOSPC}},
      {"sync fails", {0, true, EIO}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    {
      auto core = open();
      Connection conn = connect(core);
      conn.update("a", 1);
      platform::razud::testing::fail_next_journal_write(c.fault);
      test_support::expect_error_containing<base::OSError>(
          [&] { conn.update("failed", std::string(100, 'f')); },
          "cannot write the journal '" + path + ".journal': ");
      EXPECT_EQ(conn.query(".").repr(), "{'a': 1}");
      conn.update("b", 2);
      conn.checkpoint();
      const std::string journal = slurp(path + ".journal");
      EXPECT_EQ(journal.find("failed"), std::string::npos);
      EXPECT_TRUE(journal.ends_with("}\n"));
    }
    Connection after = connect(open());
    EXPECT_EQ(after.query(".").repr(), "{'a': 1, 'b': 2}");
    EXPECT_EQ(after.lookup().size(), 1u);
  }
}

// A change that the journal took but that fails to apply is taken back out.
TEST_F(Store, AChangeThatFailsToApplyLeavesNoRecord) {
  {
    Connection c = connect(open());
    c.update("a", 1);
    EXPECT_THROW(c.update("a.b", 2), base::TypeError);
    c.update("c", 3);
  }
  EXPECT_EQ(slurp(path + ".journal").find("a.b"), std::string::npos);
  EXPECT_EQ(connect(open()).query(".").repr(), "{'a': 1, 'c': 3}");
}

TEST_F(Store, TasksRunningWhenTheServerStoppedAreFailedAtStart) {
  {
    Connection c = connect(open());
    c.call("task_begin", {Value("T"), Value("iq_avg"), Value(8), base::List{}});
    c.call("task_begin", {Value("U"), Value("iq_avg"), Value(8), base::List{}});
    c.call("task_end", {Value(2), base::List{}, Value("finished"), Value(""), base::dict({})});
  }
  Connection c = connect(open());
  EXPECT_EQ(c.call("task_status", {Value(1)}).repr(),
            "{'title': 'T', 'signal': 'iq_avg', 'status': 'failed', 'error': 'interrupted by a "
            "restart', 'rid': None}");
  EXPECT_EQ(c.call("task_status", {Value(2)})["status"], Value("finished"));
  // Recorded: the next start finds it failed too, and the ids go on.
  Connection again = connect(open());
  EXPECT_EQ(again.call("task_status", {Value(1)})["status"], Value("failed"));
  EXPECT_EQ(again.checkpoint(), Value(3));
}

// The journal and the temporary state files never follow a link: links at
// every name they take leave the links' target untouched.
TEST_F(Store, StateFilesNeverWriteThroughALink) {
  const std::string victim = (dir / "victim").string();
  std::ofstream(victim) << "victim";
  const std::uint64_t next = base::files::next_temporary_number();
  for (std::uint64_t k = next; k < next + 40; ++k) {
    std::string n = ".";
    n += std::to_string(::getpid());
    n += '.';
    n += std::to_string(k);
    n += ".tmp";
    fs::create_symlink(victim, path + n);
    fs::create_symlink(victim, path + ".journal" + n);
  }
  fs::create_symlink(victim, path + ".journal");
  {
    Connection c = connect(open());
    c.update("a", 1);
  }
  EXPECT_EQ(slurp(victim), "victim");
  EXPECT_FALSE(fs::is_symlink(path + ".journal"));
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(path + ".journal").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  // A link in place of the journal of an existing state is refused, not read.
  fs::remove(path + ".journal");
  fs::create_symlink(victim, path + ".journal");
  test_support::expect_error_containing<base::OSError>([&] { open(); }, "is a symbolic link");
  EXPECT_EQ(slurp(victim), "victim");
}

TEST_F(Store, ATornLastJournalLineWasNeverAcknowledgedAndIsDropped) {
  {
    Connection c = connect(open());
    c.update("a", 1);
    c.update("b", 2);
  }
  // Only the state file as first written and a journal remain; a crash cut
  // the last write short.
  {
    std::ofstream j(path + ".journal", std::ios::app | std::ios::binary);
    j << "{\"seq\":3,\"change\":{\"op\":\"update\",\"key\":\"c\",\"va";
  }
  Connection c = connect(open());
  EXPECT_EQ(c.query(".").repr(), "{'a': 1, 'b': 2}");
  c.update("d", 4);
  // An unreadable last line goes the same way; the ones before it stay.
  std::ofstream(path + ".journal", std::ios::app | std::ios::binary) << "\x01garbage\n";
  EXPECT_EQ(connect(open()).query(".").repr(), "{'a': 1, 'b': 2, 'd': 4}");
}

TEST_F(Store, ChangesAlreadyInTheStateFileAreNotReplayedTwice) {
  {
    Connection c = connect(open());
    c.update("a", 1);
    c.checkpoint();
  }
  const std::string journal = slurp(path + ".journal");
  ASSERT_FALSE(journal.empty());
  {
    // Opening compacts: the journal's changes move into the state file...
    auto core = open();
  }
  // ...and a crash right after the rename leaves the old journal behind.
  std::ofstream(path + ".journal", std::ios::binary) << journal;
  Connection c = connect(open());
  EXPECT_EQ(c.lookup().size(), 1u);
  EXPECT_EQ(c.checkpoint(), Value(2));
}

TEST_F(Store, CompactionMovesTheJournalIntoTheStateFile) {
  platform::razud::State state;
  auto store = platform::razud::StateStore::open(path, state);
  store->compact_bytes = 200;
  for (int i = 0; i < 20; ++i) {
    std::string key = "k";
    key += std::to_string(i);
    const Value change = base::dict({{"op", "update"}, {"key", key}, {"value", i}});
    store->append(state.seq + 1, change);
    platform::razud::apply(state, change);
    store->applied(state);
  }
  EXPECT_LT(fs::file_size(path + ".journal"), 200u);
  for (const auto& e : fs::directory_iterator(dir)) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
  }
  store.reset();
  platform::razud::State reread;
  platform::razud::StateStore::open(path, reread);
  EXPECT_EQ(Value(reread.tree).repr(), Value(state.tree).repr());
  EXPECT_EQ(reread.seq, 20);
}

TEST_F(Store, DamagedFilesAreReportedWithTheirPath) {
  std::ofstream(path) << "{\"format\": \"something else\"}";
  try {
    open();
    ADD_FAILURE() << "opened";
  } catch (const base::ValueError& e) {
    EXPECT_NE(e.message().find(path), std::string::npos) << e.message();
  }
  fs::remove(path);
  {
    Connection c = connect(open());
    c.update("a", 1);
  }
  std::ofstream(path + ".journal", std::ios::app) << "garbage\n{\"seq\":9}\n";
  try {
    open();
    ADD_FAILURE() << "opened";
  } catch (const base::ValueError& e) {
    EXPECT_NE(e.message().find(".journal"), std::string::npos) << e.message();
  }
}

}  // namespace
