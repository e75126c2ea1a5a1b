// tools/call overhead of the workflow tool set: `spectrum_2d` with a
// 600-point `freq` (3.6 GHz on in 2 MHz steps) and a 21-point `bias` over
// HTTP on loopback, the child a
// minimal compiled `vedez` that prints {'tid': 1}. In the same run: the bare
// spawn-wait-read of that child, and the same call served by the official MCP
// TypeScript SDK server whose tool spawns the same child with child_process
// and extracts the task id (sdk_vedez_server.mjs).
//
// Goal: overhead (p50 - bare child p50) under 0.3 ms, and at least 2x the
// SDK peer. Counters: p50_us, bare_child_p50_us, overhead_us, sdk_p50_us,
// x_faster (SDK p50 / ours); info_p50_us (a trivial tool over the same
// transport) and wrapper_p50_us (the wrapper called directly) split the
// overhead. KV_BENCH_NO_NODE=1 skips the SDK peer; KV_BENCH_THREADS sets the
// HTTP worker count.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include <httplib.h>
#include <spdlog/spdlog.h>

#include "korvendal/task/vedez/child_process.hpp"
#include "korvendal/task/vedez/mcp/tools.hpp"
#include "korvendal/task/vedez/tools/tools.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kCalls = 300;
const httplib::Headers kAccept = {{"Accept", "application/json, text/event-stream"}};

// n points from start in steps of step, in their shortest JSON form.
std::string sweep(double start, double step, int n) {
  std::string s = "[";
  char buf[64];
  for (int i = 0; i < n; ++i) {
    if (i) s += ",";
    const auto r = std::to_chars(buf, buf + sizeof buf, start + step * i);
    s.append(buf, r.ptr);
  }
  return s + "]";
}

double p50(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Median microseconds of `kCalls` tools/call requests at host:port (after
// initialize), or a negative number when a call fails.
double call_p50(int port, const char* tool = "spectrum_2d") {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(60, 0);
  c.set_tcp_nodelay(true);
  auto init = c.Post("/mcp", kAccept,
                     R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                     R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})",
                     "application/json");
  if (!init) return -1;
  httplib::Headers h = kAccept;
  h.emplace("Mcp-Session-Id", init->get_header_value("Mcp-Session-Id"));
  h.emplace("MCP-Protocol-Version", "2025-06-18");
  c.Post("/mcp", h, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "application/json");
  const std::string body =
      std::string(tool) == "info"
          ? R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"info","arguments":{"name":"1"}}})"
          : R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"spectrum_2d","arguments":{"freq":)" +
                sweep(3.6e9, 2e6, 600) + R"(,"bias":)" + sweep(-0.8, 0.08, 21) + "}}}";
  std::vector<double> us;
  for (int i = 0; i < kCalls + 20; ++i) {
    const auto t0 = Clock::now();
    auto r = c.Post("/mcp", h, body, "application/json");
    const double t = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    if (!r || r->status != 200 || r->body.find("1\"") == std::string::npos) return -1;
    if (i >= 20) us.push_back(t);
  }
  return p50(us);
}

double sdk_p50(const fs::path& dir) {
  if (std::getenv("KV_BENCH_NO_NODE")) return -1;
  const std::string e2e = std::string(KORVENDAL_SOURCE_DIR) + "/tests/e2e";
  if (!fs::exists(e2e + "/node_modules")) return -1;
  const std::string cmd = "node " + std::string(KORVENDAL_SOURCE_DIR) + "/bench/vedez_tools/sdk_vedez_server.mjs " +
                          e2e + " " + korvendal::vedez::tools::TEMPLATES_DIR();
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    ::chdir(dir.c_str());
    ::execl("/bin/sh", "sh", "-c", ("exec " + cmd).c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string line;
  char ch;
  while (::read(fds[0], &ch, 1) == 1 && ch != '\n') line += ch;
  std::smatch m;
  double result = -1;
  if (std::regex_search(line, m, std::regex(R"(127\.0\.0\.1:(\d+))"))) result = call_p50(std::stoi(m[1]));
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  ::close(fds[0]);
  return result;
}

void BM_Spectrum2dWorkflowToolCall(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("kv-vedez-tools-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "bin");
  fs::create_symlink(KV_VEDEZ_MIN, dir / "bin/vedez");
  const char* path = std::getenv("PATH");
  ::setenv("PATH", ((dir / "bin").string() + ":" + (path ? path : "")).c_str(), 1);
  fs::current_path(dir);
  spdlog::set_level(spdlog::level::off);

  platform::mcp::Server& mcp = korvendal::task::vedez::mcp::tools::load();
  platform::mcp::RunOptions o;
  o.transport = "http";
  o.host = "127.0.0.1";
  o.port = 0;
  o.show_banner = false;
  if (const char* t = std::getenv("KV_BENCH_THREADS")) o.threads = std::atoi(t);
  auto running = std::async(std::launch::async, [&] { mcp.run(o); });
  const int port = mcp.bound_port();

  double ours = -1;
  for (auto _ : state) ours = call_p50(port);
  state.counters["info_p50_us"] = call_p50(port, "info");
  // The wrapper alone (binding, encoding, launch, reading), without MCP.
  std::vector<double> direct;
  std::vector<double> f, b;
  for (int i = 0; i < 600; ++i) f.push_back(3.6e9 + i * 2e6);
  for (int i = 0; i < 21; ++i) b.push_back(-0.8 + i * 0.08);
  const base::Value fv(base::Array::real(f)), bv(base::Array::real(b));
  for (int i = 0; i < kCalls; ++i) {
    const auto t0 = Clock::now();
    korvendal::vedez::tools::invoke(korvendal::vedez::tools::wrapper("spectrum_2d"), {base::list({"Q0", "Q1"})},
                                    {{"frequency", fv}, {"bias", bv}});
    direct.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  const double wrapper_us = p50(direct);
  mcp.stop();
  running.wait();
  if (ours < 0) {
    state.SkipWithError("a tools/call failed");
    return;
  }
  std::vector<double> bare;
  for (int i = 0; i < kCalls; ++i) {
    const auto t0 = Clock::now();
    korvendal::vedez::run_child({"vedez", "run", "x.py"});
    bare.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  const double child = p50(bare);
  state.counters["wrapper_p50_us"] = wrapper_us;

  state.counters["p50_us"] = ours;
  state.counters["bare_child_p50_us"] = child;
  state.counters["overhead_us"] = ours - child;
  const double sdk = sdk_p50(dir);
  if (sdk > 0) {
    state.counters["sdk_p50_us"] = sdk;
    state.counters["x_faster"] = sdk / ours;
  }
  std::error_code ec;
  fs::current_path(fs::temp_directory_path());
  fs::remove_all(dir, ec);
}

BENCHMARK(BM_Spectrum2dWorkflowToolCall)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
