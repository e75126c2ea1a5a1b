// Reads of stored snapshots' trees off a state kept in a file: the same
// answers as a state in memory gives, read beside the server's other
// requests, not made for a client that has gone (and what it was given
// counted no more), and whole while snapshots go and the store is replaced.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.hpp"
#include "link_reader.hpp"
#include "platform/razud/record_reader.hpp"
#include "platform/razud/server_core.hpp"
#include "platform/razud/socket_io.hpp"
#include "platform/razud/state.hpp"
#include "platform/razud/wire.hpp"
#include "served.hpp"
#include "standin_process.hpp"
#include "support/expect.hpp"
#include "support/sanitizer.hpp"
#include "support/temp_dir.hpp"

namespace {

using base::Value;
using platform::razud::ClientGone;
using platform::razud::ServerCore;
using platform::razud::Session;
using platform::razud::TcpServer;
using razud_test::LinkReader;
using razud_test::open_link;
using razud_test::seconds_since;
using razud_test::Served;
using Clock = std::chrono::steady_clock;

// Counts the reads of a reader while it lives (and runs `also` in each).
struct ReadHook {
  explicit ReadHook(std::function<void()> also = {}) {
    platform::razud::testing::before_record_read([this, also = std::move(also)] {
      ++reads;
      if (also) also();
    });
  }
  ~ReadHook() { platform::razud::testing::before_record_read(nullptr); }
  std::atomic<int> reads{0};
};

// Checkpoints the tree as `extra` leaves it, then changes the tree, so that
// the snapshot is no longer the tree as it is; its tid.
std::int64_t old_checkpoint(ServerCore& core, const base::List& extra) {
  core.call("update", extra);
  const std::int64_t tid = core.call("checkpoint").as_int();
  core.call("update", {Value("after"), Value(tid)});
  return tid;
}

std::string snapshot_line(int id, std::int64_t tid) {
  return "{\"id\":" + std::to_string(id) + ",\"method\":\"snapshot\",\"args\":[" + std::to_string(tid) + "]}\n";
}

std::string answer_on_link(int port, const std::string& line) {
  const int fd = open_link(port);
  EXPECT_TRUE(platform::razud::send_all(fd, line));
  std::string got = LinkReader(fd).next().value_or("the link's end");
  ::close(fd);
  return got;
}

}  // namespace

