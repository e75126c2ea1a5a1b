// An experiment through MCP on loopback, as the run script sets it up: the
// stand-in measurement server with the demo chip and a state file, and the
// `korvendal mcp` service, both started from the build; one keep-alive MCP
// client with its session initialized first. Timed from the client's send
// to the record id in the answer:
//   one_point  `rabi` on Q0 with one drive amplitude (1,024 shots);
//   points_51  `rabi` on Q0 with 51 drive amplitudes.
// They are timed in turn (kRounds rounds of kOnePerRound one-point calls
// and one 51-point call; the first round warms up and is dropped), so that
// the machine's load falls on both alike. Everything runs on the processor
// the benchmark starts on (both servers inherit it). KV_BENCH_BIN=<folder>
// times the programs of another build.
//
// Goals: one_point_p50_ms at most 1.5, points_51_p50_ms at most 12, and
// service_share_percent at most 0.3: the time each further point adds,
// (points_51 - one_point) / 50, beside the 102.4 ms that 1,024 shots at
// 100 us take on the hardware. (The added time includes the simulated
// instruments, which stand in for that hardware: the figure is an upper
// bound of the service's own share.) Counters: one_point_p50_ms,
// points_51_p50_ms, per_point_us, service_share_percent.
//
// What a one-point call's time is made of, measured in the same run (all
// three programs share one core, so their processor times add up): the
// client's own processor time inside the timed span (client_cpu_us), the
// processor time of the service and the stand-in per call (servers_cpu_us,
// from the kernel's per-thread run times), and the time a 16 KiB write and
// its fdatasync take in the folder of the stand-in's journal
// (journal_sync_p50_ms; the record's sync is one such wait that nothing
// else fills). Each is the median over the rounds.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <time.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "support/mcp_session.hpp"
#include "support/pinned_here.hpp"
#include "support/processes.hpp"

namespace {

namespace fs = std::filesystem;
using bench_support::Child;
using bench_support::free_port;
using bench_support::wait_for;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 21;
constexpr int kOnePerRound = 3;
constexpr double kShotTime = 1024 * 100e-6;
// KV_BENCH_BIN names another build's bin folder (to time that build's programs).
const std::string kBin = std::getenv("KV_BENCH_BIN") ? std::getenv("KV_BENCH_BIN")
                                                     : std::string(KORVENDAL_BINARY_DIR) + "/bin";

double p50(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

std::string rabi_body(int points) {
  std::string amps;
  for (int i = 0; i < points; ++i) {
    if (i) amps += ',';
    amps += std::to_string(0.01 + 0.008 * i);
  }
  return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"rabi","arguments":{"qubits":["Q0"],)"
         R"("drive_amp":[)" + amps + "]}}}";
}

// Microseconds that the threads of process `pid` have run so far (the first
// field of each thread's schedstat, in nanoseconds); -1 when unknown.
double run_time_us(pid_t pid) {
  std::error_code ec;
  double ns = 0;
  bool any = false;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "schedstat");
    double v = 0;
    if (in >> v) {
      ns += v;
      any = true;
    }
  }
  return any ? ns / 1e3 : -1;
}

// Milliseconds of a 16 KiB write at the start of `file` and its fdatasync.
double sync_ms(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  static const std::string block(16384, 'k');
  const auto t0 = Clock::now();
  const bool ok = ::pwrite(fd, block.data(), block.size(), 0) == static_cast<ssize_t>(block.size()) &&
                  ::fdatasync(fd) == 0;
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  ::close(fd);
  return ok ? ms : -1;
}

double thread_cpu_us() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// One MCP client whose calls answer record ids.
class Session {
 public:
  explicit Session(int port) : s_(port, 120) { ok_ = s_.ok(); }
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  // Milliseconds of one call of `body`, whose answer must be a record id;
  // nothing when it fails.
  std::optional<double> call(const std::string& body) {
    const double c0 = thread_cpu_us();
    const auto t0 = Clock::now();
    auto r = s_.post(body);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    last_cpu_us_ = thread_cpu_us() - c0;
    static const std::regex rid(R"re("text"\s*:\s*"\d+")re");
    if (!r || r->status != 200 || r->body.find("\"isError\":true") != std::string::npos ||
        !std::regex_search(r->body, rid)) {
      ok_ = false;
      error_ = r ? r->body.substr(0, 400) : "no answer";
      return std::nullopt;
    }
    return ms;
  }
  // The client's processor time inside the last call's timed span.
  double last_cpu_us() const { return last_cpu_us_; }

 private:
  bench_support::McpSession s_;
  double last_cpu_us_ = 0;
  bool ok_ = false;
  std::string error_;
};

void BM_RabiThroughMcp(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("kv-road-mcp-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const bench_support::PinnedHere pinned;
  const int razud_port = free_port(), mcp_port = free_port();
  std::vector<double> one, many, client_cpu, servers_cpu, syncs;
  std::string error;
  {
    Child standin(dir,
                  {kBin + "/razud-standin", "--host", "127.0.0.1", "--port", std::to_string(razud_port), "--chip",
                   std::string(KORVENDAL_SOURCE_DIR) + "/data/demo-chip.json", "--state",
                   (dir / "razud-state.json").string()},
                  {});
    const char* path = std::getenv("PATH");
    Child service(dir, {kBin + "/korvendal", "mcp", "--host", "127.0.0.1", "--port", std::to_string(mcp_port)},
                  {"RAZUD_HOST=127.0.0.1", "RAZUD_PORT=" + std::to_string(razud_port),
                   "PATH=" + kBin + ":" + (path ? path : ""), "VEDEZ_API=utils.config_api"});
    if (!wait_for(razud_port, standin) || !wait_for(mcp_port, service)) {
      error = "the stand-in or the service did not start";
    } else {
      Session session(mcp_port);
      const std::string one_body = rabi_body(1), many_body = rabi_body(51);
      for (auto _ : state) {
        for (int round = 0; round < kRounds && session.ok(); ++round) {
          std::vector<double> o, c;
          const double s0 = run_time_us(standin.pid()), k0 = run_time_us(service.pid());
          for (int k = 0; k < kOnePerRound; ++k) {
            if (auto t = session.call(one_body)) o.push_back(*t);
            c.push_back(session.last_cpu_us());
          }
          const double s1 = run_time_us(standin.pid()), k1 = run_time_us(service.pid());
          const auto m = session.call(many_body);
          const double sync = sync_ms(dir / "sync-probe");
          if (round == 0 || !session.ok()) continue;
          one.insert(one.end(), o.begin(), o.end());
          many.push_back(*m);
          client_cpu.push_back(p50(c));
          if (s0 >= 0 && k0 >= 0 && s1 >= 0 && k1 >= 0) servers_cpu.push_back((s1 - s0 + k1 - k0) / kOnePerRound);
          if (sync >= 0) syncs.push_back(sync);
        }
      }
      if (!session.ok()) error = "a tools/call failed: " + session.error();
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  const double a = p50(one), b = p50(many);
  const double per_point_ms = (b - a) / 50.0;
  state.counters["one_point_p50_ms"] = a;
  state.counters["points_51_p50_ms"] = b;
  state.counters["per_point_us"] = per_point_ms * 1e3;
  state.counters["service_share_percent"] = 100.0 * per_point_ms * 1e-3 / kShotTime;
  state.counters["client_cpu_us"] = p50(client_cpu);
  state.counters["servers_cpu_us"] = p50(servers_cpu);
  state.counters["journal_sync_p50_ms"] = p50(syncs);
}
BENCHMARK(BM_RabiThroughMcp)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
