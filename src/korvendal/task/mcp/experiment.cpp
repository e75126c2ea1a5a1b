#include "korvendal/task/mcp/experiment.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/count_text.hpp"
#include "base/errors.hpp"
#include "base/heap.hpp"
#include "base/output.hpp"
#include "base/text.hpp"
#include "korvendal/task/mcp/bias_settings.hpp"
#include "korvendal/task/mcp/gate_settings.hpp"
#include "korvendal/task/mcp/longest_value.hpp"
#include "korvendal/task/mcp/measure_settings.hpp"
#include "korvendal/task/mcp/record_size.hpp"
#include "korvendal/task/mcp/setting_ranges.hpp"
#include "korvendal/task/mcp/tool_words.hpp"
#include "korvendal/task/mcp/acquisition_memory.hpp"
#include "korvendal/task/mcp/readout_window.hpp"
#include "korvendal/task/mcp/argument_ranges.hpp"
#include "korvendal/task/mcp/passed_checks.hpp"
#include "korvendal/task/mcp/point_time.hpp"
#include "korvendal/task/mcp/waveform_memory.hpp"
#include "korvendal/task/razud/lib/config.hpp"
#include "korvendal/task/razud/templates/readfreq.hpp"
#include "platform/razud/app.hpp"
#include "platform/razud/instrument_settings.hpp"
#include "platform/mcp/stop_signals.hpp"

namespace korvendal::task::mcp {

namespace {

using base::Value;

constexpr std::int64_t kDefaultMaxSweepPoints = 1000000;

// Experiment tool calls share process-wide state (template variables,
// recipe hooks, the output swap) while tool calls run on several threads,
// so they run one at a time. Waiting ends early for a cancelled call, and
// for any waiter once the program's stop is cancelled. A cancelled call
// never takes the lock, even a free one; nor does any once the program's
// stop is under way (platform::mcp::stopping): the call then waits for the
// cancel that the stop brings, rather than begin an experiment that the
// stop would end at once.
class ExperimentLock {
 public:
  static ExperimentLock& instance() {
    static ExperimentLock lock;
    return lock;
  }

  void acquire(const base::CancelToken& token) {
    const base::CancelToken program_stop = base::program_stop_token();
    const auto notify = [this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    };
    auto wake = token.on_cancel(notify);
    auto wake_at_stop = program_stop.on_cancel(notify);
    const auto given_up = [&] { return token.cancelled() || program_stop.cancelled(); };
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return given_up() || (!held_ && !platform::mcp::stopping()); });
    if (!given_up()) {
      held_ = true;
      return;
    }
    lock.unlock();
    token.throw_if_cancelled();
    program_stop.throw_if_cancelled();
  }

