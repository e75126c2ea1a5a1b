// razud-standin as its own process, reached over loopback TCP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "base/errors.hpp"
#include "fixture.hpp"
#include "platform/razud/app.hpp"
#include "platform/razud/runner.hpp"
#include "standin_process.hpp"
#include "support/env.hpp"
#include "support/expect.hpp"
#include "support/sanitizer.hpp"

namespace {

namespace fs = std::filesystem;
using base::Value;
using platform::razud::Address;
using platform::razud::Connection;
using razud_test::exchange;
using razud_test::StandinProcess;

Connection to(const StandinProcess& p) { return Connection(Address{"127.0.0.1", p.port()}); }

TEST(Standin, ServesTheDemoChipAndKeepsEveryKindOfValue) {
  StandinProcess server({"--port", "0", "--chip", razud_test::source_path("data/demo-chip.json")});
  Connection c = platform::razud::connect("RazudServer", "127.0.0.1", server.port());
  EXPECT_EQ(c.query("measure.all_qubits").repr(), "['Q0', 'Q1', 'Q2', 'Q3', 'Q4', 'Q5']");
  EXPECT_EQ(c.query(".", "C").repr(), "['C0', 'C1', 'C2', 'C3', 'C4']");

  const struct {
    const char* key;
    Value value;
    const char* repr;
  } cases[] = {
      {"tmp.int", Value(7), "7"},
      {"tmp.real", Value(1.0), "1.0"},
      {"tmp.none", Value(), "None"},
      {"tmp.bool", Value(false), "False"},
      {"tmp.text", Value("zero()"), "'zero()'"},
      {"tmp.map", base::dict({{"b", base::dict({{"c", 1}})}, {"a", 2.5}}), "{'b': {'c': 1}, 'a': 2.5}"},
      {"tmp.tuple", base::tuple({"Q0", 1, 2.0}), "('Q0', 1, 2.0)"},
      {"tmp.list", base::list({base::tuple({"Q0"}), Value()}), "[('Q0',), None]"},
  };
  // Two requests sent together come back each as alone.
  c.checkpoint();
  EXPECT_EQ(c.query_and_lookup("measure.all_qubits", 1), c.query("measure.all_qubits"));
  {
    const platform::razud::ReadMemo memo;
    EXPECT_EQ(c.query_and_lookup("C0", 5), c.query("C0"));
    EXPECT_EQ(c.lookup(5).repr(), c.lookup().repr());
    EXPECT_THROW(c.query_and_lookup("Q9", 1), base::KeyError);
    EXPECT_EQ(c.query("Q0.probe"), Value("M0"));  // the link goes on
  }
  for (const auto& k : cases) c.update(k.key, k.value);
  for (const auto& k : cases) {
    const Value back = c.query(k.key);
    EXPECT_EQ(back.repr(), k.repr) << k.key;
    EXPECT_EQ(back.kind(), k.value.kind()) << k.key;
  }
  try {
    c.query("Q9.x");
    ADD_FAILURE() << "no error";
  } catch (const base::KeyError& e) {
    EXPECT_EQ(e.message(), "'Q9.x'");
  }
  EXPECT_THROW(c.update("tmp.bad", std::numeric_limits<double>::infinity()), base::ValueError);
  EXPECT_THROW(c.query("tmp.bad"), base::KeyError);
}

TEST(Standin, MalformedRequestsGetErrorAnswersAndTheLinkKeepsServing) {
  StandinProcess server({"--port", "0", "--chip", razud_test::source_path("data/demo-chip.json")});
  const auto answers = exchange(server.port(),
                                "garbage\n"
                                "{\"method\": \"query\", \"args\": [1e999]}\n"
                                "{\"id\": 5, \"method\": \"query\"}\n"
                                "[1, 2]\n"
                                "{\"id\": 6, \"method\": \"query\", \"args\": [\"Q0.probe\"]}\n",
                                5);
  ASSERT_EQ(answers.size(), 5u);
  EXPECT_EQ(answers[0].substr(0, 60),
            "{\"id\":null,\"error\":{\"kind\":\"ValueError\",\"message\":\"malformed");
  EXPECT_TRUE(answers[1].starts_with("{\"id\":null,\"error\":{\"kind\":\"ValueError\",\"message\":"))
      << answers[1];
  EXPECT_NE(answers[1].find("1e999"), std::string::npos) << answers[1];
  EXPECT_EQ(answers[2],
            "{\"id\":5,\"error\":{\"kind\":\"TypeError\",\"message\":"
            "\"query() missing required argument: 'key'\"}}");
  EXPECT_EQ(answers[3],
            "{\"id\":null,\"error\":{\"kind\":\"ValueError\",\"message\":"
            "\"a message must be a JSON object\"}}");
  EXPECT_EQ(answers[4], "{\"id\":6,\"result\":\"M0\"}");
  // Other links were never disturbed.
  EXPECT_EQ(to(server).query("Q1.probe"), Value("M0"));
}

TEST(Standin, KillingTheServerLosesNoAcknowledgedUpdate) {
  const fs::path dir = fs::temp_directory_path() / ("razud-kill-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string state = (dir / "state.json").string();
  const std::string chip = razud_test::source_path("data/demo-chip.json");
  int port = 0;
  std::atomic<int> acknowledged{-1};
  {
    StandinProcess server({"--port", "0", "--chip", chip, "--state", state});
    port = server.port();
    std::thread writer([&] {
      Connection c = to(server);
      try {
        for (int i = 0; i < 1000000; ++i) {
          c.update("tmp.k" + std::to_string(i), base::tuple({i, 0.5 * i}));
          acknowledged = i;
        }
      } catch (const base::Error&) {
        // The server went away in mid-stream.
      }
    });
    while (acknowledged < 50) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int status = server.stop(SIGKILL);
    writer.join();
    EXPECT_TRUE(WIFSIGNALED(status));
  }
  ASSERT_GE(acknowledged.load(), 50);

  StandinProcess again({"--port", std::to_string(port), "--chip", chip, "--state", state});
  Connection c = to(again);
  for (int i = 0; i <= acknowledged; ++i) {
    ASSERT_EQ(c.query("tmp.k" + std::to_string(i)).repr(), base::tuple({i, 0.5 * i}).repr()) << i;
  }
  EXPECT_EQ(c.query("measure.all_qubits").size(), 6u);
  fs::remove_all(dir);
}

// Runs razud-standin with `args` to its end (it is expected to refuse to
// start): its exit status and what it wrote, both streams.
std::pair<int, std::string> run_to_end(const std::vector<std::string>& args) {
  std::string command = "timeout 120 " + std::string(KORVENDAL_BINARY_DIR) + "/bin/razud-standin";
  for (const auto& a : args) command += " '" + a + "'";
  FILE* out = ::popen((command + " 2>&1").c_str(), "r");
  if (!out) return {-1, ""};
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
  return {::pclose(out), text};
}

// Two servers on one state would each hold their own idea of it and undo
// each other's acknowledged changes: the second is refused at its start,
// naming the file and the first server's process; once the first has
// stopped, the next one starts on the file and finds everything.
TEST(Standin, ASecondServerOnOneStateIsRefusedAndTheNextFindsEverything) {
  const fs::path dir = fs::temp_directory_path() / ("razud-one-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string state = (dir / "state").string();
  {
    StandinProcess first({"--port", "0", "--state", state});
    Connection c = to(first);
    for (int i = 0; i < 11; ++i) c.update("tmp.k" + std::to_string(i), i);
    c.call("task_begin", {Value("T"), Value("iq_avg"), Value(8), base::List{}});
    const auto [status, text] = run_to_end({"--port", "0", "--state", state});
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << text;
    EXPECT_NE(text.find("OSError: the state '" + state + "' is in use by another razud server (process " +
                        std::to_string(first.pid()) + ")"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("listening"), std::string::npos) << text;
    // The first serves on, alone.
    c.call("task_end", {Value(1), base::List{}, Value("finished"), Value(""), base::dict({})});
    c.update("tmp.k11", 11);
  }
  StandinProcess next({"--port", "0", "--state", state});
  Connection c = to(next);
  for (int i = 0; i <= 11; ++i) ASSERT_EQ(c.query("tmp.k" + std::to_string(i)), Value(i)) << i;
  EXPECT_EQ(c.call("task_status", {Value(1)})["status"], Value("finished"));
  EXPECT_EQ(c.call("get_data_by_rid", {Value(1)})["tid"], Value(1));
  fs::remove_all(dir);
}

TEST(Standin, AConnectionCarriesOnAfterTheServerRestarts) {
  const fs::path dir = fs::temp_directory_path() / ("razud-restart-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string state = (dir / "state.json").string();
  auto server = std::make_unique<StandinProcess>(std::vector<std::string>{"--port", "0", "--state", state});
  const int port = server->port();
  Connection c = to(*server);
  c.update("a", 1);
  server.reset();  // SIGTERM: a clean stop
  server = std::make_unique<StandinProcess>(
      std::vector<std::string>{"--port", std::to_string(port), "--state", state});
  EXPECT_EQ(c.query("a"), Value(1));
  server.reset();
  EXPECT_THROW(c.query("a"), base::ConnectionRefusedError);
  fs::remove_all(dir);
}

// A look at the link asks the server nothing: a link not opened yet is left
// alone (there may be no server), a server that closed the link and answers
// again gets a new one (logged in as before), and one that is gone raises
// as a request would.
TEST(Standin, ALookAtTheLinkTellsAGoneServerWithoutARequest) {
  const fs::path dir = fs::temp_directory_path() / ("razud-look-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::vector<std::string> args{"--port", "0", "--state", (dir / "state").string(), "--test-interface"};
  auto server = std::make_unique<StandinProcess>(args);
  const int port = server->port();
  Connection c = to(*server);
  c.check_server();
  c.login("lab");
  c.call("_test_reset");
  c.check_server();
  server.reset();  // SIGTERM: a clean stop closes the link
  server = std::make_unique<StandinProcess>(
      std::vector<std::string>{"--port", std::to_string(port), "--state", args[3], "--test-interface"});
  c.check_server();
  EXPECT_EQ(c.call("_test_calls").repr(), "[('login', ['lab'], {})]");
  server->stop(SIGKILL);
  test_support::expect_error<base::ConnectionRefusedError>(
      [&] { c.check_server(); },
      "cannot connect to the razud server at 127.0.0.1:" + std::to_string(port) + ": Connection refused");
  Connection unopened(Address{"127.0.0.1", port});
  unopened.check_server();
  fs::remove_all(dir);
}

// A login is the link's: the same login again on an open link sends
// nothing, another user's is sent, and a link opened anew (the server
// restarted) logs in again before anything else it asks for.
TEST(Standin, ALinkLogsInOncePerUserAndAgainAfterARestart) {
  const fs::path dir = fs::temp_directory_path() / ("razud-login-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string state = (dir / "state.json").string();
  const std::vector<std::string> args{"--port", "0", "--state", state, "--test-interface"};
  auto server = std::make_unique<StandinProcess>(args);
  const int port = server->port();
  Connection c = to(*server);
  const auto logins = [&] {
    std::vector<std::string> out;
    const Value calls = c.call("_test_calls");
    for (const auto& call : calls.items())
      if (call.items()[0] == Value("login")) out.push_back(call.items()[1].repr());
    return out;
  };
  c.login();
  c.update("a", 1);
  c.login();
  EXPECT_EQ(logins(), (std::vector<std::string>{"[]"}));
  c.login("alice");
  c.login("alice");
  c.login();
  EXPECT_EQ(logins(), (std::vector<std::string>{"[]", "['alice']", "[]"}));
  server.reset();
  std::vector<std::string> restarted = args;
  restarted[1] = std::to_string(port);
  server = std::make_unique<StandinProcess>(restarted);
  c.login();
  EXPECT_EQ(logins(), (std::vector<std::string>{"[]"}));
  // A request without a login of its own after the restart: the new link
  // is logged in as the old one was, before the request.
  c.login("alice");
  server.reset();
  server = std::make_unique<StandinProcess>(restarted);
  EXPECT_EQ(c.query("a"), Value(1));
  EXPECT_EQ(logins(), (std::vector<std::string>{"['alice']"}));
  c.login("alice");  // still that link's login: nothing is sent
  EXPECT_EQ(logins(), (std::vector<std::string>{"['alice']"}));
  server.reset();
  fs::remove_all(dir);
}

class EnvGuard {
 public:
  EnvGuard(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvGuard() {
    if (old_.empty()) {
      ::unsetenv(name_);
    } else {
      ::setenv(name_, old_.c_str(), 1);
    }
  }

 private:
  const char* name_;
  std::string old_;
};

TEST(Standin, AddressesComeFromRazudHostAndRazudPort) {
  {
    EnvGuard port("RAZUD_PORT", "");
    EnvGuard host("RAZUD_HOST", "");
    const Address a = platform::razud::address_from_env();
    EXPECT_EQ(a.host, "127.0.0.1");
    EXPECT_EQ(a.port, 2088);
  }
  for (const char* bad : {"0", "65536", "20x", "-1", "port"}) {
    EnvGuard port("RAZUD_PORT", bad);
    try {
      platform::razud::address_from_env();
      ADD_FAILURE() << bad;
    } catch (const base::ValueError& e) {
      EXPECT_EQ(e.message(),
                std::string("RAZUD_PORT must be a port number from 1 to 65535, not '") + bad + "'");
    }
  }

  StandinProcess server({"--port", "0", "--chip", razud_test::source_path("data/demo-chip.json")});
  EnvGuard host("RAZUD_HOST", "localhost");
  EnvGuard port("RAZUD_PORT", std::to_string(server.port()));
  Connection kernel = platform::razud::app::login();
  kernel.update("gate.R.Q0.params.shape", "coshPulse");
  EXPECT_EQ(kernel.query("gate.R.Q0.params.shape"), Value("coshPulse"));
  // The shared proxy reads the address at its first request: a fresh one
  // here (an earlier test or run in this process may have used it), and
  // the one before it back afterwards.
  struct Fresh {
    Connection before = platform::razud::app::s;
    Fresh() { platform::razud::app::s = Connection(); }
    ~Fresh() { platform::razud::app::s = before; }
  } fresh;
  EXPECT_EQ(platform::razud::app::s.query("gate.R.Q0.params.shape"), Value("coshPulse"));
  EXPECT_EQ(platform::razud::app::login("veyra").query("Q0.probe"), Value("M0"));
}

TEST(Standin, AnAbsentServerIsAConnectionRefusedErrorNamingTheAddress) {
  int free_port;
  {
    StandinProcess server({"--port", "0"});
    free_port = server.port();
  }
  Connection c(Address{"127.0.0.1", free_port});
  try {
    c.query("a");
    ADD_FAILURE() << "no error";
  } catch (const base::ConnectionRefusedError& e) {
    EXPECT_EQ(e.message(), "cannot connect to the razud server at 127.0.0.1:" +
                               std::to_string(free_port) + ": Connection refused");
  }
}

// The write of a change fails (the file outgrows its size limit, as on a
// full disk), then a change succeeds; the server is killed and
// restarted: it starts, every acknowledged change is there and the failed
// one is not; a task that ran at the kill is failed.
TEST(Standin, AFailedWriteThenAKillLosesNothingAcknowledged) {
  const fs::path dir = fs::temp_directory_path() / ("razud-full-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string state = (dir / "state.json").string();
  int port = 0;
  {
    StandinProcess server({"--port", "0", "--state", state}, [] {
      const rlimit limit{1 << 20, 1 << 20};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    });
    port = server.port();
    Connection c = to(server);
    for (int i = 0; i < 20; ++i) c.update(std::string("k").append(std::to_string(i)), std::string(500, 'v'));
    try {
      c.update("too.big", std::string(2 << 20, 'x'));
      ADD_FAILURE() << "the write that outgrows the file was acknowledged";
    } catch (const base::OSError& e) {
      EXPECT_NE(e.message().find("cannot write the state"), std::string::npos) << e.message();
    }
    EXPECT_THROW(c.query("too.big"), base::KeyError);
    c.update("after", 1);
    EXPECT_EQ(c.call("task_begin", {Value("T"), Value("iq_avg"), Value(8), base::List{}})["tid"],
              Value(1));
    EXPECT_TRUE(WIFSIGNALED(server.stop(SIGKILL)));
  }
  StandinProcess again({"--port", std::to_string(port), "--state", state});
  Connection c = to(again);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(c.query(std::string("k").append(std::to_string(i))).size(), 500u);
  EXPECT_EQ(c.query("after"), Value(1));
  EXPECT_THROW(c.query("too.big"), base::KeyError);
  EXPECT_EQ(c.call("task_status", {Value(1)})["status"], Value("failed"));
  EXPECT_EQ(c.call("task_status", {Value(1)})["error"], Value("interrupted by a restart"));
  fs::remove_all(dir);
}

}  // namespace

namespace {

long rss_kb(pid_t pid) { return razud_test::status_kb(pid, "VmRSS"); }

Value stored_record(std::int64_t i) {
  return base::dict({{"title", "T"},
                     {"data", base::dict({{"iq_avg", base::Array::complex({{0.5 * static_cast<double>(i), 1.0}})}})},
                     {"meta", base::dict({{"other", base::dict({{"n", i}})}})},
                     {"rid", i},
                     {"tid", i}});
}

}  // namespace

// A server with 100,000 records (migrated from a state file of the earlier
// form) starts within a second (within ten times an empty state's start on
// a busy machine), holds about as much memory as an empty one and reads any
// record back.
TEST(Standin, AHundredThousandRecordsCostNeitherMemoryNorStartTime) {
  constexpr std::int64_t kRecords = 100000;
  const fs::path dir = fs::temp_directory_path() / ("razud-many-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string full = (dir / "full").string();
  const std::string empty = (dir / "empty").string();
  {
    base::Dict records;
    base::Dict tasks;
    for (std::int64_t i = 1; i <= kRecords; ++i) {
      records.set(Value(i), stored_record(i));
      tasks.set(Value(i), base::dict({{"title", "T"}, {"signal", "iq_avg"}, {"status", "finished"},
                                      {"error", ""}, {"rid", i}}));
    }
    const Value earlier = base::dict({{"format", "razud-state"}, {"version", 1}, {"seq", 2 * kRecords},
                                      {"last_tid", kRecords}, {"last_rid", kRecords},
                                      {"tree", razud_test::demo_chip()}, {"instruments", base::Dict{}},
                                      {"snapshots", base::List{}}, {"records", std::move(records)},
                                      {"tasks", std::move(tasks)}});
    std::ofstream(full, std::ios::binary) << platform::razud::wire::encode(earlier) << "\n";
  }
  { StandinProcess migrate({"--port", "0", "--state", full}); }

  const auto started = [](const std::string& state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto p = std::make_unique<StandinProcess>(std::vector<std::string>{"--port", "0", "--state", state,
                                                                        "--chip", razud_test::source_path("data/demo-chip.json")});
    return std::make_pair(std::move(p), std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  };
  auto [none, none_start] = started(empty);
  auto [many, many_start] = started(full);
  Connection c = to(*many);
  Connection e = to(*none);
  for (std::int64_t i : {std::int64_t{1}, std::int64_t{4711}, kRecords / 2, kRecords - 1, kRecords}) {
    EXPECT_EQ(c.get_data_by_rid(i).repr(), stored_record(i).repr()) << i;
  }
  for (std::int64_t i = 1; i <= 2000; ++i) {
    const std::int64_t rid = 1 + (i * 7919) % kRecords;
    ASSERT_EQ(c.get_data_by_rid(rid)["meta"]["other"]["n"], Value(rid));
    EXPECT_THROW(e.get_data_by_rid(rid), base::KeyError);
  }
  EXPECT_EQ(c.call("task_status", {Value(kRecords)})["rid"], Value(kRecords));
  const long rss_many = rss_kb(many->pid());
  const long rss_none = rss_kb(none->pid());
  std::cerr << "start " << many_start << " s (empty " << none_start << " s), RSS " << rss_many << " kB (empty "
            << rss_none << " kB)\n";
  fs::remove_all(dir);
  KV_SKIP_UNDER_SANITIZERS("the start time and the resident memory are bounded");
  EXPECT_LT(many_start, std::max(1.0, 10 * none_start)) << "empty: " << none_start << " s";
  EXPECT_LT(rss_many - rss_none, 50 * 1024) << rss_many << " kB against " << rss_none << " kB";
}

// Tasks run against a server that is killed (SIGKILL) again and again: every
// record and every tree write it acknowledged is there after each restart.
TEST(Standin, AKillLoopDuringTasksLosesNoAcknowledgedRecord) {
  const fs::path dir = fs::temp_directory_path() / ("razud-kill-loop-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string state = (dir / "state").string();
  const std::string chip = razud_test::source_path("data/demo-chip.json");
  std::mutex mu;
  std::vector<std::pair<std::int64_t, std::int64_t>> acknowledged;  // (rid, n) of stored records
  std::int64_t begun = -1;  // the last n whose task start (writing tmp.last = n) was acknowledged
  std::int64_t n = 0;
  for (int round = 0; round < 6; ++round) {
    StandinProcess server({"--port", "0", "--chip", chip, "--state", state});
    Connection c = to(server);
    for (const auto& [rid, k] : acknowledged) {
      ASSERT_EQ(c.get_data_by_rid(rid)["meta"]["other"]["n"], Value(k)) << "round " << round << " rid " << rid;
    }
    if (begun >= 0) {
      // The start after the last acknowledged one may have been recorded
      // without its answer arriving.
      const Value last = c.query("tmp.last");
      EXPECT_TRUE(last == Value(begun) || last == Value(begun + 1)) << last.repr() << " after " << begun;
    }
    std::atomic<int> done{0};
    std::thread writer([&] {
      try {
        for (;; ++n) {
          const Value started = c.call("task_begin", {Value("T"), Value("iq_avg"), Value(8),
                                                      base::list({base::list({"tmp.last", n})})});
          {
            std::lock_guard lock(mu);
            begun = n;
          }
          const Value rid = c.call("task_end", {started["tid"], base::List{}, Value("finished"), Value(""),
                                                base::dict({{"meta", base::dict({{"other", base::dict({{"n", n}})}})}})});
          std::lock_guard lock(mu);
          acknowledged.emplace_back(rid.as_int(), n);
          ++done;
        }
      } catch (const base::Error&) {
        // The server went away in mid-task.
      }
    });
    while (done < 10 + 7 * round) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(WIFSIGNALED(server.stop(SIGKILL)));
    writer.join();
    ++n;
  }
  EXPECT_GE(acknowledged.size(), 100u);
  fs::remove_all(dir);
}

namespace {

std::string int_update(int id, const std::string& digits) {
  return "{\"id\":" + std::to_string(id) + ",\"method\":\"update\",\"args\":[\"tmp.big\",{\"$t\":\"int\",\"v\":[\"" +
         digits + "\"]}]}\n";
}

// An update carrying a million-digit integer is refused at once, alone: its
// own link answers its next request, and another client's query is served
// meanwhile (reading those digits as a number would take over a minute,
// under the server's lock).
TEST(Standin, AHugeIntegerIsRefusedAtOnceAndOthersAreServedMeanwhile) {
  StandinProcess server({"--port", "0"});
  Connection other = to(server);
  other.update("tmp.small", 1);
  std::vector<std::string> answers;
  double refused_in = 0;
  std::thread huge([&] {
    const auto start = std::chrono::steady_clock::now();
    answers = exchange(server.port(),
                       int_update(7, std::string(1'000'000, '7')) +
                           "{\"id\":8,\"method\":\"query\",\"args\":[\"tmp.small\"]}\n",
                       2);
    refused_in = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  });
  double longest_query = 0;
  for (int i = 0; i < 20; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(other.query("tmp.small"), Value(1));
    longest_query = std::max(longest_query,
                             std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  huge.join();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0],
            "{\"id\":7,\"error\":{\"kind\":\"ValueError\",\"message\":\"Exceeds the limit (4300 digits) for "
            "integer string conversion: value has 1000000 digits; use sys.set_int_max_str_digits() to increase "
            "the limit\"}}");
  EXPECT_EQ(answers[1], "{\"id\":8,\"result\":1}");
  // Milliseconds each; the fault takes a minute and holds others for twenty seconds.
  EXPECT_LT(refused_in, 10.0);
  EXPECT_LT(longest_query, 10.0);
  EXPECT_THROW(other.query("tmp.big"), base::KeyError);
}

// The server's limit is its setting KORVENDAL_INT_MAX_STR_DIGITS.
TEST(Standin, TheIntegerDigitLimitIsASetting) {
  for (const char* setting : {"700", "0"}) {
    SCOPED_TRACE(setting);
    StandinProcess server({"--port", "0"}, [setting] { ::setenv("KORVENDAL_INT_MAX_STR_DIGITS", setting, 1); });
    const std::string longest = std::string(setting) == "0" ? std::string(5000, '3') : std::string(700, '3');
    const auto answers = exchange(server.port(),
                                  int_update(1, longest) + int_update(2, longest + "3") +
                                      "{\"id\":3,\"method\":\"query\",\"args\":[\"tmp.big\"]}\n",
                                  3);
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0], "{\"id\":1,\"result\":null}");
    if (std::string(setting) == "0") {
      EXPECT_EQ(answers[1], "{\"id\":2,\"result\":null}");
      EXPECT_EQ(answers[2], "{\"id\":3,\"result\":" + longest + "3}");
    } else {
      EXPECT_EQ(answers[1],
                "{\"id\":2,\"error\":{\"kind\":\"ValueError\",\"message\":\"Exceeds the limit (700 digits) for "
                "integer string conversion: value has 701 digits; use sys.set_int_max_str_digits() to increase "
                "the limit\"}}");
      EXPECT_EQ(answers[2], "{\"id\":3,\"result\":" + longest + "}");
    }
  }
}

}  // namespace

// A request that needs more memory than the server can get fails in words,
// alone: the server goes on serving its link and the others. The memory at
// hand is 512 MB of address space, or under the sanitizers (whose runtime
// reserves terabytes of it) blocks of at most 256 MB.
TEST(Standin, ARequestBeyondTheMemoryAtHandFailsInWordsAndTheServerGoesOn) {
  const bool capped = kvtest::bound_applies("the server's address space (blocks over 256 MB are refused instead)");
  const kvtest::RefusedAllocations refused(256);
  // (As many entries as the tree may hold at most: the value is read whole,
  // not refused for its entries.)
  const test_support::ScopedEnv entries("RAZUD_MAX_TREE_ENTRIES", "8388608");
  {
    StandinProcess server({"--port", "0"}, [capped] {
      const rlimit cap{std::size_t{512} << 20, std::size_t{512} << 20};
      if (capped) ::setrlimit(RLIMIT_AS, &cap);
    });
    // Three million mappings of one entry under one mapping: a 60-MB line
    // (within the longest line read), most of a gigabyte as mappings that a
    // key could walk through.
    std::string huge = "{\"id\":7,\"method\":\"update\",\"args\":[\"tmp.huge\",{";
    huge.reserve(60'000'100);
    char entry[32];
    for (int i = 0; i < 3'000'000; ++i) {
      std::snprintf(entry, sizeof entry, "%s\"k%07d\":{\"a\":0}", i ? "," : "", i);
      huge += entry;
    }
    huge += "}]}\n";
    const auto answers = exchange(server.port(), huge + "{\"id\":8,\"method\":\"query\",\"args\":[\"tmp\"]}\n", 2);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0],
              "{\"id\":null,\"error\":{\"kind\":\"MemoryError\",\"message\":\"the request: out of memory (an allocation "
              "failed) on the measurement server; the request failed, and the server goes on serving\"}}");
    EXPECT_EQ(answers[1], "{\"id\":8,\"error\":{\"kind\":\"KeyError\",\"message\":\"'tmp'\"}}");
    Connection other = to(server);
    other.update("tmp.small", 1);
    EXPECT_EQ(other.query("tmp.small"), Value(1));
  }
  EXPECT_EQ(refused.unexpected(), "") << "razud-standin's sanitizer reports";
}
