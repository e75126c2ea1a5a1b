/*
 * Drives the MCP server's HTTP transport end to end: each test starts a Server on a background
 * thread through Running, talks to it from an httplib client on loopback, and checks status codes,
 * headers and JSON-RPC bodies. The helpers follow the protocol's order: initialize reads the
 * session id from the Mcp-Session-Id header, and later posts send it back through with. Running's
 * destructor stops the server before waiting on run. The HttpRun tests call run, bound_port and
 * stop directly to check option errors, the banner, a port in use and a restart. threads_now reads
 * Linux's /proc/self/task.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <httplib.h>

#include "base/errors.hpp"
#include "base/output.hpp"
#include "platform/mcp/server.hpp"
#include "support.hpp"

using namespace platform::mcp;
using mcp_test::call;
using mcp_test::request;
using ojson = nlohmann::ordered_json;

namespace {

// Registers two tools on top of the fixture's. echo returns its text argument unchanged. sleep
// blocks the calling thread for a fractional number of seconds, so tests can hold a call open for
// a known time.
void add_tools(Server& s) {
  s.tool({"echo", {{"text", Type::Text}}, Type::Text, [](const base::Dict& a) { return a.at("text"); }});
  s.tool({"sleep", {{"seconds", Type::Real}}, std::nullopt, [](const base::Dict& a) -> base::Value {
            std::this_thread::sleep_for(std::chrono::duration<double>(a.at("seconds").to_real()));
            return "slept";
          }});
}

// A server running on its own thread, stopped and joined on destruction.
class Running {
 public:
  explicit Running(RunOptions o = {}, const std::function<void(Server&)>& more_tools = {})
      : server(mcp_test::fixture("e2e_tools.yaml")) {
    add_tools(server);
    if (more_tools) more_tools(server);
    if (o.transport == "stdio") o.transport = "http";
    if (o.host == "127.0.0.1" && o.port == 8000) o.port = 0;
    o.show_banner = false;
    // o is captured by value because the constructor's copy is gone while run still executes. The
    // port clients use comes from bound_port(), read right after run is started on its own thread.
    done = std::async(std::launch::async, [this, o] { server.run(o); });
    port = server.bound_port();
  }
  // stop must come first: run only returns once stopped, so waiting first would hang the
  // destructor.
  ~Running() {
    server.stop();
    if (done.valid()) done.wait();
  }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    // A generous 60 s read timeout lets slow tools such as sleep finish without a client-side
    // timeout.
    c.set_read_timeout(60, 0);
    return c;
  }

  Server server;
  std::future<void> done;
  int port = -1;
};

// An empty session adds no header, so with({}, "") produces a request with no session at all.
httplib::Headers with(httplib::Headers h, const std::string& session) {
  if (!session.empty()) h.emplace("Mcp-Session-Id", session);
  return h;
}

httplib::Result post(httplib::Client& c, const ojson& body, const std::string& session = {},
                     httplib::Headers extra = {}) {
  // Accepting both JSON and event streams gets a plain JSON reply; a client that accepts only
  // event streams gets an SSE event instead (see EventStreamOnlyClientsGetOneEvent).
  extra.emplace("Accept", "application/json, text/event-stream");
  return c.Post("/mcp", with(extra, session), body.dump(), "application/json");
}

// Returns an empty id if the connection fails. EXPECT rather than ASSERT records the failure,
// because ASSERT cannot return a value from a non-void helper.
std::string initialize(httplib::Client& c) {
  auto r = post(c, request(1, "initialize", {{"protocolVersion", "2025-06-18"}}));
  EXPECT_TRUE(r);
  if (!r) return {};
  EXPECT_EQ(r->status, 200);
  return r->get_header_value("Mcp-Session-Id");
}

// Expects a JSON-RPC error body and returns its error.message text.
std::string error_message(const httplib::Result& r) {
  return ojson::parse(r->body)["error"]["message"].get<std::string>();
}

}  // namespace

TEST(Http, SessionLifecycle) {
  Running s;
  auto c = s.client();
  auto init = post(c, request(1, "initialize", {{"protocolVersion", "2025-06-18"}}));
  ASSERT_TRUE(init);
  EXPECT_EQ(init->status, 200);
  EXPECT_EQ(init->get_header_value("Content-Type"), "application/json");
  const std::string sid = init->get_header_value("Mcp-Session-Id");
  // A session id is 32 lowercase hex characters.
  EXPECT_EQ(sid.size(), 32u);
  EXPECT_EQ(sid.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(ojson::parse(init->body)["result"]["protocolVersion"], "2025-06-18");

  auto note = post(c, {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, sid,
                   {{"MCP-Protocol-Version", "2025-06-18"}});
  ASSERT_TRUE(note);
  // A notification has no reply, so the server answers 202 Accepted with an empty body.
  EXPECT_EQ(note->status, 202);
  EXPECT_EQ(note->body, "");

  auto result = post(c, call(2, "echo", {{"text", "hi"}}), sid, {{"MCP-Protocol-Version", "2025-06-18"}});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(ojson::parse(result->body)["result"]["content"][0]["text"], "hi");
  // Protocol errors travel as JSON-RPC errors with status 200.
  auto unknown = post(c, call(3, "nope"), sid);
  EXPECT_EQ(unknown->status, 200);
  // An unknown tool name is reported as -32602 (invalid params), not as an HTTP error.
  EXPECT_EQ(ojson::parse(unknown->body)["error"]["code"], -32602);

  EXPECT_NE(initialize(c), sid);  // every initialize opens a session of its own

  // After a successful DELETE the id is dead: a further request and a second DELETE both get 404.
  auto del = c.Delete("/mcp", with({}, sid));
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 200);
  auto after = post(c, request(4, "ping"), sid);
  EXPECT_EQ(after->status, 404);
  EXPECT_EQ(c.Delete("/mcp", with({}, sid))->status, 404);
}

TEST(Http, RequestsNeedAKnownSession) {
  Running s;
  auto c = s.client();
  auto missing = post(c, request(1, "tools/list"));
  // A missing header is a 400 with id null, because the server answers before it reads the
  // request's id.
  EXPECT_EQ(missing->status, 400);
  EXPECT_EQ(missing->body,
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"Bad Request: Mcp-Session-Id header is required"}})");
  // A well-formed id that was never issued gets 404, unlike a missing one, which gets 400.
  auto unknown = post(c, request(1, "tools/list"), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(error_message(unknown), "Not Found: unknown or ended session");
  EXPECT_EQ(c.Delete("/mcp")->status, 400);
}

TEST(Http, ProtocolVersionHeader) {
  Running s;
  auto c = s.client();
  const std::string sid = initialize(c);
  // An unsupported version is refused with 400, and the message lists every supported version.
  auto bad = post(c, request(2, "ping"), sid, {{"MCP-Protocol-Version", "1999-01-01"}});
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(error_message(bad),
            "Bad Request: unsupported MCP-Protocol-Version '1999-01-01' (supported: 2025-11-25, 2025-06-18, "
            "2025-03-26)");
  for (const char* v : {"2025-03-26", "2025-11-25"})
    EXPECT_EQ(post(c, request(3, "ping"), sid, {{"MCP-Protocol-Version", v}})->status, 200) << v;
  EXPECT_EQ(post(c, request(4, "ping"), sid)->status, 200);  // absent: 2025-03-26 assumed
}

TEST(Http, MethodsAndPaths) {
  Running s;
  auto c = s.client();
  auto get = c.Get("/mcp");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  // The Allow header names the two methods the endpoint serves.
  EXPECT_EQ(get->get_header_value("Allow"), "POST, DELETE");
  EXPECT_EQ(c.Put("/mcp", "{}", "application/json")->status, 405);
  auto head = c.Head("/mcp");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 405);
  // HEAD gets the 405 status without a body.
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(c.Get("/mcp")->status, 405);  // the connection is still in step
  // Paths other than the configured one, including deeper ones under it, are 404 whatever the
  // method.
  EXPECT_EQ(c.Post("/other", "{}", "application/json")->status, 404);
  EXPECT_EQ(c.Get("/mcp/extra")->status, 404);
}

TEST(Http, ForeignOriginsAndHostsAreRefused) {
  Running s;
  auto c = s.client();
  const httplib::Headers evil_origin = {{"Origin", "http://evil.example"}};
  auto init = post(c, request(1, "initialize"), {}, evil_origin);
  EXPECT_EQ(init->status, 403);
  // The refusal comes before any session is created, so no session id header is sent.
  EXPECT_EQ(init->get_header_value("Mcp-Session-Id"), "");
  EXPECT_EQ(error_message(init),
            "Forbidden: Origin 'http://evil.example' is not allowed: a service on a loopback address takes only "
            "loopback origins; on another address it also takes those in KORVENDAL_MCP_ALLOWED_ORIGINS");
  const std::string sid = initialize(c);
  EXPECT_EQ(post(c, request(2, "ping"), sid, evil_origin)->status, 403);
  EXPECT_EQ(c.Get("/mcp", evil_origin)->status, 403);
  // Origin is checked on every method, including DELETE of a valid session.
  EXPECT_EQ(c.Delete("/mcp", with(evil_origin, sid))->status, 403);
  EXPECT_EQ(post(c, request(3, "ping"), sid)->status, 200);  // the refused DELETE ended nothing

  // On a loopback bind, a Host header naming a non-loopback name is refused even without an
  // Origin.
  auto rebound = post(c, request(4, "initialize"), {}, {{"Host", "evil.example:8008"}});
  EXPECT_EQ(rebound->status, 403);
  EXPECT_EQ(error_message(rebound),
            "Forbidden: Host 'evil.example:8008' is not allowed: a service on a loopback address takes only loopback "
            "names; on another address it also takes those in KORVENDAL_MCP_ALLOWED_HOSTS");
  // localhost with any port, and a localhost origin with any port, pass the loopback checks.
  EXPECT_EQ(post(c, request(5, "initialize"), {}, {{"Host", "localhost:1"}, {"Origin", "http://localhost:5173"}})
                ->status,
            200);
}

TEST(Http, WildcardBindAcceptsConfiguredHostsButNeverForeignOrigins) {
  RunOptions o;
  o.host = "0.0.0.0";
  o.port = 0;
  o.allowed_hosts = {"lab.example"};
  o.allowed_origins = {"https://lab.example"};
  o.token = "lab-token";
  Running s(o);
  auto c = s.client();
  // The wildcard bind is configured with a token, so every request here carries it as a bearer
  // token.
  c.set_bearer_token_auth("lab-token");
  // A Host with a port matches an allowed host given without one: the port is ignored when
  // comparing.
  EXPECT_EQ(post(c, request(1, "initialize"), {}, {{"Host", "lab.example:8008"}})->status, 200);
  EXPECT_EQ(post(c, request(2, "initialize"), {}, {{"Host", "lab.example"}, {"Origin", "https://lab.example"}})
                ->status,
            200);
  auto foreign = post(c, request(3, "initialize"), {}, {{"Host", "lab.example"}, {"Origin", "http://evil.example"}});
  EXPECT_EQ(foreign->status, 403);
  EXPECT_EQ(error_message(foreign),
            "Forbidden: Origin 'http://evil.example' is not allowed: add 'http://evil.example' to "
            "KORVENDAL_MCP_ALLOWED_ORIGINS (comma-separated) to allow it");
  // The refusal says which setting allows the name, as a user reads it
  // from a client on another machine.
  auto named = post(c, request(4, "initialize"), {}, {{"Host", "vm.lab.example.org:8008"}});
  EXPECT_EQ(named->status, 403);
  EXPECT_EQ(error_message(named),
            "Forbidden: Host 'vm.lab.example.org:8008' is not allowed: add 'vm.lab.example.org' to "
            "KORVENDAL_MCP_ALLOWED_HOSTS (comma-separated) to allow it");
}

TEST(Http, MalformedBodiesAreAnsweredAndNeverStopTheServer) {
  Running s;
  auto c = s.client();
  // Each malformed post is sent without a session header, yet the body checks still produce their
  // own statuses.
  auto garbage = c.Post("/mcp", "{not json", "application/json");
  EXPECT_EQ(garbage->status, 400);
  // Unparseable JSON gets status 400 and error code -32700 (parse error).
  EXPECT_EQ(ojson::parse(garbage->body)["error"]["code"], -32700);
  auto batch = c.Post("/mcp", R"([{"jsonrpc":"2.0","id":1,"method":"initialize"}])", "application/json");
  EXPECT_EQ(batch->status, 400);
  EXPECT_EQ(error_message(batch), "Invalid Request: batches are not supported");
  auto plain = c.Post("/mcp", request(1, "initialize").dump(), "text/plain");
  // A content type other than JSON is refused with 415 before the body is read as a request.
  EXPECT_EQ(plain->status, 415);
  // 5000 nested arrays are answered with 400, and the server keeps running.
  auto deep = c.Post("/mcp", std::string(5000, '[') + std::string(5000, ']'), "application/json");
  EXPECT_EQ(deep->status, 400);
  // 9u << 20 is a 9 MiB body. The server may answer 413 or drop the connection, so either outcome
  // passes.
  auto huge = c.Post("/mcp", std::string(9u << 20, ' '), "application/json");
  EXPECT_TRUE(!huge || huge->status == 413);
  // A new connection that can still initialize shows that none of these bodies stopped the server.
  auto fresh = s.client();
  EXPECT_FALSE(initialize(fresh).empty());
}

TEST(Http, EventStreamOnlyClientsGetOneEvent) {
  Running s;
  auto c = s.client();
  // This initialize has no protocolVersion, and the reply names 2025-11-25, the first of the
  // supported versions.
  auto r = c.Post("/mcp", {{"Accept", "text/event-stream"}}, request(1, "initialize").dump(), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/event-stream");
  ASSERT_EQ(r->body.rfind("event: message\ndata: ", 0), 0u) << r->body;
  ASSERT_EQ(r->body.substr(r->body.size() - 2), "\n\n");
  // The prefix "event: message\ndata: " is 21 bytes and the closing "\n\n" is 2, so the data
  // starts at 21 and runs size - 23 bytes.
  const auto data = r->body.substr(21, r->body.size() - 23);
  EXPECT_EQ(ojson::parse(data)["result"]["protocolVersion"], "2025-11-25");
}

// Four calls that each wait until all four have begun: they meet only when
// they run at the same time. Calls run one after another would wait out the
// time limit alone.
TEST(Http, ToolCallsRunConcurrently) {
  // mu, cv and arrived are declared before s, so they outlive the server whose tool captures them
  // by reference.
  constexpr int kCalls = 4;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  Running s({}, [&](Server& server) {
    server.tool({"meet", {}, std::nullopt, [&](const base::Dict&) -> base::Value {
                   std::unique_lock lock(mu);
                   ++arrived;
                   cv.notify_all();
                   // Each arrival wakes the others. A call returns "met" once all four have
                   // arrived, or "alone" after waiting 60 s.
                   return cv.wait_for(lock, std::chrono::seconds(60), [&] { return arrived >= kCalls; }) ? "met"
                                                                                                      : "alone";
                 }});
  });
  auto c0 = s.client();
  const std::string sid = initialize(c0);
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < kCalls; ++i) {
    // Each call uses its own client, and so its own connection, in the same session. The 120 s
    // read timeout exceeds the tool's 60 s wait, so a lone call returns "alone" instead of timing
    // out.
    calls.push_back(std::async(std::launch::async, [&s, &sid, i] {
      auto c = s.client();
      c.set_read_timeout(120, 0);
      auto r = post(c, call(i, "meet", ojson::object()), sid);
      return r ? ojson::parse(r->body)["result"]["content"][0]["text"].get<std::string>() : "";
    }));
  }
  for (auto& f : calls) EXPECT_EQ(f.get(), "met");
}

namespace {

// The threads of this process and the times they went to sleep by choice.
struct ThreadsNow {
  // Each directory name under /proc/self/task is a thread id.
  std::set<std::string> ids;
  long sleeps = 0;
};

ThreadsNow threads_now() {
  ThreadsNow out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    out.ids.insert(e.path().filename().string());
    std::ifstream status(e.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) out.sleeps += std::stol(line.substr(24));
  }
  return out;
}

}  // namespace

// A call that holds its loop's thread gets a helper thread for the loop;
// calls in a row find it there instead of starting one each, and nothing
// looks at the loops on a clock while a call runs (a watchdog that did so
// every millisecond would wake some 200 times during a 0.2 s call).
TEST(Http, SlowCallsInARowStartNoThreadEachAndNothingPollsMeanwhile) {
  Running s;
  auto c = s.client();
  // With keep-alive, every call travels over one connection, so the same loop serves all of them.
  c.set_keep_alive(true);
  const std::string sid = initialize(c);
  // The first slow call starts whatever helper is needed, and the snapshot is taken after it, so
  // only later starts are counted.
  ASSERT_TRUE(post(c, call(2, "sleep", {{"seconds", 0.02}}), sid));
  const ThreadsNow after_first = threads_now();
  for (int i = 0; i < 5; ++i) {
    auto r = post(c, call(3 + i, "sleep", {{"seconds", 0.02}}), sid);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  const ThreadsNow after_more = threads_now();
  // One new thread at most: a machine stalled for longer than a helper
  // lingers between two calls may retire it and start another; a thread
  // started for every call would be five.
  std::vector<std::string> started;
  for (const auto& id : after_more.ids)
    if (!after_first.ids.count(id)) started.push_back(id);
  EXPECT_LE(started.size(), 1u) << "threads started during five calls in a row: " << started.size();

  ASSERT_TRUE(post(c, call(9, "sleep", {{"seconds", 0.2}}), sid));
  // The bound of 80 wakeups during a 0.2 s call leaves room for ordinary activity while staying
  // well below the 200 that millisecond polling would cause.
  EXPECT_LT(threads_now().sleeps - after_more.sleeps, 80);
}

TEST(HttpRun, PortInUseNamesHostAndPort) {
  Running first;
  Server second(mcp_test::fixture("e2e_tools.yaml"));
  RunOptions o;
  o.transport = "http";
  o.port = first.port;
  o.show_banner = false;
  try {
    // run is expected to throw base::OSError; returning normally means it served on a port already
    // in use.
    second.run(o);
    FAIL() << "bound a port in use";
  } catch (const base::OSError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot bind the MCP HTTP service to 127.0.0.1:" +
                                         std::to_string(first.port) + " (address in use or not available)");
  }
  // A failed bind leaves bound_port at -1.
  EXPECT_EQ(second.bound_port(), -1);
}

TEST(HttpRun, BadOptionsAndStates) {
  Server s(mcp_test::fixture("e2e_tools.yaml"));
  // Returns the message of the ValueError that run throws, or "no error" if run returns without
  // throwing.
  auto error_of = [&](RunOptions o) {
    try {
      s.run(o);
    } catch (const base::ValueError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  RunOptions o;
  o.transport = "sse";
  EXPECT_EQ(error_of(o), "unknown transport 'sse' (use 'http' or 'stdio')");
  o.transport = "http";
  // 70000 is above 65535, the largest TCP port.
  o.port = 70000;
  EXPECT_EQ(error_of(o), "invalid port 70000");
  o.port = 0;
  o.path = "mcp";
  EXPECT_EQ(error_of(o), "invalid path 'mcp': it must start with '/'");

  // A stop asked before run makes the run return at once.
  o.path = "/mcp";
  o.show_banner = false;
  s.stop();
  auto ran = std::async(std::launch::async, [&] { s.run(o); });
  // The 60 s wait is only a bound; a stop requested earlier makes run return almost at once.
  EXPECT_EQ(ran.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

TEST(HttpRun, BannerIsOneLineOnlyWhenAsked) {
  auto out = std::make_shared<std::ostringstream>();
  // Output goes to a string stream; swap_out returns the previous stream, which is restored at the
  // end.
  auto saved = base::swap_out(out);
  // The rounds share one stream, so the silent round must run first: its check needs the stream
  // still empty, and the banner round's line is then the only text.
  for (bool banner : {false, true}) {
    Server s(mcp_test::fixture("e2e_tools.yaml"));
    add_tools(s);
    RunOptions o;
    o.transport = "http";
    o.port = 0;
    o.show_banner = banner;
    auto ran = std::async(std::launch::async, [&] { s.run(o); });
    // The port is read before stop so the expected banner can name it.
    const int port = s.bound_port();
    s.stop();
    ran.get();
    if (!banner) {
      EXPECT_EQ(out->str(), "");
    } else {
      // The banner gives the server's name, the tool count, and the URL with the bound port and
      // the default path, on one line.
      EXPECT_EQ(out->str(), "Serving MCP server 'korvendal-test' (2 tools) at http://127.0.0.1:" +
                                std::to_string(port) + "/mcp\n");
    }
  }
  base::swap_out(saved);
}

TEST(HttpRun, ServesAgainAfterStop) {
  Server s(mcp_test::fixture("e2e_tools.yaml"));
  add_tools(s);
  RunOptions o;
  o.transport = "http";
  o.port = 0;
  o.show_banner = false;
  // The same Server object runs twice. Port 0 lets each round bind afresh, and bound_port is read
  // again each round.
  for (int round = 0; round < 2; ++round) {
    auto ran = std::async(std::launch::async, [&] { s.run(o); });
    httplib::Client c("127.0.0.1", s.bound_port());
    EXPECT_FALSE(initialize(c).empty()) << round;
    s.stop();
    EXPECT_EQ(ran.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }
}
