// Hot paths of the parameter registry and the configuration lookup.
//
// Registry.set of one key on a parameter file of 10,000 entries (whole-file
// semantics: read, decode, set, encode, write a temporary file, sync, rename)
// beside the same update done by Debian's python3 with pickle load + dump of
// the same file, in the same run:
//  - PythonUpdate/plain: load, set, dump in place (no sync);
//  - PythonUpdate/synced: load, set, dump to a temporary file, fdatasync,
//    rename (the same safety as ours).
// The codec rows compare decode + set + encode in memory, without any I/O.
// Counter `x_faster`: the Python row's time over ours (above 1: ours ahead).
//
// get_config_value("arch") with a 200-line vedez.ini in the working
// directory: time per lookup (it runs at every circuit build).
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "korvendal/task/razud/lib/config.hpp"
#include "korvendal/task/razud/lib/file_store.hpp"
#include "korvendal/task/razud/lib/pickle.hpp"
#include "korvendal/task/razud/lib/registry.hpp"
#include "support/allocator.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using base::Value;

constexpr int kEntries = 10000;
constexpr const char* kKey = "Q7.bench_value";

// A scratch working directory, removed at exit.
const std::string& workdir() { return bench_support::scratch_dir("kv-bench-registry"); }

// A flat parameter file as a chip's calibration leaves it: dotted keys of
// qubits, couplers and readout entries with numbers, texts, lists and flags.
Value chip_parameters() {
  static const char* params[] = {"f01", "f12", "anharm", "T1", "T2", "drive.amp", "drive.width",
                                 "drive.alpha", "drive.delta", "bias.idle", "bias.read",
                                 "waveform.Z", "waveform.DDS", "readout.freq", "readout.amp",
                                 "readout.weight", "state.threshold", "state.phi", "flags.active",
                                 "setting.channel"};
  base::Dict d;
  d.reserve(kEntries);
  for (int i = 0; i < kEntries; ++i) {
    const char kind = "QCM"[i % 3];
    std::string key(1, kind);
    key += std::to_string(i / 60);
    key += '.';
    key += params[(i / 3) % 20];
    key += '_';
    key += std::to_string(i % 7);
    Value v;
    switch (i % 5) {
      case 0: v = Value(4.2e9 + i * 1.25e5); break;
      case 1: v = Value(i); break;
      case 2: v = Value(i % 2 ? "zero()" : "cosPulse(2e-08)"); break;
      case 3: v = base::list({0.1 * i, -0.25, 1e-6, 3.0}); break;
      default: v = Value(i % 2 == 0); break;
    }
    d.set(std::move(key), std::move(v));
  }
  return Value(std::move(d));
}

std::string run_python(const std::string& code, const std::string& args) {
  const std::string script = workdir() + "/bench.py";
  std::ofstream(script) << code;
  FILE* p = ::popen(("/usr/bin/python3 " + script + " " + args).c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) return "";
  return out;
}

const char* kPythonUpdate = R"(
import os, pickle, sys, time
path, mode, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
key = 'Q7.bench_value'
if mode == 'codec':
    with open(path, 'rb') as f:
        data = f.read()
t = time.perf_counter()
for i in range(n):
    if mode == 'codec':
        d = pickle.loads(data)
        d[key] = i
        out = pickle.dumps(d, protocol=4)
        continue
    with open(path, 'rb') as f:
        d = pickle.load(f)
    d[key] = i
    if mode == 'plain':
        with open(path, 'wb') as f:
            pickle.dump(d, f, protocol=4)
    else:
        tmp = path + '.tmp'
        with open(tmp, 'wb') as f:
            pickle.dump(d, f, protocol=4)
            f.flush()
            os.fdatasync(f.fileno())
        os.replace(tmp, path)
print((time.perf_counter() - t) / n)
)";

void prepare_store() {
  fs::current_path(workdir());
  fs::remove("parameters.pkl");
  korvendal::registry::_update_config(chip_parameters());
}

