// What the stand-in holds while its clients send requests ahead: a fresh
// razud-standin holding a 1-MB value, and
//
// BM_StandinPeak/0: one link that sends 1,200 requests for the value in one
// write (72 kB) and reads the answers;
// BM_StandinPeak/1: 20 links that send 40 such requests each and read
// nothing for two seconds, then read them;
// BM_StandinPeak/2: a 50-MB value instead, and 30 links that ask for it once
// each and read nothing until the stand-in has made every answer it makes
// (their beginnings come; on a busy machine that takes more than two
// seconds), then read it, all at once as 30 clients would (one client
// reading its links in turn would wait on itself: links past
// --max-unsent-bytes are answered as others are taken).
//
// Counters: peak_mb, the stand-in's peak resident memory (VmHWM) once every
// answer was read; start_mb, the same before the requests. Goal: a peak of
// a few answers more than the start, not one of every answer sent ahead
// (1.2 GB and 0.8 GB); under the 30 late readers, the start and what all
// links may hold together (--max-unsent-bytes, 1 GiB) and one answer more,
// not 100 MB a link (3.1 GB). A figure of memory, not a hot path: no
// x_faster.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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

// Until the beginnings of answers have come on every link, or on no more
// links for three seconds (a minute at most).
void await_answers(const std::vector<int>& fds) {
  std::size_t seen = 0;
  auto since = std::chrono::steady_clock::now();
  for (const auto t0 = since; std::chrono::steady_clock::now() - t0 < std::chrono::minutes(1);) {
    std::vector<pollfd> polled;
    for (const int fd : fds) polled.push_back(pollfd{fd, POLLIN, 0});
    const auto ready = static_cast<std::size_t>(std::max(0, ::poll(polled.data(), polled.size(), 0)));
    if (ready == fds.size()) return;
    if (ready != seen) {
      seen = ready;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since > std::chrono::seconds(3)) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Reads `n` answer lines off every link at once (or until one ends);
// whether all came.
bool read_answers_at_once(const std::vector<int>& fds, int n) {
  std::vector<pollfd> polled;
  for (const int fd : fds) polled.push_back(pollfd{fd, POLLIN, 0});
  std::vector<int> lines(fds.size(), 0);
  std::vector<char> buf(1 << 16);
  for (std::size_t done = 0; done < fds.size();) {
    if (::poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (std::size_t i = 0; i < polled.size(); ++i) {
      if (polled[i].fd < 0 || polled[i].revents == 0) continue;
      const ssize_t got = ::recv(polled[i].fd, buf.data(), buf.size(), 0);
      if (got <= 0) return false;
      lines[i] += static_cast<int>(std::count(buf.data(), buf.data() + got, '\n'));
      if (lines[i] >= n) {
        polled[i].fd = -1;  // no longer polled
        ++done;
      }
    }
  }
  return true;
}

// The cases: links, the requests each sends ahead, the value's size, and
// whether the links are read at once.
struct Case {
  const char* label;
  int links;
  int ahead;
  std::size_t value_bytes;
  bool at_once;
};
constexpr Case kCases[] = {
    {"1 link, 1200 requests ahead", 1, 1200, 1'000'000, false},
    {"20 links, 40 ahead each, not reading", 20, 40, 1'000'000, false},
    {"30 links asking for a 50-MB value, not reading", 30, 1, 50'000'000, true},
};

void BM_StandinPeak(benchmark::State& state) {
  const Case& c = kCases[state.range(0)];
  const bool readers = c.links == 1;
  state.SetLabel(c.label);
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
        .update("big", base::Value(std::string(c.value_bytes, 'v')));
    start = status_mb(server.pid(), "VmHWM");
    bool whole = true;
    if (readers) {
      const int fd = connect_to(port);
      send_all(fd, requests(1, c.ahead));
      whole = read_answers(fd, c.ahead);
      ::close(fd);
    } else {
      std::vector<int> links;
      for (int k = 0; k < c.links; ++k) {
        links.push_back(connect_to(port));
        send_all(links.back(), requests(1000 * (k + 1), c.ahead));
      }
      if (c.at_once) {
        await_answers(links);
        whole = read_answers_at_once(links, c.ahead);
      } else {
        std::this_thread::sleep_for(std::chrono::seconds(2));
      }
      for (const int fd : links) {
        if (!c.at_once) whole = read_answers(fd, c.ahead) && whole;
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
BENCHMARK(BM_StandinPeak)->Arg(0)->Arg(1)->Arg(2)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
