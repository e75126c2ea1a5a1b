// tools/call of a trivial text tool over HTTP on loopback: korvendal's MCP
// framework against a server built on the official MCP TypeScript SDK
// (bench/mcp/sdk_server.mjs, run with node as a child process), both driven
// by the same load generator: keep-alive clients, one session each,
// initialize first, then back-to-back calls for a fixed time.
//
// Counters: rps (calls per second, all clients together), p50_us, p99_us and
// max_us (latency of one call: median, 99th percentile, worst). The "ratio"
// rows give korvendal's throughput over the SDK's (x_faster, the ratio
// counter of every benchmark here) and the SDK's median and 99th-percentile
// latency over korvendal's (p50_x, p99_x); above 1 means korvendal is ahead.
//
// Clients: 1, 8 and 200 at once. Goals: no figure worse than the previous
// (thread-per-connection) transport's, and at 200 clients a p99 under 50 ms
// and x_faster of at least 10.
//
// The SDK's server runs one thread of JavaScript; ours runs several. The
// "pinned" rows measure both again with each server (every thread it has or
// starts) held to one processor (the quietest when it starts, see
// bench/support/pinned_here.hpp), the clients free: the ratio of the code
// rather than of the cores.
//
// The SDK comes from tests/e2e's node_modules when tests/e2e/run.sh has
// installed it there (read only), else from a copy of tests/e2e's package in
// the build folder, installed from npm's local cache only (npm ci --offline:
// no network); without either the SDK rows are skipped with a message
// saying so. Nothing is written into the source tree.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "platform/mcp/server.hpp"
#include "support/pinned_here.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using platform::mcp::Type;

constexpr auto kWarmUp = std::chrono::milliseconds(300);
constexpr auto kMeasure = std::chrono::seconds(2);

struct Endpoint {
  int port = -1;
  std::string error;  // why the server is not available
};

struct Load {
  double rps = 0;
  double p50_us = 0;
  double p99_us = 0;
  double max_us = 0;
  double seconds = 0;
  std::string error;
};

// ---- korvendal's server, in this process --------------------------------

class OurServer {
 public:
  OurServer() : server_(std::string(KORVENDAL_SOURCE_DIR) + "/tests/platform/mcp/fixtures/e2e_tools.yaml") {
    server_.tool({"echo", {{"text", Type::Text}}, Type::Text, [](const base::Dict& a) { return a.at("text"); }});
    platform::mcp::RunOptions o;
    o.transport = "http";
    o.port = 0;
    o.show_banner = false;
    running_ = std::async(std::launch::async, [this, o] { server_.run(o); });
    endpoint_.port = server_.bound_port();
    if (endpoint_.port <= 0) endpoint_.error = "korvendal server did not start";
  }
  ~OurServer() {
    server_.stop();
    running_.wait();
  }
  const Endpoint& endpoint() const { return endpoint_; }

 private:
  platform::mcp::Server server_;
  std::future<void> running_;
  Endpoint endpoint_;
};

// ---- the SDK server, a node child process --------------------------------

namespace fs = std::filesystem;

bool has_sdk(const fs::path& dir) { return fs::exists(dir / "node_modules" / "@modelcontextprotocol" / "sdk"); }

// The folder whose node_modules holds the SDK, or empty with the reason in
// `why`: tests/e2e's own when present, else the build folder's copy of its
// package, installed from npm's cache without the network when missing.
fs::path sdk_folder(std::string& why) {
  const fs::path e2e = fs::path(KORVENDAL_SOURCE_DIR) / "tests" / "e2e";
  if (has_sdk(e2e)) return e2e;
  const fs::path copy = KV_BENCH_NODE_DIR;
  if (has_sdk(copy)) return copy;
  std::error_code ec;
  fs::create_directories(copy, ec);
  for (const char* file : {"package.json", "package-lock.json"})
    fs::copy_file(e2e / file, copy / file, fs::copy_options::overwrite_existing, ec);
  const std::string cmd = "cd '" + copy.string() +
                          "' && npm ci --offline --no-audit --no-fund --loglevel=error >/dev/null 2>&1";
  if (ec || std::system(cmd.c_str()) != 0 || !has_sdk(copy)) {
    why = "SDK peer skipped: the MCP SDK is neither in tests/e2e/node_modules nor installable into " +
          copy.string() + " from npm's cache without the network (run tests/e2e/run.sh once)";
    return {};
  }
  return copy;
}

