// razud-standin over loopback TCP: integers of any size on its wire, and the
// error answers of requests it cannot read.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "fixture.hpp"
#include "platform/razud/app.hpp"
#include "standin_process.hpp"
#include "support/python_run.hpp"

namespace {

using base::Value;
using razud_test::exchange;
using razud_test::StandinProcess;

std::string update_line(int id, const std::string& key, const std::string& value) {
  return "{\"id\":" + std::to_string(id) + ",\"method\":\"update\",\"args\":[\"" + key + "\"," + value +
         "],\"kwargs\":{}}\n";
}

std::string query_line(int id, const std::string& key) {
  return "{\"id\":" + std::to_string(id) + ",\"method\":\"query\",\"args\":[\"" + key + "\"],\"kwargs\":{}}\n";
}

const std::string kRefusal4301 =
    "Exceeds the limit (4300 digits) for integer string conversion: value has 4301 digits; use "
    "sys.set_int_max_str_digits() to increase the limit";

// Plain JSON integers, as a lab script's json writes them, are stored and
// answered exactly within the digit limit; beyond it the update is refused
// with Python's text and its own id, and stores nothing.
TEST(StandinInts, PlainIntegersAreStoredAndAnsweredExactly) {
  StandinProcess server({"--port", "0"});
  const std::string at_limit = "9" + std::string(4299, '1');
  const struct {
    std::string digits;
    std::string refusal;  // empty: stored
  } cases[] = {
      {"18446744073709551617", ""},
      {"123456789012345678901234567890", ""},
      {"-9223372036854775809", ""},
      {"9223372036854775808", ""},
      {at_limit, ""},
      {"-" + at_limit, ""},
      {at_limit + "1", kRefusal4301},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.digits.substr(0, 40));
    ++id;
    const std::string key = "tmp.n" + std::to_string(id);
    const auto answers = exchange(server.port(), update_line(id, key, c.digits) + query_line(100 + id, key), 2);
    ASSERT_EQ(answers.size(), 2u);
    const std::string query_id = std::to_string(100 + id);
    if (c.refusal.empty()) {
      EXPECT_EQ(answers[0], "{\"id\":" + std::to_string(id) + ",\"result\":null}");
      EXPECT_EQ(answers[1], "{\"id\":" + query_id + ",\"result\":" + c.digits + "}");
    } else {
      EXPECT_EQ(answers[0], "{\"id\":" + std::to_string(id) + ",\"error\":{\"kind\":\"ValueError\",\"message\":\"" +
                                c.refusal + "\"}}");
      EXPECT_EQ(answers[1], "{\"id\":" + query_id + ",\"error\":{\"kind\":\"KeyError\",\"message\":\"'" + key +
                                "'\"}}");
    }
  }

  // Ten million digits: refused at once, in an answer of a few hundred bytes
  // that names the request (the link then serves on).
  const auto start = std::chrono::steady_clock::now();
  const auto answers = exchange(server.port(),
                                update_line(40, "tmp.huge", std::string(10'000'000, '8')) + query_line(41, "tmp.n1"),
                                2);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0],
            "{\"id\":40,\"error\":{\"kind\":\"ValueError\",\"message\":\"Exceeds the limit (4300 digits) for integer "
            "string conversion: value has 10000000 digits; use sys.set_int_max_str_digits() to increase the "
            "limit\"}}");
  EXPECT_EQ(answers[1], "{\"id\":41,\"result\":18446744073709551617}");
  EXPECT_LT(seconds, 30.0);  // milliseconds of work; reading them as a number would take hours

  // The service's own client sends and reads them exactly too.
  platform::razud::Connection c(platform::razud::Address{"127.0.0.1", server.port()});
  const Value big = base::BigInt::from_digits("340282366920938463463374607431768211457", 10, true);
  c.update("tmp.own", big);
  EXPECT_EQ(c.query("tmp.own").repr(), "-340282366920938463463374607431768211457");
  EXPECT_EQ(c.query("tmp.n2").repr(), "123456789012345678901234567890");
}

// What a lab script sees through Python's json: its ints come back as the
// same ints, and an int beyond the limit (which json only writes once the
// script lifts its own limit) is refused with Python's text under its id.
TEST(StandinInts, APythonScriptGetsItsIntsBackExactly) {
  StandinProcess server({"--port", "0"});
  const std::string script = R"(
import json, socket, sys
f = socket.create_connection(("127.0.0.1", )" + std::to_string(server.port()) + R"()).makefile("rw")

def call(i, method, *args):
    f.write(json.dumps({"id": i, "method": method, "args": list(args), "kwargs": {}}) + "\n")
    f.flush()
    return json.loads(f.readline())

values = [2**64 + 1, 123456789012345678901234567890, -2**63 - 1, 2**63, -(10**4299 + 7), [2**70, {"x": -2**65}]]
for i, v in enumerate(values):
    assert call(i, "update", f"tmp.p{i}", v) == {"id": i, "result": None}
    back = call(100 + i, "query", f"tmp.p{i}")
    assert back == {"id": 100 + i, "result": v}, back
    assert type(back["result"]) is type(v)
sys.set_int_max_str_digits(0)
print(call(7, "update", "tmp.over", 10**4300)["error"])
print(call(8, "query", "tmp.p1"))
)";
  EXPECT_EQ(kvtest::run_python(script),
            "{'kind': 'ValueError', 'message': '" + kRefusal4301 + "'}\n"
            "{'id': 8, 'result': 123456789012345678901234567890}\n");
}

// An answer to a request that cannot be read names it when its id can be
// found, and quotes at most a head of what it was sent.
TEST(StandinInts, RefusedRequestsAreAnsweredWithTheirIdAndAShortMessage) {
  StandinProcess server({"--port", "0"});
  const std::string long_name(1'000'000, 'm');
  const auto answers = exchange(server.port(),
                                "{\"method\":\"update\",\"args\":[\"k\",1e999],\"id\":5}\n"
                                "{\"id\":6,\"method\":\"" + long_name + "\",\"args\":[]}\n"
                                "{\"id\":7,\"method\":\"query\",\"args\":[\"" + long_name + "\"]}\n"
                                "{\"id\":123456789012345678901234567890,\"method\":\"query\",\"args\":[\"tmp\"]}\n"
                                "{\"id\":8,\"method\":\"task_status\",\"args\":[18446744073709551617]}\n",
                                5);
  ASSERT_EQ(answers.size(), 5u);
  EXPECT_EQ(answers[0], "{\"id\":5,\"error\":{\"kind\":\"ValueError\",\"message\":\"non-finite number in message: "
                        "1e999\"}}");
  EXPECT_EQ(answers[1], "{\"id\":6,\"error\":{\"kind\":\"AttributeError\",\"message\":\"the server has no method '" +
                            std::string(199, 'm') + "... (1000002 bytes in all)\"}}");
  EXPECT_EQ(answers[2], "{\"id\":7,\"error\":{\"kind\":\"KeyError\",\"message\":\"'" + std::string(4095, 'm') +
                            "... (1000002 bytes in all)\"}}");
  EXPECT_EQ(answers[3], "{\"id\":123456789012345678901234567890,\"error\":{\"kind\":\"KeyError\",\"message\":"
                        "\"'tmp'\"}}");
  EXPECT_EQ(answers[4], "{\"id\":8,\"error\":{\"kind\":\"OverflowError\",\"message\":\"task_status(): tid must be an "
                        "int within 64 bits, not 18446744073709551617\"}}");
}

}  // namespace
