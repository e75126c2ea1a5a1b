// End-to-end overhead of an experiment tool call: `spectrum_2d` with a
// 50 x 200 sweep through the MCP service (HTTP on loopback) and the stand-in
// measurement server (a child process over TCP), with the time the simulated
// instruments take excluded. Reported per sweep point beside the hardware
// time such a point stands for (1,024 shots at 100 us repetition).
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "korvendal/task/mcp/tools.hpp"
#include "platform/razud/app.hpp"
#include "platform/razud/backend.hpp"
#include "support/processes.hpp"

namespace {

namespace fs = std::filesystem;
namespace app = platform::razud::app;
using Clock = std::chrono::steady_clock;
using bench_support::free_port;

// The sweep has 50 × 200 = 10,000 points per call, and every per-point counter divides by this
// product.
constexpr int kBiasPoints = 50;
constexpr int kFreqPoints = 200;
// 1,024 shots at 100 µs each is 0.1024 s, so the hardware column reads 102,400 µs per point.
constexpr double kHardwarePerPoint = 1024 * 100e-6;  // seconds

// The simulated instruments, with the time spent in them summed up.
class TimedBackend : public platform::razud::Backend {
 public:
  explicit TimedBackend(std::shared_ptr<platform::razud::Backend> inner) : inner_(std::move(inner)) {}
  void check(const platform::razud::TaskSpec& task) const override { inner_->check(task); }
  // Forwards each acquisition and adds its wall time to spent_ns. Only the time inside the inner
  // backend counts, so the service's own work stays in the overhead.
  base::Value acquire(const platform::razud::PointRequest& point) override {
    const auto t0 = Clock::now();
    base::Value v = inner_->acquire(point);
    spent_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
    return v;
  }
  // The counter is atomic because the benchmark loop resets and reads it while the service's
  // thread adds to it.
  std::atomic<long long> spent_ns{0};

 private:
  std::shared_ptr<platform::razud::Backend> inner_;
};

// razud-standin with the demo chip on a free port, as a child process.
class Standin {
 public:
  Standin() {
    port_ = free_port();
    const std::string exe = std::string(KORVENDAL_BINARY_DIR) + "/bin/razud-standin";
    const std::string chip = std::string(KORVENDAL_SOURCE_DIR) + "/data/demo-chip.json";
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string port = std::to_string(port_);
      ::execl(exe.c_str(), exe.c_str(), "--port", port.c_str(), "--chip", chip.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      if (::kill(pid_, 0) != 0) break;
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port_));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (up) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // port -1 tells the caller that startup failed; pid_ is kept so that the destructor still
    // terminates and reaps the child.
    port_ = -1;
  }
  ~Standin() {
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

const httplib::Headers kAccept = {{"Accept", "application/json, text/event-stream"}};

// Gives n evenly spaced values from start to stop inclusive, as a JSON array. With -0.1, 0.1 and n
// = 50 the step is 0.2/49. n must be at least 2, since i/(n-1) divides by n-1.
std::string sweep(double start, double stop, int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i) s += ",";
    s += std::to_string(start + (stop - start) * i / (n - 1));
  }
  return s + "]";
}

void BM_Spectrum2dToolCall(benchmark::State& state) {
  // A private working directory and configuration, so nothing of the machine leaks in.
  const fs::path dir = fs::temp_directory_path() / ("korvendal-bench-tools-" + std::to_string(::getpid()));
  // Enters the folder so that relative paths the tools write land inside it.
  fs::create_directories(dir);
  fs::current_path(dir);
  std::ofstream(dir / "vedez.ini") << "[common]\n";
  ::setenv("VEDEZ_CONFIG_PATH", (dir / "vedez.ini").c_str(), 1);
  ::unsetenv("VEDEZ_ARCH");

  Standin standin;
  if (standin.port() < 0) {
    state.SkipWithError("razud-standin did not start (is it built?)");
    return;
  }
  ::setenv("RAZUD_HOST", "127.0.0.1", 1);
  ::setenv("RAZUD_PORT", std::to_string(standin.port()).c_str(), 1);

  // Puts the timing wrapper around the application's backend, so that every acquisition the tool
  // makes is counted.
  auto timed = std::make_shared<TimedBackend>(app::backend());
  app::set_backend(timed);

  platform::mcp::Server* loaded = nullptr;
  try {
    loaded = &korvendal::task::mcp::tools::load();
  } catch (const std::exception& e) {
    state.SkipWithError((std::string("loading the default tool set failed: ") + e.what()).c_str());
    return;
  }
  platform::mcp::Server& mcp = *loaded;
  platform::mcp::RunOptions o;
  o.transport = "http";
  o.host = "127.0.0.1";
  o.port = 0;
  o.show_banner = false;
  // Port 0 lets the system choose the port; the client then connects to whatever bound_port()
  // reports.
  auto running = std::async(std::launch::async, [&] { mcp.run(o); });
  const int port = mcp.bound_port();

  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(600, 0);
  auto init = c.Post("/mcp", kAccept,
                     R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                     R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})",
                     "application/json");
  httplib::Headers h = kAccept;
  // If initialize got no answer, the session id is empty; the tool call then fails, and the loop
  // skips with the reply.
  h.emplace("Mcp-Session-Id", init ? init->get_header_value("Mcp-Session-Id") : "");
  h.emplace("MCP-Protocol-Version", "2025-06-18");
  const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"spectrum_2d","arguments":{"qubits":["Q0","Q1"],"freq":)" +
      sweep(-1e8, 1e8, kFreqPoints) + R"(,"bias":)" + sweep(-0.1, 0.1, kBiasPoints) + R"(,"absolute":false}}})";

  double overhead_s = 0;
  long calls = 0;
  for (auto _ : state) {
    timed->spent_ns = 0;
    const auto t0 = Clock::now();
    auto r = c.Post("/mcp", h, body, "application/json");
    const double total = std::chrono::duration<double>(Clock::now() - t0).count();
    // Fails on transport errors, on non-200 status, and on a tool result flagged isError.
    if (!r || r->status != 200 || r->body.find("\"isError\":true") != std::string::npos) {
      state.SkipWithError(("tool call failed: " + (r ? r->body : std::string("no answer"))).c_str());
      break;
    }
    // The overhead is wall time minus the time in the instruments. For example, a 2.5 s call with
    // 1.8 s in the instruments adds 0.7 s.
    overhead_s += total - static_cast<double>(timed->spent_ns.load()) * 1e-9;
    ++calls;
  }
  // Stops the server and waits for its thread before the locals it captured by reference go away.
  mcp.stop();
  running.wait();
  if (calls > 0) {
    // For example, 0.7 s spread over 10,000 points is 70 µs, which is about 68% of the 102.4 µs
    // the hardware takes per point.
    const double per_point = overhead_s / calls / (kBiasPoints * kFreqPoints);
    state.counters["us_per_point"] = per_point * 1e6;
    state.counters["hardware_us_per_point"] = kHardwarePerPoint * 1e6;
    state.counters["overhead_percent"] = 100.0 * per_point / kHardwarePerPoint;
  }
  std::error_code ec;
  // Leaves the folder before removing it, because it is still the current directory.
  fs::current_path(fs::temp_directory_path());
  fs::remove_all(dir, ec);
}

// Real time is used because most of the work runs in the server thread and the child process, not
// on the benchmark thread.
BENCHMARK(BM_Spectrum2dToolCall)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
