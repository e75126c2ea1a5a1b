// Durable state: what a server acknowledged is there after a restart.
#include "platform/razud/store.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/errors.hpp"
#include "platform/razud/client.hpp"
#include "fixture.hpp"
#include "platform/razud/server_core.hpp"
#include "platform/razud/wire.hpp"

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
    platform::razud::apply(state, change);
    store->append(state, change);
  }
  EXPECT_LT(fs::file_size(path + ".journal"), 200u);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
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
