// What a call at a stated maximum takes, as a client of `make run` meets
// it: the stand-in measurement server with the demo chip and a state of its
// own, the `korvendal mcp` service of each tool set on it (both started
// from the build), one MCP client per set, each call timed from the
// client's send to its answer. The maxima are the ones the tools state: a
// call just beyond is refused first, and the longest value that its refusal
// names is the one called with.
//
// BM_CallsAtTheirMaxima, each round on a new state (the chip's own settings):
//   drag_chip   default set, `drag` on Q0 at the most N_repeat, with the
//               chip's pulses, one `lamb` offset (-1.5e-10 s) and both pulse
//               blocks (`pulsePair` [0, 1], the default): two points;
//   rabi_width  default set, `rabi` on Q0 at the longest `width` with one
//               `drive_amp` (0.2): one point (it leaves the gate with the
//               cosh envelope and the 30 ns buffer);
//   drag_cosh   `drag_chip` again on those settings;
//   rabi_vedez  the workflow set's `rabi` at its longest `width` (a run of
//               `vedez run` with the template's own points);
//   t1_readout  default set, `t1` on Q0 with one delay (0) and Q0's Measure
//               gate at the longest duration that the digitiser keeps
//               (written to the stand-in first): one point.
// Counters: <case>_s (median seconds over the rounds), <case>_min_s and
// <case>_max_s; N_repeat_chip, N_repeat_cosh, width_s, width_vedez_s and
// duration_s (the maxima called with); load_start and load_end (the
// machine's one-minute load average as the run starts and ends: these are
// the times of a machine shared with that much other work). Each call's
// time and the load as it ended go to standard error. No peer: the figures
// are the times that the documentation states.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/mcp_session.hpp"
#include "support/processes.hpp"

namespace {

namespace fs = std::filesystem;
using bench_support::Child;
using bench_support::free_port;
using bench_support::wait_for;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 3;
const std::string kBin = std::string(KORVENDAL_BINARY_DIR) + "/bin";

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = -1;
  in >> one;
  return one;
}

// The text of a tools/call answer and whether it is an error; nothing when
// the service did not answer.
struct Answer {
  std::string text;
  bool error = true;
  double seconds = 0;
};

class Client {
 public:
  explicit Client(int port) : s_(port, 3600) {}
  bool ok() const { return s_.ok(); }

  std::optional<Answer> call(const std::string& tool, const json& arguments) {
    const json body = {{"jsonrpc", "2.0"},
                       {"id", ++id_},
                       {"method", "tools/call"},
                       {"params", {{"name", tool}, {"arguments", arguments}}}};
    const auto t0 = Clock::now();
    auto r = s_.post(body.dump());
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r || r->status != 200) return std::nullopt;
    const json answer = json::parse(r->body, nullptr, false);
    if (!answer.contains("result")) return std::nullopt;
    const json& result = answer["result"];
    return Answer{result["content"][0]["text"].get<std::string>(), result.value("isError", false), seconds};
  }

 private:
  bench_support::McpSession s_;
  int id_ = 0;
};

// The longest value that the refusal of `arguments` names ("... must be a
// whole number from 0 to 139810 (...)").
std::optional<double> stated_maximum(Client& client, const std::string& tool, const json& arguments) {
  const auto answer = client.call(tool, arguments);
  static const std::regex most(R"re(must be a (?:whole number|time) from 0 to ([0-9.e+-]+))re");
  std::smatch m;
  if (!answer || !answer->error || !std::regex_search(answer->text, m, most)) return std::nullopt;
  return std::stod(m[1]);
}

// Writes one value of the stand-in's tree (one JSON line, its answer line).
bool standin_update(int port, const std::string& key, double value) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  const std::string line =
      json{{"id", 1}, {"method", "update"}, {"args", json::array({key, value})}, {"kwargs", json::object()}}.dump() +
      "\n";
  ok = ok && ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  std::string got;
  char c = 0;
  while (ok && ::recv(fd, &c, 1, 0) == 1 && c != '\n') got += c;
  ::close(fd);
  return ok && json::parse(got, nullptr, false).value("result", json(1)).is_null();
}

struct Figures {
  std::map<std::string, std::vector<double>> seconds;
  std::map<std::string, double> maxima;
  std::string error;
};

