// The HTTP transport against slow, greedy and departing clients: deadlines,
// body limits, many connections, idle sessions, a full call queue,
// cancellation, and the bearer token off loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include <httplib.h>

#include "child.hpp"
#include "platform/mcp/server.hpp"
#include "raw_http.hpp"
#include "support.hpp"
#include "support/sanitizer.hpp"

using namespace platform::mcp;
using namespace std::chrono_literals;
using mcp_test::call;
using mcp_test::post_text;
using mcp_test::RawSocket;
using mcp_test::request;
using ojson = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kInit = request(1, "initialize", {{"protocolVersion", "2025-06-18"}}).dump();

// Tools of these tests: `wait` waits on its cancellation token and reports
// what happened; `hold` waits until the test releases it. Both report
// their first start.
struct Probe {
  std::promise<void> started;
  std::atomic<bool> started_once{false};
  std::promise<bool> cancelled;  // whether the wait ended by cancellation
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> released_once{false};
  void let_go() {
    if (!released_once.exchange(true)) release.set_value();
  }
};

// Ends every held call when it goes out of scope, also when a test fails
// half-way.
struct LetGo {
  Probe& probe;
  ~LetGo() { probe.let_go(); }
};

// How long a test waits for what should come at once: long enough for a
// machine busy with other work, and reached only when something is wrong.
constexpr double kPatience = 60;

class Served {
 public:
  explicit Served(RunOptions o = {}, Probe* probe = nullptr) : server(mcp_test::fixture("e2e_tools.yaml")) {
    server.tool({"echo", {{"text", Type::Text}}, Type::Text, [](const base::Dict& a) { return a.at("text"); }});
    server.tool({"wait", {{"seconds", Type::Real}}, std::nullopt, [probe](const base::Dict& a) -> base::Value {
                   if (probe && !probe->started_once.exchange(true)) probe->started.set_value();
                   const auto d = std::chrono::duration_cast<Clock::duration>(
                       std::chrono::duration<double>(a.at("seconds").to_real()));
                   const bool cancelled = call_cancel_token().wait_for(d);
                   if (probe) probe->cancelled.set_value(cancelled);
                   return cancelled ? "cancelled" : "waited";
                 }});
    server.tool({"hold", {}, std::nullopt, [probe](const base::Dict&) -> base::Value {
                   if (!probe->started_once.exchange(true)) probe->started.set_value();
                   const bool released = probe->released.wait_for(std::chrono::seconds(600)) ==
                                         std::future_status::ready;
                   return released ? "released" : "waited";
                 }});
    o.transport = "http";
    o.port = 0;
    o.show_banner = false;
    done = std::async(std::launch::async, [this, o] { server.run(o); });
    port = server.bound_port();
  }
  ~Served() {
    server.stop();
    done.wait();
  }
  std::string initialize() {
    RawSocket s(port);
    s.send(post_text(kInit));
    auto r = s.read_response();
    if (!r) return {};
    const std::string head = RawSocket::lower(r->head);
    auto at = head.find("mcp-session-id: ");
    return at == std::string::npos ? std::string() : r->head.substr(at + 16, 32);
  }

  Server server;
  std::future<void> done;
  int port = -1;
};

std::string session_header(const std::string& sid) { return "Mcp-Session-Id: " + sid + "\r\n"; }

std::string error_message(const mcp_test::RawResponse& r) {
  return ojson::parse(r.body)["error"]["message"].get<std::string>();
}

}  // namespace

