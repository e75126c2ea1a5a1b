// razud-standin as its own process: what one client can make it hold (its
// --max-* settings, the links it serves, what a link holds while its client
// sends ahead or does not read) and its numeric options.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.hpp"
#include "fixture.hpp"
#include "link_reader.hpp"
#include "platform/razud/client.hpp"
#include "standin_process.hpp"
#include "support/run_program.hpp"
#include "support/sanitizer.hpp"
#include "support/temp_dir.hpp"

namespace {

using base::Value;
using platform::razud::Address;
using platform::razud::Connection;
using razud_test::exchange;
using razud_test::LinkReader;
using razud_test::open_link;
using razud_test::seconds_since;
using razud_test::StandinProcess;
using Clock = std::chrono::steady_clock;

Connection to(const StandinProcess& p) { return Connection(Address{"127.0.0.1", p.port()}); }

std::string query_line(std::int64_t id, const std::string& key) {
  return "{\"id\":" + std::to_string(id) + ",\"method\":\"query\",\"args\":[\"" + key + "\"],\"kwargs\":{}}\n";
}

// Every number the stand-in takes on its command line is a whole number in
// decimal (a leading zero is no base) within its range, both ends working;
// anything else is refused naming the option and its range, and the server
// does not start. What a start took is what its log says is in force.
TEST(Standin, NumericOptionsAreDecimalWholeNumbersWithinTheirRange) {
  const std::string most = "9223372036854775807";
  const struct {
    const char* option;
    const char* given;
    const char* in_force;  // what the log shows
  } taken[] = {
      {"--seed", "0", "noise seed 0"},
      {"--seed", "9223372036854775807", "noise seed 9223372036854775807"},
      {"--seed", "010", "noise seed 10"},
      {"--seed", "08", "noise seed 8"},
      {"--port", "0", "listening on"},
      {"--max-line-bytes", "1", "request lines of at most 1 bytes"},
      {"--max-line-bytes", "1073741824", "request lines of at most 1073741824 bytes"},
      {"--max-connections", "1", "at most 1 links at once"},
      {"--max-connections", "10000", "at most 10000 links at once"},
      {"--max-unsent-bytes", "1", "answers held for clients of at most 1 bytes together"},
      {"--max-unsent-bytes", "9223372036854775807",
       "answers held for clients of at most 9223372036854775807 bytes together"},
      {"--max-unserved-bytes", "1", "requests held read and not yet served of at most 1 bytes together"},
      {"--max-unserved-bytes", "9223372036854775807",
       "requests held read and not yet served of at most 9223372036854775807 bytes together"},
      {"--max-unserved-bytes", "0100", "requests held read and not yet served of at most 100 bytes together"},
      {"--max-array-elements", "1", "arrays on the wire of at most 1 elements"},
      {"--max-array-elements", "9223372036854775807", "arrays on the wire of at most 9223372036854775807 elements"},
      {"--idle-timeout", "1", "closed once it has waited 1 s on its client"},
      {"--idle-timeout", "86400", "closed once it has waited 86400 s on its client"},
      {"--idle-timeout", "0300", "closed once it has waited 300 s on its client"},
  };
  const test_support::TempDir dir;
  const std::string log = dir.str() + "/log";
  for (const auto& c : taken) {
    SCOPED_TRACE(std::string(c.option) + " " + c.given);
    std::vector<std::string> args{c.option, c.given};
    if (std::string(c.option) != "--port") args.insert(args.end(), {"--port", "0"});
    StandinProcess server(args, [&log] {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 2);
    });
    // The log's lines come once it serves.
    std::string text;
    for (const auto t0 = Clock::now(); seconds_since(t0) < 60; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
      std::ifstream in(log);
      text.assign(std::istreambuf_iterator<char>(in), {});
      if (text.find("arrays on the wire") != std::string::npos) break;
    }
    if (std::string(c.option) == "--port") {
      EXPECT_GT(server.port(), 0);
    } else {
      EXPECT_NE(text.find(c.in_force), std::string::npos) << text;
    }
  }

