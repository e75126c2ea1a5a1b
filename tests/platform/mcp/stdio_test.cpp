#include <gtest/gtest.h>

#include <sstream>

#include "child.hpp"
#include "support.hpp"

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
                               input);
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
  const std::string input = input_of({call(1, "sleep", {{"seconds", 0.5}}), request(2, "ping")});
  auto r = mcp_test::run_child({mcp_test::e2e_server_path(), "--transport", "stdio"}, input);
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
