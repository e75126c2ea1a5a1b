// A mapping counts its entries against RAZUD_MAX_TREE_ENTRIES in every form
// the wire gives it (a plain object, or the tagged form {"$t": "dict", ...}
// at the top of a value, inside a plain mapping, holding another, with the
// key "$t" or a key that is no text): a write past the bound is refused in
// the same words whether it is read past it or built and written past it;
// one within it is stored as a mapping that keys walk through, and reads
// back the same, with the same entries, after a restart.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/value.hpp"
#include "link_reader.hpp"
#include "platform/razud/client.hpp"
#include "platform/razud/server_core.hpp"
#include "platform/razud/socket_io.hpp"
#include "platform/razud/stored.hpp"
#include "platform/razud/tcp_server.hpp"
#include "platform/razud/wire.hpp"
#include "served.hpp"
#include "standin_process.hpp"
#include "support/expect.hpp"

namespace {

namespace fs = std::filesystem;
using base::Value;
using platform::razud::Address;
using platform::razud::Connection;
using platform::razud::ServerCore;
using platform::razud::ServerOptions;
using razud_test::LinkReader;
using razud_test::Served;
using razud_test::open_link;
namespace wire = platform::razud::wire;

constexpr std::size_t kBound = 1000;

// {"0":0,"1":0,...} of `n` entries.
std::string plain(std::size_t n) {
  std::string out = "{";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += '"' + std::to_string(i) + "\":0";
  }
  return out + "}";
}

// The same in the tagged form: {"$t":"dict","v":[["0",0],...]}.
std::string tagged(std::size_t n) {
  std::string out = R"({"$t":"dict","v":[)";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += "[\"" + std::to_string(i) + "\",0]";
  }
  return out + "]}";
}

struct Form {
  const char* name;
  // The text of a value that holds a mapping of `n` entries.
  std::function<std::string(std::size_t n)> value;
  // The entries of the value beside those `n`.
  std::size_t extra;
  // The key of the inner mapping below the value's ('k'); empty for a
  // mapping that is kept whole (its keys are not all texts).
  std::string inner;
};

const std::vector<Form>& forms() {
  static const std::vector<Form> all = {
      {"plain", [](std::size_t n) { return R"({"inner":)" + plain(n) + "}"; }, 1, "k.inner"},
      {"tagged", [](std::size_t n) { return R"({"$t":"dict","v":[["inner",)" + plain(n) + "]]}"; }, 1, "k.inner"},
      {"tagged inside a plain mapping",
       [](std::size_t n) { return R"({"tagged":{"$t":"dict","v":[["inner",)" + plain(n) + "]]}}"; }, 2,
       "k.tagged.inner"},
      {"tagged, holding a tagged mapping",
       [](std::size_t n) { return R"({"$t":"dict","v":[["inner",)" + tagged(n) + "]]}"; }, 1, "k.inner"},
      {"tagged, with the key \"$t\"",
       [](std::size_t n) { return R"({"$t":"dict","v":[["$t","x"],["inner",)" + plain(n) + "]]}"; }, 2,
       "k.inner"},
      {"tagged, with a key that is no text",
       [](std::size_t n) { return R"({"$t":"dict","v":[[1,"x"],["inner",)" + plain(n) + "]]}"; }, 2, ""},
  };
  return all;
}

std::string update_line(int id, const std::string& key, const std::string& value) {
  return "{\"id\":" + std::to_string(id) + R"(,"method":"update","args":[")" + key + "\"," + value + "]}\n";
}

// The answer to `line`, sent on a link of its own.
std::string answer_to(int port, const std::string& line) {
  const int fd = open_link(port);
  EXPECT_TRUE(platform::razud::send_all(fd, line));
  const std::optional<std::string> answer = LinkReader(fd).next();
  ::close(fd);
  return answer.value_or("<no answer>");
}

