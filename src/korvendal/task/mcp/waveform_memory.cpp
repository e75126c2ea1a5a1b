#include "korvendal/task/mcp/waveform_memory.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <cstdint>
#include <cmath>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/count_text.hpp"
#include "base/digit_ranges.hpp"
#include "base/errors.hpp"
#include "base/text.hpp"
#include "korvendal/task/mcp/bias_settings.hpp"
#include "korvendal/task/mcp/gate_settings.hpp"
#include "korvendal/task/mcp/longest_value.hpp"
#include "korvendal/task/razud/lib/config.hpp"
#include "korvendal/task/utils/arch/family/played_set.hpp"
#include "platform/razud/app.hpp"
#include "platform/razud/client.hpp"
#include "platform/razud/instrument_settings.hpp"

namespace korvendal::task::mcp {

namespace {

using base::most_beside;

using base::Value;

// How the tool's argument shapes the "R" pulses on the drive channels.
enum class Role { None, Width, Plateau, Repeat };

struct Row {
  std::string_view tool;
  const char* drive_qubits;              // the parameter naming the driven qubits; nullptr: no drive
  std::vector<const char*> read_qubits;  // the first of these given names the read qubits
  double pulses = 0;                     // "R" pulses back to back (per repetition for Repeat)
  const char* argument = nullptr;
  Role role = Role::None;
};

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"rabi", "qubits", {"qubits"}, 2, "width", Role::Width},
      {"spectrum", "qubits", {"qubits"}, 1, "duration", Role::Plateau},
      {"spectrum_2d", "qubits", {"qubits"}, 1, "duration", Role::Plateau},
      {"drag", "qubits", {"qubits"}, 3, "N_repeat", Role::Repeat},
      {"ramsey", "qubits", {"qubits"}, 2},
      {"t1", "qubits", {"qubits"}, 2},
      {"singleshot", "qubits", {"qubits"}, 2},
      {"opt_pipulse", "qubits", {"qubits"}, 30},
      {"delta", "qubits", {"qubits"}, 60},
      {"s21", nullptr, {"qubits"}},
      {"s21vsflux", nullptr, {"qubits_read", "qubits_scan"}},
      {"powershift", nullptr, {"qubits"}},
  };
  return table;
}

// What the qubit check reads (with the newest snapshot).
constexpr const char* kAllQubits = "measure.all_qubits";
// The settings of the circuit builders.
constexpr const char* kMeasure = "measure";
// The most qubit names read for ahead of the qubit check.
constexpr std::size_t kMostAhead = 256;

// The gate library's defaults where the tree has no entry.
constexpr double kWidth = 5e-09, kPlateau = 0.0, kRingUpTime = 5e-08, kEdgeTime = 5e-09;

// What a long shaped pulse costs a point: its envelope changes at every
// sample, so the simulation steps through it (bench/dynamics
// BM_ShapedPulse, bench/drag_repeat BM_LongestPulse, on a loaded machine).
// A refusal of a width says it, since a chip of a larger memory takes
// pulses that run for minutes.
constexpr const char* kShapedPulseTime = "; a shaped pulse takes about 0.7 to 1.6 s per ms of its length to simulate";

// What an element's waveform channels hold, as the server answers it.
struct Memory {
  std::string element, channel;
  double samples = 0, rate = 0;
  // The longest stretch that fits, with room for a sample at either end
  // (the pulses' edges are placed on the channel's clock).
  double room() const { return (samples - 2) / rate; }
  // The most whole samples each of `count` pulses may take: a pulse held on
  // its own takes its length's samples rounded to a whole one, so that
  // `count` pulses of at most this many fit however they are spaced.
  double per_pulse(double count) const { return std::floor((samples - 2) / count); }
  // The whole samples a pulse of `length` seconds takes at most (but for
  // the rounding of the sums that made the length, a millionth of a sample).
  double samples_of(double length) const { return std::max(0.0, std::ceil(length * rate - 1e-6)); }
  std::string holds() const {
    return ", whose waveform memory holds " + count_text(samples) + " samples, " + base::repr_real(samples / rate) +
           " s at " + base::repr_real(rate) + " samples per second";
  }
  static std::string count_text(double n) { return base::count_text(n); }
};

