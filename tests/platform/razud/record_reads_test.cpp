// Reads of stored records beside each other and beside the server's own use
// of its state: a read held at its start holds no other read, reads go on
// whole while the server replaces the store they read, a client that ended
// its side gets every answer, and a read for a client that has gone stops
// and leaves nothing counted.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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
#include "served.hpp"
#include "standin_process.hpp"
#include "support/sanitizer.hpp"
#include "support/temp_dir.hpp"

namespace {

using base::Value;
using platform::razud::ServerCore;
using platform::razud::TcpServer;
using razud_test::LinkReader;
using razud_test::Served;
using razud_test::open_link;
using razud_test::seconds_since;
using Clock = std::chrono::steady_clock;

// A state at `path` whose record 1 holds `blob`.
void state_with_record(const std::string& path, const std::string& blob) {
  ServerCore core(base::Dict{});
  core.persist(path);
  const Value begun = core.call("task_begin", {Value("Rabi"), Value("iq_avg"), Value(1024)});
  base::Dict record;
  record.set(Value("blob"), Value(blob));
  core.call("task_end", {begun["tid"], base::List{}, Value("finished"), Value(""), Value(std::move(record))});
}

std::string record_line(int id) {
  return "{\"id\":" + std::to_string(id) + ",\"method\":\"get_data_by_rid\",\"args\":[1]}\n";
}

}  // namespace

// While the first read of a record waits at its start (as a long read of a
// large record would), a read of the record on another link is answered:
// reads do not queue behind one another.
TEST(RecordReads, AReadHeldAtItsStartHoldsNoOtherRead) {
  test_support::TempDir dir;
  const std::string blob(2'000'000, 'r');
  state_with_record((dir.path() / "state").string(), blob);
  auto core = std::make_shared<ServerCore>(base::Dict{});
  core->persist((dir.path() / "state").string());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> entered{0};
  platform::razud::testing::before_record_read([&] {
    if (entered.fetch_add(1) == 0) released.wait_for(std::chrono::seconds(60));
  });
  {
    Served s(core, [](TcpServer&) {});
    const int first = open_link(s.server.port());
    ASSERT_TRUE(platform::razud::send_all(first, record_line(1)));
    for (const auto t0 = Clock::now(); entered.load() == 0 && seconds_since(t0) < 60;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const int second = open_link(s.server.port());
    ASSERT_TRUE(platform::razud::send_all(second, record_line(2)));
    auto answered = std::async(std::launch::async, [second] { return LinkReader(second).next(); });
    // At once; behind the held read it would wait its minute.
    const bool came = answered.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    release.set_value();
    ASSERT_TRUE(came);
    const auto line = answered.get();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "{\"id\":2,\"result\":{\"blob\":\"" + blob + "\",\"rid\":1,\"tid\":1}}");
    EXPECT_EQ(LinkReader(first).next().value_or("").size(), line->size());
    ::close(first);
    ::close(second);
  }
  platform::razud::testing::before_record_read(nullptr);
}