class SdkServer {
 public:
  SdkServer() {
    const std::string root = KORVENDAL_SOURCE_DIR;
    static std::string why;
    static const fs::path folder = sdk_folder(why);
    if (folder.empty()) {
      endpoint_.error = why;
      return;
    }
    const std::string e2e = folder.string();
    int out[2];
    if (::pipe(out) != 0) {
      endpoint_.error = "pipe failed";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      const std::string script = root + "/bench/mcp/sdk_server.mjs";
      ::execlp("node", "node", script.c_str(), e2e.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[256];
    const std::regex line(R"(listening on http://127\.0\.0\.1:(\d+)/mcp)");
    std::smatch m;
    while (!std::regex_search(text, m, line)) {
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (m.empty()) {
      endpoint_.error = "the SDK server did not start (is node installed?)";
      return;
    }
    endpoint_.port = std::stoi(m[1].str());
  }
  ~SdkServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const Endpoint& endpoint() const { return endpoint_; }

 private:
  pid_t pid_ = -1;
  Endpoint endpoint_;
};

// ---- the load generator ---------------------------------------------------

const httplib::Headers kAccept = {{"Accept", "application/json, text/event-stream"}};

// Opens a session: initialize, then notifications/initialized.
std::string open_session(httplib::Client& c) {
  auto init = c.Post("/mcp", kAccept,
                     R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                     R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})",
                     "application/json");
  if (!init || init->status != 200) return {};
  std::string sid = init->get_header_value("Mcp-Session-Id");
  httplib::Headers h = kAccept;
  h.emplace("Mcp-Session-Id", sid);
  h.emplace("MCP-Protocol-Version", "2025-06-18");
  auto note = c.Post("/mcp", h, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "application/json");
  if (!note || note->status != 202) return {};
  return sid;
}

Load drive(int port, int clients) {
  std::atomic<int> ready{0};
  std::atomic<bool> failed{false};
  std::promise<Clock::time_point> go;
  std::shared_future<Clock::time_point> start = go.get_future().share();
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      httplib::Client c("127.0.0.1", port);
      c.set_keep_alive(true);
      c.set_tcp_nodelay(true);
      c.set_connection_timeout(10, 0);
      c.set_read_timeout(30, 0);
      const std::string sid = open_session(c);
      if (sid.empty()) failed = true;
      httplib::Headers h = kAccept;
      h.emplace("Mcp-Session-Id", sid);
      h.emplace("MCP-Protocol-Version", "2025-06-18");
      ++ready;
      const Clock::time_point t0 = start.get();
      const auto measure_from = t0 + kWarmUp;
      const auto end = measure_from + kMeasure;
      auto& mine = latencies[static_cast<std::size_t>(i)];
      for (long id = 1; !failed; ++id) {
        const std::string body = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                                 R"(,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}})";
        const auto before = Clock::now();
        if (before >= end) break;
        auto r = c.Post("/mcp", h, body, "application/json");
        const auto after = Clock::now();
        if (!r || r->status != 200 || r->body.find(R"("text":"hi")") == std::string::npos) {
          failed = true;
          break;
        }
        if (before >= measure_from && after <= end)
          mine.push_back(std::chrono::duration<double, std::micro>(after - before).count());
      }
    });
  }
  while (ready < clients && !failed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  go.set_value(Clock::now());
  for (auto& t : threads) t.join();
  Load load;
  if (failed) {
    load.error = "a call failed";
    return load;
  }
  std::vector<double> all;
  for (auto& v : latencies) all.insert(all.end(), v.begin(), v.end());
  if (all.empty()) {
    load.error = "no call completed";
    return load;
  }
  std::sort(all.begin(), all.end());
  load.p50_us = all[all.size() / 2];
  load.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  load.max_us = all.back();
  load.seconds = std::chrono::duration<double>(kMeasure).count();
  load.rps = static_cast<double>(all.size()) / load.seconds;
  return load;
}