std::optional<Memory> memory_of(const Value& answer, const std::string& element) {
  if (!answer.is_dict()) return std::nullopt;
  const Value* e = answer.as_dict().find(Value(element));
  if (e == nullptr || !e->is_dict()) return std::nullopt;
  const Value* channel = e->as_dict().find(Value("channel"));
  const Value* samples = e->as_dict().find(Value("samples"));
  const Value* rate = e->as_dict().find(Value("rate"));
  // (NaN: no rate, which the settings' check refuses.)
  const double clock = rate ? platform::razud::setting_number(*rate).value_or(NAN) : NAN;
  if (!channel || !channel->is_text() || !samples || !samples->is_int() || !platform::razud::rate_in_range(clock)) {
    return std::nullopt;
  }
  return Memory{element, channel->as_text(), static_cast<double>(samples->as_int()), clock};
}

// A gate setting as the gate library takes it: its default when absent or
// None, nothing when it is no finite number (the library reports that).
std::optional<double> setting(const Value& params, const char* key, std::optional<double> fallback) {
  if (!params.is_dict()) return fallback;
  const Value* v = params.as_dict().find(Value(key));
  if (v == nullptr || v->is_none()) return fallback;
  return platform::razud::setting_number(*v);
}

std::vector<std::string> names(const base::Dict& args, const char* parameter) {
  std::vector<std::string> out;
  const Value* v = parameter ? args.find(Value(parameter)) : nullptr;
  if (v == nullptr || !v->is_sequence()) return out;
  for (const auto& item : v->items())
    if (item.is_text()) out.push_back(item.as_text());
  return out;
}

std::string pulses_text(double n) {
  return n == 1 ? "one pulse" : n == 2 ? "two pulses" : n == 3 ? "three pulses" : Memory::count_text(n) + " pulses";
}

[[noreturn]] void refuse(std::string_view tool, const std::string& entry, const std::string& range,
                         const std::string& why, const Value& given) {
  throw base::ValueError(std::string(tool) + ": " + entry + " must be " + range + " (" + why + "), got " +
                         given.repr());
}

std::string time_range(double most) {
  return "a time from 0 to " + base::repr_real(down_to_digits(most)) + " seconds";
}

// The calibrated "R" pulse of a driven qubit and where it plays.
struct Drive {
  std::string qubit;
  std::string set;  // the tree key of the settings set its "R" gate plays
  Memory memory;
  double width = 0, plateau = 0;
  Value width_given, plateau_given;
  std::string where() const { return "the drive channel of " + qubit + " (" + memory.channel + ")"; }
};

// The drive of `qubit` whose "R" gate has the settings `params`; nothing
// when they are no times the gate library would take.
std::optional<Drive> drive_of(const std::string& qubit, const std::string& set, const Memory& memory,
                             const Value& params) {
  const auto width = setting(params, "width", kWidth), plateau = setting(params, "plateau", kPlateau);
  if (!width || !plateau || *width < 0 || *plateau < 0) return std::nullopt;
  const auto given = [&](const char* key, double fallback) {
    const Value* v = params.is_dict() ? params.as_dict().find(Value(key)) : nullptr;
    return v && !v->is_none() ? *v : Value(fallback);
  };
  return Drive{qubit, set, memory, *width, *plateau, given("width", kWidth), given("plateau", kPlateau)};
}

// The argument's value as a number (the largest of a list), if it is one.
std::optional<double> argument_of(const base::Dict& args, const Row& row, Value* given) {
  const Value* v = row.argument ? args.find(Value(row.argument)) : nullptr;
  if (v == nullptr) return std::nullopt;
  std::optional<double> most;
  const auto take = [&](const Value& x) {
    const auto number = platform::razud::setting_number(x);
    if (!number) return;
    if (!most || *number > *most) {
      most = *number;
      *given = x;
    }
  };
  if (v->is_sequence()) {
    for (const auto& x : v->items()) take(x);
  } else {
    take(*v);
  }
  return most;
}