  const struct {
    const char* option;
    std::string range;
    std::vector<std::string> refused;
  } options[] = {
      {"--seed", "0 to 9223372036854775807",
       {"-1", "9223372036854775808", "18446744073709551616", "18446744073709551617", "100000000000000000000000000",
        "0x10", "0o10", "1e3", "1.0", "", " 5", "5 ", "+-1", "ten"}},
      {"--port", "0 to 65535", {"-1", "65536", "80.5", "0x50"}},
      {"--max-line-bytes", "1 to 1073741824", {"0", "1073741825", "-5", "lots"}},
      {"--max-connections", "1 to 10000", {"0", "10001", "1.5", "true"}},
      {"--max-unsent-bytes", "1 to " + most, {"0", "9223372036854775808", "-1", "1e9", "1GB"}},
      {"--max-unserved-bytes", "1 to " + most, {"0", "9223372036854775808", "-1", "1e9", "1GB", "", "0x10", "2.5"}},
      {"--max-array-elements", "1 to " + most, {"0", "9223372036854775808", "2e6"}},
      {"--idle-timeout", "1 to 86400", {"0", "86401", "0.5", "-1", "1s"}},
  };
  for (const auto& o : options) {
    for (const auto& given : o.refused) {
      SCOPED_TRACE(std::string(o.option) + " '" + given + "'");
      std::vector<std::string> argv{test_support::built_program("razud-standin"), o.option, given};
      if (std::string(o.option) != "--port") argv.insert(argv.end(), {"--port", "0"});
      const test_support::ProgramResult r = test_support::run_program(argv);
      EXPECT_NE(r.exit_code, 0);
      EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
                std::string(o.option) + " must be a whole number from " + o.range + ", not '" + given + "'");
    }
  }
}

