// Reading and printing a chip parameter tree of 10,000 entries (qubits and
// couplers with nested mappings of reals, ints, texts, tuples and lists):
// the literal reader and repr, beside Debian's python3 (ast.literal_eval and
// repr, timed with timeit in a child process on the same text, same run).
//
// Counters: ns_per_entry (best iteration, as timeit's best of runs),
// mean_ns_per_entry, python_ns_per_entry and speedup_vs_python.
// KV_BENCH_NO_PYTHON=1 skips the python3 run (for profiling our side).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/literal.hpp"
#include "base/text.hpp"
#include "base/value.hpp"

namespace {

using base::Value;

constexpr int kEntries = 10000;

// A calibrated value: most carry full double precision from a fit, some are
// round settings.
double calibrated(std::mt19937_64& rng, double center, double spread) {
  std::uniform_real_distribution<double> u(-1, 1);
  const double v = center + spread * u(rng);
  return rng() % 4 == 0 ? std::round(v / spread * 100) * spread / 100 : v;
}

// Joins texts and numbers into one text ("AWG3.CH1").
template <class... Parts>
std::string join(const Parts&... parts) {
  std::string out;
  auto add = [&](const auto& p) {
    if constexpr (std::is_arithmetic_v<std::decay_t<decltype(p)>>) out += std::to_string(p);
    else out += p;
  };
  (add(parts), ...);
  return out;
}

Value qubit(int i, std::mt19937_64& rng) {
  using base::dict;
  using base::list;
  using base::tuple;
  const int ch = i % 16 + 1;
  return dict({
      {"index", i},
      {"position", tuple({i / 100, i % 100})},
      {"enabled", rng() % 10 != 0},
      {"frequency", calibrated(rng, 4.5e9, 3e8)},
      {"anharmonicity", calibrated(rng, -2.1e8, 1e7)},
      {"T1", calibrated(rng, 3e-05, 1e-05)},
      {"T2", calibrated(rng, 1.8e-05, 5e-06)},
      {"readout", dict({{"frequency", calibrated(rng, 6.5e9, 1e8)},
                        {"amplitude", calibrated(rng, 0.04, 0.01)},
                        {"duration", 2e-06},
                        {"channel", join("ADC", i / 8, ".CH", ch)},
                        {"iq_center", list({tuple({calibrated(rng, 1, 1), calibrated(rng, -1, 1)}),
                                            tuple({calibrated(rng, 0.5, 1), calibrated(rng, 0.2, 1)})})}})},
      {"drive", dict({{"amp", calibrated(rng, 0.3, 0.1)},
                      {"duration", 4e-08},
                      {"drag", calibrated(rng, -0.5, 0.2)},
                      {"channel", join("AWG", i / 4, ".CH", ch)}})},
      {"flux", dict({{"bias", calibrated(rng, -0.1, 0.05)}, {"channel", join("DC", i / 24, ".CH", ch)}})},
      {"waveform", dict({{"DDS", "zero()"}, {"Z", "zero()"}, {"SR", 2000000000.0}})},
      {"neighbours", list({join("Q", i + 1), join("Q", i + 100), join("C", 2 * i)})},
      {"fidelity", list({calibrated(rng, 0.98, 0.01), calibrated(rng, 0.95, 0.02)})},
  });
}

Value coupler(int i, std::mt19937_64& rng) {
  using base::dict;
  using base::tuple;
  return dict({
      {"index", i},
      {"qubits", tuple({join("Q", i / 2), join("Q", i / 2 + 1)})},
      {"frequency", calibrated(rng, 6e9, 5e8)},
      {"flux", dict({{"bias", calibrated(rng, 0.2, 0.1)}, {"channel", join("DC", i / 24, ".CH", i % 24)}})},
      {"waveform", dict({{"Z", "zero()"}, {"SR", 2000000000.0}})},
      {"cz", dict({{"amp", calibrated(rng, 0.12, 0.05)}, {"duration", 6e-08}, {"phase", tuple({calibrated(rng, 0, 3), calibrated(rng, 0, 3)})}})},
  });
}

const Value& tree() {
  static const Value t = [] {
    std::mt19937_64 rng(2088);
    base::Dict d;
    for (int i = 0; i < kEntries; ++i) {
      if (i % 10 < 7) d.set(join("Q", i), qubit(i, rng));
      else d.set(join("C", i), coupler(i, rng));
    }
    return Value(std::move(d));
  }();
  return t;
}

const std::string& text() {
  static const std::string s = base::repr(tree());
  return s;
}

struct PythonFigures {
  double literal_eval_ns = 0;  // per entry
  double repr_ns = 0;
  bool ok = false;
};

// Times Debian's python3 on the same text, once per run.
const PythonFigures& python() {
  static const PythonFigures figures = [] {
    PythonFigures f;
    if (std::getenv("KV_BENCH_NO_PYTHON")) return f;  // profiling our side alone
    namespace fs = std::filesystem;
    const fs::path file = fs::temp_directory_path() / join("kv-bench-tree-", getpid(), ".txt");
    std::ofstream(file) << text();
    const std::string script = R"(
import ast, json, sys, timeit
text = open(sys.argv[1], encoding='utf-8').read()
n = int(sys.argv[2])
value = ast.literal_eval(text)
assert repr(value) == text, 'python prints the tree differently'
def best(fn, repeat):
    t = timeit.Timer(fn)
    number, _ = t.autorange()
    return min(t.repeat(repeat, number)) / number
print(json.dumps({'literal_eval': best(lambda: ast.literal_eval(text), 5) / n * 1e9,
                  'repr': best(lambda: repr(value), 9) / n * 1e9}))
)";
    const std::string cmd = "/usr/bin/python3 -I -c \"$KV_BENCH_SCRIPT\" " + file.string() + " " +
                            std::to_string(kEntries);
    setenv("KV_BENCH_SCRIPT", script.c_str(), 1);
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[512];
      while (fgets(buf, sizeof buf, p)) out += buf;
      f.ok = pclose(p) == 0;
    }
    fs::remove(file);
    if (f.ok) {
      const auto j = nlohmann::json::parse(out);
      f.literal_eval_ns = j["literal_eval"];
      f.repr_ns = j["repr"];
    } else {
      std::fprintf(stderr, "python3 baseline failed: %s\n", out.c_str());
    }
    return f;
  }();
  return figures;
}