// One round on a new state: the calls in the order of the file comment.
void round(const fs::path& dir, Figures& out) {
  fs::create_directories(dir);
  const int razud_port = free_port(), default_port = free_port(), vedez_port = free_port();
  Child standin(
      dir,
      {kBin + "/razud-standin", "--host", "127.0.0.1", "--port", std::to_string(razud_port), "--chip",
       std::string(KORVENDAL_SOURCE_DIR) + "/data/demo-chip.json", "--state", (dir / "razud-state.json").string()},
      {});
  if (!wait_for(razud_port, standin)) {
    out.error = "the stand-in did not start";
    return;
  }
  const char* path = std::getenv("PATH");
  const std::vector<std::string> env = {"RAZUD_HOST=127.0.0.1", "RAZUD_PORT=" + std::to_string(razud_port),
                                        "PATH=" + kBin + ":" + (path ? path : ""), "VEDEZ_API=utils.config_api"};
  Child service(dir, {kBin + "/korvendal", "mcp", "--host", "127.0.0.1", "--port", std::to_string(default_port)}, env);
  Child vedez_service(
      dir, {kBin + "/korvendal", "mcp", "vedez", "--host", "127.0.0.1", "--port", std::to_string(vedez_port)}, env);
  if (!wait_for(default_port, service) || !wait_for(vedez_port, vedez_service)) {
    out.error = "a service did not start";
    return;
  }
  Client client(default_port), vedez(vedez_port);
  if (!client.ok() || !vedez.ok()) {
    out.error = "no MCP session";
    return;
  }
  const json q0 = json::array({"Q0"});
  auto timed = [&](const std::string& name, Client& c, const std::string& tool, const json& arguments) {
    const auto answer = c.call(tool, arguments);
    if (!answer || answer->error) {
      out.error = name + ": " + (answer ? answer->text.substr(0, 400) : "no answer");
      return false;
    }
    out.seconds[name].push_back(answer->seconds);
    std::fprintf(stderr, "%s: %.1f s (load %.1f)\n", name.c_str(), answer->seconds, load_average());
    return true;
  };
  auto maximum = [&](const std::string& name, Client& c, const std::string& tool, json arguments) {
    const auto most = stated_maximum(c, tool, arguments);
    if (!most) out.error = name + ": no stated maximum in the refusal";
    return most;
  };

  const auto n_chip = maximum("N_repeat_chip", client, "drag", {{"qubits", q0}, {"N_repeat", 1000000000}});
  if (!n_chip ||
      !timed("drag_chip", client, "drag",
             {{"qubits", q0}, {"lamb", json::array({-1.5e-10})}, {"N_repeat", static_cast<long long>(*n_chip)}}))
    return;
  const auto width = maximum("width_s", client, "rabi", {{"qubits", q0}, {"width", 1.0}});
  if (!width ||
      !timed("rabi_width", client, "rabi", {{"qubits", q0}, {"width", *width}, {"drive_amp", json::array({0.2})}}))
    return;
  const auto n_cosh = maximum("N_repeat_cosh", client, "drag", {{"qubits", q0}, {"N_repeat", 1000000000}});
  if (!n_cosh ||
      !timed("drag_cosh", client, "drag",
             {{"qubits", q0}, {"lamb", json::array({-1.5e-10})}, {"N_repeat", static_cast<long long>(*n_cosh)}}))
    return;
  const auto width_vedez = maximum("width_vedez_s", vedez, "rabi", {{"qubits", q0}, {"width", 1.0}});
  if (!width_vedez ||
      !timed("rabi_vedez", vedez, "rabi", {{"qubits", q0}, {"width", *width_vedez}, {"drive_amp", json::array({0.2})}}))
    return;
  // The Measure gate beyond what the digitiser keeps, then at the longest.
  const std::string key = "gate.Measure.Q0.params.duration";
  if (!standin_update(razud_port, key, 1.0)) {
    out.error = "cannot write " + key;
    return;
  }
  const auto duration = maximum("duration_s", client, "t1", {{"qubits", q0}, {"delay", json::array({0.0})}});
  if (!duration || !standin_update(razud_port, key, *duration) ||
      !timed("t1_readout", client, "t1", {{"qubits", q0}, {"delay", json::array({0.0})}}))
    return;
  out.maxima = {{"N_repeat_chip", *n_chip},
                {"N_repeat_cosh", *n_cosh},
                {"width_s", *width},
                {"width_vedez_s", *width_vedez},
                {"duration_s", *duration}};
}

void BM_CallsAtTheirMaxima(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("kv-limits-bench-" + std::to_string(::getpid()));
  Figures figures;
  const double load_start = load_average();
  for (auto _ : state) {
    for (int r = 0; r < kRounds && figures.error.empty(); ++r) round(dir / std::to_string(r), figures);
  }
  const double load_end = load_average();
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!figures.error.empty()) {
    state.SkipWithError(figures.error.c_str());
    return;
  }
  for (auto& [name, seconds] : figures.seconds) {
    std::sort(seconds.begin(), seconds.end());
    state.counters[name + "_s"] = seconds[seconds.size() / 2];
    state.counters[name + "_min_s"] = seconds.front();
    state.counters[name + "_max_s"] = seconds.back();
  }
  for (const auto& [name, value] : figures.maxima) state.counters[name] = value;
  state.counters["load_start"] = load_start;
  state.counters["load_end"] = load_end;
}
BENCHMARK(BM_CallsAtTheirMaxima)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
