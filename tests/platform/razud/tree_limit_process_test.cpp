// The stand-in under configuration writes as large as a request line may
// be: each costs memory in proportion to its size and time linear in it; one
// that would make the tree more than an answer may carry is refused by name;
// a state that grew beyond that before there was a limit starts at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "base/errors.hpp"
#include "fixture.hpp"
#include "platform/razud/client.hpp"
#include "standin_process.hpp"
#include "support/expect.hpp"
#include "support/processes.hpp"
#include "support/sanitizer.hpp"

namespace {

namespace fs = std::filesystem;
using base::Value;
using platform::razud::Address;
using platform::razud::Connection;
using razud_test::exchange;
using razud_test::status_kb;
using razud_test::StandinProcess;

// An update of `key` to a list of `n` items (a zero, a [[]], a small
// mapping), as one request line.
std::string update_line(int id, const std::string& key, const std::string& shape, std::size_t n) {
  const std::string item = shape == "zeros" ? "0" : shape == "nested" ? "[[]]" : R"({"x":0,"y":0,"z":0})";
  std::string line = "{\"id\":" + std::to_string(id) + ",\"method\":\"update\",\"args\":[\"" + key + "\",[";
  line.reserve(line.size() + n * (item.size() + 1) + 8);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) line += ',';
    line += item;
  }
  return line + "]]}\n";
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Each shape at 60 MB is stored, and just beyond the limit
// (67,080,001 bytes of value with the demo chip's tree) refused in words;
// the server (with a state file, as it runs) peaks within ten times the
// longest line (a server that reads the line as values takes 4.5 GB and
// six minutes for thirty million zeros).
TEST(TreeLimitProcess, TheThreeShapesCostTheirSizeAndBeyondTheLimitAreRefusedByName) {
  const fs::path dir = fs::temp_directory_path() / ("razud-shapes-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  StandinProcess server({"--port", "0", "--state", (dir / "state").string(), "--chip",
                         razud_test::source_path("data/demo-chip.json")});
  const struct {
    const char* shape;
    std::size_t stored;  // items of a 60-MB value
    std::size_t beyond;  // items of a 67,080,001-byte value
  } cases[] = {
      {"zeros", 30'000'000, 33'540'000},
      {"nested", 12'000'000, 13'416'000},
      {"dicts", 3'000'000, 3'354'000},
  };
  double slowest = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    auto start = std::chrono::steady_clock::now();
    auto answers = exchange(server.port(), update_line(1, "big", c.shape, c.stored), 1);
    slowest = std::max(slowest, seconds_since(start));
    ASSERT_EQ(answers, std::vector<std::string>{"{\"id\":1,\"result\":null}"});
    EXPECT_EQ(exchange(server.port(), "{\"id\":2,\"method\":\"delete\",\"args\":[\"big\"]}\n", 1),
              std::vector<std::string>{"{\"id\":2,\"result\":null}"});
    start = std::chrono::steady_clock::now();
    answers = exchange(server.port(),
                       update_line(3, "big", c.shape, c.beyond) + "{\"id\":4,\"method\":\"query\",\"args\":[\"big\"]}\n",
                       2);
    slowest = std::max(slowest, seconds_since(start));
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_TRUE(answers[0].starts_with("{\"id\":3,\"error\":{\"kind\":\"ValueError\",\"message\":\"update(): the value "
                                       "of 'big' takes 67080001 bytes; with it the configuration tree would take "))
        << answers[0];
    EXPECT_NE(answers[0].find("(RAZUD_MAX_ANSWER_BYTES, 67108864 bytes, less "), std::string::npos) << answers[0];
    EXPECT_EQ(answers[1], "{\"id\":4,\"error\":{\"kind\":\"KeyError\",\"message\":\"'big'\"}}");
  }
  const long peak = status_kb(server.pid(), "VmHWM");
  std::cerr << "slowest write " << slowest << " s, peak " << peak << " kB\n";
  fs::remove_all(dir);
  KV_SKIP_UNDER_SANITIZERS("the time and the memory are bounded");
  EXPECT_LT(peak, 10 * 67'080'100 / 1024);
  EXPECT_LT(slowest, 60.0);
}

