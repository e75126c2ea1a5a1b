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
// BM_NameLookupStuck/<ending>: in process, a request to a server by a host
// name whose name server does not answer (a lookup that never returns, put
// in through the client's test interface); once the request waits on it,
// its call is cancelled (0) or the program's stop comes (1), and the time
// runs from then until the request has ended. Counter: to_end_ms (median).
// (From SIGTERM to the end of `korvendal mcp` whose RAZUD_HOST's name
// server does not answer takes a name server of its own to measure.)
//
// Goal: a cancel frees the next call within about a second, and the stop
// with a stuck call takes about a second more than an idle one. These are
// latencies of the waits, not a hot path: there is no peer to run faster
// than, and no x_faster.
#include <benchmark/benchmark.h>
#include <netdb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel.hpp"
#include "base/value.hpp"
#include "platform/razud/client.hpp"
#include "platform/razud/name_lookup.hpp"
#include "support/mcp_session.hpp"
#include "support/misbehaving_server.hpp"
#include "support/processes.hpp"

namespace {

using bench_support::free_port;
using bench_support::wait_for;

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

void BM_NameLookupStuck(benchmark::State& state) {
  const bool stop = state.range(0) == 1;
  state.SetLabel(stop ? "the program's stop" : "a cancel");
  std::mutex mu;
  std::condition_variable released_cv;
  bool released = false;
  std::vector<double> to_end;
  {
    const platform::razud::testing::NameLookupOverride silent([&](const std::string&, const std::string&) {
      std::unique_lock lock(mu);
      released_cv.wait(lock, [&] { return released; });
      return platform::razud::NameLookupResult{EAI_AGAIN, 0, {}};
    });
    for (auto _ : state) {
      const platform::razud::Connection conn(platform::razud::Address{"measurement.lab.test", 2088});
      base::CancelSource cancel;
      std::optional<base::ProgramStopScope> stop_scope;
      if (stop) stop_scope.emplace(cancel.token());
      auto stuck = std::async(std::launch::async, [&] {
        const base::CancelScope scope(stop ? base::CancelToken() : cancel.token());
        try {
          conn.query("a");
        } catch (const std::exception&) {
        }
      });
      while (platform::razud::testing::name_lookup_threads() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      stuck.wait_for(std::chrono::milliseconds(100));
      const auto t0 = Clock::now();
      cancel.cancel("the client gave up");
      stuck.wait();
      const double ms = ms_since(t0);
      to_end.push_back(ms);
      state.SetIterationTime(ms / 1e3);
    }
    {
      const std::lock_guard lock(mu);
      released = true;
    }
    released_cv.notify_all();
  }
  state.counters["to_end_ms"] = median(to_end);
}
BENCHMARK(BM_NameLookupStuck)->DenseRange(0, 1)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// The service of the set (0: default, 1: workflow) on a free port, its
// measurement server at `razud_port`, in `dir`.
struct Service {
  Service(int set, int razud_port, const fs::path& dir)
      : port(free_port()),
        child(dir, arguments(set, port),
              {"RAZUD_HOST=127.0.0.1", "RAZUD_PORT=" + std::to_string(razud_port), "VEDEZ_API=utils.config_api",
               "PATH=" + bin() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "")}) {}
  static std::string bin() { return std::string(KORVENDAL_BINARY_DIR) + "/bin"; }
  static std::vector<std::string> arguments(int set, int port) {
    std::vector<std::string> args = {bin() + "/korvendal", "mcp"};
    if (set == 1) args.emplace_back("vedez");
    for (const char* a : {"--host", "127.0.0.1", "--port"}) args.emplace_back(a);
    args.push_back(std::to_string(port));
    return args;
  }
  bool serving() const { return wait_for(port, child); }

  int port;
  bench_support::Child child;
};

// razud-standin with the demo chip, for the whole run.
struct Standin {
  Standin()
      : port(free_port()),
        child(fs::temp_directory_path(),
              {Service::bin() + "/razud-standin", "--port", std::to_string(port), "--chip",
               std::string(KORVENDAL_SOURCE_DIR) + "/data/demo-chip.json"},
              {}) {
    wait_for(port, child);
  }
  int port;
  bench_support::Child child;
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
      Service service(set, standin().port, dir);
      if (!service.serving()) {
        state.SkipWithError("the service did not start");
        break;
      }
      idle.push_back(service.child.stop());
    }
    MisbehavingServer server(misbehaviour(state),
                             MisbehavingServer::Options{0, standin().port, "\"method\":\"task_end\""});
    Service service(set, server.port(), dir);
    if (!service.serving()) {
      state.SkipWithError("the service did not start");
      break;
    }
    auto call = std::async(std::launch::async, [&] {
      bench_support::McpSession session(service.port, 600);
      if (session.ok()) session.post(kRabi);
    });
    for (int i = 0; i < 60000 && !server.cued(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!server.cued()) {
      state.SkipWithError("no task ended");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double ms = service.child.stop();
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