// The same history in memory and in a file: every snapshot answers the same,
// in process and as its line on a link, an old one read through the reader;
// one that is not there is a KeyError naming it.
TEST(SnapshotReads, AStoredTreeAnswersAsTheSameStateInMemory) {
  test_support::TempDir dir;
  const auto seed = base::dict({{"Q0", base::dict({{"f01", 4.5e9}})}}).as_dict();
  auto memory = std::make_shared<ServerCore>(seed);
  auto file = std::make_shared<ServerCore>(seed);
  file->persist((dir.path() / "state").string());
  const Value wide = platform::razud::wire::decode("123456789012345678901234567890");
  struct Case {
    const char* what;
    base::List extra;  // what the checkpointed tree holds beside the seed
  };
  const std::vector<Case> cases = {
      {"settings of every kind", {Value("Q0.kinds"), base::dict({{"list", base::list({1, 2.5, "x"})},
                                                               {"tuple", base::tuple({Value(1), Value()})},
                                                               {"wide", wide},
                                                               {"text", "\"quoted\"\n"}})}},
      {"a text past the size that asks room", {Value("Q0.big"), Value(std::string(3'000'000, 'b'))}},
      {"a text of several pieces", {Value("Q0.big"), Value(std::string(9'000'000, 'p'))}},
  };
  Served on_memory(memory, [](TcpServer&) {});
  Served on_file(file, [](TcpServer&) {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::int64_t tid = old_checkpoint(*memory, c.extra);
    ASSERT_EQ(old_checkpoint(*file, c.extra), tid);
    ReadHook hook;
    const Value expected = memory->call("snapshot", {Value(tid)});
    EXPECT_NE(expected, memory->call("query", {Value(".")}));
    EXPECT_EQ(file->call("snapshot", {Value(tid)}), expected);
    const std::string line = answer_on_link(on_memory.server.port(), snapshot_line(7, tid));
    EXPECT_EQ(line.substr(0, 19), R"({"id":7,"result":{")");
    EXPECT_EQ(answer_on_link(on_file.server.port(), snapshot_line(7, tid)), line);
    EXPECT_EQ(hook.reads.load(), 2) << "the file's snapshot was not read through the reader";
  }
  // The current tree's snapshot, and none.
  const std::int64_t newest = memory->call("checkpoint").as_int();
  ASSERT_EQ(file->call("checkpoint").as_int(), newest);
  EXPECT_EQ(file->call("snapshot", {Value(newest)}), memory->call("snapshot", {Value(newest)}));
  for (ServerCore* core : {memory.get(), file.get()}) {
    test_support::expect_error<base::KeyError>([&] { core->call("snapshot", {Value(newest + 1)}); },
                                               std::to_string(newest + 1));
  }
}

// While a snapshot's tree is read (held at its start, as a long read of a
// large tree would be), a query on another link is answered at once: the
// read holds no lock of the server's.
TEST(SnapshotReads, AQueryIsAnsweredWhileASnapshotIsRead) {
  test_support::TempDir dir;
  auto core = std::make_shared<ServerCore>(base::dict({{"Q0", base::dict({{"f01", 4.5e9}})}}).as_dict());
  core->persist((dir.path() / "state").string());
  const std::int64_t tid = old_checkpoint(*core, {Value("big"), Value(std::string(2'000'000, 'b'))});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ReadHook hook([&] { released.wait_for(std::chrono::seconds(60)); });
  Served s(core, [](TcpServer&) {});
  const int reading = open_link(s.server.port());
  ASSERT_TRUE(platform::razud::send_all(reading, snapshot_line(1, tid)));
  for (const auto t0 = Clock::now(); hook.reads.load() == 0 && seconds_since(t0) < 60;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(hook.reads.load(), 1) << "the snapshot's read did not begin";
  const int asking = open_link(s.server.port());
  ASSERT_TRUE(platform::razud::send_all(asking, R"({"id":2,"method":"query","args":["Q0.f01"]})"
                                                "\n"));
  auto answered = std::async(std::launch::async, [asking] { return LinkReader(asking).next(); });
  // At once; behind the held read it would wait its minute.
  const bool came = answered.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(came);
  EXPECT_EQ(answered.get().value_or("the link's end"), R"({"id":2,"result":4500000000.0})");
  const std::string head = R"({"id":1,"result":{"Q0":{"f01":4500000000.0},"big":"bbb)";
  EXPECT_EQ(LinkReader(reading).next().value_or("the link's end").substr(0, head.size()), head);
  ::close(reading);
  ::close(asking);
}

// A client that goes as its snapshot is read (its room given): no answer
// is made, whether it went before the tree's last piece or after, and the
// request ends in ClientGone, its room asked once.
TEST(SnapshotReads, NoAnswerIsMadeForAClientThatWentDuringTheRead) {
  test_support::TempDir dir;
  auto core = std::make_shared<ServerCore>(base::Dict{});
  core->persist((dir.path() / "state").string());
  struct Case {
    const char* what;
    std::size_t bytes;
  };
  const std::vector<Case> cases = {
      {"a tree of one piece", 2'000'000},
      {"a tree of several pieces", 3 * platform::razud::RecordReader::kPiece},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::int64_t tid = old_checkpoint(*core, {Value("big"), Value(std::string(c.bytes, 'g'))});
    std::atomic<bool> gone{false};
    ReadHook hook([&] { gone = true; });
    Session session;
    std::vector<std::size_t> asked;
    session.room = [&](std::size_t bytes) { asked.push_back(bytes); };
    session.gone = [&] { return gone.load(); };
    EXPECT_THROW(core->call("snapshot", {Value(tid)}, base::Dict{}, session), ClientGone);
    EXPECT_EQ(hook.reads.load(), 1);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_GT(asked[0], c.bytes);
  }
}

// A client whose link is reset while its snapshot's tree is read: nothing
// is answered, the room its answer was given counts no more once the link
// has ended, and the next large snapshot is served.
TEST(SnapshotReads, AReadForAClientThatResetsLeavesNothingCounted) {
  test_support::TempDir dir;
  const std::size_t bytes = 3 * platform::razud::RecordReader::kPiece;
  auto core = std::make_shared<ServerCore>(base::Dict{});
  core->persist((dir.path() / "state").string());
  const std::int64_t tid = old_checkpoint(*core, {Value("big"), Value(std::string(bytes, 'r'))});
  std::atomic<int> fd{-1};
  ReadHook hook([&] {
    // The first read's client resets its link as the read begins.
    if (const int first = fd.exchange(-1); first >= 0) {
      const linger reset{1, 0};
      ::setsockopt(first, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(first);
    }
  });
  Served s(core, [&](TcpServer& t) { t.max_unsent = bytes + bytes / 2; });
  const int first = open_link(s.server.port());
  fd = first;
  ASSERT_TRUE(platform::razud::send_all(first, snapshot_line(1, tid)));
  for (const auto t0 = Clock::now(); fd.load() >= 0 && seconds_since(t0) < kvtest::scaled(30);) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_LT(fd.load(), 0) << "the snapshot's read did not begin";
  for (const auto t0 = Clock::now(); s.server.held_bytes() != 0 && seconds_since(t0) < kvtest::scaled(10);) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(s.server.held_bytes(), 0u) << "what the links hold once the reset link has ended";
  const std::string head = R"({"id":2,"result":{"big":"rrrrr)";
  EXPECT_EQ(answer_on_link(s.server.port(), snapshot_line(2, tid)).substr(0, head.size()), head);
}

// Reads of an old snapshot go on while checkpoints of new trees drop it
// (and its tree), and while the server moves between two states that each
// hold it: every read answers its tree whole, or that there is no such
// snapshot.
TEST(SnapshotReads, ReadsAreWholeWhileSnapshotsGoAndTheStoreIsReplaced) {
  test_support::TempDir dir;
  const std::string a_path = (dir.path() / "a").string();
  const std::string b_path = (dir.path() / "b").string();
  const auto tree_of = [](char fill) { return base::dict({{"pad", std::string(300'000, fill)}}); };
  std::int64_t tid = 0;
  for (const auto& [path, fill] : {std::pair{a_path, 'a'}, std::pair{b_path, 'b'}}) {
    ServerCore core(base::Dict{});
    core.persist(path);
    tid = old_checkpoint(core, {Value("pad"), tree_of(fill)["pad"]});
  }
  auto core = std::make_shared<ServerCore>(base::Dict{});
  core->persist(a_path);
  std::atomic<bool> done{false};
  std::atomic<int> whole{0};
  std::atomic<int> none{0};
  const auto read_on = [&] {
    Session session;
    const base::List args{Value(tid)};
    const base::Dict kwargs;
    while (!done) {
      try {
        const Value got = core->call("snapshot", args, kwargs, session);
        if (got != tree_of('a') && got != tree_of('b')) {
          return "snapshot " + std::to_string(tid) + " read as " + got.repr().substr(0, 80) + "... of " +
                 std::to_string(got.repr().size()) + " characters";
        }
        ++whole;
      } catch (const base::KeyError&) {
        ++none;
      } catch (const std::exception& e) {
        return std::string("snapshot read failed: ") + e.what();
      }
    }
    return std::string();
  };
  auto first = std::async(std::launch::async, read_on);
  auto second = std::async(std::launch::async, read_on);
  for (int k = 0; k < 20; ++k) {
    core->persist(k % 2 == 0 ? b_path : a_path);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The snapshot goes, and its tree with it, as new trees are checkpointed.
  for (std::size_t k = 0; k <= platform::razud::kSnapshotLimit; ++k) {
    core->call("update", {Value("n"), Value(static_cast<std::int64_t>(k))});
    core->call("checkpoint");
  }
  for (const auto t0 = Clock::now(); none.load() < 2 && seconds_since(t0) < kvtest::scaled(30);) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  done = true;
  EXPECT_EQ(first.get(), "");
  EXPECT_EQ(second.get(), "");
  EXPECT_GT(whole.load(), 2);
  EXPECT_GE(none.load(), 2) << "the dropped snapshot was still read";
}
