// What the stand-in holds while its clients send requests ahead: a fresh
// razud-standin holding a 1-MB value, and
//
// BM_StandinPeak/0: one link that sends 1,200 requests for the value in one
// write (72 kB) and reads the answers;
// BM_StandinPeak/1: 20 links that send 40 such requests each and read
// nothing for two seconds, then read them.
//
// Counters: peak_mb, the stand-in's peak resident memory (VmHWM) once every
// answer was read; start_mb, the same before the requests. Goal: a peak of
// a few answers more than the start, not one of every answer sent ahead
// (1.2 GB and 0.8 GB). A figure of memory, not a hot path: no x_faster.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/value.hpp"
#include "platform/razud/client.hpp"
#include "support/processes.hpp"

namespace {

using bench_support::Child;
using bench_support::connect_to;
using bench_support::status_mb;

std::string requests(int first, int n) {
  std::string lines;
  for (int id = first; id < first + n; ++id) {
    lines += "{\"id\":" + std::to_string(id) + ",\"method\":\"query\",\"args\":[\"big\"],\"kwargs\":{}}\n";
  }
  return lines;
}

void send_all(int fd, const std::string& data) {
  for (std::size_t sent = 0; sent < data.size();) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Reads `n` answer lines off the link (or until it ends); whether all came.
bool read_answers(int fd, int n) {
  std::vector<char> buf(1 << 16);
  int lines = 0;
  while (lines < n) {
    const ssize_t got = ::recv(fd, buf.data(), buf.size(), 0);
    if (got <= 0) return false;
    for (ssize_t i = 0; i < got; ++i) lines += buf[static_cast<std::size_t>(i)] == '\n';
  }
  return true;
}

void BM_StandinPeak(benchmark::State& state) {
  const bool readers = state.range(0) == 0;
  state.SetLabel(readers ? "1 link, 1200 requests ahead" : "20 links, 40 ahead each, not reading");
  double peak = 0, start = 0;
  for (auto _ : state) {
    const int port = bench_support::free_port();
    Child server(std::filesystem::current_path(),
                 {std::string(KORVENDAL_BINARY_DIR) + "/bin/razud-standin", "--port", std::to_string(port)}, {});
    if (!bench_support::wait_for(port, server)) {
      state.SkipWithError("razud-standin did not start");
      return;
    }
    platform::razud::Connection(platform::razud::Address{"127.0.0.1", port})
        .update("big", base::Value(std::string(1'000'000, 'v')));
    start = status_mb(server.pid(), "VmHWM");
    bool whole = true;
    if (readers) {
      const int fd = connect_to(port);
      send_all(fd, requests(1, 1200));
      whole = read_answers(fd, 1200);
      ::close(fd);
    } else {
      std::vector<int> links;
      for (int k = 0; k < 20; ++k) {
        links.push_back(connect_to(port));
        send_all(links.back(), requests(1000 * (k + 1), 40));
      }
      std::this_thread::sleep_for(std::chrono::seconds(2));
      for (const int fd : links) {
        whole = read_answers(fd, 40) && whole;
        ::close(fd);
      }
    }
    if (!whole) {
      state.SkipWithError("answers were lost");
      return;
    }
    peak = status_mb(server.pid(), "VmHWM");
  }
  state.counters["peak_mb"] = peak;
  state.counters["start_mb"] = start;
}
BENCHMARK(BM_StandinPeak)->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
