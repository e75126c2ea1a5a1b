// What a call at a stated maximum takes, as a client of `make run` meets
// it: the stand-in measurement server with the demo chip and a state of its
// own, the `korvendal mcp` service of each tool set on it (both started
// from the build), one MCP client per set, each call timed from the
// client's send to its answer. The maxima are the ones the tools state: a
// call just beyond is refused first, and the longest value that its refusal
// names is the one called with. Each round starts on a new state (the
// chip's own settings).
//
// BM_CallsAtTheirMaxima, three rounds of:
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
//
// BM_LargestRecord, two rounds (each call takes minutes) of (default set,
// Q0):
//   t1_record   `t1` with the most delays a record holds (evenly spaced from
//               0 to 1e-4 s), then the record read back from the stand-in
//               (`get_data_by_rid`, one answer line: read_record);
//   spectrum_sweep  `spectrum` of the averaged IQ value (`signal`
//               "iq_avg", the smallest point) at the most `freq` offsets a
//               record holds, in steps of 1 Hz about 0 (whole numbers: the
//               list of as many reals of full precision is longer than a
//               request's body may be): the largest sweep of the tools.
//               When its first point shows a record longer than the
//               tools' check counts, the call fails naming about how many
//               points fit, and is made again with a hundredth fewer, up to
//               three times (sweep_points_run: the points of the call that
//               ran).
//
// BM_LongestS21, two rounds (each call takes minutes) of (default set, Q0):
//   s21_record  `s21` with its default frequencies at the most
//               `frequency_sample_num` that a record holds (a call at the
//               sweep's limit of points is refused naming it).
//
// BM_CalibrationProcedure, five rounds of the README's calibration after
// rabi on each set (default, vedez), each on a state of its own: `rabi` on
// the six qubits at `width` 2e-8 over 41 amplitudes, `opt_pipulse`, `drag`
// over 401 offsets, each answer read and written back by
// examples/calibration_readings.py (`--write`, and `--task` on the workflow
// set), timed from the first call's send to the last reading's end.
//
// Counters: <case>_s (median seconds over the rounds), <case>_min_s and
// <case>_max_s; <case>_peak_mb (the default set's service: the highest
// resident memory during the call, the largest over the rounds);
// N_repeat_chip, N_repeat_cosh, width_s, width_vedez_s, duration_s,
// record_points, sweep_points, sweep_points_run and frequency_sample_num (the
// maxima called with); record_mb (the record's answer line); load_start and
// load_end (the machine's one-minute load average as the run starts and ends:
// these are the times of a machine shared with that much other work). Each
// call's time, its memory (the default set's) and the load as it ended go to
// standard error. No peer: the figures are the times that the documentation
// states.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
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
constexpr int kRecordRounds = 2;
constexpr int kProcedureRounds = 5;
const std::string kBin = std::string(KORVENDAL_BINARY_DIR) + "/bin";
const std::string kSource = KORVENDAL_SOURCE_DIR;

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = -1;
  in >> one;
  return one;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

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
    const double seconds = seconds_since(t0);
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

// What the refusal of `arguments` names as the most that fits: the number
// that `pattern`'s first group catches in its text.
std::optional<double> stated_maximum(Client& client, const std::string& tool, const json& arguments,
                                     const std::regex& pattern) {
  const auto answer = client.call(tool, arguments);
  std::smatch m;
  if (!answer || !answer->error || !std::regex_search(answer->text, m, pattern)) return std::nullopt;
  return std::stod(m[1]);
}

// "... must be a whole number from 0 to 139810 (...)"
const std::regex kRangeEnd(R"re(must be a (?:whole number|time) from [0-9.e+-]+ to ([0-9.e+-]+))re");
// "...; up to 353204 points of 1 read qubit fit"
const std::regex kRecordPoints(R"re(up to ([0-9]+) points of 1 read qubit fit)re");
// "... (88 a point), more than a record may take (...); about 762600 points fit"
const std::regex kRecordFits(R"re(about ([0-9]+) points fit)re");

