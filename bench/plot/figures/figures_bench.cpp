// Figures of the system rendered to PNG.
//
// BM_ChipMap: the chip map of a 1,002-qubit lattice (167 lines of 6), every
// qubit labelled and coloured by its value, every coupler drawn, in a new
// figure of the default 10 x 9.1 inches at 100 dpi written to a file. Goal:
// under 150 ms a figure. Counters: ms (best iteration), mean_ms.
//
// BM_TimingChart: the timing chart of a program of 100 waveform channels (20
// elements x 5 channels, each a train of pulses over 100 us, sampled by the
// compiler at 2 GS/s), device and ideal traces, rendered to PNG (the figure
// closed afterwards); beside it, in turn in the same run, the compiler's
// sampling of the same 100 waveforms alone, the samples collected until all
// are made and then let go (the peer). Goal: the chart takes at most 1.5x the
// sampling time, that is x_faster (sampling_ms / chart_ms) at least 0.67.
// Counters: chart_ms and sampling_ms (best iterations), x_faster.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "base/value.hpp"
#include "korvendal/task/utils/debug/plot_prog_frame.hpp"
#include "korvendal/task/utils/group/chip_map.hpp"
#include "platform/plot/registry.hpp"
#include "platform/vuzave/channel_info.hpp"
#include "platform/waveforms/waveform.hpp"

namespace {

namespace fs = std::filesystem;
namespace plt = platform::plot;

fs::path out_file(const char* name) {
  return fs::temp_directory_path() / (std::string("kv-bench-figures-") + std::to_string(::getpid()) + "-" + name + ".png");
}

void BM_ChipMap(benchmark::State& state) {
  constexpr int kLines = 167, kPerLine = 6;
  base::Dict labels;
  int k = 0;
  for (const auto& node : korvendal::group::lattice_nodes(kLines, kPerLine))
    labels.set(base::Value(node.name), base::Value(0.001 * k++));
  const base::Value q_label(std::move(labels));
  const fs::path out = out_file("chip_map");
  double best = 1e300, total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    korvendal::group::G3map({.lines = kLines, .qinlines = kPerLine, .q_label = q_label});
    plt::gcf()->savefig(out);
    plt::close();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    best = std::min(best, ms);
    total += ms;
  }
  fs::remove(out);
  state.counters["ms"] = best;
  state.counters["mean_ms"] = total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ChipMap)->Unit(benchmark::kMillisecond)->Iterations(10);

// A configuration of 20 elements with 5 channels each, read through `query`.
class ChipConfig final : public platform::vuzave::CompileConfig {
 public:
  explicit ChipConfig(base::Value tree) : tree_(std::move(tree)) {}
  base::Value query(std::string_view key) override {
    const base::Value* at = &tree_;
    std::size_t begin = 0;
    while (true) {
      const std::size_t dot = key.find('.', begin);
      at = at->get(key.substr(begin, dot == std::string_view::npos ? std::string_view::npos : dot - begin));
      if (at == nullptr) return base::Value();
      if (dot == std::string_view::npos) return *at;
      begin = dot + 1;
    }
  }
  const std::shared_ptr<const platform::vuzave::GateConfig>& _getGateConfig(std::string_view,
                                                                            std::span<const std::string>,
                                                                            const base::Value&) override {
    static const std::shared_ptr<const platform::vuzave::GateConfig> none;
    return none;
  }
  const std::shared_ptr<const platform::vuzave::AWGChannelInfo>& _getAWGChannel(
      std::string_view, std::span<const std::string>) override {
    static const auto channel = std::make_shared<const platform::vuzave::AWGChannelInfo>(platform::vuzave::AWGChannel{});
    return channel;
  }
  const std::shared_ptr<const platform::vuzave::MultADChannel>& _getADChannel(std::string_view) override {
    static const auto hardware = std::make_shared<const platform::vuzave::MultADChannel>();
    return hardware;
  }
  std::vector<std::string> _getAllQubitLabels() override { return {}; }

 private:
  base::Value tree_;
};

constexpr int kElements = 20, kChannels = 5, kPulses = 8;
constexpr double kRate = 2e9, kLength = 1e-4;

struct Program {
  ChipConfig cfg{base::Value()};
  platform::vuzave::CommandList cmds;
};

const Program& program() {
  static const Program p = [] {
    namespace wf = platform::waveforms;
    base::Dict tree;
    tree.set(base::Value("etc"), base::dict({{"mapping", base::Value(base::Dict{})}}));
    Program out;
    for (int e = 0; e < kElements; ++e) {
      const std::string element = std::string("Q") + std::to_string(e);
      base::Dict channel, calibration;
      for (int c = 0; c < kChannels; ++c) {
        const std::string kind = std::string("ch") + std::to_string(c);
        channel.set(base::Value(kind), base::Value(std::string("AWG") + std::to_string(e) + ".CH" + std::to_string(c)));
        calibration.set(base::Value(kind), base::dict({{"delay", 1e-9 * c}, {"distortion", 0}}));
        // A train of pulses of 40 to 200 ns, spread over the 100 us.
        wf::Wave wave = wf::zero();
        for (int k = 0; k < kPulses; ++k) {
          const double width = 4e-8 * (1 + (e + c + k) % 5);
          wave = wave + (base::Value(0.2 + 0.1 * c) * wf::square(base::Value(width), base::Value(4e-09)) >>
                         base::Value(kLength * (k + 0.5) / kPulses));
        }
        out.cmds.push_back(platform::vuzave::WRITE{element + ".waveform." + kind, wave.to_value()});
      }
      tree.set(base::Value(element), base::dict({{"channel", base::Value(channel)},
                                                 {"waveform", base::dict({{"SR", kRate}, {"LEN", kLength}})},
                                                 {"calibration", base::Value(calibration)}}));
    }
    out.cfg = ChipConfig(base::Value(std::move(tree)));
    return out;
  }();
  return p;
}

// The compiler's sampling of every channel alone, the samples kept as a
// caller collecting them would keep them: the peer.
double sample_all(Program& p) {
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<platform::vuzave::Samples> kept;
  kept.reserve(p.cmds.size());
  for (const auto& cmd : p.cmds) {
    const auto& w = std::get<platform::vuzave::WRITE>(cmd);
    const base::Value info = platform::vuzave::get_raw_channel_info(w.address, base::Value(base::Dict{}), p.cfg);
    kept.push_back(platform::vuzave::sample_waveform(platform::waveforms::Wave::from_value(w.value), info["calibration"],
                                                     kRate, 0, kLength));
  }
  benchmark::DoNotOptimize(kept.data());
  kept.clear();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void BM_TimingChart(benchmark::State& state) {
  Program& p = const_cast<Program&>(program());
  const fs::path out = out_file("timing_chart");
  double best = 1e300, peer = 1e300;
  for (auto _ : state) {
    // The peer and the chart in turn, so that both see the same machine.
    peer = std::min(peer, sample_all(p));
    const auto t0 = std::chrono::steady_clock::now();
    korvendal::debug::plot_prog_frame(p.cfg, p.cmds, {.ideal = true});
    plt::gcf()->savefig(out);
    plt::close();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  fs::remove(out);
  state.counters["chart_ms"] = best;
  state.counters["sampling_ms"] = peer;
  state.counters["x_faster"] = peer / best;
}
BENCHMARK(BM_TimingChart)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