// Two threads read record 1 while a third moves the server's state between
// two files, each of which holds a record 1 of its own: every read answers
// one of the two records, whole (a reader closed or freed under a read
// would crash, or race under the sanitizers).
TEST(RecordReads, ReadsGoOnWholeWhileTheStoreIsReplaced) {
  test_support::TempDir dir;
  const std::string a_path = (dir.path() / "a").string();
  const std::string b_path = (dir.path() / "b").string();
  const std::string a(300'000, 'a');
  const std::string b(300'000, 'b');
  state_with_record(a_path, a);
  state_with_record(b_path, b);
  auto core = std::make_shared<ServerCore>(base::Dict{});
  core->persist(a_path);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  const auto read_on = [&] {
    std::string wrong;
    platform::razud::Session session;
    while (!done && wrong.empty()) {
      const base::List args{Value(1)};
      const Value got = core->call("get_data_by_rid", args, base::Dict{}, session);
      const Value* blob = got.is_dict() ? got.as_dict().find_text("blob") : nullptr;
      if (blob == nullptr || !(*blob == Value(a) || *blob == Value(b))) {
        wrong = "record 1 read as " + got.repr().substr(0, 80) + "... of " + std::to_string(got.repr().size()) +
                " characters";
      }
      ++reads;
    }
    return wrong;
  };
  auto first = std::async(std::launch::async, read_on);
  auto second = std::async(std::launch::async, read_on);
  for (int k = 0; k < 40; ++k) {
    core->persist(k % 2 == 0 ? b_path : a_path);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  done = true;
  EXPECT_EQ(first.get(), "");
  EXPECT_EQ(second.get(), "");
  EXPECT_GT(reads.load(), 2);
}

// Bursts of reads, more at once than the reader's connections, each go
// through the reader (none falls back to a read under the server's lock),
// the second burst as the first: a connection given back stays open for
// the next read rather than leave its descriptor to be taken unchecked.
TEST(RecordReads, BurstsOfReadsAreAllReadBesideTheRequests) {
  test_support::TempDir dir;
  const std::string blob(200'000, 'r');
  state_with_record((dir.path() / "state").string(), blob);
  auto core = std::make_shared<ServerCore>(base::Dict{});
  core->persist((dir.path() / "state").string());
  std::atomic<int> read_beside{0};
  platform::razud::testing::before_record_read([&] { ++read_beside; });
  constexpr int kBurst = 3 * static_cast<int>(platform::razud::RecordReader::kConnections) / 2;
  {
    Served s(core, [](TcpServer&) {});
    for (int burst = 0; burst < 2; ++burst) {
      std::vector<int> links;
      for (int k = 0; k < kBurst; ++k) {
        links.push_back(open_link(s.server.port()));
        ASSERT_TRUE(platform::razud::send_all(links.back(), record_line(k + 1)));
      }
      for (int k = 0; k < kBurst; ++k) {
        const auto line = LinkReader(links[k]).next();
        EXPECT_EQ(line.value_or("").size(), blob.size() + 44 + std::to_string(k + 1).size()) << line.value_or("");
        ::close(links[k]);
      }
    }
  }
  platform::razud::testing::before_record_read(nullptr);
  EXPECT_EQ(read_beside.load(), 2 * kBurst);
}

// A client that ends its side after its requests (as `nc -N` does) sends
// nothing more, and waits for its answers: every request it sent is served
// and answered in order, a small record's read and a large one's too.
TEST(RecordReads, AClientThatEndsItsSideGetsEveryAnswerInOrder) {
  test_support::TempDir dir;
  const std::string path = (dir.path() / "state").string();
  state_with_record(path, std::string(2'000'000, 'r'));
  {
    ServerCore second_record(base::Dict{});
    second_record.persist(path);
    const Value begun = second_record.call("task_begin", {Value("Rabi"), Value("iq_avg"), Value(1)});
    second_record.call("task_end", {begun["tid"], base::List{}, Value("finished"), Value(""), base::dict({{"x", 1}})});
  }
  auto core = std::make_shared<ServerCore>(base::Dict{});
  core->persist(path);
  Served s(core, [](TcpServer&) {});
  const std::string small = R"({"id":1,"method":"get_data_by_rid","args":[2]})";
  const std::string large = R"({"id":1,"method":"get_data_by_rid","args":[1]})";
  const std::string together = R"({"id":1,"method":"checkpoint","args":[]})"
                               "\n"
                               R"({"id":2,"method":"update","args":["written",5]})"
                               "\n"
                               R"({"id":3,"method":"get_data_by_rid","args":[2]})";
  struct Case {
    const char* what;
    std::string lines;
    std::vector<std::string> heads;  // how each answer begins
  };
  const std::vector<Case> cases = {
      {"a small record's read", small, {R"({"id":1,"result":{"x":1,"rid":2,"tid":2}})"}},
      {"a large record's read", large, {R"({"id":1,"result":{"blob":"rrr)"}},
      {"a checkpoint, an update and a read in one write",
       together,
       {R"({"id":1,"result":)", R"({"id":2,"result":null})", R"({"id":3,"result":{"x":1,"rid":2,"tid":2}})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int round = 0; round < 10; ++round) {
      const int fd = open_link(s.server.port());
      ASSERT_TRUE(platform::razud::send_all(fd, c.lines + "\n"));
      ::shutdown(fd, SHUT_WR);
      LinkReader reader(fd);
      for (const std::string& head : c.heads) {
        const std::string line = reader.next().value_or("the link's end");
        EXPECT_EQ(line.substr(0, head.size()), head) << "round " << round;
      }
      EXPECT_FALSE(reader.next()) << "the link stays open after its answers";
      ::close(fd);
    }
  }
  EXPECT_EQ(core->call("query", {Value("written")}), Value(5));
}

// A client whose link is reset while its large record is read: the read
// stops between two pieces, nothing is answered, and the room its answer
// was given counts no more once the link has ended, so the next large read
// is served.
TEST(RecordReads, AReadForAClientThatResetsStopsAndLeavesNothingCounted) {
  test_support::TempDir dir;
  const std::string blob(3 * platform::razud::RecordReader::kPiece, 'r');
  state_with_record((dir.path() / "state").string(), blob);
  auto core = std::make_shared<ServerCore>(base::Dict{});
  core->persist((dir.path() / "state").string());
  std::atomic<int> fd{-1};
  platform::razud::testing::before_record_read([&] {
    // The first read's client resets its link as the read begins.
    if (const int first = fd.exchange(-1); first >= 0) {
      const linger reset{1, 0};
      ::setsockopt(first, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(first);
    }
  });
  {
    Served s(core, [&](TcpServer& t) { t.max_unsent = blob.size() + blob.size() / 2; });
    const int first = open_link(s.server.port());
    fd = first;
    ASSERT_TRUE(platform::razud::send_all(first, record_line(1)));
    for (const auto t0 = Clock::now(); fd.load() >= 0 && seconds_since(t0) < kvtest::scaled(30);) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_LT(fd.load(), 0) << "the record's read did not begin";
    for (const auto t0 = Clock::now(); s.server.held_bytes() != 0 && seconds_since(t0) < kvtest::scaled(10);) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(s.server.held_bytes(), 0u) << "what the links hold once the reset link has ended";
    const int second = open_link(s.server.port());
    ASSERT_TRUE(platform::razud::send_all(second, record_line(2)));
    EXPECT_EQ(LinkReader(second).next().value_or("the link's end").substr(0, 40),
              R"({"id":2,"result":{"blob":"rrrrrrrrrrrrrr)");
    ::close(second);
  }
  platform::razud::testing::before_record_read(nullptr);
}