// The pulses at the argument's least (0 s, at most one repetition) must fit
// already; else the gate's longer setting is what makes them long, and
// either setting is up to what the other leaves.
void check_calibration(const Row& row, const Drive& d, std::optional<double> argument) {
  double count = row.pulses, width = d.width, plateau = d.plateau;
  if (row.role == Role::Width) width = 0;
  if (row.role == Role::Plateau) plateau = 0;
  if (row.role == Role::Repeat) count *= std::min(argument.value_or(1), 1.0);
  if (!(count > 0)) return;
  const double per = d.memory.per_pulse(count) / d.memory.rate;
  // The larger of the settings that the argument leaves to the gate first.
  const bool width_first = row.role != Role::Width && (row.role == Role::Plateau || width >= plateau);
  for (const bool blame_width : {width_first, !width_first}) {
    if (blame_width ? row.role == Role::Width : row.role == Role::Plateau) continue;
    const double most = most_beside(per, blame_width ? plateau : width);
    if ((blame_width ? width : plateau) <= most) continue;
    const std::string entry = d.set + "." + (blame_width ? "width" : "plateau");
    refuse(row.tool, entry, time_range(most),
           std::string(row.tool) + " plays " + pulses_text(count) + " of the \"R\" gate's width plus plateau on " +
               d.where() + d.memory.holds() + (blame_width ? kShapedPulseTime : ""),
           blame_width ? d.width_given : d.plateau_given);
  }
}

// The longest value of the tool's argument that fits on this drive, and
// why; nothing when any value fits.
std::optional<std::pair<double, std::string>> argument_most(const Row& row, const Drive& d) {
  const double per = d.memory.per_pulse(row.pulses) / d.memory.rate;
  const std::string on = " on " + d.where() + d.memory.holds();
  switch (row.role) {
    case Role::Width:
      return std::make_pair(most_beside(per, d.plateau),
                            std::string(row.tool) + " plays " + pulses_text(row.pulses) +
                                " of width plus the \"R\" gate's plateau (" + base::repr_real(d.plateau) + " s)" + on +
                                kShapedPulseTime);
    case Role::Plateau:
      return std::make_pair(most_beside(per, d.width),
                            std::string(row.tool) + " plays " + pulses_text(row.pulses) + " of " + row.argument +
                                " plus the \"R\" gate's width (" + base::repr_real(d.width) + " s)" + on);
    case Role::Repeat: {
      const double held = row.pulses * d.memory.samples_of(d.width + d.plateau);
      if (!(held > 0)) return std::nullopt;
      return std::make_pair(std::floor((d.memory.samples - 2) / held),
                            std::string(row.tool) + " plays " + pulses_text(row.pulses) + " of " +
                                base::repr_real(d.width + d.plateau) + " s per repetition" + on);
    }
    case Role::None: break;
  }
  return std::nullopt;
}

// The pulses of one point on `qubits` driven qubits against the option
// max_pulses: the most repetitions for a tool that repeats its pulses (and
// why), and a refusal of a tool whose fixed pulses are more than it allows.
std::optional<std::pair<double, std::string>> pulses_most(const Row& row, std::size_t qubits) {
  if (qubits == 0 || !(row.pulses > 0)) return std::nullopt;
  const double most = static_cast<double>(max_pulses());
  const double per_point = row.pulses * static_cast<double>(qubits);
  const std::string on =
      qubits == 1 ? std::string(" on one qubit") : " on each of " + std::to_string(qubits) + " qubits";
  const std::string limit = "one point plays at most " + Memory::count_text(most) + " pulses (option max_pulses)";
  if (row.role == Role::Repeat) {
    return std::make_pair(std::floor(most / per_point), std::string(row.tool) + " plays " +
                                                            pulses_text(row.pulses) + " per repetition" + on +
                                                            ", and " + limit);
  }
  if (per_point > most) {
    throw base::ValueError(std::string(row.tool) + " plays " + pulses_text(row.pulses) + on + ", " +
                           Memory::count_text(per_point) + " in all, but " + limit);
  }
  return std::nullopt;
}