// Python's figure is timeit's best of several runs, so ours is the best
// iteration too; the mean is reported beside it.
void report(benchmark::State& state, double total_ns, double best_ns, double python_ns) {
  const double ours = best_ns / kEntries;
  state.counters["ns_per_entry"] = ours;
  state.counters["mean_ns_per_entry"] = total_ns / static_cast<double>(state.iterations()) / kEntries;
  state.counters["python_ns_per_entry"] = python_ns;
  state.counters["speedup_vs_python"] = python_ns > 0 ? python_ns / ours : 0;
  state.counters["text_MB"] = static_cast<double>(text().size()) / 1e6;
}

void BM_LiteralEval(benchmark::State& state) {
  const std::string& src = text();
  const double python_ns = python().literal_eval_ns;
  if (base::literal_eval(src) != tree()) state.SkipWithError("the tree does not read back");
  double total = 0, best = 1e300;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    Value v = base::literal_eval(src);
    benchmark::DoNotOptimize(v);
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    total += ns;
    best = std::min(best, ns);
  }
  report(state, total, best, python_ns);
}

void BM_Repr(benchmark::State& state) {
  // The tree as read from the text, as Python's side prints what it read.
  const Value v = base::literal_eval(text());
  const double python_ns = python().repr_ns;
  double total = 0, best = 1e300;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::string s = base::repr(v);
    benchmark::DoNotOptimize(s);
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    total += ns;
    best = std::min(best, ns);
  }
  report(state, total, best, python_ns);
}

}  // namespace

BENCHMARK(BM_LiteralEval)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Repr)->Unit(benchmark::kMillisecond)->MinTime(2);

BENCHMARK_MAIN();