// A state whose tree is beyond the limit (written while the limit was
// larger, as by a version without one, a task started on it) starts within
// seconds; a task's start is refused naming the keys to remove; once they
// are removed, tasks start again.
TEST(TreeLimitProcess, AStateTooLargeBeforeTheLimitStartsAndNamesTheKeysToRemove) {
  const fs::path dir = fs::temp_directory_path() / ("razud-limit-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string state = (dir / "state").string();
  const std::string chip = razud_test::source_path("data/demo-chip.json");
  // A sanitizer build takes a tenth of everything (the limits included),
  // which there still takes minutes.
  const std::size_t tenth = *kvtest::kSanitizers ? 10 : 1;
  const std::string limit = std::to_string(67108864 / tenth);
  {
    const std::string older_limit = std::to_string(268435456 / tenth);
    StandinProcess older({"--port", "0", "--state", state, "--chip", chip},
                         [&older_limit] { ::setenv("RAZUD_MAX_ANSWER_BYTES", older_limit.c_str(), 1); });
    ASSERT_EQ(exchange(older.port(), update_line(1, "big1", "zeros", 30'000'000 / tenth), 1),
              std::vector<std::string>{"{\"id\":1,\"result\":null}"});
    ASSERT_EQ(exchange(older.port(), update_line(2, "Q0.junk", "nested", 12'000'000 / tenth), 1),
              std::vector<std::string>{"{\"id\":2,\"result\":null}"});
    // A task started on it: the newest snapshot holds the whole tree.
    const auto begun = exchange(older.port(), "{\"id\":3,\"method\":\"task_begin\",\"args\":[\"T\",\"iq\",1],"
                                              "\"kwargs\":{\"tree_id\":\"\"}}\n", 1);
    ASSERT_EQ(begun.size(), 1u);
    ASSERT_TRUE(begun[0].starts_with("{\"id\":3,\"result\":{\"tid\":1,")) << begun[0].substr(0, 200);
  }
  const auto start = std::chrono::steady_clock::now();
  StandinProcess server({"--port", "0", "--state", state, "--chip", chip},
                        [&limit] { ::setenv("RAZUD_MAX_ANSWER_BYTES", limit.c_str(), 1); });
  const double started = seconds_since(start);
  // The start's processor time: what the wall time is less the machine's
  // other work.
  const double start_cpu = test_support::cpu_seconds_of(server.pid()).value_or(0);
  const long rss = status_kb(server.pid(), "VmRSS");
  std::cerr << "a state of 120 MB started in " << started << " s (" << start_cpu << " s of the processor), " << rss
            << " kB\n";
  Connection c(Address{"127.0.0.1", server.port()});
  try {
    c.call("task_begin", {Value("T"), Value("iq"), Value(1)});
    ADD_FAILURE() << "started";
  } catch (const base::ValueError& e) {
    const std::string text = e.message();
    EXPECT_TRUE(text.starts_with("task_begin(): the configuration tree takes ")) << text;
    const std::string bytes = std::to_string(60'000'000 / tenth + 1);
    EXPECT_TRUE(text.ends_with("; remove its largest keys: 'Q0.junk' (" + bytes + " bytes), 'big1' (" + bytes +
                               " bytes)"))
        << text;
  }
  test_support::expect_error_containing<base::ValueError>([&] { c.call("snapshot", {Value(1)}); },
                                                          "store a checkpoint (checkpoint())");
  c.delete_("big1");
  c.delete_("Q0.junk");
  EXPECT_EQ(c.call("task_begin", {Value("T"), Value("iq"), Value(1)})["tid"], Value(2));
  fs::remove_all(dir);
  KV_SKIP_UNDER_SANITIZERS("the start time and the memory are bounded");
  // A start that reads such a tree as values takes 48 to 67 s and 6.7 GB.
  EXPECT_LT(start_cpu, 20.0);
  EXPECT_LT(rss, 1024 * 1024);
}

}  // namespace