// Forty clients that send a byte now and then keep their requests open; the
// deadline for a whole request is far away, so only a transport that serves
// others meanwhile answers the forty-first.
TEST(HttpLimits, TricklingClientsHoldUpNobody) {
  RunOptions o;
  o.request_timeout = 600;
  Served s(o);
  std::vector<std::unique_ptr<RawSocket>> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<RawSocket>(s.port));
    ASSERT_TRUE(slow.back()->send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      for (auto& c : slow) c->send("X");
      std::this_thread::sleep_for(100ms);
    }
  });
  RawSocket other(s.port);
  ASSERT_TRUE(other.send(post_text(kInit)));
  auto r = other.read_response(kPatience);
  stop = true;
  trickle.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(HttpLimits, ARequestMustArriveWholeWithinTheDeadline) {
  RunOptions o;
  o.request_timeout = 0.4;
  Served s(o);
  RawSocket slow(s.port);
  const auto start = Clock::now();
  bool cut = false;
  // A byte every 50 ms keeps the connection busy, never complete: only the
  // deadline of the whole request (0.4 s) ends it, long before the test
  // gives up.
  while (!cut && Clock::now() - start < std::chrono::duration<double>(kPatience)) {
    cut = !slow.send("X") || slow.closed_by_peer(0.05);
  }
  EXPECT_TRUE(cut);
  EXPECT_GE(Clock::now() - start, 350ms);
  // Idle keep-alive connections end the same way, whichever loop took
  // them (connections go to the loops in turn); new ones are served.
  std::vector<std::unique_ptr<RawSocket>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<RawSocket>(s.port));
    ASSERT_TRUE(idle.back()->send(post_text(kInit)));
    ASSERT_TRUE(idle.back()->read_response(kPatience));
  }
  for (auto& c : idle) EXPECT_TRUE(c->closed_by_peer(kPatience));
}

TEST(HttpLimits, AChunkedBodyOverTheLimitGets413AsItArrives) {
  mcp_test::Background server({mcp_test::e2e_server_path(), "--transport", "http", "--port", "0"});
  const std::string port = server.wait_for_output(R"(listening on http://127\.0\.0\.1:(\d+)/mcp)");
  ASSERT_FALSE(port.empty()) << server.err();
  RawSocket c(std::stoi(port));
  ASSERT_TRUE(c.send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n"));
  const std::string chunk(1 << 20, ' ');
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
  for (int i = 0; i < 20; ++i)
    if (!c.send(size_line + chunk + "\r\n")) break;  // the server may stop listening
  c.send("0\r\n\r\n");
  auto r = c.read_response(kPatience);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(error_message(*r), "Payload Too Large: the body exceeds 8388608 bytes");
  KV_SKIP_UNDER_SANITIZERS("the server's peak resident memory is bounded");
  const long peak = server.peak_rss_kb();
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 100 * 1024) << "peak resident memory " << peak << " kB";
}

// Twenty clients that each keep their connection open until all twenty
// have their answers: a transport that serves connections in turn, or only
// some at a time, leaves the last ones unanswered.
TEST(HttpLimits, TwentySimultaneousConnectionsAreAllAnsweredAtOnce) {
  Served s;
  constexpr int kClients = 20;
  std::barrier go(kClients + 1);
  std::latch answered(kClients);
  std::vector<std::future<int>> answers;
  for (int i = 0; i < kClients; ++i) {
    answers.push_back(std::async(std::launch::async, [&] {
      RawSocket c(s.port);
      go.arrive_and_wait();
      c.send(post_text(kInit));
      auto r = c.read_response(kPatience);
      answered.arrive_and_wait();
      return r ? r->status : 0;
    }));
  }
  go.arrive_and_wait();
  for (auto& f : answers) EXPECT_EQ(f.get(), 200);
}

// While a call holds one connection, sixteen others are answered: the call
// ends only after them.
TEST(HttpLimits, ALongCallHoldsUpNoOtherConnection) {
  Probe probe;
  Served s({}, &probe);
  LetGo let_go{probe};
  const std::string sid = s.initialize();
  // Connections are spread over a few I/O loops: of sixteen opened after the
  // caller's, some share its loop.
  RawSocket caller(s.port);
  std::vector<std::unique_ptr<RawSocket>> others;
  for (int i = 0; i < 16; ++i) others.push_back(std::make_unique<RawSocket>(s.port));
  ASSERT_TRUE(caller.send(post_text(call(1, "hold").dump(), session_header(sid))));
  ASSERT_EQ(probe.started.get_future().wait_for(std::chrono::duration<double>(kPatience)),
            std::future_status::ready);
  for (auto& o : others) ASSERT_TRUE(o->send(post_text(request(2, "ping").dump(), session_header(sid))));
  for (auto& o : others) {
    auto r = o->read_response(kPatience);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  probe.let_go();
  auto r = caller.read_response(kPatience);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("released"), std::string::npos) << r->body;
}