// One request line to the stand-in and its answer line; nothing when the
// link failed.
std::optional<std::string> razud_request(int port, const std::string& method, const json& args) {
  const int fd = bench_support::connect_to(port);
  if (fd < 0) return std::nullopt;
  const std::string line =
      json{{"id", 1}, {"method", method}, {"args", args}, {"kwargs", json::object()}}.dump() + "\n";
  bool ok = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  std::string got;
  char buffer[1 << 16];
  while (ok && (got.empty() || got.back() != '\n')) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    ok = n > 0;
    if (ok) got.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return got;
}

// Writes one value of the stand-in's tree.
bool standin_update(int port, const std::string& key, double value) {
  const auto got = razud_request(port, "update", json::array({key, value}));
  return got && json::parse(*got, nullptr, false).value("result", json(1)).is_null();
}

// The stand-in on a new state in `dir` and the services of `sets`
// ("default", "vedez") on it, as `make run ARGS="--host 127.0.0.1"` starts
// them, each with an MCP session.
class Lab {
 public:
  Lab(const fs::path& dir, const std::vector<std::string>& sets) {
    fs::create_directories(dir);
    standin_ = std::make_unique<Child>(
        dir,
        std::vector<std::string>{kBin + "/razud-standin", "--host", "127.0.0.1", "--port",
                                 std::to_string(razud_port_), "--chip", kSource + "/data/demo-chip.json", "--state",
                                 (dir / "razud-state.json").string()},
        std::vector<std::string>{});
    if (!wait_for(razud_port_, *standin_)) {
      error_ = "the stand-in did not start";
      return;
    }
    for (const auto& set : sets) {
      const int port = free_port();
      auto& s = services_[set];
      s.process = std::make_unique<Child>(
          dir, std::vector<std::string>{kBin + "/korvendal", "mcp", set, "--host", "127.0.0.1", "--port",
                                        std::to_string(port)},
          environment());
      if (!wait_for(port, *s.process)) {
        error_ = "the " + set + " service did not start";
        return;
      }
      s.client = std::make_unique<Client>(port);
      if (!s.client->ok()) {
        error_ = "no MCP session with the " + set + " service";
        return;
      }
    }
  }

  const std::string& error() const { return error_; }
  int razud_port() const { return razud_port_; }
  Client& client(const std::string& set) { return *services_.at(set).client; }
  pid_t pid(const std::string& set) const { return services_.at(set).process->pid(); }
  // What a client of the stand-in reads, as the services read it.
  std::vector<std::string> environment() const {
    const char* path = std::getenv("PATH");
    return {"RAZUD_HOST=127.0.0.1", "RAZUD_PORT=" + std::to_string(razud_port_),
            "PATH=" + kBin + ":" + (path ? path : ""), "VEDEZ_API=utils.config_api"};
  }

 private:
  struct Service {
    std::unique_ptr<Child> process;
    std::unique_ptr<Client> client;
  };
  int razud_port_ = free_port();
  std::unique_ptr<Child> standin_;
  std::map<std::string, Service> services_;
  std::string error_;
};

struct Figures {
  std::map<std::string, std::vector<double>> seconds;
  std::map<std::string, double> peaks;
  std::map<std::string, double> maxima;
  std::string error;

  // A call of `set`'s service timed under `name` (with the default set's
  // highest memory during it); false, with the error noted, when it failed.
  bool timed(Lab& lab, const std::string& name, const std::string& set, const std::string& tool,
             const json& arguments, std::string* answer_text = nullptr) {
    if (set == "default") bench_support::reset_peak(lab.pid(set));
    const auto answer = lab.client(set).call(tool, arguments);
    if (!answer || answer->error) {
      error = name + ": " + (answer ? answer->text.substr(0, 400) : "no answer");
      return false;
    }
    seconds[name].push_back(answer->seconds);
    std::string memory;
    if (set == "default") {
      const double mb = bench_support::status_mb(lab.pid(set), "VmHWM");
      peaks[name] = std::max(peaks[name], mb);
      memory = ", " + std::to_string(static_cast<long>(mb)) + " MB";
    }
    if (answer_text) *answer_text = answer->text;
    std::fprintf(stderr, "%s: %.1f s%s (load %.1f)\n", name.c_str(), answer->seconds, memory.c_str(), load_average());
    return true;
  }

