// What a large configuration tree costs each experiment call: a one-point
// `rabi` on Q0 through MCP on loopback, right after a change of the tree (a
// key of its own written: the service then reads the tree anew), against
// the same call on the demo chip's tree in the same run. The stand-in
// measurement server (demo chip, a state file) and `korvendal mcp` are
// started from the build for each case, the default tool set or the
// workflow one (whose run per call reads the tree in a process of its own).
// KV_BENCH_BIN=<folder> times the programs of another build.
//
// BM_CallAfterAChange/<set>/<shape>/<items>: set 0 default, 1 workflow;
// shapes, each written as the value of one key: 0 a list of zeros, 1 a list
// of reals of 17 digits, 2 a list of small mappings ({"x":0,"y":0,"z":0}),
// 3 a mapping of small mappings ({"a":1,"b":2,"c":3} under "k<i>", four
// entries each: the largest, 261,000, is the most that the default bound of
// RAZUD_MAX_TREE_ENTRIES takes). Counters: value_mb (its request line),
// call_ms and demo_call_ms (the median wall time of a call with it and of
// one on the demo tree), service_cpu_ms and demo_service_cpu_ms (the
// service's processor time per call, its runs included), service_mb (the
// service's resident memory after the calls), and x_faster (demo_call_ms /
// call_ms: how much of the demo tree's speed a call keeps). Goal: a call
// grows with the tree's bytes and entries, not faster: at most about a
// second of the service's processor for the largest value the limits take.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/mcp_session.hpp"
#include "support/processes.hpp"

namespace {

namespace fs = std::filesystem;
using bench_support::Child;
using bench_support::connect_to;
using bench_support::free_port;
using bench_support::wait_for;
using Clock = std::chrono::steady_clock;

constexpr int kCalls = 3;
// KV_BENCH_BIN names another build's bin folder (to time that build's programs).
const std::string kBin = std::getenv("KV_BENCH_BIN") ? std::getenv("KV_BENCH_BIN")
                                                     : std::string(KORVENDAL_BINARY_DIR) + "/bin";

double p50(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

// The answer line of one request line sent to the stand-in.
std::string send_line(int port, const std::string& line) {
  const int fd = connect_to(port);
  if (fd < 0) return {};
  for (std::size_t sent = 0; sent < line.size();) {
    const ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char chunk[65536];
  while (answer.find('\n') == std::string::npos) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    answer.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer.substr(0, answer.find('\n'));
}

// Milliseconds of processor time of process `pid`, with its children that
// it has waited for (a workflow run's).
double cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  double ticks = 0;
  for (int i = 0; i < 15 && fields >> f; ++i) {
    if (i >= 11) ticks += std::stod(f);  // utime, stime, cutime, cstime
  }
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double resident_mb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

// The request line that writes the value of a case under "big".
std::string value_line(std::int64_t shape, std::int64_t items) {
  std::string line = R"({"id":1,"method":"update","args":["big",)";
  line += shape == 3 ? '{' : '[';
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> real(0, 1);
  char item[64];
  for (std::int64_t i = 0; i < items; ++i) {
    if (i) line += ',';
    switch (shape) {
      case 0: line += '0'; break;
      case 1: std::snprintf(item, sizeof item, "%.17g", real(rng)); line += item; break;
      case 2: line += R"({"x":0,"y":0,"z":0})"; break;
      default: std::snprintf(item, sizeof item, R"("k%lld":{"a":1,"b":2,"c":3})", static_cast<long long>(i)); line += item;
    }
  }
  line += shape == 3 ? "}]}\n" : "]]}\n";
  return line;
}

// Median wall milliseconds and service processor milliseconds of a
// one-point rabi, each right after a change of the tree.
struct Calls {
  double wall_ms = -1;
  double cpu_ms = -1;
  std::string error;
};

Calls calls(bench_support::McpSession& session, int razud_port, pid_t service, int& tick) {
  static const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"rabi","arguments":{"qubits":["Q0"],"drive_amp":[0.1]}}})";
  static const std::regex rid(R"re("text"\s*:\s*"\d+")re");
  std::vector<double> wall, cpu;
  Calls out;
  for (int k = 0; k < kCalls; ++k) {
    send_line(razud_port, R"({"id":1,"method":"update","args":["tick",)" + std::to_string(++tick) + "]}\n");
    const double c0 = cpu_ms(service);
    const auto t0 = Clock::now();
    auto r = session.post(body);
    wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    cpu.push_back(cpu_ms(service) - c0);
    if (!r || r->status != 200 || r->body.find("\"isError\":true") != std::string::npos ||
        !std::regex_search(r->body, rid)) {
      out.error = r ? r->body.substr(0, 400) : "no answer";
      return out;
    }
  }
  out.wall_ms = p50(wall);
  out.cpu_ms = p50(cpu);
  return out;
}