// A session unused for longer than the limit expires, one used every few
// milliseconds does not. The limit (2 s) leaves a busy machine ample time
// between two uses.
TEST(HttpLimits, AnIdleSessionExpiresAndItsClientGets404) {
  constexpr double kLimit = 2;
  RunOptions o;
  o.session_idle_timeout = kLimit;
  Served s(o);
  const std::string idle = s.initialize();
  const auto idle_since = Clock::now();
  const std::string used = s.initialize();
  ASSERT_FALSE(idle.empty());
  RawSocket c(s.port);
  for (int i = 0; Clock::now() - idle_since < std::chrono::duration<double>(kLimit + 0.2); ++i) {
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(c.send(post_text(request(2, "ping").dump(), session_header(used))));
    auto r = c.read_response(kPatience);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << i;
  }
  ASSERT_TRUE(c.send(post_text(request(3, "ping").dump(), session_header(idle))));
  auto r = c.read_response(kPatience);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(error_message(*r), "Not Found: unknown or ended session");
}

// One worker, room for one waiting call: while the first call is held, of
// two more one waits and the other is refused at once (whichever arrives
// second).
TEST(HttpLimits, ACallThatFindsTheQueueFullIsAnsweredBusy) {
  Probe probe;
  RunOptions o;
  o.threads = 1;
  o.max_queued = 1;
  Served s(o, &probe);
  LetGo let_go{probe};
  const std::string sid = s.initialize();
  RawSocket running(s.port);
  ASSERT_TRUE(running.send(post_text(call(10, "hold").dump(), session_header(sid))));
  ASSERT_EQ(probe.started.get_future().wait_for(std::chrono::duration<double>(kPatience)),
            std::future_status::ready);
  std::vector<std::future<mcp_test::RawResponse>> calls;
  for (int id : {11, 12}) {
    calls.push_back(std::async(std::launch::async, [&, id] {
      RawSocket c(s.port);
      c.send(post_text(call(id, "hold").dump(), session_header(sid)));
      return c.read_response(kPatience).value_or(mcp_test::RawResponse{});
    }));
  }
  // The refused one is answered while the first call still holds the worker.
  const auto start = Clock::now();
  int refused = -1;
  while (refused < 0 && Clock::now() - start < std::chrono::duration<double>(kPatience)) {
    for (int i = 0; i < 2; ++i)
      if (calls[i].wait_for(10ms) == std::future_status::ready) refused = i;
  }
  ASSERT_GE(refused, 0) << "no call was refused";
  const auto busy = calls[refused].get();
  probe.let_go();
  EXPECT_EQ(calls[1 - refused].get().status, 200);
  auto first = running.read_response(kPatience);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body,
            R"({"jsonrpc":"2.0","id":)" + std::to_string(11 + refused) +
                R"(,"error":{"code":-32002,"message":"Server busy: 1 tool calls are waiting )"
                R"(already (the most allowed); try again later"}})");
}

TEST(HttpLimits, ACancelledCallStopsAndGetsNoAnswer) {
  Probe probe;
  Served s({}, &probe);
  const std::string sid = s.initialize();
  RawSocket caller(s.port);
  // The call would wait two minutes: only the cancellation ends it within
  // the test's patience.
  ASSERT_TRUE(caller.send(post_text(call(7, "wait", {{"seconds", 120}}).dump(), session_header(sid))));
  ASSERT_EQ(probe.started.get_future().wait_for(std::chrono::duration<double>(kPatience)),
            std::future_status::ready);
  RawSocket other(s.port);
  // Another session's cancellation of the same id reaches nothing.
  const std::string stranger = s.initialize();
  const ojson cancel = {{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"},
                        {"params", {{"requestId", 7}, {"reason", "the user gave up"}}}};
  ASSERT_TRUE(other.send(post_text(cancel.dump(), session_header(stranger))));
  EXPECT_EQ(other.read_response()->status, 202);
  ASSERT_TRUE(other.send(post_text(cancel.dump(), session_header(sid))));
  EXPECT_EQ(other.read_response()->status, 202);
  auto answer = caller.read_response(kPatience);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 202);
  EXPECT_EQ(answer->body, "");
  EXPECT_TRUE(probe.cancelled.get_future().get());
}