// How a write of `entries` to 'k' is refused when the tree holds `held`.
std::string refusal(std::size_t entries, std::size_t held) {
  return wire::encode_error(
      Value(1), "ValueError",
      "update(): the value of 'k' holds " + std::to_string(entries) +
          " entries of mappings; with it the configuration tree and the instrument settings would hold " +
          std::to_string(held + entries + 1) + ", more than the " + std::to_string(kBound) +
          " that they may hold together (RAZUD_MAX_TREE_ENTRIES); nothing was stored");
}

class MappingForms : public ::testing::Test {
 protected:
  MappingForms() {
    dir = fs::temp_directory_path() / ("razud-forms-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~MappingForms() override { fs::remove_all(dir); }

  // A server of the bound, on the state in `name` when one is named.
  static std::unique_ptr<Served> serve(const std::optional<fs::path>& state = std::nullopt) {
    ServerOptions options;
    options.max_tree_entries = kBound;
    auto core = std::make_shared<ServerCore>(base::Dict{}, options);
    if (state) core->persist(state->string());
    return std::make_unique<Served>(core, [](platform::razud::TcpServer&) {});
  }

  fs::path dir;
};

}  // namespace

// Past the bound, read (the value alone passes it) or written (the tree
// holds the rest): refused in the words of the plain form, nothing stored.
TEST_F(MappingForms, PastTheBoundEveryFormIsRefusedInTheSameWords) {
  for (const Form& f : forms()) {
    SCOPED_TRACE(f.name);
    {
      SCOPED_TRACE("read past the bound");
      const auto s = serve();
      EXPECT_EQ(answer_to(s->server.port(), update_line(1, "k", f.value(1500))), refusal(1500 + f.extra, 0));
      EXPECT_EQ(s->core->state().tree_entries, 0u);
    }
    {
      SCOPED_TRACE("written past the bound");
      const auto s = serve();
      // 500 entries held: 'filler' and its 499.
      ASSERT_EQ(answer_to(s->server.port(), update_line(1, "filler", plain(499))), R"({"id":1,"result":null})");
      EXPECT_EQ(answer_to(s->server.port(), update_line(1, "k", f.value(600))), refusal(600 + f.extra, 500));
      EXPECT_EQ(s->core->state().tree_entries, 500u);
      EXPECT_EQ(Connection(Address{"127.0.0.1", s->server.port()}).query(".").as_dict().size(), 1u);
    }
  }
}

// Within the bound: stored as the mapping it is, its entries counted, keys
// walking through it (a query inside, a write under it), and the same after
// a restart, when a later write is not refused.
TEST_F(MappingForms, WithinTheBoundEveryFormIsAMappingThatReadsBackTheSameAfterARestart) {
  constexpr std::size_t kInner = 300;
  for (const Form& f : forms()) {
    SCOPED_TRACE(f.name);
    const fs::path state = dir / (std::to_string(&f - forms().data()) + ".state");
    const std::string text = f.value(kInner);
    Value expected = wire::decode(text);
    std::size_t entries = kInner + f.extra + 1;
    {
      const auto s = serve(state);
      ASSERT_EQ(answer_to(s->server.port(), update_line(1, "k", text)), R"({"id":1,"result":null})");
      Connection c(Address{"127.0.0.1", s->server.port()});
      EXPECT_EQ(c.query("k"), expected);
      EXPECT_EQ(s->core->state().tree_entries, entries);
      if (!f.inner.empty()) {
        EXPECT_EQ(c.query(f.inner + ".5"), Value(0));
        c.update(f.inner + ".new", Value(1));
        EXPECT_EQ(c.query(f.inner + ".new"), Value(1));
        ++entries;
        expected = c.query("k");
        EXPECT_EQ(s->core->state().tree_entries, entries);
      } else {
        // Kept whole: a write under it says why, and changes nothing.
        test_support::expect_error<base::TypeError>(
            [&] { c.update("k.inner.new", Value(1)); },
            "cannot write 'k.inner.new': 'k' holds a mapping whose keys are not all texts, which keys do not walk "
            "through");
        EXPECT_EQ(s->core->state().tree_entries, entries);
      }
    }
    SCOPED_TRACE("after a restart");
    const auto s = serve(state);
    Connection c(Address{"127.0.0.1", s->server.port()});
    EXPECT_EQ(c.query("k"), expected);
    EXPECT_EQ(s->core->state().tree_entries, entries);
    if (!f.inner.empty()) {
      EXPECT_EQ(c.query(f.inner + ".5"), Value(0));
      EXPECT_EQ(c.query(f.inner + ".new"), Value(1));
    }
    c.update("x", Value(1));
    EXPECT_EQ(s->core->state().tree_entries, entries + 1);
  }
}

// A message may come in the tagged form too ({"$t": "dict", "v": [["id", 1],
// ...]}): what it writes is kept as a plain message's is, so that keys walk
// through it or are refused alike, its entries count the same, and a restart
// reads back the tree it wrote.
TEST_F(MappingForms, ATaggedMessageWritesWhatAPlainOneWrites) {
  const auto tagged_update = [](const std::string& value) {
    return R"({"$t":"dict","v":[["id",1],["method","update"],["args",["k",)" + value + "]]]}\n";
  };
  {
    SCOPED_TRACE("read past the bound");
    const auto s = serve();
    EXPECT_EQ(answer_to(s->server.port(), tagged_update(forms()[0].value(1500))), refusal(1501, 0));
  }
  constexpr std::size_t kInner = 30;
  for (const Form& f : forms()) {
    SCOPED_TRACE(f.name);
    const fs::path state = dir / (std::to_string(&f - forms().data()) + ".state");
    const std::string text = f.value(kInner);
    const Value expected = wire::decode(text);
    const std::size_t entries = kInner + f.extra + 1;
    {
      const auto s = serve(state);
      ASSERT_EQ(answer_to(s->server.port(), tagged_update(text)), R"({"id":1,"result":null})");
      Connection c(Address{"127.0.0.1", s->server.port()});
      EXPECT_EQ(c.query("k"), expected);
      EXPECT_EQ(s->core->state().tree_entries, entries);
      if (f.inner.empty()) {
        test_support::expect_error<base::TypeError>(
            [&] { c.update("k.inner.new", Value(1)); },
            "cannot write 'k.inner.new': 'k' holds a mapping whose keys are not all texts, which keys do not walk "
            "through");
      } else {
        EXPECT_EQ(c.query(f.inner + ".5"), Value(0));
      }
    }
    SCOPED_TRACE("after a restart");
    const auto s = serve(state);
    Connection c(Address{"127.0.0.1", s->server.port()});
    EXPECT_EQ(c.query("k"), expected);
    EXPECT_EQ(s->core->state().tree_entries, entries);
    c.update("x", Value(1));
    EXPECT_EQ(s->core->state().tree_entries, entries + 1);
  }
}

// A record is no part of the tree: one whose mappings hold more entries
// than the tree may (read as its text, for a write to refuse) is stored as it
// was sent, and the tree's entries are as they were.
TEST_F(MappingForms, ARecordPastTheTreesBoundIsStoredWhole) {
  const auto s = serve();
  const int port = s->server.port();
  // One link: a task whose client's link closes goes no further.
  const int fd = open_link(port);
  LinkReader link(fd);
  ASSERT_TRUE(platform::razud::send_all(fd, R"({"id":1,"method":"task_begin","args":["T","iq_avg",1]})" "\n"));
  ASSERT_EQ(link.next().value_or("<no answer>").substr(0, 27), R"({"id":1,"result":{"tid":1,")");
  const std::string record = R"({"title":"T","meta":)" + plain(1500) + "}";
  ASSERT_TRUE(platform::razud::send_all(fd, R"({"id":2,"method":"task_end","args":[1,[],"finished","",)" + record +
                                                "]}\n"));
  EXPECT_EQ(link.next().value_or("<no answer>"), R"({"id":2,"result":1})");
  ::close(fd);
  Value expected = wire::decode(record);
  expected.as_dict().set(Value("rid"), Value(1));
  expected.as_dict().set(Value("tid"), Value(1));
  EXPECT_EQ(Connection(Address{"127.0.0.1", port}).get_data_by_rid(1), expected);
  EXPECT_EQ(s->core->state().tree_entries, 0u);
}