  void release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

struct Held {
  explicit Held(const base::CancelToken& token) { ExperimentLock::instance().acquire(token); }
  ~Held() { ExperimentLock::instance().release(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
};

// The length of a sweep parameter: a list's length, nothing otherwise.
std::optional<double> length_of(const base::Dict& args, const char* name) {
  const Value* v = args.find(Value(name));
  if (!v || !v->is_sequence()) return std::nullopt;
  return static_cast<double>(v->items().size());
}

std::optional<double> number_of(const base::Dict& args, const char* name) {
  const Value* v = args.find(Value(name));
  return v ? platform::razud::setting_number(*v) : std::nullopt;
}

// The delays of the Ramsey sweep: 0 up to `delay` in steps of
// 1 / delta / scale, as the template makes them.
std::optional<double> ramsey_points(const base::Dict& args) {
  const auto delay = number_of(args, "delay");
  const auto delta = number_of(args, "delta");
  const auto scale = number_of(args, "scale");
  if (!delay || !delta || !scale || *delta == 0 || *scale == 0) return std::nullopt;
  const double count = std::ceil(*delay / ((1.0 / *delta) / *scale));
  if (!std::isfinite(count)) return std::nullopt;
  return std::max(count, 0.0);
}

struct SweepRow {
  std::string_view tool;
  const char* qubits;                    // the parameter naming the qubits to measure
  std::vector<const char*> other_qubits; // further parameters naming qubits (none allowed)
  std::vector<const char*> parameters;   // what the count depends on, for the message
  std::optional<double> (*count)(const base::Dict&);
};

template <const char* A>
std::optional<double> list_of(const base::Dict& args) {
  return length_of(args, A);
}

template <const char* A, const char* B>
std::optional<double> grid_of(const base::Dict& args) {
  const auto a = length_of(args, A);
  const auto b = length_of(args, B);
  if (!a || !b) return std::nullopt;
  return *a * *b;
}

constexpr char kDriveAmp[] = "drive_amp";
constexpr char kDelay[] = "delay";
constexpr char kFreq[] = "freq";
constexpr char kBias[] = "bias";
constexpr char kReadBias[] = "read_bias";
constexpr char kPower[] = "power";
constexpr char kPulsePair[] = "pulsePair";
constexpr char kLamb[] = "lamb";

// Per experiment tool: how its arguments make its sweep (as its template
// builds the recipe; fixed sweeps count their points).
const std::vector<SweepRow>& sweep_table() {
  static const std::vector<SweepRow> rows = {
      {"s21", "qubits", {}, {"frequency_sample_num"},
       [](const base::Dict& a) -> std::optional<double> {
         const Value* n = a.find(Value("frequency_sample_num"));
         if (!n || !n->is_int()) return std::nullopt;
         return static_cast<double>(std::max<std::int64_t>(n->as_int(), 0));
       }},
      {"rabi", "qubits", {}, {"drive_amp"}, list_of<kDriveAmp>},
      {"ramsey", "qubits", {}, {"delay", "delta", "scale"}, ramsey_points},
      {"t1", "qubits", {}, {"delay"}, list_of<kDelay>},
      {"spectrum", "qubits", {}, {"freq"}, list_of<kFreq>},
      {"spectrum_2d", "qubits", {}, {"bias", "freq"}, grid_of<kBias, kFreq>},
      {"s21vsflux", "qubits_scan", {"qubits_read"}, {"read_bias", "freq"}, grid_of<kReadBias, kFreq>},
      {"singleshot", "qubits", {}, {}, [](const base::Dict&) -> std::optional<double> { return 2; }},
      {"drag", "qubits", {}, {"pulsePair", "lamb"}, grid_of<kPulsePair, kLamb>},
      {"opt_pipulse", "qubits", {}, {}, [](const base::Dict&) -> std::optional<double> { return 303; }},
      {"powershift", "qubits", {}, {"power", "freq"}, grid_of<kPower, kFreq>},
      {"delta", "qubits", {}, {}, [](const base::Dict&) -> std::optional<double> { return 303; }},
  };
  return rows;
}

const SweepRow* row_of(std::string_view tool) {
  for (const auto& row : sweep_table())
    if (row.tool == tool) return &row;
  return nullptr;
}

std::string names_text(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

// The elements of the chip on the measurement server: its qubits, in
// stored order, and (asked for only to explain a refusal) its couplers.
std::vector<std::string> names_in(const Value& v) {
  std::vector<std::string> out;
  if (!v.is_sequence()) return out;
  for (const auto& item : v.items())
    if (item.is_text()) out.push_back(item.as_text());
  return out;
}

std::vector<std::string> names_on_server(const platform::razud::Connection& server, const char* key) {
  return names_in(server.query(key));
}

std::string listed(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += base::repr_text(names[i]);
  }
  return out + "]";
}

// Refuses, naming it, a qubit list longer than the chip's, an element that
// is not a qubit of the chip (a coupler told apart) and one named twice.
// Linear in the list's length, and nothing is measured before it passes.
void check_qubits(std::string_view tool, const char* parameter, const Value& given,
                  const platform::razud::Connection& server, const std::vector<std::string>& chip) {
  const auto& items = given.items();
  const std::string where = std::string(tool) + ": " + parameter + ": ";
  if (items.size() > chip.size()) {
    throw base::ValueError(where + std::to_string(items.size()) + " names, more than the chip's " +
                           std::to_string(chip.size()) + " qubits " + listed(chip));
  }
  const std::unordered_set<std::string> known(chip.begin(), chip.end());
  std::unordered_set<std::string> seen;
  for (const auto& item : items) {
    if (!item.is_text()) {
      throw base::TypeError(where + "a qubit name must be a str, not " + item.type_name() + " " + item.repr());
    }
    const std::string& name = item.as_text();
    if (!known.count(name)) {
      const auto couplers = names_on_server(server, "measure.all_couplers");
      const bool coupler = std::find(couplers.begin(), couplers.end(), name) != couplers.end();
      throw base::ValueError(where + base::repr_text(name) +
                             (coupler ? " is a coupler, not a qubit" : " is not a qubit of the chip") +
                             "; the chip's qubits are " + listed(chip));
    }
    if (!seen.insert(name).second) throw base::ValueError(where + base::repr_text(name) + " is given twice");
  }
}

void check_sweep_size(std::string_view tool, const SweepRow& row, double points) {
  const std::int64_t limit = max_sweep_points();
  if (points > static_cast<double>(limit)) {
    const std::string what = row.parameters.empty() ? "the sweep" : "the sweep over " + names_text(row.parameters);
    throw base::ValueError(std::string(tool) + ": " + what + " has " + base::count_text(points) +
                           " points, more than the limit of " + std::to_string(limit) + " (option max_sweep_points)");
  }
}

// The time arguments of the experiments, in seconds: how long a pulse
// plays (its width or its plateau) or a wait lasts. Every value (a number,
// or each entry of a list) must be a finite time of at least 0 seconds: a
// negative plateau plays nothing at all, and the task would record an
// undriven qubit as if it had measured something. (How long a wait may be
// beside the rest of a point: point_time.hpp.) A bool is no time.
struct TimeRow {
  std::string_view tool;
  const char* parameter;
};

const TimeRow kTimes[] = {
    {"rabi", "width"}, {"ramsey", "delay"}, {"t1", "delay"}, {"spectrum", "duration"}, {"spectrum_2d", "duration"},
};

void check_times(std::string_view tool, const base::Dict& args) {
  for (const auto& row : kTimes) {
    if (row.tool != tool) continue;
    const Value* given = args.find(Value(row.parameter));
    if (!given) continue;
    const std::string where = std::string(tool) + ": " + row.parameter;
    const auto check = [&](const Value& v) {
      // Values that are no number (but a bool) are left to the
      // experiment's own check.
      if (!v.is_bool() && !v.is_number()) return;
      const double x = platform::razud::setting_number(v).value_or(std::numeric_limits<double>::quiet_NaN());
      if (!(x >= 0))
        throw base::ValueError(where + " must be a time of at least 0 seconds, got " + v.repr());
    };
    if (given->is_sequence()) {
      for (const auto& v : given->items()) check(v);
    } else {
      check(*given);
    }
  }
}

// The whole-number counts of the experiments: how many times a block of
// pulses is played. A negative count plays nothing at all, and the task
// would record an undriven qubit as if it had measured something.
struct CountRow {
  std::string_view tool;
  const char* parameter;
};

const CountRow kCounts[] = {
    {"drag", "N_repeat"},
};

void check_counts(std::string_view tool, const base::Dict& args) {
  for (const auto& row : kCounts) {
    if (row.tool != tool) continue;
    const Value* given = args.find(Value(row.parameter));
    // Values that are no whole number (but a bool) are left to the
    // experiment's own check.
    if (given && given->is_bool())
      throw base::ValueError(std::string(tool) + ": " + row.parameter + " must be a whole number, got " + given->repr());
    if (given && given->is_int() && given->as_int() < 0)
      throw base::ValueError(std::string(tool) + ": " + row.parameter + " must not be negative, got " + given->repr());
  }
}

// Arguments that a tool may leave unset (none) although its experiment
// needs them, and what to give.
struct UnsetRow {
  std::string_view tool;
  const char* parameter;
  const char* hint;
};

const UnsetRow kUnset[] = {
    {"s21vsflux", "freq", templates::readfreq::kFreqHint},
    {"s21vsflux", "read_bias", templates::readfreq::kReadBiasHint},
};

void check_unset(std::string_view tool, const base::Dict& args) {
  for (const auto& row : kUnset) {
    if (row.tool != tool) continue;
    const Value* given = args.find(Value(row.parameter));
    if (!given || given->is_none())
      throw base::ValueError(std::string(tool) + ": " + row.parameter + " is not given; " + row.hint);
  }
}

// Arguments that must not be empty besides the qubits to measure and the
// sweeps, and what an empty one leaves out. (A workflow run could not even
// be handed an empty list or text as key=value.)
struct EmptyRow {
  std::string_view tool;
  const char* parameter;
  const char* why;
};

const EmptyRow kEmpty[] = {
    {"s21vsflux", "qubits_read", "no qubits to read"},
    {"spectrum", "signal", "name the signal to record, such as 'population'"},
};

bool is_empty(const Value* v) {
  if (!v) return false;
  if (v->is_sequence()) return v->items().empty();
  return v->is_text() && v->as_text().empty();
}

void check_empty(std::string_view tool, const SweepRow& row, const base::Dict& args) {
  const auto refuse = [&](const char* parameter, const char* why) {
    throw base::ValueError(std::string(tool) + ": " + parameter + " is empty: " + why);
  };
  if (is_empty(args.find(Value(row.qubits)))) refuse(row.qubits, "no qubits to measure");
  for (const auto& e : kEmpty)
    if (e.tool == tool && is_empty(args.find(Value(e.parameter)))) refuse(e.parameter, e.why);
  for (const char* parameter : row.parameters)
    if (is_empty(args.find(Value(parameter)))) refuse(parameter, "the sweep has no point to measure");
}

void check_experiment_qubits(std::string_view tool, const SweepRow& row, const base::Dict& args) {
  std::vector<const char*> parameters = {row.qubits};
  parameters.insert(parameters.end(), row.other_qubits.begin(), row.other_qubits.end());
  std::optional<platform::razud::Connection> server;
  std::vector<std::string> chip;
  for (const char* parameter : parameters) {
    const Value* given = args.find(Value(parameter));
    if (!given || !given->is_sequence()) continue;  // none, or left to the experiment's own check
    if (!server) {
      // The process's shared link: no connection of its own per call.
      server.emplace(platform::razud::app::s);
      server->login();
      // The registry export that the experiment starts with asks for the
      // newest snapshot: asked in the same round trip, the call's read memo
      // answers it then.
      const Value all_qubits = server->query_and_lookup("measure.all_qubits", 1);
      check_chip_qubits(tool, all_qubits);
      chip = names_in(all_qubits);
    }
    check_qubits(tool, parameter, *given, *server, chip);
  }
}

}  // namespace

Value run_experiment(const std::function<Value()>& entry) {
  const base::CancelToken token = base::current_cancel_token();
  Held held(token);
  base::SuppressStdout silence;
  // An experiment's sweep and records can take much memory for a moment:
  // what it freed goes back to the system when it ends, once the process
  // has grown by much since the last time.
  struct Release {
    ~Release() { base::release_freed_memory_after_growth(); }
  } release;
  return entry();
}

std::int64_t max_sweep_points() {
  const Value v = config::get_config_value("max_sweep_points", config::Cast::Int, std::nullopt,
                                           Value(kDefaultMaxSweepPoints));
  if (!v.is_int() || v.as_int() <= 0)
    throw base::ValueError("option max_sweep_points must be a positive integer, not " + v.repr());
  return v.as_int();
}

std::optional<double> sweep_points(std::string_view tool, const base::Dict& args) {
  const SweepRow* row = row_of(tool);
  return row ? row->count(args) : std::nullopt;
}

std::vector<const char*> sweep_parameters(std::string_view tool) {
  const SweepRow* row = row_of(tool);
  return row ? row->parameters : std::vector<const char*>{};
}

void check_experiment_arguments(std::string_view tool, const base::Dict& args, const base::Dict* played) {
  const SweepRow* row = row_of(tool);
  if (!row) return;
  const base::Dict& plays = played ? *played : args;
  check_unset(tool, args);
  check_empty(tool, *row, args);
  check_counts(tool, args);
  if (const auto points = row->count(plays)) check_sweep_size(tool, *row, *points);
  check_times(tool, args);
  const WaveformMemoryReads ahead = read_waveform_memory(tool, plays);
  check_experiment_qubits(tool, *row, args);
  // (The qubits have passed their check: a list not read for ahead is read
  // now.)
  const WaveformMemoryReads later = ahead.complete ? WaveformMemoryReads{} : read_waveform_memory(tool, plays, false);
  const WaveformMemoryReads& reads = ahead.complete ? ahead : later;
  check_unless_passed(tool, args, plays, reads, [&] {
    check_measure_settings(tool, reads);
    check_bias_settings(tool, reads);
    check_gate_settings(tool, reads);
    const ToneBands bands = check_setting_ranges(tool, plays, reads);
    check_argument_ranges(tool, plays, bands);
    check_point_time(tool, plays, reads);
    check_record_size(tool, plays, reads);
    check_acquisition_memory(tool, plays, reads);
    check_readout_windows(tool, plays, reads);
    check_waveform_memory(tool, plays, reads);
  });
}

Value call_experiment(std::string_view tool, const base::Dict& args, const std::function<Value()>& entry,
                      const base::Dict* played) {
  try {
    check_experiment_arguments(tool, args, played);
    return run_experiment(entry);
  } catch (const base::Error& e) {
    raise_in_tool_words(tool, e);
  }
}

}  // namespace korvendal::task::mcp