TEST(HttpLimits, ADisconnectionIsNoCancellation) {
  Probe probe;
  Served s({}, &probe);
  const std::string sid = s.initialize();
  {
    RawSocket caller(s.port);
    ASSERT_TRUE(caller.send(post_text(call(7, "wait", {{"seconds", 2.0}}).dump(), session_header(sid))));
    ASSERT_EQ(probe.started.get_future().wait_for(std::chrono::duration<double>(kPatience)),
              std::future_status::ready);
  }  // the client goes away while its call runs
  auto outcome = probe.cancelled.get_future();
  ASSERT_EQ(outcome.wait_for(std::chrono::duration<double>(kPatience)), std::future_status::ready);
  EXPECT_FALSE(outcome.get());
}

TEST(HttpLimits, OffLoopbackEveryRequestNeedsTheBearerToken) {
  RunOptions o;
  o.host = "0.0.0.0";
  o.token = "s3cret-token";
  Served s(o);
  struct Case {
    const char* authorization;  // header line, or none
    int status;
  };
  const Case cases[] = {
      {nullptr, 401},
      {"Authorization: Bearer wrong-token\r\n", 401},
      {"Authorization: Bearer s3cret-toke\r\n", 401},
      {"Authorization: Basic s3cret-token\r\n", 401},
      {"Authorization: Bearer s3cret-token\r\n", 200},
      {"Authorization: bearer  s3cret-token \r\n", 200},
  };
  for (const auto& c : cases) {
    RawSocket sock(s.port);
    ASSERT_TRUE(sock.send(post_text(kInit, c.authorization ? c.authorization : "")));
    auto r = sock.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << (c.authorization ? c.authorization : "no header");
    if (c.status == 401) {
      EXPECT_EQ(error_message(*r), "Unauthorized: send the access token as 'Authorization: Bearer <token>'");
      EXPECT_NE(RawSocket::lower(r->head).find("www-authenticate: bearer"), std::string::npos);
    }
  }
  // GET and DELETE too: nothing is answered without the token.
  RawSocket sock(s.port);
  ASSERT_TRUE(sock.send("GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(sock.read_response()->status, 401);
}

TEST(HttpLimits, AGeneratedTokenGoesToStandardErrorAndAPrivateFile) {
  mcp_test::TempDir dir;
  const std::string file = dir.path() + "/token";
  mcp_test::Background server({mcp_test::e2e_server_path(), "--transport", "http", "--host", "0.0.0.0", "--port", "0"},
                              {"KORVENDAL_MCP_TOKEN=", "KORVENDAL_MCP_TOKEN_FILE=" + file});
  const std::string port = server.wait_for_output(R"(listening on http://0\.0\.0\.0:(\d+)/mcp)");
  ASSERT_FALSE(port.empty()) << server.err();
  std::string token;
  std::getline(std::ifstream(file), token);
  EXPECT_EQ(token.size(), 64u);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  const std::string err = server.err_once("the token is in");
  EXPECT_NE(err.find("Authorization: Bearer " + token + "\n"), std::string::npos) << err;
  EXPECT_EQ(err.find(token), err.rfind(token)) << "the token is written once";
  EXPECT_NE(err.find("the token is in " + file), std::string::npos) << err;
  RawSocket with(std::stoi(port));
  ASSERT_TRUE(with.send(post_text(kInit, "Authorization: Bearer " + token + "\r\n")));
  EXPECT_EQ(with.read_response()->status, 200);
  RawSocket without(std::stoi(port));
  ASSERT_TRUE(without.send(post_text(kInit)));
  EXPECT_EQ(without.read_response()->status, 401);
}

// Served on any address, the service says on standard error where it
// listens once it does: one line (served on 0.0.0.0 with a token of its
// own, it says so too, on lines of their own).
TEST(HttpLimits, TheServiceSaysWhereItListensOnEveryAddress) {
  for (const std::string host : {"127.0.0.1", "localhost", "0.0.0.0"}) {
    SCOPED_TRACE(host);
    mcp_test::Background server({mcp_test::e2e_server_path(), "--transport", "http", "--host", host, "--port", "0"},
                                {"KORVENDAL_MCP_TOKEN=e2e-token-0123456789"});
    const std::string port = server.wait_for_output("listening on http://" + host + R"(:(\d+)/mcp)");
    ASSERT_FALSE(port.empty()) << server.err();
    const std::string line = "MCP service ready at http://" + host + ":" + port + "/mcp\n";
    const std::string err = server.err_once("ready at");
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(err.find("ready at"), err.rfind("ready at")) << err;
  }
}
