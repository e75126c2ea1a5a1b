// A 1,000-qubit chip, square_lattice(40, 25) with 1,911 couplers:
//  - Layout: generating the completed layout, the old one freed (goal: under
//    1 ms);
//  - Index: building the neighbour index of that layout once;
//  - Neighbours: every qubit's in-range neighbours at d = 1, 2, 3 through one
//    index (counter us_per_query);
//  - Partition: the greedy spacing partition of all qubits at d = 3 (goal: at
//    least 50x faster than the peer).
// Same-run peer: Debian's python3 with python3-networkx on the same edges
// (a plain-Python generator with the same completion; single_source_
// shortest_path_length with cutoff for each question; the same greedy
// partition over those questions), timed in a child process, best of runs.
// Counters give the best time per operation on both sides (the machine is
// shared); `x_faster` on the peer rows: the peer's time over ours. The peer's
// partition is checked to equal ours.
// KV_BENCH_NO_PYTHON=1 skips the peer.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvendal/task/utils/layouts/spacing.hpp"
#include "korvendal/task/utils/layouts/square_lattice.hpp"
#include "platform/vedez/plot_layout.hpp"
#include "support/allocator.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using base::Value;
using platform::vedez::LayoutIndex;

constexpr int kRows = 40, kCols = 25, kDistance = 3;

const Value& chip() {
  static const Value lyt = korvendal::layouts::square_lattice(kRows, kCols);
  return lyt;
}

const LayoutIndex& chip_index() {
  static const LayoutIndex index(chip());
  return index;
}

std::vector<std::string> qubit_names() { return chip_index().qubits(); }

// Seconds per operation of our rows, for the peer rows' ratios.
double ours_layout = 0, ours_query = 0, ours_partition = 0;

// Runs the body in the timed loop and keeps the best time per operation
// (as timeit's best of runs: the machine is shared, the minimum is the cost).
template <class F>
void timed(benchmark::State& state, double& per_op, std::int64_t ops_per_iteration, F body) {
  double best = 1e300;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    body();
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::min(best, t / static_cast<double>(ops_per_iteration));
  }
  per_op = best;
}

void BM_Layout(benchmark::State& state) {
  timed(state, ours_layout, 1, [] {
    Value lyt = korvendal::layouts::square_lattice(kRows, kCols);
    benchmark::DoNotOptimize(lyt);
  });
  state.counters["ms_per_layout"] = ours_layout * 1e3;
  state.counters["couplers"] = static_cast<double>(chip()["couplers"].size());
}

void BM_Index(benchmark::State& state) {
  for (auto _ : state) {
    LayoutIndex index(chip());
    benchmark::DoNotOptimize(index);
  }
}

void BM_Neighbours(benchmark::State& state) {
  const LayoutIndex& index = chip_index();
  const auto n = static_cast<std::uint32_t>(index.qubits().size());
  timed(state, ours_query, 3 * n, [&] {
    for (std::uint32_t q = 0; q < n; ++q)
      for (int d = 1; d <= kDistance; ++d) {
        auto near = index.neighbours(LayoutIndex::Element{LayoutIndex::Kind::Qubit, q}, d, LayoutIndex::Kind::Qubit, true);
        benchmark::DoNotOptimize(near);
      }
  });
  state.counters["us_per_query"] = ours_query * 1e6;
}

std::vector<std::vector<std::string>> our_partition() {
  return korvendal::layouts::spacing_partition(chip_index(), qubit_names(), kDistance, "qubit");
}

void BM_Partition(benchmark::State& state) {
  std::size_t groups = 0;
  timed(state, ours_partition, 1, [&] {
    auto p = our_partition();
    groups = p.size();
    benchmark::DoNotOptimize(p);
  });
  state.counters["ms_per_partition"] = ours_partition * 1e3;
  state.counters["groups"] = static_cast<double>(groups);
}

// ---- the peer ---------------------------------------------------------------

const char* kPeer = R"(
import json, sys, time
import networkx as nx

data = json.load(open(sys.argv[1]))
qubits, edges, d = data['qubits'], data['edges'], data['distance']
rows, cols = data['rows'], data['cols']

def best(f, runs):
    t = float('inf')
    for _ in range(runs):
        t0 = time.perf_counter(); r = f(); t = min(t, time.perf_counter() - t0)
    return t, r

