// What the stand-in holds while its clients send requests ahead: a fresh
// razud-standin holding a 1-MB value, and
//
// BM_StandinPeak/0: one link that sends 1,200 requests for the value in one
// write (72 kB) and reads the answers;
// BM_StandinPeak/1: 20 links that send 40 such requests each and read
// nothing for two seconds, then read them;
// BM_StandinPeak/2: a 50-MB value instead, and 30 links that ask for it once
// each and read nothing until the stand-in has made every answer it makes
// (their beginnings come, or their end; on a busy machine that takes more
// than two seconds), then read it, all at once as 30 clients would. Links
// past --max-unsent-bytes are closed (counter `closed`).
//
// Counters: peak_mb, the stand-in's peak resident memory (VmHWM) once every
// answer was read; start_mb, the same before the requests. Goal: a peak of
// a few answers more than the start, not one of every answer sent ahead
// (1.2 GB and 0.8 GB); under the 30 late readers, the start and what all
// links may hold together (--max-unsent-bytes, 1 GiB) and the answers being
// made, not 100 MB a link (3.1 GB). A figure of memory, not a hot path: no
// x_faster.
//
// BM_SmallRequestLatency: how long a one-key query waits on a link of its
// own (one request at a time, 20 ms apart, for 20 s or 200 queries) while
// /0: 4 links read a 35-MB value in a loop; /1: 32 links have each asked for
// it once and read nothing (--idle-timeout 60). Counters: p50_ms, p99_ms,
// max_ms and n, the queries.
//
// STANDIN_BENCH_PROGRAM names another razud-standin to measure (an earlier
// build's, side by side).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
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

// The stand-in measured.
std::string standin_program() {
  const char* other = std::getenv("STANDIN_BENCH_PROGRAM");
  return other != nullptr && *other != 0 ? other : std::string(KORVENDAL_BINARY_DIR) + "/bin/razud-standin";
}

// Reads `n` answer lines off every link at once (or until it ends); how
// many links ended first (-1: a failure).
int read_answers_at_once(const std::vector<int>& fds, int n) {
  std::vector<pollfd> polled;
  for (const int fd : fds) polled.push_back(pollfd{fd, POLLIN, 0});
  std::vector<int> lines(fds.size(), 0);
  std::vector<char> buf(1 << 16);
  int ended = 0;
  for (std::size_t done = 0; done < fds.size();) {
    if (::poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    for (std::size_t i = 0; i < polled.size(); ++i) {
      if (polled[i].fd < 0 || polled[i].revents == 0) continue;
      const ssize_t got = ::recv(polled[i].fd, buf.data(), buf.size(), 0);
      if (got > 0) lines[i] += static_cast<int>(std::count(buf.data(), buf.data() + got, '\n'));
      if (got <= 0) ++ended;
      if (got <= 0 || lines[i] >= n) {
        polled[i].fd = -1;  // no longer polled
        ++done;
      }
    }
  }
  return ended;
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
  double peak = 0, start = 0, closed = 0;
  for (auto _ : state) {
    const int port = bench_support::free_port();
    Child server(std::filesystem::current_path(), {standin_program(), "--port", std::to_string(port)}, {});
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
        const int ended = read_answers_at_once(links, c.ahead);
        whole = ended >= 0;
        closed = ended;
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
  if (c.at_once) state.counters["closed"] = closed;
}
BENCHMARK(BM_StandinPeak)->Arg(0)->Arg(1)->Arg(2)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// One answer line off the link (its bytes, -1 once it ended).
long read_answer(int fd, std::vector<char>& buf) {
  long bytes = 0;
  while (true) {
    const ssize_t got = ::recv(fd, buf.data(), buf.size(), 0);
    if (got <= 0) return -1;
    bytes += got;
    if (buf[static_cast<std::size_t>(got) - 1] == '\n') return bytes;
  }
}

void BM_SmallRequestLatency(benchmark::State& state) {
  const bool holders = state.range(0) == 1;
  state.SetLabel(holders ? "32 links holding a 35-MB answer unread" : "4 links reading a 35-MB value in a loop");
  std::vector<double> ms;
  for (auto _ : state) {
    const int port = bench_support::free_port();
    Child server(std::filesystem::current_path(),
                 {standin_program(), "--port", std::to_string(port), "--idle-timeout", "60"}, {});
    if (!bench_support::wait_for(port, server)) {
      state.SkipWithError("razud-standin did not start");
      return;
    }
    platform::razud::Connection(platform::razud::Address{"127.0.0.1", port})
        .update("big", base::Value(std::string(35'000'000, 'v')));
    platform::razud::Connection(platform::razud::Address{"127.0.0.1", port}).update("k", base::Value(1));
    std::atomic<bool> going = true;
    std::vector<std::thread> readers;
    std::vector<int> held;
    if (holders) {
      for (int k = 0; k < 32; ++k) {
        held.push_back(connect_to(port));
        send_all(held.back(), requests(1, 1));
      }
      await_answers(held);
    } else {
      for (int k = 0; k < 4; ++k) {
        readers.emplace_back([&, port] {
          std::vector<char> buf(1 << 16);
          int fd = connect_to(port);
          for (int id = 1; going; ++id) {
            send_all(fd, requests(id, 1));
            if (read_answer(fd, buf) < 0) {
              ::close(fd);
              fd = connect_to(port);
            }
          }
          ::close(fd);
        });
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    const int fd = connect_to(port);
    std::vector<char> buf(1 << 12);
    const std::string ask = "{\"id\":1,\"method\":\"query\",\"args\":[\"k\"],\"kwargs\":{}}\n";
    for (const auto t0 = std::chrono::steady_clock::now();
         ms.size() < 200 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(20);) {
      const auto t = std::chrono::steady_clock::now();
      send_all(fd, ask);
      if (read_answer(fd, buf) < 0) {
        state.SkipWithError("the query's link ended");
        break;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::close(fd);
    going = false;
    for (auto& r : readers) r.join();
    for (const int h : held) ::close(h);
  }
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) {
    return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ms.size())))];
  };
  state.counters["p50_ms"] = at(0.5);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = ms.empty() ? 0.0 : ms.back();
  state.counters["n"] = static_cast<double>(ms.size());
}
BENCHMARK(BM_SmallRequestLatency)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