  // The most that a refusal of `set`'s `tool` names, kept under `name`.
  std::optional<double> maximum(Lab& lab, const std::string& name, const std::string& set, const std::string& tool,
                                const json& arguments, const std::regex& pattern = kRangeEnd) {
    const auto most = stated_maximum(lab.client(set), tool, arguments, pattern);
    if (!most) error = name + ": no stated maximum in the refusal";
    if (most) maxima[name] = *most;
    return most;
  }

  void report(benchmark::State& state, double load_start) const {
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    for (auto [name, s] : seconds) {
      std::sort(s.begin(), s.end());
      state.counters[name + "_s"] = s[s.size() / 2];
      state.counters[name + "_min_s"] = s.front();
      state.counters[name + "_max_s"] = s.back();
    }
    for (const auto& [name, mb] : peaks) state.counters[name + "_peak_mb"] = mb;
    for (const auto& [name, value] : maxima) state.counters[name] = value;
    state.counters["load_start"] = load_start;
    state.counters["load_end"] = load_average();
  }
};

const json kQ0 = json::array({"Q0"});

// One round of BM_CallsAtTheirMaxima: the calls in the order of the file
// comment.
void calls_at_their_maxima(const fs::path& dir, Figures& out) {
  Lab lab(dir, {"default", "vedez"});
  if (!lab.error().empty()) {
    out.error = lab.error();
    return;
  }
  const auto n_chip = out.maximum(lab, "N_repeat_chip", "default", "drag", {{"qubits", kQ0}, {"N_repeat", 1000000000}});
  if (!n_chip ||
      !out.timed(lab, "drag_chip", "default", "drag",
                 {{"qubits", kQ0}, {"lamb", json::array({-1.5e-10})}, {"N_repeat", static_cast<long long>(*n_chip)}}))
    return;
  const auto width = out.maximum(lab, "width_s", "default", "rabi", {{"qubits", kQ0}, {"width", 1.0}});
  if (!width || !out.timed(lab, "rabi_width", "default", "rabi",
                           {{"qubits", kQ0}, {"width", *width}, {"drive_amp", json::array({0.2})}}))
    return;
  const auto n_cosh = out.maximum(lab, "N_repeat_cosh", "default", "drag", {{"qubits", kQ0}, {"N_repeat", 1000000000}});
  if (!n_cosh ||
      !out.timed(lab, "drag_cosh", "default", "drag",
                 {{"qubits", kQ0}, {"lamb", json::array({-1.5e-10})}, {"N_repeat", static_cast<long long>(*n_cosh)}}))
    return;
  const auto width_vedez = out.maximum(lab, "width_vedez_s", "vedez", "rabi", {{"qubits", kQ0}, {"width", 1.0}});
  if (!width_vedez || !out.timed(lab, "rabi_vedez", "vedez", "rabi",
                                 {{"qubits", kQ0}, {"width", *width_vedez}, {"drive_amp", json::array({0.2})}}))
    return;
  // The Measure gate beyond what the digitiser keeps, then at the longest.
  const std::string key = "gate.Measure.Q0.params.duration";
  if (!standin_update(lab.razud_port(), key, 1.0)) {
    out.error = "cannot write " + key;
    return;
  }
  const auto duration = out.maximum(lab, "duration_s", "default", "t1", {{"qubits", kQ0}, {"delay", json::array({0.0})}});
  if (!duration || !standin_update(lab.razud_port(), key, *duration)) {
    if (out.error.empty()) out.error = "cannot write " + key;
    return;
  }
  out.timed(lab, "t1_readout", "default", "t1", {{"qubits", kQ0}, {"delay", json::array({0.0})}});
}