void check_drives(const Row& row, const base::Dict& args, const std::vector<Drive>& drives, std::size_t driven) {
  Value given;
  const std::optional<double> argument = argument_of(args, row, &given);
  for (const Drive& d : drives) check_calibration(row, d, argument);
  auto pulses = pulses_most(row, driven);
  if (!argument) return;
  std::optional<std::pair<double, std::string>> least;
  for (const Drive& d : drives) {
    auto most = argument_most(row, d);
    if (most && (!least || most->first < least->first)) least = std::move(most);
  }
  // (Where both allow the same, the channel's memory is named.)
  if (pulses && (!least || pulses->first < least->first)) least = std::move(pulses);
  if (!least || *argument <= least->first) return;
  const std::string range = row.role == Role::Repeat
                                ? "a whole number from 0 to " + Memory::count_text(least->first)
                                : time_range(least->first);
  refuse(row.tool, row.argument, range, least->second, given);
}

// A read qubit's readout on its line: the Measure gate's duration (or its
// ring-up, when longer) and its rising edge.
void check_readout(const Row& row, const std::string& qubit, const Value& params, const Memory& line) {
  const auto duration = setting(params, "duration", std::nullopt);
  const auto ring_up = setting(params, "ring_up_time", kRingUpTime);
  const auto edge = setting(params, "rsing_edge_time", kEdgeTime);
  if (!duration || !ring_up || !edge) return;
  const bool blame_ring_up = *ring_up > *duration;
  const double most = most_beside(line.room(), *edge);
  if (std::max(*duration, *ring_up) <= most) return;
  const char* key = blame_ring_up ? "ring_up_time" : "duration";
  refuse(row.tool, "gate.Measure." + qubit + ".params." + key, time_range(most),
         "the readout of " + qubit + " plays for its duration plus its rising edge (" + base::repr_real(*edge) +
             " s) on the readout line " + line.element + " (" + line.channel + ")" + line.holds(),
         params.as_dict().at(Value(key)));
}

// The pulses against what the reads found.
void check_read(const Row& row, const base::Dict& args, const WaveformMemoryReads& reads) {
  const Value& memory = *reads.answers[0];
  const auto answer = [&](std::size_t i) -> const Value* {
    return i < reads.answers.size() && reads.answers[i] ? &*reads.answers[i] : nullptr;
  };
  const auto& driven = reads.driven;
  const auto& read = reads.read;

  std::vector<Drive> drives;
  for (std::size_t i = 0; i < driven.size(); ++i) {
    const Value* params = answer(1 + i);
    const auto m = memory_of(memory, driven[i]);
    if (!params || !m) continue;
    if (auto d = drive_of(driven[i], reads.drive_set(i), *m, *params)) drives.push_back(std::move(*d));
  }
  check_drives(row, args, drives, driven.size());

  for (std::size_t i = 0; i < read.size(); ++i) {
    const Value* params = answer(1 + driven.size() + 2 * i);
    const Value* probe = answer(2 + driven.size() + 2 * i);
    if (!params || !params->is_dict() || !probe || !probe->is_text()) continue;
    if (const auto line = memory_of(memory, probe->as_text())) check_readout(row, read[i], *params, *line);
  }
}

const Row* row_of(std::string_view tool) {
  for (const auto& row : rows())
    if (row.tool == tool) return &row;
  return nullptr;
}

