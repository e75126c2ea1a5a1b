#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>

#include "child.hpp"
#include "support.hpp"
#include "support/sanitizer.hpp"

using mcp_test::call;
using mcp_test::request;
using ojson = nlohmann::ordered_json;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string input_of(const std::vector<ojson>& messages) {
  std::string text;
  for (const auto& m : messages) text += m.dump() + "\n";
  return text;
}

}  // namespace

TEST(Stdio, NothingAToolPrintsReachesTheProtocol) {
  const std::string input = input_of({
      request(1, "initialize", {{"protocolVersion", "2025-06-18"}}),
      {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}},
      call(2, "noisy"),
      call(3, "echo", {{"text", "after the noise"}}),
  });
  auto r = mcp_test::run_child({mcp_test::e2e_server_path(), "--transport", "stdio", "--banner", "--after",
                                "standard output is back"},
                               input, 3);
  EXPECT_EQ(r.status, 0) << r.err;
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  std::map<int, ojson> answers;
  for (std::size_t i = 0; i < 3; ++i) {
    ojson j = ojson::parse(lines[i]);
    answers[j["id"].get<int>()] = j;
  }
  EXPECT_EQ(answers[1]["result"]["serverInfo"]["name"], "korvendal-test");
  EXPECT_EQ(answers[2]["result"]["content"][0]["text"], "quiet");
  EXPECT_EQ(answers[3]["result"]["content"][0]["text"], "after the noise");
  EXPECT_EQ(lines[3], "standard output is back");
  for (const char* noise : {"printf noise", "cout noise", "base noise", "raw noise", "child noise",
                            "Serving MCP server 'korvendal-test' (7 tools) over stdio"})
    EXPECT_NE(r.err.find(noise), std::string::npos) << noise << " missing from stderr:\n" << r.err;
}

TEST(Stdio, PingIsAnsweredWhileAToolRuns) {
  const std::string input = input_of({call(1, "sleep", {{"seconds", 2.0}}), request(2, "ping")});
  auto r = mcp_test::run_child({mcp_test::e2e_server_path(), "--transport", "stdio"}, input, 2);
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0], R"({"jsonrpc":"2.0","id":2,"result":{}})");
  EXPECT_EQ(ojson::parse(lines[1])["result"]["content"][0]["text"], "slept");
}

TEST(Stdio, MalformedLinesGetErrorsAndServingGoesOn) {
  const std::string input = "{broken\n\n   \n" + request(1, "ping").dump() + "\r\n" + "[1]\n" +
                            request(2, "ping").dump();  // the last line has no line break
  auto r = mcp_test::run_child({mcp_test::e2e_server_path(), "--transport", "stdio"}, input);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(lines_of(r.out),
            (std::vector<std::string>{
                R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: the message is not valid JSON"}})",
                R"({"jsonrpc":"2.0","id":1,"result":{}})",
                R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: batches are not supported"}})",
                R"({"jsonrpc":"2.0","id":2,"result":{}})",
            }));
}

TEST(Stdio, OversizedLineIsRefusedWithoutLosingTheNext) {
  const std::string input = std::string(9u << 20, 'x') + "\n" + request(1, "ping").dump() + "\n";
  auto r = mcp_test::run_child({mcp_test::e2e_server_path(), "--transport", "stdio"}, input);
  EXPECT_EQ(lines_of(r.out),
            (std::vector<std::string>{
                R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: message larger than 8388608 bytes"}})",
                R"({"jsonrpc":"2.0","id":1,"result":{}})",
            }));
}

