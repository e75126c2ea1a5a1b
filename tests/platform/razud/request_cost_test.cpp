// What a request costs the stand-in while it is read: what reading it builds
// is counted at what it takes in memory (texts, lists kept as their text,
// mappings, nested mappings), links wait for room to build theirs as for
// room to read, and a value whose mappings hold more entries than the tree
// may is refused, in the words of the write that refuses it, before it is
// built whole.
#include <gtest/gtest.h>
#include <malloc.h>

#include <future>
#include <optional>
#include <regex>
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
#include "platform/razud/wire_read.hpp"
#include "served.hpp"
#include "standin_process.hpp"

namespace {

using base::Value;
using platform::razud::Address;
using platform::razud::Connection;
using platform::razud::ServerCore;
using platform::razud::ServerOptions;
using platform::razud::TcpServer;
using platform::razud::wire::detail::Building;
using platform::razud::wire::detail::BuildingScope;
using razud_test::LinkReader;
using razud_test::Served;
using razud_test::open_link;
using razud_test::seconds_since;
using Clock = std::chrono::steady_clock;

// {"0":0,"1":0,...} of `n` entries.
std::string mapping(std::size_t n, std::size_t from = 0) {
  std::string out = "{";
  for (std::size_t i = from; i < from + n; ++i) {
    if (i > from) out += ',';
    out += '"';
    out += std::to_string(i);
    out += "\":0";
  }
  return out + "}";
}

// {"m0":{...},"m1":{...},...}: `outer` mappings of `inner` entries each.
std::string nested(std::size_t outer, std::size_t inner) {
  std::string out = "{";
  for (std::size_t i = 0; i < outer; ++i) {
    if (i > 0) out += ',';
    out += "\"m";
    out += std::to_string(i);
    out += "\":";
    out += mapping(inner);
  }
  return out + "}";
}

// {"kkk...k0":"vvv...",...}: `n` entries, keys and texts too long to be
// held in place.
std::string long_keys(std::size_t n) {
  std::string out = "{";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += '"';
    out.append(40, 'k');
    out += std::to_string(i);
    out += "\":\"";
    out.append(100, 'v');
    out += '"';
  }
  return out + "}";
}

std::string list(std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += std::to_string(i);
  }
  return out + "]";
}

std::string key_of(int k) {
  std::string key(1, 'k');
  key += std::to_string(k);
  return key;
}

std::string update_line(int id, const std::string& key, const std::string& value) {
  return "{\"id\":" + std::to_string(id) + ",\"method\":\"update\",\"args\":[\"" + key + "\"," + value + "]}\n";
}

// The bytes that the heap gives out now (0 where the heap does not tell,
// as under a sanitizer).
std::size_t heap_used() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Until `done` holds (a minute at most).
template <class F>
bool within_a_minute(F done) {
  for (const auto t0 = Clock::now(); seconds_since(t0) < 60; std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
    if (done()) return true;
  }
  return done();
}

struct Costed {
  const char* what;
  std::string value;
};

}  // namespace