// One round of BM_LargestRecord.
void largest_record(const fs::path& dir, Figures& out) {
  Lab lab(dir, {"default"});
  if (!lab.error().empty()) {
    out.error = lab.error();
    return;
  }
  const auto points = out.maximum(lab, "record_points", "default", "t1",
                                  {{"qubits", kQ0}, {"delay", std::vector<double>(400000, 0.0)}}, kRecordPoints);
  if (!points) return;
  const auto n = static_cast<std::size_t>(*points);
  std::vector<double> delays(n);
  for (std::size_t i = 0; i < n; ++i) delays[i] = 1e-4 * static_cast<double>(i) / static_cast<double>(n - 1);
  std::string rid;
  if (!out.timed(lab, "t1_record", "default", "t1", {{"qubits", kQ0}, {"delay", delays}}, &rid)) return;
  const auto t0 = Clock::now();
  const auto record = razud_request(lab.razud_port(), "get_data_by_rid", json::array({std::stoll(rid)}));
  if (!record || record->find("\"result\"") == std::string::npos) {
    out.error = "cannot read record " + rid;
    return;
  }
  out.seconds["read_record"].push_back(seconds_since(t0));
  out.maxima["record_mb"] = static_cast<double>(record->size()) / 1e6;
  std::fprintf(stderr, "read_record: %.1f s, %.1f MB (load %.1f)\n", out.seconds["read_record"].back(),
               out.maxima["record_mb"], load_average());
  // The largest sweep: the smallest point, one averaged IQ value.
  const json spectrum = {{"qubits", kQ0}, {"absolute", false}, {"signal", "iq_avg"}};
  auto sweep = spectrum;
  sweep["freq"] = std::vector<double>(990000, 0.0);
  const auto most = out.maximum(lab, "sweep_points", "default", "spectrum", sweep, kRecordPoints);
  if (!most) return;
  const auto m = static_cast<std::size_t>(*most);
  // Whole hertz, so that the list fits the request body's 8 MiB.
  std::vector<long long> offsets(m);
  for (std::size_t i = 0; i < m; ++i) offsets[i] = static_cast<long long>(i) - static_cast<long long>(m / 2);
  sweep["freq"] = offsets;
  // A sweep that passes the tools' check but whose first point shows a
  // longer record fails naming about how many points fit (a point's size
  // varies with its numbers' digits); a hundredth fewer are called, up to
  // three times.
  for (int attempt = 0; attempt < 3; ++attempt) {
    bench_support::reset_peak(lab.pid("default"));
    const auto answer = lab.client("default").call("spectrum", sweep);
    if (answer && !answer->error) {
      const double mb = bench_support::status_mb(lab.pid("default"), "VmHWM");
      out.seconds["spectrum_sweep"].push_back(answer->seconds);
      out.peaks["spectrum_sweep"] = std::max(out.peaks["spectrum_sweep"], mb);
      out.maxima["sweep_points_run"] = static_cast<double>(offsets.size());
      std::fprintf(stderr, "spectrum_sweep: %.1f s, %.0f MB at %zu points (load %.1f)\n", answer->seconds, mb,
                   offsets.size(), load_average());
      return;
    }
    std::smatch fit;
    if (!answer || !std::regex_search(answer->text, fit, kRecordFits)) {
      out.error = "spectrum_sweep: " + (answer ? answer->text.substr(0, 400) : "no answer");
      return;
    }
    const auto fits = std::stoll(fit[1]) / 100 * 99;
    offsets.resize(static_cast<std::size_t>(fits));
    for (long long i = 0; i < fits; ++i) offsets[static_cast<std::size_t>(i)] = i - fits / 2;
    sweep["freq"] = offsets;
  }
  out.error = "spectrum_sweep: no sweep of about the most points that fit ran in three calls";
}