// Seconds per call of our rows, for the ratio counters of the Python rows.
double ours_update = 0;
double ours_codec = 0;

// Runs the timed loop and keeps the wall time per call.
template <class F>
void timed(benchmark::State& state, double& per_call, F body) {
  std::int64_t i = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) body(i++);
  const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (i > 0) per_call = total / static_cast<double>(i);
}

void BM_RegistrySet(benchmark::State& state) {
  prepare_store();
  korvendal::registry::Registry r;
  timed(state, ours_update, [&](std::int64_t i) { r.set(kKey, i); });
  state.counters["entries"] = static_cast<double>(r.export_().size());
  state.counters["file_KiB"] = static_cast<double>(fs::file_size("parameters.pkl")) / 1024;
}

void BM_Codec(benchmark::State& state) {
  prepare_store();
  std::ifstream f("parameters.pkl", std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  const std::string bytes = s.str();
  timed(state, ours_codec, [&](std::int64_t i) {
    Value v = korvendal::pickle::loads(bytes);
    v.as_dict().set(kKey, i);
    std::string out = korvendal::pickle::dumps(v);
    benchmark::DoNotOptimize(out);
  });
}

void python_row(benchmark::State& state, const std::string& mode, double ours) {
  prepare_store();
  for (auto _ : state) {
    const std::string out =
        run_python(kPythonUpdate, workdir() + "/parameters.pkl " + mode + " 300");
    if (out.empty()) {
      state.SkipWithError("python3 failed");
      return;
    }
    const double per_call = std::stod(out);
    state.SetIterationTime(per_call);
    if (ours > 0) state.counters["x_faster"] = per_call / ours;
  }
}

void BM_PythonUpdate_plain(benchmark::State& state) { python_row(state, "plain", ours_update); }
void BM_PythonUpdate_synced(benchmark::State& state) { python_row(state, "synced", ours_update); }
void BM_PythonCodec(benchmark::State& state) { python_row(state, "codec", ours_codec); }

// ---- configuration lookup --------------------------------------------------

std::string ini_200_lines() {
  std::ostringstream s;
  int lines = 0;
  auto line = [&](const std::string& l) {
    s << l << '\n';
    ++lines;
  };
  line("# korvendal / vedez configuration");
  line("[DEFAULT]");
  for (int i = 0; i < 10; ++i) line("default_option_" + std::to_string(i) + " = value " + std::to_string(i));
  line("");
  line("[run]");
  for (int i = 0; i < 40; ++i) line("run_option_" + std::to_string(i) + " = %(default_option_1)s/" + std::to_string(i));
  line("");
  line("[common]");
  line("; the working folders");
  line("code = ~/korvendal/task");
  line("data_path = ~/data");
  for (int i = 0; i < 60; ++i) line("common_option_" + std::to_string(i) + ": setting number " + std::to_string(i));
  line("description = a value that continues");
  line("    on a second line");
  line("    and on a third");
  line("arch = utils.arch:veyra2");
  line("");
  line("[workflow]");
  while (lines < 200) line("workflow_option_" + std::to_string(lines) + " = " + std::to_string(lines * 3));
  return s.str();
}

void BM_GetConfigArch(benchmark::State& state) {
  const std::string dir = workdir() + "/config";
  fs::create_directories(dir);
  std::ofstream(dir + "/vedez.ini") << ini_200_lines();
  fs::current_path(dir);
  ::unsetenv("VEDEZ_CONFIG_PATH");
  ::unsetenv("VEDEZ_ARCH");
  Value v;
  for (auto _ : state) {
    v = korvendal::config::get_config_value("arch", korvendal::config::Cast::Text, std::nullopt,
                                            "utils.arch:veyra");
    benchmark::DoNotOptimize(v);
  }
  if (v != Value("utils.arch:veyra2")) state.SkipWithError("wrong value");
  state.counters["goal_us"] = 50;
}

}  // namespace

BENCHMARK(BM_RegistrySet)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_Codec)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_PythonUpdate_plain)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PythonUpdate_synced)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PythonCodec)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetConfigArch)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
