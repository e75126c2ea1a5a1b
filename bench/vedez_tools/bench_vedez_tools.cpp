// tools/call overhead of the workflow tool set: `spectrum_2d` with a
// 600-point `freq` (3.6 GHz on in 2 MHz steps) and a 21-point `bias` over
// HTTP on loopback, the child a minimal compiled `vedez` that prints
// {'tid': 1}. In the same run: the bare spawn-wait-read of that child, and
// the same call served by the official MCP TypeScript SDK server whose tool
// encodes the same argument texts, spawns the same child with child_process
// and extracts the task id (sdk_vedez_server.mjs).
//
// Both servers are driven alike: one keep-alive client each, with its
// session initialized first (as an MCP client holds its connection), and
// timed in turn: kRounds rounds of kPerRound calls each of ours, the SDK's,
// the bare child, a trivial tool (`info`) and the wrapper called directly,
// so that the machine's load, which comes and goes, falls on all of them
// alike; the first round warms up and is dropped; each counts its median.
// Everything runs on the processor the benchmark starts on (the servers'
// threads, the SDK's node process and every child inherit that), so both
// sides meet the same core and no call waits for another core to wake.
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
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <httplib.h>
#include <spdlog/spdlog.h>

#include "korvendal/task/vedez/child_process.hpp"
#include "korvendal/task/vedez/mcp/tools.hpp"
#include "korvendal/task/vedez/tools/tools.hpp"
#include "support/mcp_session.hpp"
#include "support/pinned_here.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 16;
constexpr int kPerRound = 20;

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
  return v.empty() ? -1 : v[v.size() / 2];
}

const std::string& spectrum_body() {
  static const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"spectrum_2d","arguments":{"freq":)" +
      sweep(3.6e9, 2e6, 600) + R"(,"bias":)" + sweep(-0.8, 0.08, 21) + "}}}";
  return body;
}
const std::string kInfoBody =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"info","arguments":{"name":"1"}}})";

// One MCP client of a server at 127.0.0.1:port, timing its calls.
class Session {
 public:
  explicit Session(int port) : s_(port) { ok_ = s_.ok(); }
  bool ok() const { return ok_; }

  // Times n calls of `body` into `us`; false when one fails.
  bool calls(const std::string& body, int n, std::vector<double>& us) {
    for (int i = 0; i < n && ok_; ++i) {
      const auto t0 = Clock::now();
      auto r = s_.post(body);
      const double t = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
      ok_ = r && r->status == 200 && r->body.find("1\"") != std::string::npos;
      us.push_back(t);
    }
    return ok_;
  }

 private:
  bench_support::McpSession s_;
  bool ok_ = false;
};

// The SDK peer as a child process, listening on a port of its own.
class SdkPeer {
 public:
  explicit SdkPeer(const fs::path& dir) {
    if (std::getenv("KV_BENCH_NO_NODE")) return;
    const std::string e2e = std::string(KORVENDAL_SOURCE_DIR) + "/tests/e2e";
    if (!fs::exists(e2e + "/node_modules")) return;
    const std::string cmd = "node " + std::string(KORVENDAL_SOURCE_DIR) +
                            "/bench/vedez_tools/sdk_vedez_server.mjs " + e2e + " " +
                            korvendal::vedez::tools::TEMPLATES_DIR();
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      ::execl("/bin/sh", "sh", "-c", ("exec " + cmd).c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string line;
    char ch;
    while (::read(fds[0], &ch, 1) == 1 && ch != '\n') line += ch;
    ::close(fds[0]);
    std::smatch m;
    if (std::regex_search(line, m, std::regex(R"(127\.0\.0\.1:(\d+))"))) port_ = std::stoi(m[1]);
  }
  ~SdkPeer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = -1;
};

void BM_Spectrum2dWorkflowToolCall(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("kv-vedez-tools-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "bin");
  fs::create_symlink(KV_VEDEZ_MIN, dir / "bin/vedez");
  const char* path = std::getenv("PATH");
  ::setenv("PATH", ((dir / "bin").string() + ":" + (path ? path : "")).c_str(), 1);
  fs::current_path(dir);
  spdlog::set_level(spdlog::level::off);
  const bench_support::PinnedHere pinned;

  platform::mcp::Server& mcp = korvendal::task::vedez::mcp::tools::load();
  platform::mcp::RunOptions o;
  o.transport = "http";
  o.host = "127.0.0.1";
  o.port = 0;
  o.show_banner = false;
  if (const char* t = std::getenv("KV_BENCH_THREADS")) o.threads = std::atoi(t);
  auto running = std::async(std::launch::async, [&] { mcp.run(o); });
  SdkPeer sdk_peer(dir);

  // The wrapper alone (binding, encoding, launch, reading), without MCP.
  std::vector<double> f, b;
  for (int i = 0; i < 600; ++i) f.push_back(3.6e9 + i * 2e6);
  for (int i = 0; i < 21; ++i) b.push_back(-0.8 + i * 0.08);
  const base::Value fv(base::Array::real(f)), bv(base::Array::real(b));
  const auto& spectrum_2d = korvendal::vedez::tools::wrapper("spectrum_2d");

  std::vector<double> ours, sdk, bare, info, direct;
  bool ours_ok = true;
  for (auto _ : state) {
    Session session(mcp.bound_port());
    std::optional<Session> sdk_session;
    if (sdk_peer.port() > 0) sdk_session.emplace(sdk_peer.port());
    bool sdk_ok = sdk_session && sdk_session->ok();
    ours_ok = session.ok();
    for (int round = 0; round < kRounds && ours_ok; ++round) {
      std::vector<double> o, s, c, i, w;
      ours_ok = session.calls(spectrum_body(), kPerRound, o);
      if (sdk_ok) sdk_ok = sdk_session->calls(spectrum_body(), kPerRound, s);
      for (int k = 0; k < kPerRound; ++k) {
        const auto t0 = Clock::now();
        korvendal::vedez::run_child({"vedez", "run", "x.py"});
        c.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      ours_ok = ours_ok && session.calls(kInfoBody, kPerRound, i);
      for (int k = 0; k < kPerRound; ++k) {
        const auto t0 = Clock::now();
        korvendal::vedez::tools::invoke(spectrum_2d, {base::list({"Q0", "Q1"})}, {{"frequency", fv}, {"bias", bv}});
        w.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      if (round == 0) continue;
      ours.insert(ours.end(), o.begin(), o.end());
      sdk.insert(sdk.end(), s.begin(), s.end());
      bare.insert(bare.end(), c.begin(), c.end());
      info.insert(info.end(), i.begin(), i.end());
      direct.insert(direct.end(), w.begin(), w.end());
    }
    if (!sdk_ok) sdk.clear();
  }
  mcp.stop();
  running.wait();
  std::error_code ec;
  fs::current_path(fs::temp_directory_path());
  fs::remove_all(dir, ec);
  if (!ours_ok) {
    state.SkipWithError("a tools/call failed");
    return;
  }
  const double p = p50(ours);
  const double child = p50(bare);
  state.counters["p50_us"] = p;
  state.counters["bare_child_p50_us"] = child;
  state.counters["overhead_us"] = p - child;
  state.counters["info_p50_us"] = p50(info);
  state.counters["wrapper_p50_us"] = p50(direct);
  if (!sdk.empty()) {
    state.counters["sdk_p50_us"] = p50(sdk);
    state.counters["x_faster"] = p50(sdk) / p;
  }
}

BENCHMARK(BM_Spectrum2dWorkflowToolCall)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