// The reads of the circuit builders' settings: "measure", and the flux
// biases of the elements the chip listed last time (read_bias_settings
// reads those of others after them).
class SettingReads {
 public:
  SettingReads() : guessed_(bias_elements_guess()) {
    guessed_args_.reserve(guessed_.size());
    for (const auto& e : guessed_) guessed_args_.push_back(base::List{Value(e + ".biaslst")});
  }
  // Appends them to `requests` (which refer to this object's arguments).
  void add_to(std::vector<platform::razud::Transport::Request>& requests) const {
    requests.push_back({"query", measure_, no_kwargs_});
    for (const auto& args : guessed_args_) requests.push_back({"query", args, no_kwargs_});
  }
  // Their outcomes, moved from the end of `outcomes`.
  std::vector<platform::razud::Transport::Outcome> split_from(std::vector<platform::razud::Transport::Outcome>& outcomes) const {
    const auto from = outcomes.end() - static_cast<std::ptrdiff_t>(guessed_.size() + 1);
    std::vector<platform::razud::Transport::Outcome> taken(std::make_move_iterator(from),
                                                           std::make_move_iterator(outcomes.end()));
    outcomes.erase(from, outcomes.end());
    return taken;
  }
  // Takes their outcomes (in the order added) into `out`.
  void take(WaveformMemoryReads& out, std::vector<platform::razud::Transport::Outcome> outcomes) {
    if (outcomes.front().ok) out.measure = std::move(outcomes.front().result);
    outcomes.erase(outcomes.begin());
    read_bias_settings(out, std::move(guessed_), std::move(outcomes));
    read_gate_settings(out);
  }

 private:
  const base::List measure_{Value(kMeasure)};
  const base::Dict no_kwargs_;
  std::vector<std::string> guessed_;
  std::vector<base::List> guessed_args_;
};

// The answers of "waveform_memory" and of the gates' and lines' reads
// (after the qubit check's two), into `out`.
void take_answers(WaveformMemoryReads& out, std::vector<platform::razud::Transport::Outcome>& outcomes) {
  for (std::size_t i = 2; i < outcomes.size(); ++i)
    out.answers.push_back(outcomes[i].ok ? std::optional<Value>(std::move(outcomes[i].result)) : std::nullopt);
  // (Each "R" entry down to the set it plays.)
  for (std::size_t i = 0; i < out.driven.size(); ++i) {
    std::optional<Value> none;
    auto& answer = 1 + i < out.answers.size() ? out.answers[1 + i] : none;
    out.drive_sets.push_back(arch::family::played_key(answer ? *answer : Value(), "gate.R." + out.driven[i]));
    if (!answer) continue;
    const Value* params = answer->is_dict() ? arch::family::played_set(answer->as_dict()).params : nullptr;
    answer = params ? std::optional<Value>(*params) : std::nullopt;
  }
}

}  // namespace

std::string WaveformMemoryReads::drive_set(std::size_t i) const {
  if (i < drive_sets.size()) return drive_sets[i];
  return "gate.R." + (i < driven.size() ? driven[i] : std::string("?")) + ".params";
}

