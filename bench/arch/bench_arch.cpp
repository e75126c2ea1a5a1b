// The compile question set (tests/support/compile_questions.hpp: per qubit
// "RF", "Z", "readoutLine.RF", "readoutLine.AD.trigger" and _getADChannel;
// R, R12 and Measure per qubit; CZ on each pair both ways, each order held
// by the set, made once, as the peer's tuples are) on the demo chip, through
// the veyra configuration adapters, asked through the compiler's interface
// (platform::vuzave::CompileConfig):
//
//   BM_LocalWarm    a local adapter whose gate memo is warm (its channel
//                   answers are kept too: the store does not change);
//   BM_LocalReset   the same with one `reset` before each set (gate memo
//                   emptied; the store given is the adapter's own, unchanged,
//                   so the channel answers it keeps still hold);
//   BM_Python/...   beside Debian's python3 answering the same set over the
//                   same JSON tree with nested dicts and functools.lru_cache
//                   on the gate configurations and, as ours keeps them, on
//                   the channel answers (bench/arch/compile_questions.py;
//                   its answers must be ours, line by line, before its
//                   time counts), in the same run under the same allocator
//                   settings.
//     Counters: us_per_set; on the Python rows x_faster = Python's time per
//     set over ours (each side the best of 25 runs of about 10 ms, the two
//     sides' runs taken in turn). Goal: warm 10x faster than Python and under
//     10 us per set (0.01 % of the 102.4 ms a 1,024-shot point at 100 us
//     repetition stands for).
//
//   BM_ServerSet    the same set through a server-backed adapter over a
//                   loopback razud stand-in, beside the same requests sent
//                   bare (Connection::query, one after another, no adapter)
//                   to the same server in the same run.
//     Counters: round_trips (per set, counted at the transport), ms_per_set,
//     bare_us (one bare round trip: the mean over the set's own requests),
//     x_of_bare (the median over sets of the set's time over the time of its
//     requests sent bare just after it; goal at most 1.1). Printed after the
//     table with the set's share of 102.4 ms.
// KV_BENCH_NO_PYTHON=1 skips the python3 rows.
#include <benchmark/benchmark.h>

#include <sched.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "korvendal/task/utils/arch/family/connection.hpp"
#include "korvendal/task/utils/arch/veyra/config.hpp"
#include "platform/razud/server_core.hpp"
#include "platform/razud/tcp_server.hpp"
#include "support/compile_questions.hpp"
#include "support/fixture_context.hpp"
#include "support/allocator.hpp"
#include "support/pinned_here.hpp"

namespace {

namespace razud = platform::razud;
using korvendal::arch::veyra::RazudConfig;
using korvendal::arch::veyra::RazudLocalConfig;

constexpr double kPointTime = 1024 * 100e-6;

std::string source(const std::string& rel) { return std::string(KORVENDAL_SOURCE_DIR) + "/" + rel; }

const base::Dict& chip() {
  static const base::Dict c = test_support::load_json(source("data/demo-chip.json")).as_dict();
  return c;
}

const test_support::CompileQuestions& questions() {
  static const test_support::CompileQuestions q = test_support::questions_of(chip());
  return q;
}

// Both sides of a python3 row are timed alike and in turn: kRuns runs of
// ours and kRuns runs of Python's, each of about the same length (some 10 ms),
// one of ours, then one of Python's, and so on, both on the one processor
// that the row starts on, so that the machine's load, which comes and goes
// and differs from core to core, falls on both alike; each side's best run
// counts.
constexpr int kRuns = 25;
struct RunSets {
  int ours;
  int python;
};
RunSets run_sets(bool reset) { return reset ? RunSets{300, 50} : RunSets{2000, 100}; }

// Our local adapter, warm or with a reset before each set: one run of `sets`
// sets at a time.
class OursRuns {
 public:
  OursRuns(bool reset, int sets) : cfg_(chip()), reset_(reset), sets_(sets) {
    test_support::ask_questions(cfg_, questions());
  }
  // Seconds per set of one run.
  double run() {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < sets_; ++i) {
      if (reset_) cfg_.reset(cfg_.store());
      benchmark::DoNotOptimize(test_support::ask_questions(cfg_, questions()));
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / sets_;
  }