// What a request's reading builds is counted at no less than the heap gives
// it, and at no more than thrice that, for each kind of value.
TEST(RequestCost, WhatReadingARequestBuildsIsCountedAtWhatItTakes) {
  const std::vector<Costed> cases = {
      {"a text", "\"" + std::string(4'000'000, 'v') + "\""},
      {"a mapping of long keys and texts", long_keys(20'000)},
      {"a list (kept as its text)", list(300'000)},
      {"a mapping", mapping(200'000)},
      {"nested mappings", nested(2'000, 100)},
  };
  for (const Costed& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string line = update_line(1, "k", c.value);
    Building building;
    const std::size_t before = heap_used();
    std::optional<platform::razud::wire::Request> req;
    {
      const BuildingScope scope(building);
      req = platform::razud::wire::decode_request(line);
    }
    const std::size_t taken = heap_used() - before;
    if (before == 0) GTEST_SKIP() << "the heap does not tell what it gives out here";
    // (The heap gives large blocks in whole pages.)
    EXPECT_GE(building.built + 16384, taken);
    EXPECT_LE(building.built, 3 * taken + 16384);
  }
}

// A value whose mappings hold more entries than the bound is built no
// further than the bound: it is kept as its text, its entries counted (at
// any depth, in every form the wire gives a mapping), whether it is an
// argument, a keyword argument or the value of a pair of a list that a
// method opens.
TEST(RequestCost, AValuePastTheEntriesIsKeptAsItsTextWithItsEntries) {
  // (Each of them would take some 11 MB built whole.)
  const std::string big = mapping(50'000);
  const std::string deep = nested(100, 500);  // 100 + 50,000 entries
  // The same mapping in the tagged form.
  std::string tagged_big = R"({"$t":"dict","v":[)";
  for (std::size_t i = 0; i < 50'000; ++i) tagged_big += (i ? ",[\"" : "[\"") + std::to_string(i) + "\",0]";
  tagged_big += "]}";
  struct Case {
    const char* what;
    std::string line;
    std::size_t entries;
    std::size_t top;  // the entries of the value's own mapping
  };
  const std::vector<Case> cases = {
      {"an argument", update_line(1, "k", big), 50'000, 50'000},
      {"nested mappings", update_line(1, "k", deep), 50'100, 100},
      {"a keyword argument",
       "{\"id\":1,\"method\":\"update\",\"args\":[\"k\"],\"kwargs\":{\"value\":" + big + "}}", 50'000, 50'000},
      {"a tagged mapping", update_line(1, "k", tagged_big), 50'000, 50'000},
      {"a tagged mapping holding one", update_line(1, "k", R"({"$t":"dict","v":[["in",)" + big + "]]}"), 50'001,
       1},
      {"a tagged mapping holding a tagged one",
       update_line(1, "k", R"({"$t":"dict","v":[["in",)" + tagged_big + "]]}"), 50'001, 1},
      {"a tagged mapping inside a plain one",
       update_line(1, "k", R"({"m":{"$t":"dict","v":[["in",)" + big + "]]}}"), 50'002, 1},
      {"a tagged mapping with a key that is no text",
       update_line(1, "k", R"({"$t":"dict","v":[[1,"x"],["in",)" + big + "]]}"), 50'002, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Building building;
    building.max_entries = 1'000;
    // The room it asks for, from none.
    std::size_t asked = 0;
    building.room = [&](std::size_t bytes) { asked += bytes; };
    const BuildingScope scope(building);
    platform::razud::wire::Request req = platform::razud::wire::decode_request(c.line);
    const Value& v = req.args.size() == 2 ? req.args[1] : *req.kwargs.find_text("value");
    const auto* kept = platform::razud::wire::encoded_of(v);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->kind(), base::Kind::Dict);
    EXPECT_EQ(platform::razud::wire::entries(v), c.entries);
    EXPECT_EQ(platform::razud::wire::decode(kept->text()).as_dict().size(), c.top);
    // It was built no further than the bound (some 220 kB, where the whole
    // would take 11 MB), and what was built of it is not counted: only the
    // text kept.
    EXPECT_LT(asked, 2'000'000u);
    EXPECT_LT(building.built, c.line.size() + 4096);
  }
  // The pairs of a list opened, each value on its own.
  Building building;
  building.max_entries = 1'000;
  const BuildingScope scope(building);
  const Value pairs = platform::razud::wire::opened_pairs(
      platform::razud::wire::encoded(base::Kind::List, "[[\"a\"," + mapping(900) + "],[\"b\"," + big + "]]"));
  ASSERT_EQ(pairs.as_list().size(), 2u);
  EXPECT_TRUE(pairs.as_list()[0].as_list()[1].is_dict());
  EXPECT_EQ(platform::razud::wire::entries(pairs.as_list()[1].as_list()[1]), 50'000u);
  EXPECT_NE(platform::razud::wire::encoded_of(pairs.as_list()[1].as_list()[1]), nullptr);
}

// A write of a value past the entries, read off a link that keeps it as its
// text, is refused in the very words of the write that reads it whole, and
// stores nothing.
TEST(RequestCost, AValuePastTheEntriesIsRefusedInTheWordsOfItsWrite) {
  const std::string big = mapping(5'000, 7);
  struct Case {
    const char* method;
    base::List args;
    std::string line;
  };
  const Value value = platform::razud::wire::decode(big);
  const std::vector<Case> cases = {
      {"update", {Value("k"), value}, update_line(1, "k", big)},
      {"update", {Value("a.b"), platform::razud::wire::decode("{\"m\":" + big + "}")},
       update_line(1, "a.b", "{\"m\":" + big + "}")},
      {"write", {Value("dev"), value},
       "{\"id\":1,\"method\":\"write\",\"args\":[\"dev\"," + big + "]}\n"},
      {"batchup", {base::List{base::List{Value("a"), Value(1)}, base::List{Value("k"), value}}},
       "{\"id\":1,\"method\":\"batchup\",\"args\":[[[\"a\",1],[\"k\"," + big + "]]]}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 40));
    ServerOptions options;
    options.max_tree_entries = 1'000;
    const auto core = std::make_shared<ServerCore>(base::dict({{"x", base::dict({{"y", 1}})}}).as_dict(), options);
    // The words of the write that reads the value whole, in process.
    std::string words;
    try {
      core->call(c.method, c.args);
      ADD_FAILURE() << "not refused in process";
    } catch (const base::ValueError& e) {
      words = e.message();
    }
    ASSERT_NE(words.find(" entries of mappings; "), std::string::npos) << words;
    Served s(core, [](TcpServer&) {});
    const int fd = open_link(s.server.port());
    ASSERT_TRUE(platform::razud::send_all(fd, c.line));
    const std::optional<std::string> answer = LinkReader(fd).next();
    ::close(fd);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, platform::razud::wire::encode_error(Value(1), "ValueError", words));
    EXPECT_EQ(Connection(Address{"127.0.0.1", s.server.port()}).query("").as_dict().size(), 1u);
  }
}

// Links that each send a large mapping at once build them in turn: what
// all of them hold stays within the bound and one request, and every one
// is stored.
TEST(RequestCost, MappingsSentAtOnceAreBuiltInTurnWithinTheBound) {
  // (Each request counts some 47 MB, its text 4.4 MB.)
  constexpr std::size_t kBound = 60'000'000;
  constexpr int kLinks = 4;
  constexpr std::size_t kEntries = 200'000;
  Served s([](TcpServer& t) { t.max_unserved = kBound; });
  // What one such request counts, sent alone: at least its text twice and
  // its entries.
  {
    const std::string alone = update_line(9, "alone", mapping(kEntries));
    const int fd = open_link(s.server.port());
    ASSERT_TRUE(platform::razud::send_all(fd, alone));
    EXPECT_EQ(LinkReader(fd).next(), std::optional<std::string>(R"({"id":9,"result":null})"));
    ::close(fd);
    EXPECT_GE(s.server.most_unserved_bytes(), 2 * alone.size() + kEntries * sizeof(base::Dict::Entry));
  }
  const std::size_t one = s.server.most_unserved_bytes();
  std::vector<int> links;
  std::vector<std::string> lines;
  std::size_t heads = 0;
  for (int k = 0; k < kLinks; ++k) {
    links.push_back(open_link(s.server.port()));
    lines.push_back(update_line(k + 1, key_of(k), mapping(kEntries, kEntries * k)));
    // All but the end of each line first, then the ends all together.
    ASSERT_TRUE(platform::razud::send_all(links.back(), lines.back().substr(0, lines.back().size() - 3)));
    heads += 2 * (lines.back().size() - 3);
  }
  ASSERT_TRUE(within_a_minute([&] { return s.server.unserved_bytes() == heads; }));
  s.server.most_unserved_bytes(true);
  for (int k = 0; k < kLinks; ++k) ASSERT_TRUE(platform::razud::send_all(links[k], "]}\n"));
  for (int k = 0; k < kLinks; ++k) {
    EXPECT_EQ(LinkReader(links[k]).next(), "{\"id\":" + std::to_string(k + 1) + ",\"result\":null}");
  }
  // (The request begun first builds past the bound while the others take
  // what room there is, a step at a time.)
  EXPECT_GT(s.server.most_unserved_bytes(), kBound / 2);
  EXPECT_LE(s.server.most_unserved_bytes(), kBound + one + kLinks * Building::kStep);
  // Served, each request gives back all that it counted while its link is
  // still open (a link's end gives back whatever it held anyway).
  EXPECT_TRUE(within_a_minute([&] { return s.server.unserved_bytes() == 0; })) << s.server.unserved_bytes();
  for (const int fd : links) ::close(fd);
  Connection c(Address{"127.0.0.1", s.server.port()});
  for (int k = 0; k < kLinks; ++k) EXPECT_EQ(c.query(key_of(k)).as_dict().size(), kEntries);
}

// A request whose line was read but whose parsed form finds no room within
// room_wait is refused in words naming the bound, and its link goes on.
TEST(RequestCost, AParsedFormThatFindsNoRoomIsRefusedInWords) {
  Served s([](TcpServer& t) {
    t.max_unserved = 30'000'000;
    t.room_wait = std::chrono::milliseconds(1000);
  });
  // A request begun first holds 8 MB, counted, and is read on.
  const int first = open_link(s.server.port());
  const std::string head = "{\"id\":1,\"method\":\"update\",\"args\":[\"first\",\"" + std::string(4'000'000, 'v');
  ASSERT_TRUE(platform::razud::send_all(first, head));
  ASSERT_TRUE(within_a_minute([&] { return s.server.unserved_bytes() == 2 * head.size(); }));
  const int second = open_link(s.server.port());
  auto sent = std::async(std::launch::async, [&] {
    return platform::razud::send_all(second, update_line(7, "second", mapping(300'000)) +
                                                 "{\"id\":8,\"method\":\"query\",\"args\":[\"x\"]}\n");
  });
  LinkReader answers(second);
  const std::optional<std::string> refused = answers.next();
  ASSERT_TRUE(refused);
  EXPECT_TRUE(std::regex_match(
      *refused,
      std::regex(R"(\{"id":7,"error":\{"kind":"MemoryError","message":"update\(\): reading its request takes \d+ )"
                 R"(bytes so far \(its text, and its parsed form as far as it is built\), and with the \d+ bytes of )"
                 R"(requests that other links hold, the server would pass its --max-unserved-bytes \(30000000 )"
                 R"(bytes\); no room came for 1 s: the request was not served: ask again once they have been )"
                 R"(served"\}\})")))
      << refused->substr(0, 400);
  EXPECT_EQ(answers.next(), std::optional<std::string>(
                                R"({"id":8,"error":{"kind":"KeyError","message":"'x'"}})"));
  EXPECT_TRUE(sent.get());
  EXPECT_TRUE(within_a_minute([&] { return s.server.unserved_bytes() == 2 * head.size(); }));
  ::close(first);
  ::close(second);
}
