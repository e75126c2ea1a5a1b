/*
 * Tests update_param and query_param against an in-process razud server, checking the tree, the
 * recorded calls and the lines of the module's logger. update_param returns true on any successful
 * write, and false after logging the failure with the whole value. query_param gives None both for
 * a stored None and for a failed query, and logs only the failure.
 */
#include "korvendal/task/razud/utils/utils.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include "in_process_server.hpp"

namespace ru = korvendal::razud_utils;
using base::Value;

namespace {

// Collects the lines of the module's logger.
class LogLines {
 public:
  LogLines() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
    sink->set_pattern("%l|%v");
    // spdlog refuses to register a name already in use, so any logger under the module's name is
    // dropped first; the pattern yields lines such as error|message.
    spdlog::drop(ru::LOGGER_NAME);
    spdlog::register_logger(std::make_shared<spdlog::logger>(ru::LOGGER_NAME, sink));
  }
  ~LogLines() { spdlog::drop(ru::LOGGER_NAME); }
  std::string text() const { return stream_.str(); }

 private:
  std::ostringstream stream_;
};

}  // namespace

TEST(UpdateParam, TrueWhenTheWriteReturnsWhateverItReturns) {
  kvtest::RazudServer server;
  LogLines log;
  EXPECT_TRUE(ru::update_param("Q0.f", 4.5e9));  // the proxy returns none
  EXPECT_EQ(server.tree().repr(), "{'Q0': {'f': 4500000000.0}}");
  EXPECT_EQ(server.calls(), "[('update', ['Q0.f', 4500000000.0], {})]");  // no login
  EXPECT_EQ(log.text(), "");
}

TEST(UpdateParam, FailureIsLoggedWithTheWholeValue) {
  kvtest::RazudServer server;
  LogLines log;
  struct Case {
    Value value;
    std::string message, line;
  } cases[] = {
      {base::list({1, 2.5, "a"}), "refused",
       "error|Failed to update param 'Q0.f' with value [1, 2.5, 'a']: refused\n"},
      {Value("text"), "", "error|Failed to update param 'Q0.f' with value text: \n"},
  };
  for (const Case& c : cases) {
    server.core->fail_at("update", 1, "RuntimeError", c.message);
    // The log accumulates over the cases, so only the text added by this call is compared.
    std::string before = log.text();
    EXPECT_FALSE(ru::update_param("Q0.f", c.value));
    EXPECT_EQ(log.text().substr(before.size()), c.line);
  }
}

TEST(QueryParam, StoredNoneAndFailureBothGiveNoneOnlyTheFailureLogs) {
  kvtest::RazudServer server(base::Dict{{"Q0", base::dict({{"f", Value()}, {"g", 7}})}});
  LogLines log;
  EXPECT_EQ(ru::query_param("Q0.g"), Value(7));
  EXPECT_TRUE(ru::query_param("Q0.f").is_none());
  EXPECT_EQ(log.text(), "");
  EXPECT_TRUE(ru::query_param("Q0.missing").is_none());
  EXPECT_EQ(log.text(), "error|Failed to query param 'Q0.missing': 'Q0.missing'\n");
  // Every lookup, failed or not, is one query call, with no login.
  EXPECT_EQ(server.methods(), (std::vector<std::string>{"query", "query", "query"}));
}