def square_lattice(rows, cols, type='A'):
    lyt = {'qubits': {}, 'couplers': {}, 'feedlines': {}}
    counter, at = 0, {}
    for i in range(rows):
        lyt['feedlines']['T%d' % i] = {'qubits': []}
        for j in range(cols):
            q = 'Q%d' % (i * cols + j)
            x, y = 2 * j + (i % 2 if type == 'A' else (i + 1) % 2), i
            lyt['feedlines']['T%d' % i]['qubits'].append(q)
            lyt['qubits'][q] = {'pos': [x, y], 'couplers': [], 'feedline': 'T%d' % i}
            at[(x, y)] = q
            for dx, dy in ((-1, -1), (1, -1), (-1, 1), (1, 1)):
                p = at.get((x + dx, y + dy))
                if p is not None:
                    lyt['couplers']['C%d' % counter] = {'qubits': [p, q]}
                    counter += 1
    for c, e in lyt['couplers'].items():
        for q in e['qubits']:
            if c not in lyt['qubits'][q]['couplers']:
                lyt['qubits'][q]['couplers'].append(c)
    return lyt

G = nx.Graph()
G.add_nodes_from(qubits)
G.add_edges_from(edges)
order = {q: i for i, q in enumerate(qubits)}

def near(q, dist):
    r = nx.single_source_shortest_path_length(G, q, cutoff=dist)
    return sorted((n for n in r if n != q), key=order.__getitem__)

def queries():
    for q in qubits:
        for dist in range(1, d + 1):
            near(q, dist)

def partition():
    base = sorted(qubits, key=lambda n: int(n[1:]))
    grouped, groups = set(), []
    for start in base:
        if start in grouped:
            continue
        struck, group = set(), []
        for q in base:
            if q in grouped or q in struck:
                continue
            grouped.add(q)
            group.append(q)
            struck.update(near(q, d))
        groups.append(group)
    return groups

t_layout, _ = best(lambda: square_lattice(rows, cols), 5)
t_queries, _ = best(queries, 3)
t_partition, groups = best(partition, 3)
print(json.dumps({'layout': t_layout, 'query': t_queries / (3 * len(qubits)), 'partition': t_partition,
                  'groups': groups}))
)";

const std::string& workdir() { return bench_support::scratch_dir("kv-bench-layouts"); }

// The peer's timings, measured once for all peer rows.
const nlohmann::json& peer() {
  static const nlohmann::json result = [] {
    nlohmann::json data;
    data["qubits"] = qubit_names();
    data["edges"] = nlohmann::json::array();
    for (const auto& [name, c] : chip()["couplers"].as_dict())
      data["edges"].push_back({c["qubits"].at(0).as_text(), c["qubits"].at(1).as_text()});
    data["distance"] = kDistance;
    data["rows"] = kRows;
    data["cols"] = kCols;
    std::ofstream(workdir() + "/chip.json") << data.dump();
    std::ofstream(workdir() + "/peer.py") << kPeer;
    FILE* p = ::popen(("/usr/bin/python3 " + workdir() + "/peer.py " + workdir() + "/chip.json").c_str(), "r");
    if (p == nullptr) return nlohmann::json();
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (::pclose(p) != 0) return nlohmann::json();
    return nlohmann::json::parse(out, nullptr, false);
  }();
  return result;
}

void peer_row(benchmark::State& state, const char* key, double ours) {
  if (const char* skip = std::getenv("KV_BENCH_NO_PYTHON"); skip && std::string(skip) == "1") {
    state.SkipWithError("peer skipped (KV_BENCH_NO_PYTHON=1)");
    return;
  }
  const nlohmann::json& r = peer();
  if (!r.is_object() || !r.contains(key)) {
    state.SkipWithError("python3 with networkx failed");
    return;
  }
  if (std::string(key) == "partition" && r["groups"] != nlohmann::json(our_partition())) {
    state.SkipWithError("the peer's partition differs from ours");
    return;
  }
  const double per_op = r[key].get<double>();
  for (auto _ : state) state.SetIterationTime(per_op);
  if (ours > 0) state.counters["x_faster"] = per_op / ours;
}

void BM_PeerLayout(benchmark::State& state) { peer_row(state, "layout", ours_layout); }
void BM_PeerNeighbours(benchmark::State& state) { peer_row(state, "query", ours_query); }
void BM_PeerPartition(benchmark::State& state) { peer_row(state, "partition", ours_partition); }

}  // namespace

BENCHMARK(BM_Layout)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_Index)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Neighbours)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_Partition)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_PeerLayout)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeerNeighbours)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PeerPartition)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
