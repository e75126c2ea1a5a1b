// The stand-in's answers are in the form of messages whatever carried their
// values (a small value, a large one made as its text, the tree's kept
// text, a snapshot or record read off the store): an int beyond 64 bits is a
// plain JSON number in every one. And an answer line takes over only a text
// made for that one answer, never one that something else may hold.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.hpp"
#include "link_reader.hpp"
#include "platform/razud/server_core.hpp"
#include "platform/razud/socket_io.hpp"
#include "platform/razud/stored.hpp"
#include "platform/razud/wire.hpp"
#include "served.hpp"
#include "standin_process.hpp"
#include "support/expect.hpp"
#include "support/temp_dir.hpp"

namespace {

using base::Value;
using platform::razud::ServerCore;
using platform::razud::TcpServer;
namespace wire = platform::razud::wire;
using razud_test::LinkReader;
using razud_test::Served;
using razud_test::open_link;

const std::string kHuge = "1180591620717411303424";  // 2**70

// What a client reads of `line`: whether it holds 2**70 as a plain number
// and no tagged int.
void expect_plain(const std::string& line) {
  EXPECT_NE(line.find(":" + kHuge), std::string::npos) << line.substr(0, 200);
  EXPECT_EQ(line.find("\"$t\":\"int\""), std::string::npos) << line.substr(0, 200);
  const wire::Answer a = wire::decode_answer(line);
  EXPECT_TRUE(a.ok) << a.message;
}

}  // namespace

// Every road of an answer: a small value, a value of a megabyte or more, the
// whole tree, the snapshot of the tree now and of a task, a task's start,
// an instrument setting, a record read beside the requests (a state in a
// file) and one read under the server's lock (a state in memory).
TEST(AnswerForms, IntsBeyond64BitsArePlainNumbersOnEveryRoad) {
  for (const bool in_file : {true, false}) {
    SCOPED_TRACE(in_file ? "a state in a file" : "a state in memory");
    test_support::TempDir dir;
    auto core = std::make_shared<ServerCore>(base::Dict{});
    if (in_file) core->persist((dir.path() / "state").string());
    Served s(core, [](TcpServer&) {});
    const int fd = open_link(s.server.port());
    LinkReader reader(fd);
    const std::string pad(1'200'000, 'p');
    const auto ask = [&](const std::string& method, const std::string& args) {
      EXPECT_TRUE(platform::razud::send_all(
          fd, "{\"id\":1,\"method\":\"" + method + "\",\"args\":" + args + "}\n"));
      const auto line = reader.next();
      return line ? *line : std::string("(the link's end)");
    };
    ASSERT_EQ(ask("update", "[\"n\"," + kHuge + "]"), "{\"id\":1,\"result\":null}");
    ASSERT_EQ(ask("update", "[\"big\",{\"n\":" + kHuge + ",\"pad\":\"" + pad + "\"}]"), "{\"id\":1,\"result\":null}");
    ASSERT_EQ(ask("write", "[\"n\"," + kHuge + "]"), "{\"id\":1,\"result\":null}");
    const std::string begun = ask("task_begin", "[\"Rabi\",\"iq_avg\",1]");
    expect_plain(begun);
    ASSERT_EQ(ask("task_end", "[1,[],\"finished\",\"\",{\"n\":" + kHuge + ",\"pad\":\"" + pad + "\"}]"),
              "{\"id\":1,\"result\":1}");
    for (const auto& [method, args] : std::vector<std::pair<std::string, std::string>>{
             {"query", "[\"n\"]"},
             {"query", "[\"big\"]"},
             {"query", "[\".\"]"},
             {"snapshot", "[]"},
             {"snapshot", "[1]"},
             {"read", "[\"n\"]"},
             {"get_data_by_rid", "[1]"},
             {"task_begin", "[\"Rabi\",\"iq_avg\",1]"},
         }) {
      SCOPED_TRACE(method + args);
      expect_plain(ask(method, args));
    }
    ::close(fd);
  }
}

// A stored document's tagged ints, however it spaces them, are written plain
// in a message; a text that only reads like one, and the int arrays' dtype,
// are left as they are; an int past the messages' digit limit is refused
// with Python's words, as a small one is.
TEST(AnswerForms, AStoredTextIsWrittenInTheFormOfMessages) {
  const struct {
    std::string stored;
    std::string message;  // empty: as stored
  } cases[] = {
      {R"({"a":{"$t":"int","v":["-1267650600228229401496703205376"]}})", R"({"a":-1267650600228229401496703205376})"},
      {R"({"a": {"$t" : "int", "v": ["1180591620717411303424"]}, "b": [1]})", R"({"a":1180591620717411303424,"b":[1]})"},
      {R"({"a":"{\"$t\":\"int\",\"v\":[\"5\"]}"})", ""},
      {R"({"a":{"$t":"array","dtype":"int","shape":[2],"v":[1,2]}})", ""},
      {R"({"a":["int","$t"]})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    const std::string expected = "{\"id\":1,\"result\":" + (c.message.empty() ? c.stored : c.message) + "}";
    EXPECT_EQ(wire::encode_result(Value(1), wire::encoded(base::Kind::Dict, c.stored)), expected);
    EXPECT_EQ(wire::encode_result(Value(1), wire::answer_text(base::Kind::Dict, c.stored)), expected);
  }
  const std::string digits(5000, '7');
  test_support::expect_error<base::ValueError>(
      [&] {
        wire::encode_result(Value(1), wire::answer_text(base::Kind::Dict, "{\"a\":{\"$t\":\"int\",\"v\":[\"" +
                                                                              digits + "\"]}}"));
      },
      "Exceeds the limit (4300 digits) for integer string conversion; use sys.set_int_max_str_digits() to increase "
      "the limit");
}

// Only a text made for one answer becomes the answer line in place; a text
// that another holder may read, even the last one left, is copied.
TEST(AnswerForms, AnAnswerLineTakesOverOnlyATextMadeForIt) {
  const std::string text = "[" + std::string(100'000, '1') + "]";
  Value made = wire::answer_text(base::Kind::List, text);
  const char* where = wire::encoded_of(made)->text().data();
  const std::string line = wire::encode_result(Value(3), std::move(made));
  EXPECT_EQ(line, "{\"id\":3,\"result\":" + text + "}");
  EXPECT_EQ(line.data(), where) << "made in place";

  Value kept = wire::encoded(base::Kind::List, text);
  const wire::Encoded* e = wire::encoded_of(kept);
  Value held = kept;
  EXPECT_EQ(wire::encode_result(Value(3), std::move(held)), line);
  EXPECT_EQ(e->text(), text);
  // (The last holder's text is copied too.)
  EXPECT_EQ(wire::encode_result(Value(3), std::move(kept)), line);
}

// One holder of a kept text reads it and lets it go while another makes an
// answer of it: the answer never takes the text from under the reader (the
// thread sanitizer tells a take that races with the read).
TEST(AnswerForms, AKeptTextIsReadBesideAnAnswerMadeOfIt) {
  const std::string text = "[" + std::string(1'000'000, '2') + "]";
  for (int round = 0; round < 50; ++round) {
    Value kept = wire::encoded(base::Kind::List, text);
    Value other = kept;
    std::size_t read = 0;
    std::thread reader([&read, held = std::move(other)]() mutable {
      read = wire::encoded_of(held)->text().size();
      held = Value();
    });
    const std::string line = wire::encode_result(Value(1), std::move(kept));
    reader.join();
    EXPECT_EQ(read, text.size());
    EXPECT_EQ(line, "{\"id\":1,\"result\":" + text + "}");
  }
}
