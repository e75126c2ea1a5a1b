// Round trips to the stand-in server over loopback and the sweep loop's own
// cost per point.
//
//   BM_Query / BM_Update: one connection, a 5,000-key tree, calls per second
//   (goal: at least 20,000 queries per second).
//   BM_SweepLoop: a 100 x 100 recipe with a trivial builder and an instrument
//   that returns at once; time per point beside the 102.4 ms that 1,024 shots
//   at 100 us repetition stand for (goal: under 0.1 %).
//   BM_LargeWrite: one configuration write of a large value (a list of
//   zeros, of [[]], of small mappings; a mapping of small mappings), read off
//   its request line and stored as the stand-in stores it, at two sizes four
//   times apart (goal: the same bytes per second at both).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/razud/app.hpp"
#include "platform/razud/server_core.hpp"
#include "platform/razud/tcp_server.hpp"
#include "platform/razud/wire.hpp"

namespace {

using base::Value;
namespace razud = platform::razud;

constexpr int kElements = 1000;  // x 5 leaves = 5,000 keys
constexpr double kShotTime = 1024 * 100e-6;

std::string element(int i) {
  std::string name = "Q";
  name += std::to_string(i);
  return name;
}

base::Dict big_tree() {
  base::Dict tree;
  for (int i = 0; i < kElements; ++i) {
    tree.set(Value(element(i)),
             base::dict({{"probe", "M0"},
                         {"setting", base::dict({{"LO", 4.35e9}, {"POW", 21}})},
                         {"biaslst", base::dict({{"idle_bias", 0.1 * i}, {"iso_bias", -0.3}})}}));
  }
  return tree;
}

struct LoopbackServer {
  LoopbackServer()
      : core(std::make_shared<razud::ServerCore>(big_tree())),
        server(core, razud::Address{"127.0.0.1", 0}) {
    server.start();
  }
  std::shared_ptr<razud::ServerCore> core;
  razud::TcpServer server;
};

std::vector<std::string> keys() {
  std::vector<std::string> out;
  for (int i = 0; i < kElements; ++i) out.push_back(element(i) + ".setting.LO");
  return out;
}

void BM_Query(benchmark::State& state) {
  LoopbackServer srv;
  razud::Connection c(razud::Address{"127.0.0.1", srv.server.port()});
  const auto ks = keys();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(c.query(ks[i++ % ks.size()]));
  }
  state.counters["calls_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Query)->UseRealTime()->MinTime(2.0);

void BM_Update(benchmark::State& state) {
  LoopbackServer srv;
  razud::Connection c(razud::Address{"127.0.0.1", srv.server.port()});
  const auto ks = keys();
  std::size_t i = 0;
  for (auto _ : state) {
    c.update(ks[i % ks.size()], Value(4e9 + static_cast<double>(i)));
    ++i;
  }
  state.counters["calls_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Update)->UseRealTime()->MinTime(2.0);

// An update of "big" to a value of `n` items of a shape, as one request line.
std::string write_line(std::int64_t shape, std::int64_t n) {
  static const char* items[] = {"0", "[[]]", R"({"x":0,"y":0,"z":0})", R"("k%07d":{"a":0})"};
  const bool mapping = shape == 3;
  std::string line = R"({"id":1,"method":"update","args":["big",)";
  line += mapping ? '{' : '[';
  char item[32];
  for (std::int64_t i = 0; i < n; ++i) {
    if (i) line += ',';
    std::snprintf(item, sizeof item, items[shape], static_cast<int>(i));
    line += item;
  }
  line += mapping ? "}]}" : "]]}";
  return line;
}

void BM_LargeWrite(benchmark::State& state) {
  const std::string line = write_line(state.range(0), state.range(1));
  auto core = std::make_shared<razud::ServerCore>();
  razud::Session session;
  for (auto _ : state) {
    razud::wire::Request req = razud::wire::decode_request(line);
    core->call(req.method, std::move(req.args), std::move(req.kwargs), session);
    state.PauseTiming();
    core->call("delete", {Value("big")});
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
  static const char* names[] = {"zeros", "nested", "dicts", "mapping"};
  state.SetLabel(names[state.range(0)]);
}
BENCHMARK(BM_LargeWrite)
    ->ArgsProduct({{0, 1, 2, 3}, {1 << 18, 1 << 20}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// An instrument that costs nothing: what is left is the loop itself.
class NullInstrument : public razud::Backend {
 public:
  void check(const razud::TaskSpec&) const override {}
  Value acquire(const razud::PointRequest&) override { return data_; }

 private:
  Value data_ = base::Array::complex({{0.1, 0.2}});
};

void BM_SweepLoop(benchmark::State& state) {
  LoopbackServer srv;
  razud::TransportOverride route(razud::tcp_transport(razud::Address{"127.0.0.1", srv.server.port()}));
  razud::app::set_backend(std::make_shared<NullInstrument>());
  std::vector<double> a(100), b(100);
  for (int i = 0; i < 100; ++i) a[i] = b[i] = 0.01 * i;
  const Value statement = base::tuple({base::tuple({"Measure", 0}), "Q0"});
  razud::app::Recipe r("Bench", "iq_avg", 1024);
  r.circuit = [&](const base::Dict& args, const base::Context&) {
    benchmark::DoNotOptimize(args.find(Value("amp")));
    return base::list({statement});
  };
  r["qubits"] = base::tuple({"Q0"});
  r["qubits_read"] = r["qubits"];
  r["amp"] = base::Array::real(a);
  r["freq"] = base::Array::real(b);
  const razud::app::RecipeExport exported = r.export_();
  for (auto _ : state) {
    razud::app::Task t = razud::app::submit(exported, {.block = true});
    benchmark::DoNotOptimize(t.rid());
  }
  const double points = 100.0 * 100.0 * static_cast<double>(state.iterations());
  state.counters["s_per_point"] = benchmark::Counter(points, benchmark::Counter::kIsRate |
                                                                 benchmark::Counter::kInvert);
  state.counters["points"] = 10000;
  razud::app::set_backend(nullptr);
}
BENCHMARK(BM_SweepLoop)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

// Prints the sweep loop's share of the shot time after the table.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  struct Reporter : benchmark::ConsoleReporter {
    void ReportRuns(const std::vector<Run>& runs) override {
      ConsoleReporter::ReportRuns(runs);
      for (const auto& run : runs) {
        auto it = run.counters.find("s_per_point");
        if (it == run.counters.end()) continue;
        const double per_point = it->second.value;
        GetOutputStream() << "sweep loop: " << per_point * 1e6 << " us per point = "
                          << 100.0 * per_point / kShotTime << " % of the " << kShotTime * 1e3
                          << " ms shot time (goal < 0.1 %)\n";
      }
    }
  } reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