// One round of BM_LongestS21.
void longest_s21(const fs::path& dir, Figures& out) {
  Lab lab(dir, {"default"});
  if (!lab.error().empty()) {
    out.error = lab.error();
    return;
  }
  const auto most =
      out.maximum(lab, "frequency_sample_num", "default", "s21", {{"qubits", kQ0}, {"frequency_sample_num", 1000000}});
  if (!most) return;
  out.timed(lab, "s21_record", "default", "s21",
            {{"qubits", kQ0}, {"frequency_sample_num", static_cast<long long>(*most)}});
}

// examples/calibration_readings.py on the record (or task) `id`, writing
// what it reads; whether it exited with status 0.
bool readings(const Lab& lab, const fs::path& dir, const std::string& tool, const std::string& id, bool task) {
  std::vector<std::string> args = {"/usr/bin/python3", kSource + "/examples/calibration_readings.py", tool, id,
                                   "--write"};
  if (task) args.emplace_back("--task");
  return Child(dir, args, lab.environment()).wait() == 0;
}

// One round of BM_CalibrationProcedure on `set`.
void calibration_procedure(const fs::path& dir, const std::string& set, Figures& out) {
  Lab lab(dir, {set});
  if (!lab.error().empty()) {
    out.error = lab.error();
    return;
  }
  const json qubits = json::array({"Q0", "Q1", "Q2", "Q3", "Q4", "Q5"});
  std::vector<double> amplitudes, offsets;
  for (int i = 0; i <= 40; ++i) amplitudes.push_back(i / 100.0);
  for (int i = 0; i <= 400; ++i) offsets.push_back(-2e-10 + i * 2e-12);
  const std::vector<std::pair<std::string, json>> steps = {
      {"rabi", {{"qubits", qubits}, {"width", 2e-8}, {"drive_amp", amplitudes}}},
      {"opt_pipulse", {{"qubits", qubits}}},
      {"drag", {{"qubits", qubits}, {"lamb", offsets}}},
  };
  const auto t0 = Clock::now();
  for (const auto& [tool, arguments] : steps) {
    std::string id;
    if (!out.timed(lab, set + "_" + tool, set, tool, arguments, &id)) return;
    if (!readings(lab, dir, tool, id, set == "vedez")) {
      out.error = set + ": the readings of " + tool + " " + id + " failed";
      return;
    }
  }
  out.seconds[set].push_back(seconds_since(t0));
  std::fprintf(stderr, "%s procedure: %.1f s (load %.1f)\n", set.c_str(), out.seconds[set].back(), load_average());
}

// Runs `rounds` rounds of `round` (each given a folder of its own) and
// reports their figures.
void run_rounds(benchmark::State& state, const std::string& name, int rounds,
                const std::function<void(const fs::path&, Figures&)>& round) {
  const fs::path dir = fs::temp_directory_path() / ("kv-limits-bench-" + std::to_string(::getpid()) + "-" + name);
  Figures figures;
  const double load_start = load_average();
  for (auto _ : state) {
    for (int r = 0; r < rounds && figures.error.empty(); ++r) round(dir / std::to_string(r), figures);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  figures.report(state, load_start);
}

void BM_CallsAtTheirMaxima(benchmark::State& state) { run_rounds(state, "maxima", kRounds, calls_at_their_maxima); }
BENCHMARK(BM_CallsAtTheirMaxima)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_LargestRecord(benchmark::State& state) { run_rounds(state, "record", kRecordRounds, largest_record); }
BENCHMARK(BM_LargestRecord)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_LongestS21(benchmark::State& state) { run_rounds(state, "s21", kRecordRounds, longest_s21); }
BENCHMARK(BM_LongestS21)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_CalibrationProcedure(benchmark::State& state) {
  run_rounds(state, "procedure", kProcedureRounds, [](const fs::path& dir, Figures& out) {
    for (const char* set : {"default", "vedez"}) {
      if (out.error.empty()) calibration_procedure(dir / set, set, out);
    }
  });
}
BENCHMARK(BM_CalibrationProcedure)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
