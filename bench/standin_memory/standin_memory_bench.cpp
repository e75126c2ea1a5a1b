// What the stand-in holds, and how long a small request waits, while other
// clients ask for large answers: a fresh razud-standin per case.
//
// BM_StandinPeak (a value, or a record, that clients ask for):
//   /0 one link sends 1,200 requests for a 1-MB value in one write (72 kB)
//      and reads the answers;
//   /1 20 links send 40 such requests each and read nothing for two
//      seconds, then read them;
//   /2 30 links send 4 requests each for a 50-MB list and read them after
//      5 s, all at once as 30 clients would;
//   /3 63 links ask once each for a 67-MB text and read late, as /2;
//   /4 63 links start a task once each, whose answer carries a tree with a
//      60-MB text, and read late;
//   /5 63 clients each begin a task, then end it with a 60-MB record, all at
//      once (a stand-in with a state file), and read their answers;
//   /6 63 links ask once each for the call log of the test interface, which
//      holds a write of a 60-MB text, and read late.
// Counters: start_mb, the stand-in's resident memory before the requests;
// peak_mb, its peak (VmHWM) once every answer was read or refused; after_mb,
// its resident memory 3 s after every client has gone (what a burst took is
// given back); closed, the links that ended before their answers; refused,
// the requests refused in words for want of room; stored (/5), the records
// stored. Goal: a peak of the start and --max-unsent-bytes (1 GiB) and
// about one answer, whatever the links ask, and of the start and
// --max-unserved-bytes (1 GiB) and about one request, whatever they send;
// after_mb near start_mb.
//
// BM_StandinWrites: what clients' writes cost, from the first byte sent to
// the last answer read (write_s), and the peak (peak_mb):
//   /0 8 links each send update('kN', {"0":0,"1":0,...}) of 2,727,272
//      entries (31.6 MB, more than the tree may hold: each is refused for
//      them) at once, with the default --max-unserved-bytes (1 GiB);
//   /1 a client ends its task with a record of a 60-MB text (a stand-in
//      with a state file; the median of 5 rounds).
// Counters also refused and closed, as above. Goal: /0 a peak of the start,
// the bound and about one request; /1 the time of the peer's.
//
// BM_SmallRequestLatency: how long a one-key query waits on a link of its
// own (one request at a time, 20 ms apart, for 20 s or 200 queries) while
//   /0 4 links read a 35-MB value in a loop;
//   /1 32 links have each asked for it once and read nothing;
//   /2 4 links read a 35-MB record in a loop (a stand-in with a state file);
//   /3 8 clients a second ask for that record and close their link at once;
//   /4 a 1-KB record, right after 60 clients ask for the 35-MB one and reset
//      their links (a query of it each second, for 20 s);
//   /5 one key, right after 63 clients ask for a checkpoint's snapshot of a
//      60-MB tree (read off the store: the tree has changed since) and reset
//      their links (the same).
// Counters: p50_ms, p99_ms, max_ms and n, the queries; peak_mb (/5), the
// stand-in's peak. Goal: a small request's time that does not depend on
// other clients' large answers, nor on clients that have gone.
//
// BM_TaskBesideChurn: a task that measures for 25 s beside 40 clients that
// each ask for a 35-MB record, read nothing, close their link after 5 s and
// ask again on a new one (a stand-in with a state file): its start, then its
// end (with a record) on a link opened anew, as the service's client opens
// one after the measurement, asked once, without asking again when turned
// away. Counters: stored (1 when its record is stored), end_ms. Goal:
// stored 1.
//
// BM_RabiBesidePollers: a 4-point `rabi` of 0.5-ms pulses (about 12 s
// alone) through `korvendal mcp` (the one beside the stand-in measured, in
// its folder), its measurement server a stand-in with the demo chip and a
// state file; a second after the call, 70 clients begin to ask one key each
// in a tight loop, more than the stand-in's 64 places, while the service's
// links wait idle:
//   /0 each on a link it keeps, opening a new one at once when it is turned
//      away (a lab script that asks again);
//   /1 each on a new link for every answer (a lab script that connects for
//      each question).
// The service waits on the stand-in at most 60 s a request
// (RAZUD_REQUEST_TIMEOUT), so that a case ends within a few minutes.
// Counters: stored (1 when the call answered a record id that the stand-in
// holds), call_s (the call's time). Goal: stored 1.
//
// STANDIN_BENCH_PROGRAM names another razud-standin to measure; with
// STANDIN_BENCH_PEER naming a second one (an earlier build's), every case
// runs on both in turn, and the peer's counters come with "peer_" in front.
// Figures of memory and time, not a hot path: no x_faster.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/value.hpp"
#include "platform/razud/client.hpp"
#include "platform/razud/wire.hpp"
#include "support/mcp_session.hpp"
#include "support/processes.hpp"