void BM_CallAfterAChange(benchmark::State& state) {
  const bool workflow = state.range(0) == 1;
  const fs::path dir = fs::temp_directory_path() / ("kv-tree-call-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const int razud_port = free_port(), mcp_port = free_port();
  const std::string line = value_line(state.range(1), state.range(2));
  std::string error;
  Calls demo, large;
  double mb = -1;
  {
    Child standin(dir,
                  {kBin + "/razud-standin", "--host", "127.0.0.1", "--port", std::to_string(razud_port), "--chip",
                   std::string(KORVENDAL_SOURCE_DIR) + "/data/demo-chip.json", "--state",
                   (dir / "razud-state").string()},
                  {});
    const char* path = std::getenv("PATH");
    std::vector<std::string> args = {kBin + "/korvendal", "mcp"};
    if (workflow) args.push_back("vedez");
    for (const char* a : {"--host", "127.0.0.1", "--port"}) args.emplace_back(a);
    args.push_back(std::to_string(mcp_port));
    // The service logs in as it starts: the stand-in answers first.
    std::optional<Child> service;
    if (wait_for(razud_port, standin)) {
      service.emplace(dir, args,
                      std::vector<std::string>{"RAZUD_HOST=127.0.0.1", "RAZUD_PORT=" + std::to_string(razud_port),
                                               "PATH=" + kBin + ":" + (path ? path : ""),
                                               "VEDEZ_API=utils.config_api"});
    }
    if (!service || !wait_for(mcp_port, *service)) {
      error = "the stand-in or the service did not start";
    } else {
      bench_support::McpSession session(mcp_port, 600);
      int tick = 0;
      for (auto _ : state) {
        demo = calls(session, razud_port, service->pid(), tick);
        const std::string written = send_line(razud_port, line);
        if (written != R"({"id":1,"result":null})") {
          error = "the value was not stored: " + written.substr(0, 400);
          break;
        }
        large = calls(session, razud_port, service->pid(), tick);
        mb = resident_mb(service->pid());
        send_line(razud_port, "{\"id\":1,\"method\":\"delete\",\"args\":[\"big\"]}\n");
      }
      if (error.empty() && !demo.error.empty()) error = "a call on the demo tree failed: " + demo.error;
      if (error.empty() && !large.error.empty()) error = "a call failed: " + large.error;
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  static const char* shapes[] = {"zeros", "reals", "list of mappings", "mapping of mappings"};
  state.SetLabel(std::string(workflow ? "workflow, " : "default, ") + shapes[state.range(1)]);
  state.counters["value_mb"] = static_cast<double>(line.size()) / 1e6;
  state.counters["call_ms"] = large.wall_ms;
  state.counters["demo_call_ms"] = demo.wall_ms;
  state.counters["service_cpu_ms"] = large.cpu_ms;
  state.counters["demo_service_cpu_ms"] = demo.cpu_ms;
  state.counters["service_mb"] = mb;
  state.counters["x_faster"] = demo.wall_ms / large.wall_ms;
}
BENCHMARK(BM_CallAfterAChange)
    ->ArgsProduct({{0, 1}, {0}, {3'000'000, 30'000'000}})
    ->ArgsProduct({{0, 1}, {1}, {300'000, 3'000'000}})
    ->ArgsProduct({{0, 1}, {2}, {300'000, 3'000'000}})
    ->ArgsProduct({{0, 1}, {3}, {26'100, 261'000}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
