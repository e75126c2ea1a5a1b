/*
 * Checks the MCP request handling of Server and Dispatcher: parsing JSON-RPC text with
 * parse_message, negotiating the version on initialize, the schemas of tools/list, argument
 * checking and result text of tools/call, error codes, tool registration, and cancellation. The
 * Protocol fixture registers seven tools on a Server whose descriptions and server info come from
 * a YAML fixture, and it sends messages through handle, which returns an answer, or nothing for
 * notifications and client responses. The ProtocolCancel tests drive a Dispatcher directly.
 * accept_call takes a tools/call message into a PendingCall, while cancel, the cancelled
 * notification and cancel_all mark call tokens by session and id. run then executes the tool or
 * gives the answer a cancellation calls for.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel.hpp"
#include "base/errors.hpp"
#include "base/int_text.hpp"
#include "platform/mcp/protocol.hpp"
#include "platform/mcp/server.hpp"
#include "support.hpp"

using namespace platform::mcp;
using mcp_test::call;
using mcp_test::request;
using ojson = nlohmann::ordered_json;

namespace {

class Protocol : public ::testing::Test {
 protected:
  // The tools are registered in this order, and tools/list returns them in the same order: echo is
  // tools[0], add tools[1], crash tools[3] and args tools[4].
  Protocol() : server(mcp_test::fixture("e2e_tools.yaml")) {
    server.tool({"echo", {{"text", Type::Text}}, Type::Text,
                 [](const base::Dict& a) { return a.at("text"); }});
    // Parameter b defaults to 0, so add can be called with a alone.
    server.tool({"add", {{"a", Type::Real}, {"b", Type::Real, base::Value(0)}}, std::nullopt,
                 [](const base::Dict& a) -> base::Value {
                   // Two integers stay an exact integer ({2, 3} gives "5"). Otherwise both sides
                   // are converted to real, so 2.5 plus the default 0 gives "2.5".
                   if (a.at("a").is_int() && a.at("b").is_int()) return a.at("a").as_int() + a.at("b").as_int();
                   return a.at("a").to_real() + a.at("b").to_real();
                 }});
    server.tool({"fail", {}, std::nullopt,
                 [](const base::Dict&) -> base::Value { throw base::KeyError("'Q9'"); }});
    server.tool({"crash", {}, std::nullopt,
                 [](const base::Dict&) -> base::Value { throw std::runtime_error("plain failure"); }});
    // The tool returns the repr of the whole argument dict, so a call shows which defaults were
    // filled in; read defaults to null.
    server.tool({"args", {{"qubits", Type::ListText, base::list({"Q0", "Q1"})},
                          {"stage", Type::Integer, base::Value(1)},
                          {"read", Type::ListText, base::Value()}},
                 std::nullopt, [](const base::Dict& a) { return base::Value(a).repr(); }});
    server.tool({"record", {}, std::nullopt, [](const base::Dict&) { return base::Value(7); }});
    server.tool({"nothing", {}, std::nullopt, [](const base::Dict&) { return base::Value(); }});
  }

  ojson answer(const ojson& msg) {
    // Every message sent through answer must produce a reply; when none comes the failure is
    // recorded, and a null JSON is returned so the test can go on.
    auto a = server.handle(msg);
    EXPECT_TRUE(a.has_value()) << msg.dump();
    return a.value_or(ojson());
  }
  // The text and isError flag of a tools/call result.
  std::pair<std::string, bool> tool_result(const std::string& tool, ojson arguments = ojson::object()) {
    // Every call made here uses id 5, and only the result is inspected.
    ojson a = answer(call(5, tool, std::move(arguments)));
    EXPECT_TRUE(a.contains("result")) << a.dump();
    const ojson& r = a["result"];
    EXPECT_EQ(r["content"].size(), 1u);
    EXPECT_EQ(r["content"][0]["type"], "text");
    // isError is read as a bool, so a result lacking it would throw here.
    return {r["content"][0]["text"].get<std::string>(), r["isError"].get<bool>()};
  }

  Server server;
};

}  // namespace

TEST_F(Protocol, InitializeNegotiatesTheVersion) {
  const std::pair<ojson, const char*> cases[] = {
      {"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"},
      {"2024-11-05", "2025-11-25"}, {"1999-01-01", "2025-11-25"}, {nullptr, "2025-11-25"},
  };
  // The three versions listed first are echoed back. Any other requested version, or none at all
  // (the null row), is answered with "2025-11-25".
  for (const auto& [asked, expected] : cases) {
    ojson params = {{"capabilities", ojson::object()}, {"clientInfo", {{"name", "t"}, {"version", "1"}}}};
    // A null in the table means that no protocolVersion is sent.
    if (!asked.is_null()) params["protocolVersion"] = asked;
    ojson a = answer(request(1, "initialize", params));
    EXPECT_EQ(a["result"]["protocolVersion"], expected) << asked;
  }
  ojson a = answer(request(1, "initialize", {{"protocolVersion", "2025-06-18"}}));
  // ordered_json keeps the insertion order of keys, so the whole answer can be compared as one
  // dumped string.
  EXPECT_EQ(a.dump(),
            R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18",)"
            R"("capabilities":{"tools":{"listChanged":false}},)"
            R"("serverInfo":{"name":"korvendal-test","version":"9.9.9","title":"Korvendal test server"},)"
            R"("instructions":"Tools for testing the MCP framework."}})");
  // A version given as a number rather than a string is invalid params, code -32602.
  EXPECT_EQ(answer(request(2, "initialize", {{"protocolVersion", 20250618}}))["error"]["code"], -32602);
}

TEST_F(Protocol, PingAndNotifications) {
  // The string id "p" is echoed as it was sent, and ping's result is an empty object.
  EXPECT_EQ(answer({{"jsonrpc", "2.0"}, {"id", "p"}, {"method", "ping"}}).dump(),
            R"({"jsonrpc":"2.0","id":"p","result":{}})");
  // Notifications get no answer, and neither does an unknown one.
  EXPECT_FALSE(server.handle({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}));
  EXPECT_FALSE(server.handle({{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"},
                              {"params", {{"requestId", 3}}}}));
  EXPECT_FALSE(server.handle({{"jsonrpc", "2.0"}, {"method", "no/such/notification"}}));
  // A response from the client needs no answer either.
  EXPECT_FALSE(server.handle({{"jsonrpc", "2.0"}, {"id", 4}, {"result", ojson::object()}}));
}

TEST_F(Protocol, ToolsListShowsDescriptionsAndSchemas) {
  ojson tools = answer(request(3, "tools/list"))["result"]["tools"];
  ASSERT_EQ(tools.size(), 7u);
  // The description joins the fixture's text with a "Returns:" line. Parameters without a default
  // go into required, and additionalProperties is false.
  EXPECT_EQ(tools[0].dump(),
            R"({"name":"echo","title":"Echo","description":"Answers with the given text.\n\nReturns: the same text",)"
            R"("inputSchema":{"type":"object","properties":{"text":{"type":"string",)"
            R"("description":"The text to answer with."}},"required":["text"],"additionalProperties":false}})");
  EXPECT_EQ(tools[1]["inputSchema"]["properties"]["b"].dump(),
            R"({"type":"number","description":"Second addend.","default":0})");
  // No entry in the file and none given at registration: an empty
  // description (every tool has one), and the schema still complete.
  EXPECT_EQ(tools[3]["description"], "");
  // A tool with no parameters gets no properties or required key.
  EXPECT_EQ(tools[3]["inputSchema"].dump(), R"({"type":"object","additionalProperties":false})");
  // A null default is written out as null rather than left out.
  EXPECT_EQ(tools[4]["inputSchema"]["properties"]["read"]["default"], nullptr);
  // The cursor is accepted; everything comes on one page.
  ojson paged = answer(request(4, "tools/list", {{"cursor", "x"}}))["result"];
  EXPECT_EQ(paged["tools"].size(), 7u);
  // Without a nextCursor, a client knows that the single page holds every tool.
  EXPECT_FALSE(paged.contains("nextCursor"));
}

TEST_F(Protocol, ToolsCallAnswersText) {
  EXPECT_EQ(tool_result("echo", {{"text", "Q0"}}), std::make_pair(std::string("Q0"), false));
  EXPECT_EQ(tool_result("add", {{"a", 2}, {"b", 3}}).first, "5");
  EXPECT_EQ(tool_result("add", {{"a", 2.5}}).first, "2.5");
  EXPECT_EQ(tool_result("record").first, "7");
  // Results are rendered in the str form shown by result_text, so a null result reads "None".
  EXPECT_EQ(tool_result("nothing").first, "None");
  EXPECT_EQ(tool_result("args").first, "{'qubits': ['Q0', 'Q1'], 'stage': 1, 'read': None}");
  // 2.0 is accepted for the integer parameter stage and shown as 2, and an explicit null for read
  // stays null.
  EXPECT_EQ(tool_result("args", {{"stage", 2.0}, {"read", nullptr}}).first,
            "{'qubits': ['Q0', 'Q1'], 'stage': 2, 'read': None}");
  // Missing "arguments", or null (as clients whose model allows it send
  // a call without arguments), is an empty set of arguments: every
  // parameter takes its default, and one without a default is missing.
  for (const bool given : {false, true}) {
    SCOPED_TRACE(given ? "null" : "missing");
    // params carries only the tool name, plus an explicit null arguments when given is true.
    const auto with_arguments = [&](int id, const char* tool) {
      ojson params = {{"name", tool}};
      if (given) params["arguments"] = nullptr;
      return answer(request(id, "tools/call", params)).dump();
    };
    EXPECT_EQ(with_arguments(6, "args"),
              R"({"jsonrpc":"2.0","id":6,"result":{"content":[{"type":"text","text":)"
              R"("{'qubits': ['Q0', 'Q1'], 'stage': 1, 'read': None}"}],"isError":false}})");
    EXPECT_EQ(with_arguments(7, "echo"),
              R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":)"
              R"("echo: text is not given; give a string"}],"isError":true}})");
  }
}

// Bad arguments are the tool's answer, in the form of every error of a tool
// call: the tool's name, then the argument.
TEST_F(Protocol, BadArgumentsAreToolErrorsNamingTheArgument) {
  // Each row gives the arguments and the exact error text; every row expects isError to be true.
  const struct {
    const char* tool;
    ojson arguments;
    const char* text;
  } cases[] = {
      {"echo", {{"text", "x"}, {"colour", "red"}}, "echo: 'colour' is not an argument of echo (its arguments: text)"},
      {"echo", {{"", "red"}, {"text", "x"}}, "echo: '' is not an argument of echo (its arguments: text)"},
      {"record", {{"x", 1}}, "record: 'x' is not an argument of record (it takes none)"},
      {"echo", ojson::object(), "echo: text is not given; give a string"},
      {"echo", {{"text", 5}}, "echo: text must be a string, not integer"},
      {"echo", {{"text", nullptr}}, "echo: text must be a string, not null"},
      {"echo", {{"text", {"Q0"}}}, "echo: text must be a string, not array"},
      {"add", {{"a", "1"}}, "add: a must be a number, not string"},
      {"add", {{"a", 1}, {"b", ojson::object()}}, "add: b must be a number, not object"},
      {"args", {{"qubits", "Q0"}}, "args: qubits must be an array of strings, not string"},
      {"args", {{"qubits", {0, 1}}}, "args: qubits must be an array of strings (item 0 is integer)"},
      {"args", {{"stage", 1.5}}, "args: stage must be an integer, not number"},
      // Every problem, the unknown names first, then the parameters in
      // their order.
      {"args", {{"stage", true}, {"qubits", {"Q0", 1}}, {"colour", 1}},
       "args: 'colour' is not an argument of args (its arguments: qubits, stage, read); qubits must be an array of "
       "strings (item 1 is integer); stage must be an integer, not boolean"},
  };
  // The JSON dump of the arguments identifies the failing row.
  for (const auto& c : cases)
    EXPECT_EQ(tool_result(c.tool, c.arguments), std::make_pair(std::string(c.text), true)) << c.arguments.dump();
}

TEST_F(Protocol, ToolExceptionsBecomeErrorResultsWithTheirMessage) {
  // The message of a std exception becomes the text as it stands.
  EXPECT_EQ(tool_result("fail"), std::make_pair(std::string("'Q9'"), true));
  EXPECT_EQ(tool_result("crash"), std::make_pair(std::string("plain failure"), true));
  // A failed allocation is told in words, and the next call is served.
  server.tool({"exhausted", {}, std::nullopt, [](const base::Dict&) -> base::Value { throw std::bad_alloc(); }});
  EXPECT_EQ(tool_result("exhausted"),
            std::make_pair(std::string("exhausted: out of memory (an allocation failed); the call stopped, and the "
                                       "service goes on serving"),
                           true));
  // The server still serves an ordinary call after the allocation failure.
  EXPECT_EQ(tool_result("record"), std::make_pair(std::string("7"), false));
  server.tool({"odd", {}, std::nullopt, [](const base::Dict&) -> base::Value { throw 42; }});
  // An exception that is no std::exception (here an int) gets a text naming the tool.
  EXPECT_EQ(tool_result("odd"), std::make_pair(std::string("odd: failed with an exception of unknown type"), true));
}

// Unknown tools and bad params give -32602, and unknown methods give -32601. Malformed requests
// give -32600, with the id set to null when the id itself is invalid or the message is not an
// object.
TEST_F(Protocol, JsonRpcErrors) {
  struct Case {
    ojson msg;
    const char* expected;
  } cases[] = {
      {call(7, "nope"), R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"Unknown tool: nope"}})"},
      {request(8, "resources/list"),
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32601,"message":"Method not found: resources/list"}})"},
      {request(9, "tools/call", {{"arguments", ojson::object()}}),
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"Invalid params: 'name' must be a string"}})"},
      {request(10, "tools/call", {{"name", "echo"}, {"arguments", {1, 2}}}),
       R"({"jsonrpc":"2.0","id":10,"error":{"code":-32602,"message":"Invalid params: 'arguments' must be an object"}})"},
      {request(10, "tools/call", {{"name", "echo"}, {"arguments", "text=x"}}),
       R"({"jsonrpc":"2.0","id":10,"error":{"code":-32602,"message":"Invalid params: 'arguments' must be an object"}})"},
      {request(10, "tools/call", {{"name", "echo"}, {"arguments", false}}),
       R"({"jsonrpc":"2.0","id":10,"error":{"code":-32602,"message":"Invalid params: 'arguments' must be an object"}})"},
      {request(10, "tools/call", {{"name", "echo"}, {"arguments", 0}}),
       R"({"jsonrpc":"2.0","id":10,"error":{"code":-32602,"message":"Invalid params: 'arguments' must be an object"}})"},
      {{{"jsonrpc", "2.0"}, {"id", 11}, {"method", "tools/list"}, {"params", 3}},
       R"({"jsonrpc":"2.0","id":11,"error":{"code":-32602,"message":"Invalid params: expected an object"}})"},
      {{{"id", 12}, {"method", "ping"}},
       R"({"jsonrpc":"2.0","id":12,"error":{"code":-32600,"message":"Invalid Request: 'jsonrpc' must be \"2.0\""}})"},
      {{{"jsonrpc", "2.0"}, {"id", true}, {"method", "ping"}},
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: 'id' must be a string or an integer"}})"},
      {{{"jsonrpc", "2.0"}, {"id", 13}, {"method", 5}},
       R"({"jsonrpc":"2.0","id":13,"error":{"code":-32600,"message":"Invalid Request: 'method' must be a string"}})"},
      {ojson("text"),
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: expected a JSON object"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.msg).dump(), c.expected) << c.msg.dump();
}

// Integer arguments beyond 64 bits reach a tool that takes them exactly (a
// Python tool does); a tool of 64-bit integers is told which argument lies
// beyond its range; beyond the digit limit the refusal is Python's.
TEST_F(Protocol, IntegerArgumentsBeyond64BitsStayExact) {
  // The scope fixes the digit limit at the default for the length of this test. Each case shows
  // the result: 4300 digits pass and 4301 are refused with the Python-style message.
  const base::IntMaxStrDigitsScope limit(base::kDefaultIntMaxStrDigits);
  ToolSpec any;
  any.name = "any_int";
  any.params = {{"n", Type::Integer}, {"more", Type::ListInt, base::list({})}};
  // big_ints lets the tool receive integers beyond 64 bits exactly; "args" lacks it and refuses
  // them.
  any.big_ints = true;
  any.fn = [](const base::Dict& a) {
    return base::Value(a.at("n").type_name() + " " + a.at("n").repr() + " " + a.at("more").repr());
  };
  server.tool(std::move(any));
  // 4300 digits plus a minus sign: the sign is not counted against the limit.
  const std::string at_limit = "-" + std::string(4300, '6');
  const std::string beyond(4301, '6');
  const struct {
    std::string tool;
    std::string arguments;
    std::string text;
    bool is_error;
  } cases[] = {
      {"any_int", R"({"n":18446744073709551617})", "int 18446744073709551617 []", false},
      {"any_int", R"({"n":-9223372036854775809,"more":[123456789012345678901234567890,7]})",
       "int -9223372036854775809 [123456789012345678901234567890, 7]", false},
      {"any_int", R"({"n":)" + at_limit + "}", "int " + at_limit + " []", false},
      {"any_int", R"({"n":)" + beyond + "}",
       "any_int: n: Exceeds the limit (4300 digits) for integer string "
       "conversion: value has 4301 digits; use sys.set_int_max_str_digits() to increase the limit",
       true},
      {"args", R"({"stage":18446744073709551617})",
       "args: stage must be an integer within the 64-bit range", true},
      {"args", R"({"stage":)" + beyond + "}",
       "args: stage must be an integer within the 64-bit range", true},
      {"add", R"({"a":123456789012345678901234567890,"b":0.5})", "1.2345678901234568e+29", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.substr(0, 60));
    // The message is built as raw text and read by parse_message, since an ojson built in C++
    // holds numbers only as 64-bit integers or doubles.
    const std::string text = R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":")" + c.tool +
                             R"(","arguments":)" + c.arguments + "}}";
    // message is dereferenced below, hence the ASSERT.
    const Parsed parsed = parse_message(text);
    ASSERT_TRUE(parsed.message.has_value());
    const ojson a = answer(*parsed.message);
    EXPECT_EQ(a["id"], 9);
    EXPECT_EQ(a["result"]["content"][0]["text"], c.text);
    EXPECT_EQ(a["result"]["isError"], c.is_error);
  }
}

// For malformed JSON the id is still recovered from the raw text when it comes before the fault.
// 1e999 is beyond double range, so it is a parse error, and the id "r-5" is found even though the
// text ends right after it. An id of 1.5 is no valid id, so the answer's id is null. An "id"
// inside params belongs to no request and is not taken.
TEST(ParseMessage, ErrorsNameTheRequestWhenItsIdCanBeFound) {
  const struct {
    std::string text;
    const char* answer;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"arguments":{"n":1e999}}})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32700,"message":"Parse error: the message is not valid JSON"}})"},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"s":"]}"}},"id":"r-5",)",
       R"({"jsonrpc":"2.0","id":"r-5","error":{"code":-32700,"message":"Parse error: the message is not valid JSON"}})"},
      {R"({"jsonrpc":"2.0","id":6,"params":)" + std::string(70, '[') + std::string(70, ']') + "}",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32600,"message":"Invalid Request: nesting deeper than 64 levels"}})"},
      {R"({"jsonrpc":"2.0","id":1.5,"method":x})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: the message is not valid JSON"}})"},
      {R"({"params":{"id":7},"method":x})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: the message is not valid JSON"}})"},
  };
  // Every case fails to parse, so error holds a value here.
  for (const auto& c : cases) EXPECT_EQ(parse_message(c.text).error->dump(), c.answer) << c.text;
}

TEST_F(Protocol, NamesThatCameHugeAreQuotedByTheirHead) {
  // Unknown names are quoted as their first 200 bytes, then "... (N bytes in all)", in error
  // messages and in argument errors alike.
  const std::string name(1'000'000, 'n');
  EXPECT_EQ(answer(call(3, name))["error"]["message"],
            "Unknown tool: " + std::string(200, 'n') + "... (1000000 bytes in all)");
  EXPECT_EQ(answer(request(4, name))["error"]["message"],
            "Method not found: " + std::string(200, 'n') + "... (1000000 bytes in all)");
  const auto [text, is_error] = tool_result("echo", {{"text", "x"}, {name, 1}});
  EXPECT_TRUE(is_error);
  EXPECT_EQ(text, "echo: '" + std::string(200, 'n') + "... (1000000 bytes in all)' is not an argument of echo (its "
                  "arguments: text)");
}

TEST(ParseMessage, ParseErrorsBatchesAndDeepNesting) {
  // Truncated JSON gives a parse error with a null id.
  EXPECT_EQ(parse_message("{\"jsonrpc\":").error->dump(),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: the message is not valid JSON"}})");
  // A batch (a JSON array) is refused as an invalid request, even one holding a valid ping.
  EXPECT_EQ(parse_message(R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])").error->dump(),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: batches are not supported"}})");
  // 100000 levels are refused by the depth check before any parsing could recurse that deep.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ((*parse_message(deep).error)["error"]["message"], "Invalid Request: nesting deeper than 64 levels");
  // 64 levels are read; at 65 the nesting is refused, whether or not the
  // rest is JSON.
  const auto nested = [](int n, const std::string& inner) {
    // The object counts as one level and the n-1 arrays as the rest, so nested(64, "1") is exactly
    // 64 levels.
    return "{\"a\":" + std::string(n - 1, '[') + inner + std::string(n - 1, ']') + "}";
  };
  EXPECT_TRUE(parse_message(nested(64, "1")).message);
  EXPECT_EQ((*parse_message(nested(65, "1")).error)["error"]["message"],
            "Invalid Request: nesting deeper than 64 levels");
  // At 65 levels the nesting error comes before the bad token "x" is noticed.
  EXPECT_EQ((*parse_message(nested(65, "x")).error)["error"]["message"],
            "Invalid Request: nesting deeper than 64 levels");
  // At 64 levels the same bad token is an ordinary parse error, code -32700.
  EXPECT_EQ((*parse_message(nested(64, "x")).error)["error"]["code"], -32700);
  // Brackets inside texts do not count as nesting.
  auto ok = parse_message(R"({"a":")" + std::string(200, '[') + R"(\"]"})");
  ASSERT_TRUE(ok.message);
  EXPECT_FALSE(ok.error);
  // Invalid UTF-8 in the answer is replaced rather than thrown.
  EXPECT_EQ(dump(ojson(std::string("a\xff"))), "\"a\xEF\xBF\xBD\"");
}

TEST(Registration, RefusesBadSpecs) {
  // Each refused spec throws base::ValueError with the exact message of its row.
  Server s(mcp_test::fixture("e2e_tools.yaml"));
  auto fn = [](const base::Dict&) { return base::Value(); };
  // "ok" is registered first so that the duplicate row has a name to collide with.
  s.tool({"ok", {}, std::nullopt, fn});
  struct Case {
    ToolSpec spec;
    std::string message;
  } cases[] = {
      {{"", {}, std::nullopt, fn}, "invalid tool name '': use 1 to 64 of the characters A-Z a-z 0-9 _ . / -"},
      {{"has space", {}, std::nullopt, fn},
       "invalid tool name 'has space': use 1 to 64 of the characters A-Z a-z 0-9 _ . / -"},
      {{std::string(65, 'a'), {}, std::nullopt, fn},
       "invalid tool name '" + std::string(65, 'a') + "': use 1 to 64 of the characters A-Z a-z 0-9 _ . / -"},
      {{"ok", {}, std::nullopt, fn}, "tool 'ok' is already registered"},
      {{"nofn", {}, std::nullopt, nullptr}, "tool 'nofn' has no function"},
      {{"dup", {{"a", Type::Any}, {"a", Type::Any}}, std::nullopt, fn}, "tool 'dup': duplicate parameter 'a'"},
      {{"anon", {{"", Type::Any}}, std::nullopt, fn}, "tool 'anon': a parameter has an empty name"},
      {{"baddef", {{"n", Type::Integer, base::Value("one")}}, std::nullopt, fn},
       "tool 'baddef': the default of parameter 'n' must be an integer, not string"},
      {{"badlist", {{"q", Type::ListText, base::list({"Q0", 1})}}, std::nullopt, fn},
       "tool 'badlist': the default of parameter 'q' must be an array of strings (item 1 is integer)"},
  };
  for (auto& c : cases) {
    try {
      s.tool(c.spec);
      ADD_FAILURE() << "accepted " << c.spec.name;
    } catch (const base::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // A refused spec leaves nothing behind; only "ok" is registered.
  EXPECT_EQ(s.tool_names(), std::vector<std::string>{"ok"});
  // Names may use every allowed character.
  s.tool({"a-b_c.d/E9", {}, std::nullopt, fn});
}

TEST(Registration, TwoServersAreIndependent) {
  Server one(mcp_test::fixture("e2e_tools.yaml"));
  Server two(mcp_test::fixture("e2e_tools.yaml"));
  one.tool({"echo", {{"text", Type::Text}}, Type::Text, [](const base::Dict& a) { return a.at("text"); }});
  EXPECT_EQ(one.tool_names(), std::vector<std::string>{"echo"});
  EXPECT_TRUE(two.tool_names().empty());
  // The tool exists only on one, so calling it on two is an unknown tool, -32602.
  EXPECT_EQ((*two.handle(call(1, "echo", {{"text", "x"}})))["error"]["code"], -32602);
  EXPECT_EQ((*two.handle(request(2, "tools/list")))["result"]["tools"].size(), 0u);
  // The same name may be registered on both.
  two.tool({"echo", {}, std::nullopt, [](const base::Dict&) { return base::Value("two"); }});
  EXPECT_EQ((*two.handle(call(3, "echo")))["result"]["content"][0]["text"], "two");
  EXPECT_EQ((*one.handle(call(4, "echo", {{"text", "one"}})))["result"]["content"][0]["text"], "one");
}

TEST(ResultText, TextAsItIsOtherValuesInStrForm) {
  EXPECT_EQ(result_text(base::Value("Hello, Q0")), "Hello, Q0");
  EXPECT_EQ(result_text(base::Value(42)), "42");
  EXPECT_EQ(result_text(base::Value()), "None");
  // A real number is written in its short repr form, so 1e-05 stays "1e-05".
  EXPECT_EQ(result_text(base::Value(1e-05)), "1e-05");
  EXPECT_EQ(result_text(base::list({"Q0"})), "['Q0']");
}

TEST(ProtocolCancel, ACallCancelledBeforeItRunsNeverRuns) {
  Dispatcher d(Descriptions{});
  int runs = 0;
  d.add_tool({"count", {}, std::nullopt, [&](const base::Dict&) -> base::Value { return ++runs; }});
  // The call is taken in but not run, so it waits with its token until run.
  auto call = d.accept_call(mcp_test::call(3, "count"), "session-a");
  ASSERT_TRUE(call);
  // Another client's cancellation, or another id, reaches nothing.
  EXPECT_EQ(d.cancel("session-b", 3, "no"), 0u);
  // The id must match in type as well: the string "3" does not reach the integer id 3.
  EXPECT_EQ(d.cancel("session-a", "3", "no"), 0u);
  // The cancelled notification reaches the call of the same session and id. It sets the reason on
  // the token and, like other notifications, gets no answer.
  EXPECT_FALSE(d.handle({{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"},
                         {"params", {{"requestId", 3}, {"reason", "changed my mind"}}}},
                        "session-a"));
  EXPECT_TRUE(call->token().cancelled());
  EXPECT_EQ(call->token().reason(), "changed my mind");
  // run on a cancelled call returns no answer and never calls the tool.
  EXPECT_FALSE(d.run(*call));
  EXPECT_EQ(runs, 0);
  // Once ended, the call is forgotten.
  call.reset();
  EXPECT_EQ(d.cancel("session-a", 3, "late"), 0u);
}

// Over HTTP a cancel travels on a link of its own and may overtake its call
// (a large call is still being read): the call that comes after it never runs.
TEST(ProtocolCancel, ACancelThatComesBeforeItsCallCancelsItAsItComes) {
  Dispatcher d(Descriptions{});
  int runs = 0;
  d.add_tool({"count", {}, std::nullopt, [&](const base::Dict&) -> base::Value { return ++runs; }});
  const auto cancel = [&](const ojson& id, const std::string& client) {
    EXPECT_FALSE(d.handle({{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"},
                           {"params", {{"requestId", id}, {"reason", "Request timed out"}}}},
                          client));
  };
  const auto count = [](const ojson& id) {
    ojson call = mcp_test::call(0, "count");
    call["id"] = id;
    return call;
  };
  // The cancel comes before any call with id 5 exists, so it is remembered for session-a and id 5.
  cancel(5, "session-a");
  // Another client's call, or another id, runs.
  EXPECT_EQ((*d.handle(mcp_test::call(5, "count"), "session-b"))["result"]["content"][0]["text"], "1");
  // The string "5" is a different id from 5, so this call runs.
  EXPECT_EQ((*d.handle(count("5"), "session-a"))["result"]["content"][0]["text"], "2");
  // The remembered cancel is applied as the call is taken in, so its token starts out cancelled
  // with the reason given.
  auto call = d.accept_call(mcp_test::call(5, "count"), "session-a");
  ASSERT_TRUE(call);
  EXPECT_TRUE(call->token().cancelled());
  EXPECT_EQ(call->token().reason(), "Request timed out");
  EXPECT_FALSE(d.run(*call));
  EXPECT_EQ(runs, 2);
  call.reset();
  // Used once.
  EXPECT_TRUE(d.handle(mcp_test::call(5, "count"), "session-a"));
  EXPECT_EQ(runs, 3);

  // What is kept is bounded: an id longer than any a client makes, and the
  // oldest of many cancels, are not.
  const std::string long_id(300, 'x');
  cancel(long_id, "session-a");
  cancel(6, "session-a");
  for (int id = 1000; id < 3000; ++id) cancel(id, "session-c");
  EXPECT_TRUE(d.handle(count(long_id), "session-a"));
  EXPECT_TRUE(d.handle(mcp_test::call(6, "count"), "session-a"));
  EXPECT_EQ(runs, 5);
  EXPECT_FALSE(d.handle(mcp_test::call(2999, "count"), "session-c"));
  EXPECT_EQ(runs, 5);
}

// A cancel whose call has not come is kept ten seconds: its call, coming
// within them, never runs; one that comes later, or another call that reuses
// the id then, runs as any call.
TEST(ProtocolCancel, ACancelThatCameBeforeItsCallIsKeptTenSeconds) {
  const struct {
    std::chrono::milliseconds later;
    bool runs;
  } cases[] = {{std::chrono::milliseconds(0), false},
               {std::chrono::milliseconds(10000), false},
               {std::chrono::milliseconds(10001), true},
               {std::chrono::hours(1), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.later.count());
    Dispatcher d(Descriptions{});
    std::chrono::steady_clock::time_point t{};
    // d.now is replaced by a clock the test moves itself. 10000 ms after the cancel its call is
    // still stopped; at 10001 ms it runs.
    d.now = [&] { return t; };
    int runs = 0;
    d.add_tool({"count", {}, std::nullopt, [&](const base::Dict&) -> base::Value { return ++runs; }});
    EXPECT_FALSE(d.handle({{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"},
                           {"params", {{"requestId", 5}, {"reason", "Request timed out"}}}},
                          "session-a"));
    t += c.later;
    // A stopped call gets no answer, so has_value tells whether the tool ran.
    const auto answer = d.handle(mcp_test::call(5, "count"), "session-a");
    EXPECT_EQ(answer.has_value(), c.runs);
    EXPECT_EQ(runs, c.runs ? 1 : 0);
  }
}

// Over HTTP a call and its cancel come on links of their own, each taken
// in by a thread of its own: in whichever order the two meet, the call is
// cancelled and never runs. One thread takes 200 calls in while another
// takes their cancels, in the opposite order, so that the cancels of the
// last calls tend to come before them and those of the first after them.
// The calls waiting and the cancels kept for calls still to come are
// shared as threads may share them: the thread build reports what is not.
TEST(ProtocolCancel, CallsAndTheirCancelsTakenInOnTwoThreadsAtOnceNeverRun) {
  Dispatcher d(Descriptions{});
  int runs = 0;
  d.add_tool({"count", {}, std::nullopt, [&](const base::Dict&) -> base::Value { return ++runs; }});
  // The taker takes ids in ascending order while the canceller sends cancels in descending order,
  // so the two threads meet near the middle.
  constexpr int kCalls = 200;
  std::vector<std::unique_ptr<PendingCall>> calls(kCalls);
  std::atomic<int> ready{0};
  // Each thread counts itself in and spins until both are present, so they start at nearly the
  // same moment.
  const auto together = [&] {
    ++ready;
    while (ready < 2) std::this_thread::yield();
  };
  {
    // Both jthreads join when the block ends, so every call has been taken in and every cancel
    // sent before the checks below.
    std::jthread taker([&] {
      together();
      for (int id = 0; id < kCalls; ++id) calls[id] = d.accept_call(mcp_test::call(id, "count"), "session-a");
    });
    std::jthread canceller([&] {
      together();
      for (int id = kCalls - 1; id >= 0; --id) {
        d.handle({{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"},
                  {"params", {{"requestId", id}, {"reason", "Request timed out"}}}},
                 "session-a");
      }
    });
  }
  // Whether the cancel met the waiting call or was remembered until its call came, every token
  // carries the reason and run returns nothing.
  for (int id = 0; id < kCalls; ++id) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(calls[id]);
    EXPECT_EQ(calls[id]->token().reason(), "Request timed out");
    EXPECT_FALSE(d.run(*calls[id]));
  }
  EXPECT_EQ(runs, 0);
}

TEST(ProtocolCancel, ARunningToolSeesItsTokenAndItsAnswerIsDropped) {
  Dispatcher d(Descriptions{});
  std::promise<void> started;
  bool saw_cancel = false;
  d.add_tool({"wait", {}, std::nullopt, [&](const base::Dict&) -> base::Value {
                started.set_value();
                // call_cancel_token gives the token of the call running on this thread. wait_for
                // returns true once it is cancelled, well before the 60 seconds.
                saw_cancel = call_cancel_token().wait_for(std::chrono::seconds(60));
                // The token is also the thread's current one while the tool runs.
                EXPECT_TRUE(base::current_cancel_token().cancelled());
                return "done";
              }});
  // accept_call without a session is reached by cancel with the empty session "".
  auto call = d.accept_call(mcp_test::call(9, "wait"));
  auto answer = std::async(std::launch::async, [&] { return d.run(*call); });
  started.get_future().wait();
  // One call is cancelled, so the count is 1.
  EXPECT_EQ(d.cancel("", 9, "timeout"), 1u);
  // A call its client cancelled gets no answer, even though the tool returned "done".
  EXPECT_FALSE(answer.get());
  EXPECT_TRUE(saw_cancel);
  // Outside a tool call, the token returned cannot be cancelled.
  EXPECT_FALSE(call_cancel_token().can_be_cancelled());  // outside a tool call
}

TEST(ProtocolCancel, OnlyToolCallRequestsAreAccepted) {
  Dispatcher d(Descriptions{});
  // Only a request with jsonrpc "2.0", an id and the method tools/call is taken. The tool name is
  // not checked here, so "anything" passes.
  EXPECT_FALSE(d.accept_call(mcp_test::request(1, "ping")));
  EXPECT_FALSE(d.accept_call({{"jsonrpc", "2.0"}, {"method", "tools/call"}}));  // a notification
  EXPECT_FALSE(d.accept_call({{"jsonrpc", "1.0"}, {"id", 1}, {"method", "tools/call"}}));
  EXPECT_TRUE(d.accept_call(mcp_test::call(1, "anything")));
}

TEST(ProtocolCancel, AMessageHandedOverIsTakenOnlyWhenAccepted) {
  Dispatcher d(Descriptions{});
  ojson ping = mcp_test::request(1, "ping");
  const ojson kept = ping;
  // A refused message is left as it was, so the caller can still hand it to handle().
  EXPECT_FALSE(d.accept_call(std::move(ping)));
  EXPECT_EQ(ping, kept);  // left for handle()
  ojson call = mcp_test::call(2, "anything");
  const ojson sent = call;
  auto accepted = d.accept_call(std::move(call));
  ASSERT_TRUE(accepted);
  // An accepted message moves into the PendingCall, which holds it unchanged.
  EXPECT_EQ(accepted->message(), sent);
}

// The server's stop answers every call it cancels, whether the call waited
// or ran, with an error that names the tool and the stop, so that no client
// waits for an answer that would never come. A call whose client cancelled
// it first still gets none, and what a tool that succeeded all the same
// found stands.
TEST(ProtocolCancel, ACallTheStopCancelsIsAnsweredWithAnErrorNamingTheStop) {
  const std::string reason = "the server is stopping on SIGTERM";
  // The stop's error uses code -32000 and names the tool ("wait") along with the reason given to
  // cancel_all.
  const std::string stopped = R"({"jsonrpc":"2.0","id":4,"error":{"code":-32000,"message":"wait was cancelled: )" +
                              reason + R"("}})";
  const std::string done = R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"done"}],)"
                           R"("isError":false}})";
  enum class When { before_taken_in, before_running, while_running };
  const struct {
    const char* name;
    When when;
    const char* cancels;  // in order: 's' the stop, 'c' the client
    bool succeeds;        // the tool returns its result when cancelled
    std::optional<std::string> answer;
    int runs;
  } cases[] = {
      {"taken in after the stop", When::before_taken_in, "s", false, stopped, 0},
      {"waiting", When::before_running, "s", false, stopped, 0},
      {"waiting, then cancelled by its client", When::before_running, "sc", false, stopped, 0},
      {"waiting, cancelled by its client first", When::before_running, "cs", false, std::nullopt, 0},
      {"running", When::while_running, "s", false, stopped, 1},
      {"running, succeeding all the same", When::while_running, "s", true, done, 1},
      {"running, then cancelled by its client", When::while_running, "sc", false, stopped, 1},
      {"running, cancelled by its client first", When::while_running, "cs", false, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dispatcher d(Descriptions{});
    std::atomic<int> runs{0};
    std::promise<void> started;
    d.add_tool({"wait", {}, std::nullopt, [&](const base::Dict&) -> base::Value {
                  ++runs;
                  started.set_value();
                  // The tool waits on its token. Unless the case makes it succeed, it throws once
                  // cancelled, so its answer depends only on the order of the cancels.
                  const base::CancelToken token = call_cancel_token();
                  token.wait_for(std::chrono::seconds(60));
                  if (!c.succeeds) token.throw_if_cancelled();
                  return "done";
                }});
    const auto cancel = [&] {
      // 's' calls cancel_all with the stop reason, and any other letter sends the client's cancel
      // for id 4.
      for (const char* by = c.cancels; *by; ++by) {
        if (*by == 's')
          d.cancel_all(reason);
        else
          d.cancel("", 4, "the user gave up");
      }
    };
    // cancel_all before accept_call still reaches a call taken in afterwards, which is answered
    // with the stop error without running.
    if (c.when == When::before_taken_in) cancel();
    auto call = d.accept_call(mcp_test::call(4, "wait"));
    ASSERT_TRUE(call);
    std::optional<ojson> answer;
    if (c.when == When::while_running) {
      // The tool runs on another thread, and the cancels are sent only after it has started, so it
      // is cancelled while running.
      auto running = std::async(std::launch::async, [&] { return d.run(*call); });
      started.get_future().wait();
      cancel();
      answer = running.get();
    } else {
      if (c.when == When::before_running) cancel();
      answer = d.run(*call);
    }
    // A missing answer is compared as nullopt, so the cases where the client cancelled first
    // expect no answer at all.
    EXPECT_EQ(answer ? std::optional<std::string>(answer->dump()) : std::nullopt, c.answer);
    EXPECT_EQ(runs, c.runs);
  }
}

// A call the stop cancels before a tool is known names the call instead.
TEST(ProtocolCancel, AStoppedCallWithoutAToolNameNamesTheCall) {
  Dispatcher d(Descriptions{});
  d.cancel_all("the server is stopping at the end of its input");
  // The name is the number 7, not a string, so the stop error cannot name a tool and says "the
  // call" instead.
  auto call = d.accept_call(mcp_test::request(5, "tools/call", {{"name", 7}}));
  ASSERT_TRUE(call);
  const auto answer = d.run(*call);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->dump(),
            R"({"jsonrpc":"2.0","id":5,"error":{"code":-32000,"message":"the call was cancelled: the server is )"
            R"(stopping at the end of its input"}})");
}