// What one client can make the server hold is bounded by settings: links
// served at once, the length of a request line, the size of a wire array.
TEST(Standin, LinksLinesAndArraysAreBounded) {
  StandinProcess server({"--port", "0", "--max-connections", "3", "--max-line-bytes", "1000"});
  std::vector<int> links;
  for (int i = 0; i < 3; ++i) links.push_back(open_link(server.port()));
  // The three links are served (each answers) before a fourth is tried, at
  // once: a link that has waited less than a second on its client keeps its
  // place.
  for (int fd : links) {
    const std::string ping = "{\"id\":1,\"method\":\"login\"}\n";
    ::send(fd, ping.data(), ping.size(), MSG_NOSIGNAL);
    char buf[256];
    EXPECT_GT(::recv(fd, buf, sizeof buf, 0), 0);
  }
  EXPECT_EQ(exchange(server.port(), "", 1),
            (std::vector<std::string>{"{\"id\":null,\"error\":{\"kind\":\"ConnectionError\","
                                      "\"message\":\"too many connections: the server serves at "
                                      "most 3 at once\"}}"}));
  // Once a link has gone, a new one is served (as soon as the server has
  // noticed that it ended).
  auto once_served = [&](const std::string& lines) {
    std::vector<std::string> answer;
    for (int attempt = 0; attempt < 6000; ++attempt) {  // up to a minute on a busy machine
      answer = exchange(server.port(), lines, 1);
      if (answer.empty() || answer[0].find("too many connections") == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return answer;
  };
  ::close(links.back());
  links.pop_back();
  EXPECT_EQ(once_served("{\"id\":2,\"method\":\"query\",\"args\":[\".\"]}\n"),
            (std::vector<std::string>{"{\"id\":2,\"result\":{}}"}));
  for (int fd : links) ::close(fd);

  const std::string long_line = "{\"id\":3,\"method\":\"update\",\"args\":[\"a\",\"" +
                                std::string(2000, 'x') + "\"]}\n";
  EXPECT_EQ(once_served(long_line),
            (std::vector<std::string>{"{\"id\":3,\"error\":{\"kind\":\"ValueError\",\"message\":\"update(): request "
                                      "line longer than 1000 bytes (the server's --max-line-bytes; start it with a "
                                      "larger one to take such a line)\"}}"}));
}

// A request line beyond --max-line-bytes is refused as soon as that much of
// it has come, and never holds its sender: the rest of the line is read and
// dropped while it keeps coming (the link goes on after it), however slowly
// it comes, so long as it never pauses five seconds; a sender that pauses
// that long within the line has its link closed, so that a write of it
// fails rather than waits. Nothing else connects meanwhile.
TEST(Standin, ALineTooLongIsRefusedAtOnceAndNeverHoldsItsSender) {
  StandinProcess server({"--port", "0"});  // 64 MiB lines
  const std::string refusal =
      "{\"id\":7,\"error\":{\"kind\":\"ValueError\",\"message\":\"update(): request line longer than 67108864 "
      "bytes (the server's --max-line-bytes; start it with a larger one to take such a line)\"}}";
  const std::string head = "{\"id\":7,\"method\":\"update\",\"args\":[\"a\",\"";
  const std::string after = "\"]}\n" + query_line(8, "a");
  const std::string unknown = "{\"id\":8,\"error\":{\"kind\":\"KeyError\",\"message\":\"'a'\"}}";
  const auto send_all = [](int fd, const std::string& data) {
    return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  };
  {
    SCOPED_TRACE("a line of 100 MB, and a request after it");
    const int fd = open_link(server.port());
    ASSERT_GE(fd, 0);
    const auto t0 = Clock::now();
    // Sent as fast as it is taken, a megabyte a write. Each write takes
    // milliseconds, and a second at most in a sanitizer build at load 30
    // (the whole line 0.1-3 s, 86 s there); a write that the server held
    // would wait for another client to connect, which none does here.
    const std::string line = head + std::string(100'000'000, 'x') + after;
    double longest = 0;
    for (std::size_t at = 0; at < line.size(); at += 1 << 20) {
      const auto w = Clock::now();
      ASSERT_TRUE(send_all(fd, line.substr(at, 1 << 20))) << "at byte " << at;
      longest = std::max(longest, seconds_since(w));
    }
    EXPECT_LT(longest, 120.0) << "a write was held";
    const double took = seconds_since(t0);
    LinkReader reader(fd);
    EXPECT_EQ(reader.lines(2), (std::vector<std::string>{refusal, unknown}));
    ::close(fd);
    std::cout << "a 100-MB line sent in " << took << " s, " << longest << " s the longest write of a megabyte"
              << std::endl;
  }
  {
    SCOPED_TRACE("a line of 80 MB sent slowly, in pieces with pauses of 0.5 s, and a request after it");
    // A sender slowed down by its machine: the line ends seconds after the
    // refusal (a link closed a second after the refusal would cut such a
    // sender short).
    const int fd = open_link(server.port());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(send_all(fd, head));
    for (int piece = 0; piece < 8; ++piece) {
      EXPECT_TRUE(send_all(fd, std::string(10'000'000, 'x')));
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_TRUE(send_all(fd, after));
    LinkReader reader(fd);
    EXPECT_EQ(reader.lines(2), (std::vector<std::string>{refusal, unknown}));
    ::close(fd);
  }
  {
    SCOPED_TRACE("a sender that stops within the line");
    // A line of 2 MB beyond a limit of 1 MB: it is all sent in a moment,
    // so that the server's pause of five seconds, not the 30 s it gives the
    // rest of a line, is what ends the link (a slow build takes 30 s to send
    // 80 MB).
    StandinProcess small({"--port", "0", "--max-line-bytes", "1000000"});
    const int fd = open_link(small.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, head + std::string(2'000'000, 'x')));
    // The server reads the last of it after this, and closes the link five
    // seconds after it read it.
    const auto t0 = Clock::now();
    LinkReader reader(fd);
    EXPECT_EQ(reader.next(), std::regex_replace(refusal, std::regex("67108864"), "1000000"));
    // It reads its end (or a reset) then, and a write of it fails; well
    // before the 30 s that would have closed it had the pause not.
    EXPECT_EQ(reader.next(), std::nullopt);
    const double closed = seconds_since(t0);
    EXPECT_GT(closed, 4.0);
    EXPECT_LT(closed, 25.0);
    bool failed = false;
    for (int attempt = 0; attempt < 500 && !failed; ++attempt) {
      failed = !send_all(fd, std::string(1 << 16, 'x'));
      if (!failed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(failed);
    ::close(fd);
  }
  // The server goes on serving.
  EXPECT_EQ(exchange(server.port(), "{\"id\":9,\"method\":\"query\",\"args\":[\".\"]}\n", 1),
            (std::vector<std::string>{"{\"id\":9,\"result\":{}}"}));
}

TEST(Standin, WireArraysWhoseShapeIsTooLargeAreRefused) {
  StandinProcess server({"--port", "0"});
  const std::string sixteen = "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]";
  const std::pair<std::string, std::string> cases[] = {
      {"[4294967296,4294967296]", "[]"},
      {"[1152921504606846977,16]", sixteen},
      {"[20000000,0]", "[]"},
  };
  for (const auto& [shape, data] : cases) {
    SCOPED_TRACE(shape);
    const auto answers = exchange(
        server.port(),
        "{\"id\":1,\"method\":\"update\",\"args\":[\"a\",{\"$t\":\"array\",\"dtype\":\"int\","
        "\"shape\":" + shape + ",\"v\":" + data + "}]}\n",
        1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0].starts_with("{\"id\":1,\"error\":{\"kind\":\"ValueError\",\"message\":"
                                       "\"malformed tagged value: array shape "))
        << answers[0];
    EXPECT_NE(answers[0].find("exceeds the limit of 16777216 elements"), std::string::npos)
        << answers[0];
  }
  EXPECT_THROW(to(server).query("a"), base::KeyError);
}

}  // namespace

namespace {

// Another client, served throughout: it asks for a small value every 20 ms
// on a link of its own each time, until it is stopped; it counts the
// answers and whatever else came.
class Bystander {
 public:
  explicit Bystander(int port)
      : thread_([this, port] {
          while (!stop_) {
            const auto answers = exchange(port, query_line(1, "small"), 1);
            if (answers == std::vector<std::string>{"{\"id\":1,\"result\":1}"}) {
              ++served_;
            } else {
              ++failed_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~Bystander() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int served() const { return served_; }
  int failed() const { return failed_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0}, failed_{0};
  std::thread thread_;
};

}  // namespace

// What the stand-in holds for a link is bounded whatever its client sends
// ahead and whether it reads or not: answers go out as they are made, and a
// link whose client does not take them is read no further. Were the
// answers to every line that has come sent together, one write of 1,200
// requests for a 1-MB value would take the stand-in to 2 GB, and 20 links
// that send such requests ahead and do not read, to 700 MB. Here: every
// answer comes, in order, and the stand-in's peak stays far below either,
// while another client is served throughout.
TEST(Standin, RequestsSentAheadAreAnsweredAsTheyAreMadeAndHoldLittle) {
  StandinProcess server({"--port", "0"});
  // A sanitizer build, which leaves the bound of memory out, moves a tenth
  // of the bytes (2 GB of answers take it a quarter of an hour).
  const std::string value(*kvtest::kSanitizers ? 100'000 : 1'000'000, 'v');
  {
    Connection c = to(server);
    c.update("big", Value(value));
    c.update("small", Value(1));
  }
  const std::string tail = ",\"result\":\"" + value + "\"}";
  const auto answer_of = [&](std::int64_t id) {
    return [head = "{\"id\":" + std::to_string(id), &tail](const std::string& line) {
      return line.size() == head.size() + tail.size() && line.compare(0, head.size(), head) == 0 &&
             line.compare(head.size(), std::string::npos, tail) == 0;
    };
  };
  const auto requests = [](std::int64_t first, int n) {
    std::string lines;
    for (std::int64_t id = first; id < first + n; ++id) lines += query_line(id, "big");
    return lines;
  };
  Bystander bystander(server.port());
  {
    SCOPED_TRACE("1,200 requests in one write, read with a pause");
    const int fd = open_link(server.port());
    ASSERT_GE(fd, 0);
    const std::string lines = requests(1, 1200);
    ASSERT_EQ(::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL), static_cast<ssize_t>(lines.size()));
    LinkReader reader(fd);
    int right = 0;
    for (std::int64_t id = 1; id <= 1200; ++id) {
      if (id == 600) std::this_thread::sleep_for(std::chrono::seconds(1));
      const auto line = reader.next();
      ASSERT_TRUE(line) << "the link ended before answer " << id;
      right += answer_of(id)(*line);
    }
    EXPECT_EQ(right, 1200);
    ::close(fd);
  }
  {
    SCOPED_TRACE("20 links that send 40 requests ahead and do not read, then read");
    std::vector<int> links;
    for (int k = 0; k < 20; ++k) {
      const int fd = open_link(server.port());
      ASSERT_GE(fd, 0);
      const std::string lines = requests(1000 * (k + 1), 40);
      ASSERT_EQ(::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL), static_cast<ssize_t>(lines.size()));
      links.push_back(fd);
    }
    // The others are served while these wait.
    const int before = bystander.served();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    for (const auto t0 = Clock::now(); bystander.served() <= before && seconds_since(t0) < 120;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GT(bystander.served(), before);
    for (int k = 0; k < 20; ++k) {
      LinkReader reader(links[k]);
      int right = 0;
      for (int i = 0; i < 40; ++i) {
        const auto line = reader.next();
        ASSERT_TRUE(line) << "link " << k << " ended before answer " << i;
        right += answer_of(1000 * (k + 1) + i)(*line);
      }
      EXPECT_EQ(right, 40);
      ::close(links[k]);
    }
  }
  bystander.stop();
  EXPECT_GT(bystander.served(), 0);
  EXPECT_EQ(bystander.failed(), 0);
  const long peak_kb = razud_test::status_kb(server.pid(), "VmHWM");
  std::cout << "the stand-in's peak: " << peak_kb / 1024 << " MB" << std::endl;
  if (kvtest::bound_applies("the stand-in's peak memory")) {
    EXPECT_LT(peak_kb, 400L << 10);
  }
}

// Links that hold a slot and send nothing cannot lock other clients out: a
// new link is served in the place of the one that has waited longest on its
// client (once that has waited a second), whose client is told why. 64 idle
// links (the most served at once), then both of a client's links are served
// and its calls answered.
TEST(Standin, IdleLinksCannotLockOtherClientsOut) {
  StandinProcess server({"--port", "0"});
  const long threads = razud_test::status_kb(server.pid(), "Threads");
  std::vector<int> idle;
  for (int k = 0; k < 64; ++k) {
    idle.push_back(open_link(server.port()));
    ASSERT_GE(idle.back(), 0);
  }
  // Once each has a thread of the server's that waits on it, for a while.
  for (const auto t0 = Clock::now();
       razud_test::status_kb(server.pid(), "Threads") < threads + 64 && seconds_since(t0) < 120;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  Connection first = to(server);
  first.update("k", Value(1));
  Connection second = to(server);
  EXPECT_EQ(second.query("k"), Value(1));
  first.update("k", Value(2));
  EXPECT_EQ(second.query("k"), Value(2));
  // Two of the idle links were closed, each with the words.
  const std::regex words(
      R"(\{"id":null,"error":\{"kind":"ConnectionError","message":"the server closed this link, idle for \d+ s, )"
      R"(to serve a new one: it serves at most 64 at once"\}\})");
  int closed = 0;
  for (const int fd : idle) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) == 1) {
      LinkReader reader(fd);
      const auto line = reader.next();
      ASSERT_TRUE(line);
      EXPECT_TRUE(std::regex_match(*line, words)) << *line;
      EXPECT_EQ(reader.next(), std::nullopt);
      ++closed;
    }
    ::close(fd);
  }
  EXPECT_EQ(closed, 2);
}