// ---- benchmarks -----------------------------------------------------------

OurServer& ours() {
  static OurServer s;
  return s;
}
SdkServer& sdk() {
  static SdkServer s;
  return s;
}
// The same servers started while this thread is pinned: they and every thread
// they start keep to that one processor.
OurServer& ours_pinned() {
  static const std::unique_ptr<OurServer> s = [] {
    const bench_support::PinnedHere pinned;
    return std::make_unique<OurServer>();
  }();
  return *s;
}
SdkServer& sdk_pinned() {
  static const std::unique_ptr<SdkServer> s = [] {
    const bench_support::PinnedHere pinned;
    return std::make_unique<SdkServer>();
  }();
  return *s;
}

std::mutex results_mu;
std::map<std::string, Load> results;  // "korvendal/1", "sdk/8", ...

void run_load(benchmark::State& state, const std::string& name, const Endpoint& ep) {
  const int clients = static_cast<int>(state.range(0));
  Load load;
  for (auto _ : state) {
    if (ep.port <= 0) {
      state.SkipWithError(ep.error.c_str());
      return;
    }
    load = drive(ep.port, clients);
    if (!load.error.empty()) {
      state.SkipWithError(load.error.c_str());
      return;
    }
    state.SetIterationTime(load.seconds);
  }
  state.counters["rps"] = load.rps;
  state.counters["p50_us"] = load.p50_us;
  state.counters["p99_us"] = load.p99_us;
  state.counters["max_us"] = load.max_us;
  std::lock_guard lock(results_mu);
  results[name + "/" + std::to_string(clients)] = load;
}

void BM_korvendal(benchmark::State& state) { run_load(state, "korvendal", ours().endpoint()); }
void BM_sdk(benchmark::State& state) { run_load(state, "sdk", sdk().endpoint()); }
void BM_korvendal_pinned(benchmark::State& state) { run_load(state, "korvendal_pinned", ours_pinned().endpoint()); }
void BM_sdk_pinned(benchmark::State& state) { run_load(state, "sdk_pinned", sdk_pinned().endpoint()); }

void ratio(benchmark::State& state, const std::string& suffix) {
  const std::string clients = std::to_string(state.range(0));
  for (auto _ : state) {
  }
  std::lock_guard lock(results_mu);
  auto a = results.find("korvendal" + suffix + "/" + clients);
  auto b = results.find("sdk" + suffix + "/" + clients);
  if (a == results.end() || b == results.end()) {
    state.SkipWithError("both servers must have been measured");
    return;
  }
  state.counters["x_faster"] = a->second.rps / b->second.rps;
  state.counters["p50_x"] = b->second.p50_us / a->second.p50_us;
  state.counters["p99_x"] = b->second.p99_us / a->second.p99_us;
}
void BM_ratio(benchmark::State& state) { ratio(state, ""); }
void BM_ratio_pinned(benchmark::State& state) { ratio(state, "_pinned"); }

}  // namespace

BENCHMARK(BM_korvendal)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sdk)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ratio)->Arg(1)->Iterations(1);
BENCHMARK(BM_korvendal)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sdk)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ratio)->Arg(8)->Iterations(1);
BENCHMARK(BM_korvendal)->Arg(200)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sdk)->Arg(200)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ratio)->Arg(200)->Iterations(1);
BENCHMARK(BM_korvendal_pinned)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sdk_pinned)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ratio_pinned)->Arg(1)->Iterations(1);
BENCHMARK(BM_korvendal_pinned)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sdk_pinned)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ratio_pinned)->Arg(8)->Iterations(1);
BENCHMARK(BM_korvendal_pinned)->Arg(200)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sdk_pinned)->Arg(200)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ratio_pinned)->Arg(200)->Iterations(1);

BENCHMARK_MAIN();