 private:
  RazudLocalConfig cfg_;
  bool reset_;
  int sets_;
};

// bench/arch/compile_questions.py serving runs: one run of its sets for
// every line it is sent, answered with its time per set.
class PythonRuns {
 public:
  PythonRuns(const char* mode, int sets) {
    std::signal(SIGPIPE, SIG_IGN);  // a python3 that failed: a write error, not the end of the benchmark
    int in[2], out[2];
    if (::pipe(in) != 0) return;
    if (::pipe(out) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    const std::string script = source("bench/arch/compile_questions.py");
    const std::string tree = source("data/demo-chip.json");
    const std::string count = std::to_string(sets);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[0]);
      ::close(in[1]);
      ::close(out[0]);
      ::close(out[1]);
      ::execl("/usr/bin/python3", "python3", script.c_str(), tree.c_str(), count.c_str(), mode, "serve",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  ~PythonRuns() {
    if (to_) ::fclose(to_);
    if (from_) ::fclose(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  PythonRuns(const PythonRuns&) = delete;
  PythonRuns& operator=(const PythonRuns&) = delete;

  // Seconds per set of one run; a negative number when python3 failed.
  double run() {
    if (!to_ || !from_ || ::fputs("run\n", to_) < 0 || ::fflush(to_) != 0) return -1;
    char line[64];
    if (!::fgets(line, sizeof line, from_)) return -1;
    return std::strtod(line, nullptr) * 1e-6;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

void local_row(benchmark::State& state, bool reset) {
  RazudLocalConfig cfg(chip());
  test_support::ask_questions(cfg, questions());
  for (auto _ : state) {
    if (reset) cfg.reset(cfg.store());
    benchmark::DoNotOptimize(test_support::ask_questions(cfg, questions()));
  }
  state.counters["us_per_set"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6, benchmark::Counter::kIsRate |
                                                                             benchmark::Counter::kInvert);
}

void BM_LocalWarm(benchmark::State& state) { local_row(state, false); }
void BM_LocalReset(benchmark::State& state) { local_row(state, true); }
BENCHMARK(BM_LocalWarm);
BENCHMARK(BM_LocalReset);

// Whether the peer answers the set as our local adapter does (its "answers"
// mode prints the lines that answer_questions prints).
bool peer_answers_alike() {
  const std::string cmd = "/usr/bin/python3 '" + source("bench/arch/compile_questions.py") + "' '" +
                          source("data/demo-chip.json") + "' 0 answers";
  std::string peer;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p)) peer += buf;
    if (::pclose(p) != 0) return false;
  }
  RazudLocalConfig cfg(chip());
  return peer == test_support::answer_questions(cfg, questions());
}

void python_row(benchmark::State& state, const char* mode) {
  if (const char* skip = std::getenv("KV_BENCH_NO_PYTHON"); skip && *skip == '1') {
    state.SkipWithError("KV_BENCH_NO_PYTHON=1");
    return;
  }
  static const bool alike = peer_answers_alike();
  if (!alike) {
    state.SkipWithError("the python3 peer answers otherwise than ours");
    return;
  }
  const bool reset = std::string(mode) == "reset";
  const bench_support::PinnedHere pinned;
  for (auto _ : state) {
    const RunSets sets = run_sets(reset);
    OursRuns ours_runs(reset, sets.ours);
    PythonRuns python_runs(mode, sets.python);
    double ours = 1e9, python = 1e9;
    for (int r = 0; r < kRuns; ++r) {
      ours = std::min(ours, ours_runs.run());
      const double p = python_runs.run();
      if (p < 0) {
        state.SkipWithError("python3 failed");
        return;
      }
      python = std::min(python, p);
    }
    state.SetIterationTime(python);
    state.counters["us_per_set"] = python * 1e6;
    state.counters["ours_us_per_set"] = ours * 1e6;
    state.counters["x_faster"] = python / ours;
  }
}

void BM_Python_warm(benchmark::State& state) { python_row(state, "warm"); }
void BM_Python_reset(benchmark::State& state) { python_row(state, "reset"); }
BENCHMARK(BM_Python_warm)->UseManualTime()->Iterations(1);
BENCHMARK(BM_Python_reset)->UseManualTime()->Iterations(1);

// Counts the requests a connection sends, and keeps them while asked to.
class CountingTransport : public razud::Transport {
 public:
  explicit CountingTransport(std::shared_ptr<razud::Transport> inner) : inner_(std::move(inner)) {}
  base::Value call(std::string_view method, const base::List& args, const base::Dict& kwargs) override {
    ++count;
    if (keep) kept.push_back({std::string(method), args, kwargs});
    return inner_->call(method, args, kwargs);
  }
  struct Request {
    std::string method;
    base::List args;
    base::Dict kwargs;
  };
  std::atomic<std::size_t> count{0};
  bool keep = false;
  std::vector<Request> kept;

 private:
  std::shared_ptr<razud::Transport> inner_;
};

void BM_ServerSet(benchmark::State& state) {
  auto core = std::make_shared<razud::ServerCore>(chip());
  razud::TcpServer server(core, razud::Address{"127.0.0.1", 0});
  server.start();
  const auto link = razud::tcp_transport({"127.0.0.1", server.port()});
  auto transport = std::make_shared<CountingTransport>(link);
  const auto previous = korvendal::arch::family::set_client_entry(
      [&](std::string_view, const std::string&, int) { return razud::Connection(transport); });

  RazudConfig cfg;
  transport->keep = true;
  test_support::ask_questions(cfg, questions());
  transport->keep = false;

  // Each iteration: one set through the adapter (the time reported), then
  // the set's own requests sent bare over the same link, so that both see
  // the same load.
  const razud::Connection bare(link);
  const auto replay = [&] {
    for (const auto& r : transport->kept) {
      try {
        benchmark::DoNotOptimize(bare.call(r.method, r.args, r.kwargs));
      } catch (const base::KeyError&) {
        // the orderings a gate search passes over
      }
    }
  };
  replay();
  transport->count = 0;
  double adapter_s = 0, bare_s = 0;
  std::vector<double> ratios;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(test_support::ask_questions(cfg, questions()));
    const auto t1 = std::chrono::steady_clock::now();
    replay();
    const auto t2 = std::chrono::steady_clock::now();
    const double a = std::chrono::duration<double>(t1 - t0).count();
    const double b = std::chrono::duration<double>(t2 - t1).count();
    adapter_s += a;
    bare_s += b;
    ratios.push_back(a / b);
    state.SetIterationTime(a);
  }
  const double sets = static_cast<double>(state.iterations());
  const double round_trips = static_cast<double>(transport->count.load()) / sets;
  state.counters["round_trips"] = round_trips;
  state.counters["ms_per_set"] = adapter_s / sets * 1e3;
  state.counters["bare_us"] = bare_s / (sets * static_cast<double>(transport->kept.size())) * 1e6;
  // The median of the set's time over its bare requests' time, each pair
  // taken back to back (the machine's load drifts between pairs).
  std::nth_element(ratios.begin(), ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() / 2), ratios.end());
  state.counters["x_of_bare"] = ratios[ratios.size() / 2];
  korvendal::arch::family::set_client_entry(previous);
  server.stop();
}
BENCHMARK(BM_ServerSet)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

// Prints the ratios after the table.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  struct Reporter : benchmark::ConsoleReporter {
    void ReportRuns(const std::vector<Run>& runs) override {
      ConsoleReporter::ReportRuns(runs);
      for (const auto& run : runs) {
        auto trips = run.counters.find("round_trips");
        if (trips == run.counters.end()) continue;
        const double per_set = run.counters.at("ms_per_set").value * 1e-3;
        const double bare = run.counters.at("bare_us").value * 1e-6;
        GetOutputStream() << "server set: " << trips->second.value << " round trips, " << per_set * 1e3
                          << " ms per set; median " << run.counters.at("x_of_bare").value
                          << " x its requests sent bare (mean bare round trip " << bare * 1e6
                          << " us; goal <= 1.1); " << 100.0 * per_set / kPointTime << " % of the "
                          << kPointTime * 1e3 << " ms of a 1,024-shot point\n";
      }
    }
  } reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