TEST(Stdio, AReservingProgramKeepsStandardOutputForTheProtocolFromStartToEnd) {
  const std::string input = input_of({
      request(1, "initialize", {{"protocolVersion", "2025-06-18"}}),
      call(2, "noisy"),
      call(3, "echo", {{"text", "still here"}}),
  });
  auto r = mcp_test::run_child({mcp_test::e2e_server_path(), "--reserve-stdio", "--transport", "stdio", "--banner",
                                "--after", "printed after serving"},
                               input, 3);
  EXPECT_EQ(r.status, 0) << r.err;
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  for (const auto& line : lines) EXPECT_EQ(ojson::parse(line)["jsonrpc"], "2.0") << line;
  // Once reserved, standard output stays the protocol's even after serving.
  EXPECT_NE(r.err.find("printed after serving"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("child noise"), std::string::npos) << r.err;
}

TEST(Stdio, ThreeThousandQueuedCallsUnderAFourGigabyteAddressSpaceAreAllAnswered) {
  std::vector<ojson> calls;
  for (int id = 1; id <= 3000; ++id) calls.push_back(call(id, "sleep", {{"seconds", 0.001}}));
  const std::string bound = kvtest::bound_applies("the server's address space") ? "ulimit -v 4194304 && " : "";
  auto r = mcp_test::run_child(
      {"/bin/sh", "-c", bound + "exec \"$0\" --transport stdio", mcp_test::e2e_server_path()},
      input_of(calls), 3000);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<int> seen(3001, 0);
  for (const auto& line : lines_of(r.out)) {
    const ojson j = ojson::parse(line);
    ASSERT_EQ(j["result"]["content"][0]["text"], "slept") << line;
    ++seen.at(j["id"].get<std::size_t>());
  }
  for (int id = 1; id <= 3000; ++id) ASSERT_EQ(seen[id], 1) << id;
}

TEST(Stdio, ACallThatFindsTheQueueFullGetsAnErrorAnswer) {
  // Each call sleeps a second: ample time for the three to arrive while the
  // first runs, even on a busy machine.
  const std::string input = input_of({call(1, "sleep", {{"seconds", 1.0}}), call(2, "sleep", {{"seconds", 1.0}}),
                                      call(3, "sleep", {{"seconds", 1.0}})});
  auto r = mcp_test::run_child({"/usr/bin/env", "KORVENDAL_MCP_WORKERS=1", "KORVENDAL_MCP_MAX_QUEUED=1",
                                mcp_test::e2e_server_path(), "--transport", "stdio"},
                               input, 3);
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  // With one thread and room for one waiting call, at least one of three
  // calls sent at once is refused (which ones depends on how soon the
  // worker takes the first): every call gets one answer, and refusals come
  // at once, before the answers of the calls that run.
  std::set<int> ids;
  int refused = 0;
  bool ran = false;
  for (const auto& line : lines) {
    const ojson j = ojson::parse(line);
    ids.insert(j["id"].get<int>());
    if (j.contains("error")) {
      EXPECT_FALSE(ran) << r.out;
      EXPECT_EQ(j["error"]["code"], -32002);
      EXPECT_EQ(j["error"]["message"],
                "Server busy: 1 tool calls are waiting already (the most allowed); try again later");
      ++refused;
    } else {
      ran = true;
    }
  }
  EXPECT_EQ(ids, (std::set<int>{1, 2, 3}));
  EXPECT_GE(refused, 1);
  EXPECT_TRUE(ran);
}

// The call would sleep two minutes and hold the one thread; cancelled, it
// ends at once, and the call after it is served (a minute leaves room for a
// busy machine). The input ends once both answers came.
TEST(Stdio, ACancelledCallStopsAndGetsNoAnswer) {
  const std::string input =
      input_of({call(1, "sleep", {{"seconds", 120}}),
                {{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 1}}}},
                call(3, "sleep", {{"seconds", 0.01}}), request(2, "ping")});
  const auto start = std::chrono::steady_clock::now();
  auto r = mcp_test::run_child(
      {"/usr/bin/env", "KORVENDAL_MCP_WORKERS=1", mcp_test::e2e_server_path(), "--transport", "stdio"}, input, 2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  std::map<int, ojson> answers;
  for (const auto& line : lines_of(r.out)) answers[ojson::parse(line)["id"].get<int>()] = ojson::parse(line);
  ASSERT_EQ(answers.size(), 2u) << r.out;
  EXPECT_EQ(answers[2].dump(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  EXPECT_EQ(answers[3]["result"]["content"][0]["text"], "slept") << r.out;
}

// The end of the input cancels the call that runs and the one that waits
// for the thread (ten minutes each): the server ends at once, whether or
// not the program reserved standard input and output, and answers each
// with an error that names the stop, for a client that still reads. A
// minute tells that from waiting them out on a busy machine.
TEST(Stdio, TheEndOfTheInputCancelsTheCallsInProgress) {
  for (const bool reserved : {false, true}) {
    SCOPED_TRACE(reserved ? "reserved" : "not reserved");
    std::vector<std::string> argv{"/usr/bin/env", "KORVENDAL_MCP_WORKERS=1", mcp_test::e2e_server_path(),
                                  "--transport", "stdio", "--after", "served"};
    if (reserved) argv.push_back("--reserve-stdio");
    const std::string input =
        input_of({call(1, "sleep", {{"seconds", 600}}), call(2, "sleep", {{"seconds", 600}}), request(3, "ping")});
    const auto start = std::chrono::steady_clock::now();
    auto r = mcp_test::run_child(argv, input, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_EQ(r.status, 0) << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), reserved ? 3u : 4u) << r.out;
    EXPECT_EQ(lines[0], R"({"jsonrpc":"2.0","id":3,"result":{}})");
    const std::set<std::string> stopped(lines.begin() + 1, lines.begin() + 3);
    const auto error = [](int id) {
      return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
             R"(,"error":{"code":-32000,"message":"sleep was cancelled: the server is stopping at the end of its )"
             R"(input"}})";
    };
    EXPECT_EQ(stopped, (std::set<std::string>{error(1), error(2)})) << r.out;
    // Nothing more on the protocol's stream: "served" goes to standard error
    // once standard output is reserved.
    EXPECT_NE((reserved ? r.err : r.out).find("served"), std::string::npos) << r.out << r.err;
  }
}
