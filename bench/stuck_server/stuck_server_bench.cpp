// How long a measurement server that misbehaves holds a call, and the
// service: for each misbehaviour of tests/support/misbehaving_server.hpp,
//
// BM_CancelToNextCall/<misbehaviour>: in process, a request on a server
// whose first link misbehaves; once it waits there, its call is cancelled,
// and the time runs from the cancel until the next request (on a new link)
// is answered. Same run, the figure it is read against: the first request
// of a new link to a server that behaves (what the next request costs
// anyway). Counters: cancel_to_next_ms, fresh_call_ms (medians).
//
// BM_StopWithAStuckCall/<misbehaviour>/<set>: `korvendal mcp` (set 0: the
// default tool set; 1: the workflow set, whose runs are `vedez run`
// children) reaching a razud-standin through a server that forwards until a
// task's end (its record) goes out and then misbehaves, also on new links;
// a `rabi` call is stuck on it (and so is what the stop then sends to end
// its task), and the time runs from SIGTERM until the service has ended. Same run: the
// stop of the same service with no call (idle_stop_ms). Counters: stop_ms,
// idle_stop_ms (medians).
//
// Goal: a cancel frees the next call within about a second, and the stop
// with a stuck call takes about a second more than an idle one. These are
// latencies of the waits, not a hot path: there is no peer to run faster
// than, and no x_faster.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel.hpp"
#include "base/value.hpp"
#include "platform/razud/client.hpp"
#include "support/mcp_session.hpp"
#include "support/misbehaving_server.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test_support::Misbehaviour;
using test_support::MisbehavingServer;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Misbehaviour misbehaviour(const benchmark::State& state) {
  return test_support::misbehaviours().at(static_cast<std::size_t>(state.range(0))).what;
}

void name_it(benchmark::State& state) {
  state.SetLabel(test_support::misbehaviours().at(static_cast<std::size_t>(state.range(0))).name);
}

// A request that waits long on a server that does not read: more than the
// socket buffers hold.
const std::string& big() {
  static const std::string text(32 << 20, 'x');
  return text;
}

void BM_CancelToNextCall(benchmark::State& state) {
  name_it(state);
  const Misbehaviour what = misbehaviour(state);
  std::vector<double> to_next, fresh;
  for (auto _ : state) {
    {
      MisbehavingServer good(what, 0);
      const auto t0 = Clock::now();
      platform::razud::Connection(platform::razud::Address{"127.0.0.1", good.port()}).query("a");
      fresh.push_back(ms_since(t0));
    }
    MisbehavingServer server(what);
    const platform::razud::Connection conn(platform::razud::Address{"127.0.0.1", server.port()});
    base::CancelSource cancel;
    auto stuck = std::async(std::launch::async, [&] {
      const base::CancelScope scope(cancel.token());
      try {
        if (what == Misbehaviour::never_reads || what == Misbehaviour::refuses_line) {
          conn.update("a", base::Value(big()));
        } else {
          conn.query("a");
        }
      } catch (const std::exception&) {
      }
    });
    // Once it waits on its link (or has ended: the misbehaviour ended it).
    while (server.links() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stuck.wait_for(std::chrono::milliseconds(100));
    const auto t0 = Clock::now();
    cancel.cancel("the client gave up");
    stuck.wait();
    conn.query("b");
    const double ms = ms_since(t0);
    to_next.push_back(ms);
    state.SetIterationTime(ms / 1e3);
  }
  state.counters["cancel_to_next_ms"] = median(to_next);
  state.counters["fresh_call_ms"] = median(fresh);
}
BENCHMARK(BM_CancelToNextCall)->DenseRange(0, 6)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

bool answers(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The service of the set (0: default, 1: workflow) on a free port, its
// measurement server at `razud_port`, in `dir`; its output goes nowhere.
class Service {
 public:
  Service(int set, int razud_port, const fs::path& dir) : port_(free_port()) {
    const std::string bin = std::string(KORVENDAL_BINARY_DIR) + "/bin";
    std::vector<std::string> args = {bin + "/korvendal", "mcp"};
    if (set == 1) args.emplace_back("vedez");
    for (const char* a : {"--host", "127.0.0.1", "--port"}) args.emplace_back(a);
    args.push_back(std::to_string(port_));
    std::vector<std::string> env = {"RAZUD_HOST=127.0.0.1", "RAZUD_PORT=" + std::to_string(razud_port),
                                    "VEDEZ_API=utils.config_api",
                                    "PATH=" + bin + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "")};
    pid_ = ::fork();
    if (pid_ != 0) return;
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    for (auto& e : env) ::putenv(e.data());
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ~Service() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Whether it serves within a minute.
  bool serving() const {
    for (int i = 0; i < 6000; ++i) {
      if (answers(port_)) return true;
      if (::waitpid(pid_, nullptr, WNOHANG) != 0) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // SIGTERM, and the milliseconds until it has ended.
  double stop() {
    const auto t0 = Clock::now();
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return ms_since(t0);
  }
  int port() const { return port_; }

 private:
  int port_;
  pid_t pid_ = -1;
};

// razud-standin with the demo chip on a port of its own, for the whole run.
class Standin {
 public:
  Standin() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
    std::string bin = std::string(KORVENDAL_BINARY_DIR) + "/bin/razud-standin";
    std::string chip = std::string(KORVENDAL_SOURCE_DIR) + "/data/demo-chip.json";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 2);
      std::string port = "--port", zero = "0", chip_flag = "--chip";
      char* argv[] = {bin.data(), port.data(), zero.data(), chip_flag.data(), chip.data(), nullptr};
      ::execv(argv[0], argv);
      ::_exit(127);
    }
    ::close(out[1]);
    // "razud-standin listening on HOST:PORT"
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    port_ = std::atoi(line.substr(line.rfind(':') + 1).c_str());
  }
  ~Standin() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

Standin& standin() {
  static Standin server;
  return server;
}

const std::string kRabi =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"rabi","arguments":{"qubits":["Q0"],)"
    R"("drive_amp":[0.01,0.02]}}})";

void BM_StopWithAStuckCall(benchmark::State& state) {
  name_it(state);
  const int set = static_cast<int>(state.range(1));
  const fs::path dir = fs::temp_directory_path() / ("korvendal-stuck-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::vector<double> stops, idle;
  for (auto _ : state) {
    {
      Service service(set, standin().port(), dir);
      if (!service.serving()) {
        state.SkipWithError("the service did not start");
        break;
      }
      idle.push_back(service.stop());
    }
    MisbehavingServer server(misbehaviour(state),
                             MisbehavingServer::Options{0, standin().port(), "\"method\":\"task_end\""});
    Service service(set, server.port(), dir);
    if (!service.serving()) {
      state.SkipWithError("the service did not start");
      break;
    }
    auto call = std::async(std::launch::async, [&] {
      bench_support::McpSession session(service.port(), 600);
      if (session.ok()) session.post(kRabi);
    });
    for (int i = 0; i < 60000 && !server.cued(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!server.cued()) {
      state.SkipWithError("no task ended");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double ms = service.stop();
    call.wait();
    stops.push_back(ms);
    state.SetIterationTime(ms / 1e3);
  }
  fs::remove_all(dir);
  state.counters["stop_ms"] = median(stops);
  state.counters["idle_stop_ms"] = median(idle);
}
BENCHMARK(BM_StopWithAStuckCall)
    ->ArgsProduct({benchmark::CreateDenseRange(0, 6, 1), {0, 1}})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