namespace {

using bench_support::Child;
using bench_support::connect_to;
using bench_support::status_mb;
using Clock = std::chrono::steady_clock;
using Counters = std::map<std::string, double>;

std::string request(int id, const std::string& method, const std::string& args) {
  return "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\",\"args\":" + args + ",\"kwargs\":{}}\n";
}

std::string queries(int first, int n) {
  std::string lines;
  for (int id = first; id < first + n; ++id) lines += request(id, "query", "[\"big\"]");
  return lines;
}

void send_all(int fd, const std::string& data) {
  for (std::size_t sent = 0; sent < data.size();) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// One answer line off the link (-1 once it ended), and whether it was an
// error.
long read_answer(int fd, std::vector<char>& buf, bool* error = nullptr) {
  long bytes = 0;
  while (true) {
    const ssize_t got = ::recv(fd, buf.data(), buf.size(), 0);
    if (got <= 0) return -1;
    if (bytes == 0 && error != nullptr) {
      *error = std::string_view(buf.data(), static_cast<std::size_t>(got)).find("\"error\"") !=
               std::string_view::npos;
    }
    bytes += got;
    if (buf[static_cast<std::size_t>(got) - 1] == '\n') return bytes;
  }
}

// The answer line to `line`, sent on a link of its own.
std::string answer_to(int port, const std::string& line) {
  const int fd = connect_to(port);
  send_all(fd, line);
  std::string got;
  char buf[65536];
  while (got.empty() || got.back() != '\n') {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

// Until the beginnings of answers have come on every link, or on no more
// links for three seconds (a minute at most).
void await_answers(const std::vector<int>& fds) {
  std::size_t seen = 0;
  auto since = Clock::now();
  for (const auto t0 = since; Clock::now() - t0 < std::chrono::minutes(1);) {
    std::vector<pollfd> polled;
    for (const int fd : fds) polled.push_back(pollfd{fd, POLLIN, 0});
    const auto ready = static_cast<std::size_t>(std::max(0, ::poll(polled.data(), polled.size(), 0)));
    if (ready == fds.size()) return;
    if (ready != seen) {
      seen = ready;
      since = Clock::now();
    } else if (Clock::now() - since > std::chrono::seconds(3)) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Reads `n` answer lines off every link at once (or until it ends): how
// many links ended first and how many answers were refusals (-1: a failure).
std::pair<int, int> read_answers_at_once(const std::vector<int>& fds, int n) {
  std::vector<pollfd> polled;
  for (const int fd : fds) polled.push_back(pollfd{fd, POLLIN, 0});
  std::vector<int> lines(fds.size(), 0);
  std::vector<std::string> heads(fds.size());
  std::vector<char> buf(1 << 16);
  int ended = 0, refused = 0;
  for (std::size_t done = 0; done < fds.size();) {
    if (::poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return {-1, 0};
    }
    for (std::size_t i = 0; i < polled.size(); ++i) {
      if (polled[i].fd < 0 || polled[i].revents == 0) continue;
      const ssize_t got = ::recv(polled[i].fd, buf.data(), buf.size(), 0);
      for (ssize_t k = 0; k < got; ++k) {
        const char c = buf[static_cast<std::size_t>(k)];
        if (heads[i].size() < 40) heads[i].push_back(c);
        if (c != '\n') continue;
        ++lines[i];
        refused += heads[i].find("MemoryError") != std::string::npos ||
                   heads[i].find("\"error\"") != std::string::npos;
        heads[i].clear();
      }
      if (got <= 0) ++ended;
      if (got <= 0 || lines[i] >= n) {
        polled[i].fd = -1;  // no longer polled
        ++done;
      }
    }
  }
  return {ended, refused};
}

// The stand-ins measured: ours, and the peer's when one is named.
std::vector<std::pair<std::string, std::string>> programs() {
  const char* other = std::getenv("STANDIN_BENCH_PROGRAM");
  std::vector<std::pair<std::string, std::string>> out{
      {"", other != nullptr && *other != 0 ? other : std::string(KORVENDAL_BINARY_DIR) + "/bin/razud-standin"}};
  if (const char* peer = std::getenv("STANDIN_BENCH_PEER"); peer != nullptr && *peer != 0) {
    out.emplace_back("peer_", peer);
  }
  return out;
}

// A stand-in on a free port, in a fresh folder (with a state file when
// `state`), started with `extra` arguments.
struct Standin {
  Standin(const std::string& program, bool state, std::vector<std::string> extra)
      : dir(std::filesystem::temp_directory_path() /
            ("standin-bench-" + std::to_string(::getpid()) + "-" + std::to_string(++count))),
        port(bench_support::free_port()) {
    std::filesystem::create_directories(dir);
    std::vector<std::string> args{program, "--port", std::to_string(port)};
    if (state) {
      args.push_back("--state");
      args.push_back((dir / "state").string());
    }
    args.insert(args.end(), extra.begin(), extra.end());
    child.emplace(dir, args, std::vector<std::string>{});
    up = bench_support::wait_for(port, *child);
  }
  ~Standin() {
    child.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  pid_t pid() const { return child->pid(); }

  static inline int count = 0;
  std::filesystem::path dir;
  int port;
  std::optional<Child> child;
  bool up = false;
};

// A 50-MB list, as a request writes it (kept as its text by the server).
std::string list_text(std::size_t bytes) {
  std::string items = "[";
  while (items.size() + 9 < bytes) items += "12345678,";
  items += "1]";
  return items;
}

// A client's link that asks one request at a time, opened anew when the
// server has closed it meanwhile (as the service's client does).
class Asking {
 public:
  explicit Asking(int port) : port_(port) {}
  ~Asking() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The answer line to `line` ("" when none came).
  std::string ask(const std::string& line) {
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    if (fd_ >= 0 && ::poll(&p, 1, 0) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ < 0) fd_ = connect_to(port_);
    send_all(fd_, line);
    std::string got;
    char buf[65536];
    while (got.empty() || got.back() != '\n') {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int port_;
  int fd_ = -1;
};

// Stores record 1, of `bytes` bytes, on the stand-in.
bool store_record(int port, std::size_t bytes) {
  Asking link(port);
  const std::string begun = link.ask(request(1, "task_begin", "[\"Rabi\",\"iq_avg\",1024]"));
  if (begun.find("\"tid\":1,") == std::string::npos) return false;
  const std::string record = "{\"data\":{\"iq\":" + list_text(bytes) + "}}";
  const std::string ended = link.ask(request(2, "task_end", "[1,[],\"finished\",\"\"," + record + "]"));
  return ended.find("\"result\":1") != std::string::npos;
}

// Stores record 2, of about a kilobyte, on the stand-in (record 1 stored).
bool store_small_record(int port) {
  Asking link(port);
  const std::string begun = link.ask(request(1, "task_begin", "[\"Rabi\",\"iq_avg\",1024]"));
  if (begun.find("\"tid\":2,") == std::string::npos) return false;
  const std::string record = "{\"data\":{\"iq\":" + list_text(1000) + "}}";
  return link.ask(request(2, "task_end", "[2,[],\"finished\",\"\"," + record + "]")).find("\"result\":2") !=
         std::string::npos;
}

// Runs `one` on every program, in turn, `rounds` times; sets its counters
// (the median of the rounds), the peer's with "peer_" in front.
void run_cases(benchmark::State& state, int rounds,
               const std::function<bool(const std::string& program, Counters& out)>& one) {
  std::map<std::string, std::vector<double>> seen;
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      auto progs = programs();
      if (round % 2 == 1) std::reverse(progs.begin(), progs.end());
      for (const auto& [prefix, program] : progs) {
        Counters c;
        if (!one(program, c)) {
          state.SkipWithError(("the case failed on " + program).c_str());
          return;
        }
        for (const auto& [name, v] : c) seen[prefix + name].push_back(v);
      }
    }
  }
  for (auto& [name, values] : seen) {
    std::sort(values.begin(), values.end());
    state.counters[name] = values[values.size() / 2];
  }
}

// ---- Peaks ---------------------------------------------------------------

struct PeakCase {
  const char* label;
  int links;
  int ahead;
  std::size_t bytes;
  bool list;            // the value is a list (else a text)
  int read_after_s;     // -1: read at once, one link; 0: after their answers began
  bool task_begin = false;  // they ask for a task's start (which carries the tree) instead of the value
  bool writers = false;     // they end a task each with a record of `bytes` instead
  bool call_log = false;    // they ask for the call log, which holds the value's write
};
constexpr PeakCase kPeaks[] = {
    {"1 link, 1200 requests ahead for a 1-MB text", 1, 1200, 1'000'000, false, -1},
    {"20 links, 40 ahead each for a 1-MB text, reading after 2 s", 20, 40, 1'000'000, false, 2},
    {"30 links, 4 ahead each for a 50-MB list, reading after 5 s", 30, 4, 50'000'000, true, 5},
    {"63 links asking once for a 67-MB text, reading late", 63, 1, 67'000'000, false, 0},
    {"63 links starting a task once each with a 60-MB text in the tree, reading late", 63, 1, 60'000'000, false, 0,
     true},
    {"63 clients ending a task each with a 60-MB record at once", 63, 1, 60'000'000, true, 0, false, true},
    {"63 links asking once for the call log with a 60-MB text in it, reading late", 63, 1, 60'000'000, false, 0,
     false, false, true},
};

// Case /5: `links` clients begin a task each, then all end theirs at once
// with a record of `bytes`.
bool peak_of_writers(const PeakCase& c, const std::string& program, Counters& out) {
  Standin s(program, true, {});
  if (!s.up) return false;
  std::vector<int> links;
  std::vector<char> buf(1 << 16);
  for (int k = 0; k < c.links; ++k) {
    links.push_back(connect_to(s.port));
    send_all(links.back(), request(1, "task_begin", "[\"Rabi\",\"iq_avg\",1024]"));
    if (read_answer(links.back(), buf) < 0) return false;
  }
  out["start_mb"] = status_mb(s.pid(), "VmRSS");
  const std::string record = "{\"data\":{\"iq\":" + list_text(c.bytes) + "}}";
  std::vector<std::thread> writers;
  for (int k = 0; k < c.links; ++k) {
    // (The record sent from its one copy.)
    writers.emplace_back([&, k] {
      const int fd = links[static_cast<std::size_t>(k)];
      send_all(fd, "{\"id\":2,\"method\":\"task_end\",\"args\":[" + std::to_string(k + 1) + ",[],\"finished\",\"\",");
      send_all(fd, record);
      send_all(fd, "],\"kwargs\":{}}\n");
    });
  }
  for (auto& w : writers) w.join();
  int stored = 0, refused = 0, ended = 0;
  for (const int fd : links) {
    std::string head;
    while (head.empty() || head.back() != '\n') {
      const ssize_t got = ::recv(fd, buf.data(), buf.size(), 0);
      if (got <= 0) break;
      head.append(buf.data(), static_cast<std::size_t>(got));
    }
    if (head.empty() || head.back() != '\n') ++ended;
    if (head.find("\"result\"") != std::string::npos) ++stored;
    if (head.find("\"error\"") != std::string::npos) {
      ++refused;
      std::fprintf(stderr, "%s\n", head.substr(0, 300).c_str());
    }
    ::close(fd);
  }
  out["peak_mb"] = status_mb(s.pid(), "VmHWM");
  out["stored"] = stored;
  out["refused"] = refused;
  out["closed"] = ended;
  std::this_thread::sleep_for(std::chrono::seconds(3));
  out["after_mb"] = status_mb(s.pid(), "VmRSS");
  return true;
}

void BM_StandinPeak(benchmark::State& state) {
  const PeakCase& c = kPeaks[state.range(0)];
  state.SetLabel(c.label);
  run_cases(state, 1, [&](const std::string& program, Counters& out) {
    if (c.writers) return peak_of_writers(c, program, out);
    std::vector<std::string> extra{"--max-line-bytes", "100000000"};
    if (c.call_log) extra.emplace_back("--test-interface");
    Standin s(program, false, extra);
    if (!s.up) return false;
    std::string value;
    if (c.list) {
      value = list_text(c.bytes);
    } else {
      value.reserve(c.bytes + 2);
      value.push_back('"');
      value.append(c.bytes, 'v');
      value.push_back('"');
    }
    if (answer_to(s.port, request(1, "update", "[\"big\"," + value + "]")).find("\"result\"") == std::string::npos) {
      return false;
    }
    out["start_mb"] = status_mb(s.pid(), "VmRSS");
    std::vector<int> links;
    for (int k = 0; k < c.links; ++k) {
      links.push_back(connect_to(s.port));
      send_all(links.back(), c.task_begin ? request(1000 * (k + 1), "task_begin", "[\"Rabi\",\"iq_avg\",1024]")
                             : c.call_log ? request(1000 * (k + 1), "_test_calls", "[]")
                                          : queries(1000 * (k + 1), c.ahead));
    }
    if (c.read_after_s > 0) std::this_thread::sleep_for(std::chrono::seconds(c.read_after_s));
    if (c.read_after_s == 0) await_answers(links);
    const auto [ended, refused] = read_answers_at_once(links, c.ahead);
    if (ended < 0) return false;
    for (const int fd : links) ::close(fd);
    out["peak_mb"] = status_mb(s.pid(), "VmHWM");
    out["closed"] = ended;
    out["refused"] = refused;
    std::this_thread::sleep_for(std::chrono::seconds(3));
    out["after_mb"] = status_mb(s.pid(), "VmRSS");
    return true;
  });
}
BENCHMARK(BM_StandinPeak)->DenseRange(0, 6)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- Writes of what a request builds --------------------------------------

// {"0":0,"1":0,...} of `n` entries.
std::string mapping_text(std::size_t n) {
  std::string out = "{";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += '"' + std::to_string(i) + "\":0";
  }
  return out + "}";
}

void BM_StandinWrites(benchmark::State& state) {
  const bool mappings = state.range(0) == 0;
  state.SetLabel(mappings ? "8 links each writing a mapping of 2,727,272 entries (31.6 MB) at once"
                          : "a task's end with a record of a 60-MB text");
  const std::string value = mappings ? mapping_text(2'727'272) : "\"" + std::string(60'000'000, 'v') + "\"";
  run_cases(state, mappings ? 1 : 5, [&](const std::string& program, Counters& out) {
    Standin s(program, !mappings, {});
    if (!s.up) return false;
    const int links = mappings ? 8 : 1;
    std::vector<int> fds;
    std::vector<char> buf(1 << 16);
    for (int k = 0; k < links; ++k) {
      fds.push_back(connect_to(s.port));
      if (!mappings) {
        send_all(fds.back(), request(1, "task_begin", "[\"Rabi\",\"iq_avg\",1024]"));
        if (read_answer(fds.back(), buf) < 0) return false;
      }
    }
    out["start_mb"] = status_mb(s.pid(), "VmRSS");
    const auto t0 = Clock::now();
    std::vector<std::thread> writers;
    for (int k = 0; k < links; ++k) {
      // (The value sent from its one copy.)
      writers.emplace_back([&, k] {
        const int fd = fds[static_cast<std::size_t>(k)];
        if (mappings) {
          send_all(fd, "{\"id\":2,\"method\":\"update\",\"args\":[\"k" + std::to_string(k) + "\",");
        } else {
          send_all(fd, "{\"id\":2,\"method\":\"task_end\",\"args\":[1,[],\"finished\",\"\",{\"data\":{\"text\":");
        }
        send_all(fd, value);
        send_all(fd, mappings ? "],\"kwargs\":{}}\n" : "}}],\"kwargs\":{}}\n");
      });
    }
    for (auto& w : writers) w.join();
    int refused = 0, ended = 0;
    for (const int fd : fds) {
      bool error = false;
      if (read_answer(fd, buf, &error) < 0) ++ended;
      refused += error;
      ::close(fd);
    }
    out["write_s"] = std::chrono::duration<double>(Clock::now() - t0).count();
    out["peak_mb"] = status_mb(s.pid(), "VmHWM");
    out["refused"] = refused;
    out["closed"] = ended;
    return true;
  });
}
BENCHMARK(BM_StandinWrites)->DenseRange(0, 1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- A small request beside large ones ------------------------------------

void BM_SmallRequestLatency(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const char* labels[] = {"4 links reading a 35-MB value in a loop", "32 links holding a 35-MB answer unread",
                          "4 links reading a 35-MB record in a loop", "8 clients a second asking for it and going",
                          "a 1-KB record, right after 60 clients ask for the 35-MB one and reset their links",
                          "one key, right after 63 clients ask for the snapshot of a 60-MB tree and reset their links"};
  state.SetLabel(labels[which]);
  const bool record = which >= 2 && which <= 4;
  const bool ghosts = which == 5;
  run_cases(state, 1, [&](const std::string& program, Counters& out) {
    Standin s(program, record || ghosts, {"--idle-timeout", "60"});
    if (!s.up) return false;
    std::string ask_big = record ? request(1, "get_data_by_rid", "[1]") : request(1, "query", "[\"big\"]");
    if (ghosts) {
      const std::string big = "[\"big\",\"" + std::string(60'000'000, 'v') + "\"]";
      if (answer_to(s.port, request(1, "update", big)).find("\"result\"") == std::string::npos) return false;
      std::smatch tid;
      static const std::regex checkpointed(R"re("result"\s*:\s*(\d+))re");
      const std::string made = answer_to(s.port, request(1, "checkpoint", "[]"));
      if (!std::regex_search(made, tid, checkpointed)) return false;
      ask_big = request(1, "snapshot", "[" + tid[1].str() + "]");
    } else if (record) {
      if (!store_record(s.port, 35'000'000)) return false;
      if (which == 4 && !store_small_record(s.port)) return false;
    } else {
      answer_to(s.port, request(1, "update", "[\"big\",\"" + std::string(35'000'000, 'v') + "\"]"));
    }
    answer_to(s.port, request(1, "update", "[\"k\",1]"));
    std::atomic<bool> going = true;
    std::vector<std::thread> others;
    std::vector<int> held;
    if (which == 1) {
      for (int k = 0; k < 32; ++k) {
        held.push_back(connect_to(s.port));
        send_all(held.back(), ask_big);
      }
      await_answers(held);
    } else if (which == 3) {
      others.emplace_back([&] {
        for (auto next = Clock::now(); going; next += std::chrono::milliseconds(125)) {
          const int fd = connect_to(s.port);
          send_all(fd, ask_big);
          ::close(fd);
          std::this_thread::sleep_until(next + std::chrono::milliseconds(125));
        }
      });
      std::this_thread::sleep_for(std::chrono::seconds(1));
    } else {
      for (int k = 0; k < 4; ++k) {
        others.emplace_back([&] {
          std::vector<char> buf(1 << 16);
          int fd = connect_to(s.port);
          while (going) {
            send_all(fd, ask_big);
            if (read_answer(fd, buf) < 0) {
              ::close(fd);
              fd = connect_to(s.port);
            }
          }
          ::close(fd);
        });
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    std::vector<double> ms;
    const int fd = connect_to(s.port);
    std::vector<char> buf(1 << 12);
    // (Cases /4 and /5 ask right after a burst of clients that ask for the
    // large record or the snapshot and reset their links.)
    const std::string ask = which == 4 ? request(1, "get_data_by_rid", "[2]") : request(1, "query", "[\"k\"]");
    const bool bursts = which >= 4;
    const auto burst = [&] {
      if (!bursts) return;
      std::vector<int> going_at_once;
      for (int k = 0; k < (ghosts ? 63 : 60); ++k) {
        going_at_once.push_back(connect_to(s.port));
        send_all(going_at_once.back(), ask_big);
      }
      for (const int g : going_at_once) {
        const linger reset{1, 0};
        ::setsockopt(g, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(g);
      }
    };
    bool whole = true;
    for (const auto t0 = Clock::now();
         ms.size() < (bursts ? 20u : 200u) && Clock::now() - t0 < std::chrono::seconds(20);) {
      burst();
      const auto t = Clock::now();
      send_all(fd, ask);
      if (read_answer(fd, buf) < 0) {
        whole = false;
        break;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
      // (After a burst, the stand-in's last reads for it end first.)
      std::this_thread::sleep_for(std::chrono::milliseconds(bursts ? 1000 : 20));
    }
    ::close(fd);
    going = false;
    for (auto& t : others) t.join();
    for (const int h : held) ::close(h);
    if (!whole || ms.empty()) return false;
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
    out["p50_ms"] = at(0.5);
    out["p99_ms"] = at(0.99);
    out["max_ms"] = ms.back();
    out["n"] = static_cast<double>(ms.size());
    if (ghosts) out["peak_mb"] = status_mb(s.pid(), "VmHWM");
    return true;
  });
}
BENCHMARK(BM_SmallRequestLatency)->DenseRange(0, 5)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- A task beside clients that ask for large records and go -----------

void BM_TaskBesideChurn(benchmark::State& state) {
  state.SetLabel("a 25-s task beside 40 clients asking for a 35-MB record, each closing after 5 s");
  run_cases(state, 1, [&](const std::string& program, Counters& out) {
    Standin s(program, true, {});
    if (!s.up || !store_record(s.port, 35'000'000)) return false;
    std::atomic<bool> going = true;
    std::vector<std::thread> churn;
    for (int k = 0; k < 40; ++k) {
      churn.emplace_back([&] {
        while (going) {
          const int fd = connect_to(s.port);
          if (fd < 0) continue;
          send_all(fd, request(1, "get_data_by_rid", "[1]"));
          for (int t = 0; t < 50 && going; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(100));
          ::close(fd);
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(6));
    Asking service(s.port);
    const std::string begun = service.ask(request(1, "task_begin", "[\"Rabi\",\"iq_avg\",1024]"));
    std::this_thread::sleep_for(std::chrono::seconds(25));
    const auto t0 = Clock::now();
    std::string ended;
    if (begun.find("\"tid\":2,") != std::string::npos) {
      ended = service.ask(request(2, "task_end", "[2,[],\"finished\",\"\",{\"data\":{\"iq\":[1,2,3]}}]"));
    }
    out["end_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    out["stored"] = ended.find("\"result\":2") != std::string::npos ? 1 : 0;
    going = false;
    for (auto& t : churn) t.join();
    return true;
  });
}
BENCHMARK(BM_TaskBesideChurn)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- A long measurement beside clients that fill the stand-in -------------

void BM_RabiBesidePollers(benchmark::State& state) {
  const bool churn = state.range(0) == 1;
  state.SetLabel(churn ? "a 4-point rabi of 0.5-ms pulses beside 70 clients, each on a new link per answer"
                       : "a 4-point rabi of 0.5-ms pulses beside 70 clients asking without pause on their links");
  run_cases(state, 1, [&](const std::string& program, Counters& out) {
    const std::string bin = std::filesystem::path(program).parent_path().string();
    Standin s(program, true, {"--chip", std::string(KORVENDAL_SOURCE_DIR) + "/data/demo-chip.json"});
    if (!s.up) return false;
    const int mcp_port = bench_support::free_port();
    const char* path = std::getenv("PATH");
    Child service(s.dir,
                  {bin + "/korvendal", "mcp", "--host", "127.0.0.1", "--port", std::to_string(mcp_port)},
                  {"RAZUD_HOST=127.0.0.1", "RAZUD_PORT=" + std::to_string(s.port), "RAZUD_REQUEST_TIMEOUT=60",
                   "PATH=" + bin + ":" + (path ? path : ""), "VEDEZ_API=utils.config_api"});
    if (!bench_support::wait_for(mcp_port, service)) return false;
    bench_support::McpSession session(mcp_port, 900);
    if (!session.ok()) return false;
    std::atomic<bool> going = true;
    std::vector<std::thread> pollers;
    std::thread starter([&] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      for (int k = 0; k < 70 && going; ++k) {
        pollers.emplace_back([&] {
          const std::string ask = request(1, "query", "[\"Q0.probe\"]");
          std::vector<char> buf(1 << 12);
          int fd = -1;
          while (going) {
            if (fd < 0) fd = connect_to(s.port);
            if (fd < 0) continue;
            send_all(fd, ask);
            bool error = false;
            if (read_answer(fd, buf, &error) < 0 || error || churn) {
              ::close(fd);
              fd = -1;
            }
          }
          if (fd >= 0) ::close(fd);
        });
      }
    });
    const auto t0 = Clock::now();
    const auto r = session.post(
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"rabi","arguments":{"qubits":["Q0"],)"
        R"("drive_amp":[0.01,0.02,0.03,0.04],"width":0.0005}}})");
    out["call_s"] = std::chrono::duration<double>(Clock::now() - t0).count();
    going = false;
    starter.join();
    for (auto& t : pollers) t.join();
    std::smatch rid;
    static const std::regex answered(R"re("text"\s*:\s*"(\d+)")re");
    const bool stored = r && r->status == 200 && r->body.find("\"isError\":true") == std::string::npos &&
                        std::regex_search(r->body, rid, answered) &&
                        answer_to(s.port, request(1, "get_data_by_rid", "[" + rid[1].str() + "]")).find("\"result\"") !=
                            std::string::npos;
    out["stored"] = stored ? 1 : 0;
    if (!stored) std::fprintf(stderr, "%s: %s\n", bin.c_str(), r ? r->body.substr(0, 300).c_str() : "no answer");
    return true;
  });
}
BENCHMARK(BM_RabiBesidePollers)->DenseRange(0, 1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