WaveformMemoryReads read_waveform_memory(std::string_view tool, const base::Dict& args, bool ahead) {
  WaveformMemoryReads out;
  const Row* row = row_of(tool);
  if (!row) return out;
  // Ahead of the qubit check, a list that it refuses anyway (too long for
  // any chip asked about here, or naming a qubit twice) is not read for.
  const auto given = [&](const char* parameter) -> std::size_t {
    const Value* v = parameter ? args.find(Value(parameter)) : nullptr;
    return v && v->is_sequence() ? v->items().size() : 0;
  };
  std::size_t count = given(row->drive_qubits);
  for (const char* parameter : row->read_qubits) count += given(parameter);
  if (ahead && count > kMostAhead) return out;
  out.driven = names(args, row->drive_qubits);
  for (const char* parameter : row->read_qubits) {
    out.read = names(args, parameter);
    if (!out.read.empty()) break;
  }
  if (ahead) {
    for (const auto* list : {&out.driven, &out.read}) {
      if (std::unordered_set<std::string>(list->begin(), list->end()).size() != list->size()) return {};
    }
  }
  out.complete = true;
  if (out.driven.empty() && out.read.empty()) return out;
  // What the qubit check reads next, then the chip's memory, each driven
  // qubit's "R" gate, each read qubit's Measure gate and readout line.
  std::vector<std::string> keys{kAllQubits};
  for (const auto& q : out.driven) keys.push_back("gate.R." + q);
  for (const auto& q : out.read) {
    keys.push_back("gate.Measure." + q + ".params");
    keys.push_back(q + ".probe");
  }
  const base::List none;
  const base::Dict no_kwargs, newest{{Value("limit"), Value(std::int64_t{1})}};
  std::vector<base::List> key_args;
  key_args.reserve(keys.size());
  for (const auto& k : keys) key_args.push_back(base::List{Value(k)});
  std::vector<platform::razud::Transport::Request> requests{{"query", key_args[0], no_kwargs},
                                                            {"lookup", none, newest},
                                                            {"waveform_memory", none, no_kwargs}};
  for (std::size_t i = 1; i < key_args.size(); ++i) requests.push_back({"query", key_args[i], no_kwargs});
  const platform::razud::Connection server(platform::razud::app::s);
  // The tree that this process's last task on the server started with:
  // while the server's tree is still that one (its id asked beside the
  // first reads), the circuit builders' settings are taken from it, and
  // else read from the server.
  const std::string server_key = server.server_key();
  const std::string held_id = platform::razud::kept_tree_id(server_key);
  const std::shared_ptr<const Value> held = held_id.empty() ? nullptr : platform::razud::kept_tree(server_key, held_id);
  const bool ask_id = held && held->is_dict();
  std::optional<SettingReads> settings;
  if (ask_id) {
    requests.push_back({"tree_id", none, no_kwargs});
  } else {
    settings.emplace().add_to(requests);
  }
  auto outcomes = server.read_together(requests);
  if (outcomes.size() != requests.size()) return out;
  if (ask_id) {
    const auto& id = outcomes.back();
    const bool same = id.ok && id.result.is_text() && id.result.as_text() == held_id;
    outcomes.pop_back();
    take_answers(out, outcomes);
    if (same && settings_from_tree(out, held, held_id)) {
      read_gate_settings(out);
      return out;
    }
    // (Another tree: read in a round trip of their own.)
    std::vector<platform::razud::Transport::Request> later;
    settings.emplace().add_to(later);
    auto read = server.read_together(later);
    if (read.size() != later.size()) return out;
    settings->take(out, std::move(read));
    return out;
  }
  auto taken = settings->split_from(outcomes);
  take_answers(out, outcomes);
  settings->take(out, std::move(taken));
  return out;
}

std::optional<PulseArgument> pulse_argument(std::string_view tool) {
  const Row* row = row_of(tool);
  if (!row || (row->role != Role::Width && row->role != Role::Plateau)) return std::nullopt;
  return PulseArgument{row->argument, row->role == Role::Width};
}

double r_pulses(std::string_view tool) {
  const Row* row = row_of(tool);
  return row ? row->pulses : 0;
}

std::int64_t max_pulses() {
  const Value v = config::get_config_value("max_pulses", config::Cast::Int, std::nullopt, Value(kDefaultMaxPulses));
  if (!v.is_int() || v.as_int() <= 0)
    throw base::ValueError("option max_pulses must be a positive integer, not " + v.repr());
  return v.as_int();
}

std::optional<double> most_argument(std::string_view tool, const base::Value& gate_params, const ChannelMemory& memory,
                                    std::size_t qubits) {
  const Row* row = row_of(tool);
  if (!row || row->role == Role::None) return std::nullopt;
  const auto d = drive_of("Q", "gate.R.Q.params", Memory{"", "", memory.samples, memory.rate}, gate_params);
  if (!d) return std::nullopt;
  auto most = argument_most(*row, *d);
  if (const auto pulses = pulses_most(*row, qubits); pulses && (!most || pulses->first < most->first)) most = pulses;
  if (!most) return std::nullopt;
  return row->role == Role::Repeat ? most->first : down_to_digits(most->first);
}

void check_waveform_memory(std::string_view tool, const base::Dict& args, const WaveformMemoryReads& ahead) {
  const Row* row = row_of(tool);
  if (!row) return;
  // (The qubits have passed their check: a list not read for ahead is now.)
  const WaveformMemoryReads reads = ahead.complete ? WaveformMemoryReads{} : read_waveform_memory(tool, args, false);
  const WaveformMemoryReads& r = ahead.complete ? ahead : reads;
  if (r.answers.empty() || !r.answers[0] || !r.answers[0]->is_dict()) return;
  check_read(*row, args, r);
}

}  // namespace korvendal::task::mcp
