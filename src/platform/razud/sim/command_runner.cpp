#include "platform/razud/sim/command_runner.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "base/cancel.hpp"
#include "base/errors.hpp"
#include "platform/razud/backend.hpp"
#include "platform/razud/instrument_settings.hpp"
#include "platform/razud/record_window.hpp"
#include "platform/razud/sim/breakpoints.hpp"
#include "platform/razud/sim/chip_model.hpp"
#include "platform/razud/sim/column_weight.hpp"
#include "platform/razud/sim/dynamics.hpp"
#include "platform/razud/sim/finite_guard.hpp"
#include "platform/razud/sim/played_check.hpp"
#include "platform/razud/sim/readout.hpp"
#include "platform/razud/sim/readout_chain.hpp"
#include "platform/razud/sim/rng.hpp"
#include "platform/razud/tree.hpp"
#include "platform/razud/waveform_memory.hpp"
#include "base/text.hpp"

namespace platform::razud::sim {

namespace vz = platform::vuzave;

namespace {

[[noreturn]] void fail(const std::string& text) { throw base::RuntimeError(text); }

double real_or(const base::Dict& d, const char* key, double fallback) {
  const base::Value* v = d.find(base::Value(key));
  return v != nullptr && v->is_real_like() ? v->to_real() : fallback;
}

// One demodulation column of an AD channel.
struct Column {
  Demod demod;
  double t0 = 0;     // capture time: the weight's time origin
  double when = 0;   // record time where the column's samples begin: the qubits' state is taken there
  double phi = 0, threshold = 0;
  std::size_t id = 0;  // the column of the line's response
  // What the demodulation keeps of a sample's white noise: sqrt(sum w^2) / n
  // over its n samples (1 / sqrt(n) for unit weights).
  double noise = 0;
};

struct Acquisition {
  std::string name;
  const AdChannel* settings = nullptr;
  const LineModel* line = nullptr;
  std::vector<Column> columns;
  std::vector<double> triggers{0.0};  // trigger times of the windows of a shot
  double record_t0 = 0;               // record time of sample 0, from its trigger
  double raw_when = 0;                // where a raw trace's qubits' state is taken
  double reference = 0;               // where down-conversion and demodulation count from
  std::size_t samples = 0;
  std::shared_ptr<const LineResponse> response;
  std::vector<double> biases;  // per qubit of the line, during the record
};

bool sub_triggered(const std::string& channel) { return channel.starts_with("NS_DDS2."); }

// The bias each qubit of the line holds while the record is taken: its idle
// bias plus its Z waveforms' mean over the record of every window.
std::vector<double> capture_biases(const ChipModel& chip, const LineModel& line, const DeviceState& state,
                                   const std::vector<double>& triggers, double t0, double length) {
  constexpr int kPoints = 64;
  std::vector<double> out;
  out.reserve(line.qubits.size());
  // The record's times, the same for every qubit of the line: made once,
  // for the first qubit that a waveform biases.
  std::vector<double> grid, part;
  bool gridded = false;
  for (const std::string& name : line.qubits) {
    const QubitModel& q = chip.qubits.at(name);
    double bias = q.truth.idle_bias;
    if (q.ch_z) {
      double sum = 0;
      bool biased = false;
      for (const DeviceState::Played& p : state.waveforms) {
        if (!p.wave || !p.device_channel || *p.device_channel != *q.ch_z) continue;
        if (!gridded) {
          gridded = true;
          grid.reserve(triggers.size() * kPoints);
          for (double trigger : triggers) {
            for (int k = 0; k < kPoints; ++k) grid.push_back(trigger + t0 + length * (k + 0.5) / kPoints);
          }
          if (!std::is_sorted(grid.begin(), grid.end())) std::sort(grid.begin(), grid.end());
          part.resize(grid.size());
        }
        biased = true;
        (*p.wave)->eval(grid, part);
        for (double v : part) sum += v;
      }
      if (biased) bias += sum / static_cast<double>(grid.size());
    }
    out.push_back(bias);
  }
  return out;
}

// A readout's own duration, as the compiler sends it beside its window
// (the Measure gate's "duration"), or nothing where the entry gives none.
std::optional<double> own_duration(const base::Dict& entry, const std::string& where) {
  const base::Value* given = entry.find(base::Value("duration"));
  if (given == nullptr || given->is_none()) return std::nullopt;
  const std::optional<double> x = setting_number(*given);
  if (!x) fail(where + " duration must be a time in seconds, not " + given->type_name() + " " + given->repr());
  return x;
}

// The windows of a line's digitiser channel `name` against the readouts
// that its record demodulates (record_window.hpp: the rule the tools check,
// with the line's trigger delay and clock as the tree gives them): each
// column's readout from its "t0" (`record_t0` where one gives none) for its
// own duration, or until `end`, where the record asked for ends, where its
// entry gives none; `first` is where the first starts, and a readout that
// starts later than it is refused. A window of (0, 1024) is the default. A
// record keeps `memory` samples; a readout of no length records nothing,
// and is refused by its duration.
void check_windows(const std::string& name, const LineModel& line, const base::Value& list, double record_t0,
                   double first, double end, double memory) {
  std::vector<RecordedReadout> readouts;
  for (std::size_t j = 0; j < list.items().size(); ++j) {
    const base::Value& e = list.items()[j];
    const std::string where = name + ".Coefficient wList[" + std::to_string(j) + "]";
    if (!e.is_dict()) fail(where + " must be a dict");
    const double t0 = real_or(e.as_dict(), "t0", record_t0);
    // (In whole femtoseconds, as the compiler places times: the difference
    // of two times late in a sequence is no duration's own digits.)
    double duration = std::nearbyint((end - t0) * 1e15) / 1e15;
    if (const auto own = own_duration(e.as_dict(), where)) duration = *own;
    if (!std::isfinite(duration)) continue;
    // (The compiler sends the default window, (0, 1024), where the gate
    // gives none: as the tools do, it is cut to the record.)
    const base::Value* window = e.as_dict().find(base::Value("window"));
    if (window != nullptr && window_given(*window) == std::pair{kDefaultWindowFirst, kDefaultWindowLast}) window = nullptr;
    readouts.push_back({where, where + " window", duration, window, where + " duration",
                        real_or(e.as_dict(), "Delta", 0.0), std::nearbyint((t0 - first) * 1e15) / 1e15});
  }
  RecordingLine recording{line.name, name, line.adcsr, line.latency, line.trigger_delay, line.trigger_clock, memory};
  recording.lo = line.lo;
  recording.most_rate = line.most_rate;
  if (const auto refusal = check_record_window(recording, readouts)) {
    fail("instrument channel " + name + " (" + line.name + "): " + refusal->text());
  }
}

Acquisition plan(const std::string& name, const AdChannel& ad, const ChipModel& chip, const DeviceState& state,
                 const WaveText& text, std::size_t shots) {
  Acquisition a;
  a.name = name;
  a.settings = &ad;
  a.line = chip.line_of_ad(name);
  if (a.line && !a.line->fault.empty()) fail("instrument channel " + name + " (" + a.line->name + "): " + a.line->fault);
  if (sub_triggered(name) && !state.qsync.trig_delay_list.empty()) a.triggers = state.qsync.trig_delay_list;
  const double start = real_or(ad.coefficient, "start", 0.0);
  const double stop = real_or(ad.coefficient, "stop", start);
  const double rate = a.line ? a.line->adcsr : kDefaultDigitiserRate;
  const double latency = a.line ? a.line->latency : 0.0;
  // (A raw capture keeps every shot's record of every window.)
  const double records = ad.mode == "raw" ? static_cast<double>(shots) * static_cast<double>(a.triggers.size()) : 1;
  const double requested = ad.trigger_delay.value_or(start);
  double delay = requested;
  if (sub_triggered(name)) {
    // The sub-triggered digitiser starts its records on its 16-ns clock (the
    // readout drive is moved with it) and places its weights as if the
    // record had started when asked.
    delay = 16 * std::floor(std::round(requested * 1e9) / 16) * 1e-9;
  }
  a.record_t0 = delay - latency;
  a.raw_when = a.record_t0;
  const double weight_t0 = requested - latency;
  const base::Value* list = ad.coefficient.find(base::Value("wList"));
  if (list != nullptr && !list->is_sequence()) list = nullptr;
  // Where the first readout starts.
  double first_t0 = INFINITY;
  for (std::size_t j = 0; list != nullptr && j < list->items().size(); ++j) {
    const base::Value& e = list->items()[j];
    if (e.is_dict()) first_t0 = std::min(first_t0, real_or(e.as_dict(), "t0", a.record_t0));
  }
  // The sub-triggered digitiser's record is asked for from its readout
  // drive's start, which lies on the clock up to 16 ns before the first
  // readout, the trigger delay before the record (in whole nanoseconds).
  // It counts its down-conversion (of a DDS tone) and its demodulation from
  // that start, in every window: neither where a readout lies on the
  // sub-trigger grid nor the trigger delay turns its IQ. Any other
  // digitiser counts from its trigger.
  double drive = a.record_t0;
  if (sub_triggered(name) && std::isfinite(first_t0)) {
    drive = delay - (std::round(requested * 1e9) - std::round(first_t0 * 1e9)) / 1e9;
  }
  a.reference = sub_triggered(name) ? drive : 0.0;
  // Where the record asked for ends, on the readouts' time axis.
  const double end = sub_triggered(name) ? drive + (stop - start) : stop;
  // The rule of the line's readouts first, which names the setting at
  // fault; then the record as the clock places it.
  if (a.line && list) {
    check_windows(name, *a.line, *list, a.record_t0, first_t0, end,
                  std::floor(static_cast<double>(chip.acquisition_memory_of(name)) / std::max(records, 1.0)));
  }
  a.samples = record_samples(name, a.line ? a.line->name : "", stop - start, rate, std::max(records, 1.0),
                             chip.acquisition_memory_of(name));
  if (list != nullptr && a.samples == 0 && !list->items().empty()) {
    fail("instrument channel " + name + (a.line ? " (" + a.line->name + ")" : std::string()) + ": a record of " +
         base::repr_real(stop - start) + " s holds no sample to demodulate");
  }
  if (a.line) {
    Tone tone;
    if (a.line->ch_i) tone.i = state.on_channel(*a.line->ch_i);
    if (a.line->ch_q) tone.q = state.on_channel(*a.line->ch_q);
    if (a.line->ch_dds) tone.dds = state.on_channel(*a.line->ch_dds);
    const double length = static_cast<double>(a.samples) / rate;
    a.biases = capture_biases(chip, *a.line, state, a.triggers, a.record_t0, length);
    a.response = line_response(chip, *a.line, tone, a.record_t0, a.samples, a.biases, a.reference);
  }
  if (list == nullptr) return a;
  for (std::size_t j = 0; j < list->items().size(); ++j) {
    const base::Value& e = list->items()[j];
    const std::string where = name + ".Coefficient wList[" + std::to_string(j) + "]";
    if (!e.is_dict()) fail(where + " must be a dict");
    const base::Dict& entry = e.as_dict();
    Column c;
    c.demod.delta = real_or(entry, "Delta", 0.0);
    c.demod.phase = real_or(entry, "phase", 0.0);
    c.t0 = real_or(entry, "t0", a.record_t0);
    c.phi = real_or(entry, "phi", 0.0);
    c.threshold = real_or(entry, "threshold", 0.0);
    std::size_t first = kDefaultWindowFirst, last = kDefaultWindowLast;
    const auto given = window_given(entry.find(base::Value("window")) ? *entry.find(base::Value("window")) : base::Value());
    if (given) {
      first = static_cast<std::size_t>(std::max<std::int64_t>(0, given->first));
      last = static_cast<std::size_t>(std::max<std::int64_t>(0, given->second));
    }
    // The default window is cut to the readout's own record: a readout
    // shorter than another of the line ends before the record does.
    if (!given || *given == std::pair{kDefaultWindowFirst, kDefaultWindowLast}) {
      if (const auto own = own_duration(entry, where)) {
        const double after = end - (c.t0 + *own);
        if (after > 0) last = std::min(last, static_cast<std::size_t>(samples_of_record((stop - start) - after, rate)));
      }
    }
    c.demod.first = std::min(first, a.samples);
    c.demod.last = std::min(std::max(last, c.demod.first), a.samples);
    Weight weight = column_weight(entry, c.demod, weight_t0, rate, c.t0, text, where);
    c.demod.weight = std::move(weight.w);
    const double squares = weight.squares;
    const std::size_t n = c.demod.last - c.demod.first;
    c.noise = n == 0 ? 0.0 : std::sqrt(squares) / static_cast<double>(n);
    // The qubits' state is what the readout finds: taken where the window
    // begins, but never before the readout starts (its "t0"). A record
    // started before the readout, by a short trigger delay or on the
    // digitiser's clock (a sub-triggered one's readout drive with it), reads
    // the state the readout meets, not one before it: a readout right after
    // a pulse finds the state the pulse left, on every digitiser. A raw
    // trace reads the state that its first readout meets.
    const double met = std::max(a.record_t0, c.t0);
    c.when = std::max(met, a.record_t0 + static_cast<double>(c.demod.first) / rate);
    a.raw_when = j == 0 ? met : std::min(a.raw_when, met);
    if (a.response) c.id = a.response->column_id(c.demod, a.record_t0 - a.reference);
    a.columns.push_back(std::move(c));
  }
  return a;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

vz::RawData run_commands(const vz::CommandList& given, std::int64_t shots, const base::Value& tree,
                         const RunOptions& options) {
  return run_commands(given, shots, chip_model(tree, tree), tree, options);
}

vz::RawData run_commands(const vz::CommandList& given, std::int64_t shots, const ChipModel& chip,
                         const base::Value& tree, const RunOptions& options) {
  vz::CommandList edited;
  const vz::CommandList* commands = &given;
  if (options.edit_commands) {
    edited = given;
    options.edit_commands(edited);
    commands = &edited;
  }
  static const base::Dict kEmpty;
  const base::Dict& t = tree.is_dict() ? tree.as_dict() : kEmpty;
  const DeviceState state = apply_commands(*commands, t, options.wave_text);
  check_played(state, chip, t);

  // Which channels are read, and how.
  struct Read {
    std::string address, channel, property;
  };
  std::vector<Read> reads;
  for (const std::string& address : state.reads) {
    const std::size_t dot = address.rfind('.');
    Read r{address, dot == std::string::npos ? "" : address.substr(0, dot),
           dot == std::string::npos ? "" : address.substr(dot + 1)};
    if (r.property != "IQ" && r.property != "TraceIQ" && r.property != "Counts") {
      fail("instrument read " + address + ": unknown property");
    }
    auto ad = state.ad.find(r.channel);
    if (ad == state.ad.end() || !ad->second.armed) fail("instrument read " + address + ": the channel is not armed");
    const std::string want = r.property == "TraceIQ" ? "raw" : "alg";
    if (ad->second.mode != want) {
      fail("instrument read " + address + ": the channel captures in mode " + base::Value(ad->second.mode).repr() +
           ", not " + base::Value(want).repr());
    }
    reads.push_back(std::move(r));
  }
  for (const auto& [name, ad] : state.ad) {
    if (!ad.armed) continue;
    const std::int64_t windows =
        sub_triggered(name) ? std::max<std::int64_t>(1, static_cast<std::int64_t>(state.qsync.trig_delay_list.size()))
                            : 1;
    // A channel armed without its own ".Shot" (s18's idle capture channels)
    // counts the synchronisation device's shots.
    if (!ad.shots) continue;
    if (*ad.shots != shots * windows) {
      fail("instrument channel " + name + ": .Shot is " + std::to_string(*ad.shots) + ", the task runs " +
           std::to_string(shots) + " shots" +
           (windows == 1 ? std::string() : " of " + std::to_string(windows) + " windows"));
    }
    for (const auto& [sync, n] : state.sync) {
      if (n * windows != *ad.shots) {
        fail("instrument channel " + name + ": .Shot " + std::to_string(*ad.shots) + " differs from " + sync +
             ".Shot " + std::to_string(n) + (windows == 1 ? std::string() : " times " + std::to_string(windows)));
      }
    }
  }

  // Acquisitions of the channels that are read, in name order.
  const base::CancelToken cancel = base::current_cancel_token();
  std::map<std::string, Acquisition> acq;
  for (const Read& r : reads) {
    cancel.throw_if_cancelled();
    if (!acq.contains(r.channel)) {
      acq.emplace(r.channel, plan(r.channel, state.ad.at(r.channel), chip, state, options.wave_text,
                                  static_cast<std::size_t>(std::max<std::int64_t>(shots, 0))));
    }
  }

  // Populations of every read qubit at the times its columns look at.
  std::map<std::string, std::vector<double>> times;
  for (const auto& [name, a] : acq) {
    if (!a.line) continue;
    for (const std::string& q : a.line->qubits) {
      auto& list = times[q];
      for (double trigger : a.triggers) {
        list.push_back(std::max(0.0, trigger + a.raw_when));
        for (const Column& c : a.columns) list.push_back(std::max(0.0, trigger + c.when));
      }
    }
  }
  std::map<std::string, std::map<double, std::array<double, 3>>> populations;
  std::map<std::string, double> held_biases;
  std::map<std::string, Drive> drives;  // per read qubit
  for (const auto& [name, a] : acq) {
    for (std::size_t k = 0; a.line && k < a.line->qubits.size() && k < a.biases.size(); ++k)
      held_biases.emplace(a.line->qubits[k], a.biases[k]);
  }
  for (auto& [q, list] : times) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    const QubitModel& m = chip.qubits.at(q);
    if (!m.fault.empty()) fail(m.fault);
    Drive& drive = drives[q];
    if (m.ch_i) drive.i = state.on_channel(*m.ch_i);
    if (m.ch_q) drive.q = state.on_channel(*m.ch_q);
    if (m.ch_z) drive.z = state.on_channel(*m.ch_z);
    const auto pops = evolve(m, drive, list);
    check_finite_state(q, m, held_biases.contains(q) ? held_biases.at(q) : m.truth.idle_bias, pops, list);
    for (std::size_t i = 0; i < list.size(); ++i) populations[q][list[i]] = pops[i];
  }

  // Shot by shot, window by window.
  Rng rng(options.seed);
  const auto n = static_cast<std::size_t>(std::max<std::int64_t>(shots, 0));
  struct Answer {
    std::vector<double> i, q;
    std::vector<std::size_t> shape;
  };
  std::map<std::string, Answer> iq, traces;
  std::map<std::string, std::int64_t> counts;
  std::vector<std::string> count_order;
  const bool want_counts = std::any_of(reads.begin(), reads.end(), [](const Read& r) { return r.property == "Counts"; });
  for (auto& [name, a] : acq) {
    const std::size_t windows = a.triggers.size();
    if (a.settings->mode == "raw") {
      Answer& out = traces[name];
      out.shape = windows > 1 || sub_triggered(name) ? std::vector<std::size_t>{n, windows, a.samples}
                                                     : std::vector<std::size_t>{n, a.samples};
      out.i.reserve(n * windows * a.samples);
      out.q.reserve(n * windows * a.samples);
    } else {
      Answer& out = iq[name];
      out.shape = {n * windows, a.columns.size()};
      out.i.resize(n * windows * a.columns.size());
      out.q.resize(n * windows * a.columns.size());
    }
  }
  // Per channel and window: the times the qubits' levels are drawn at (one
  // draw per distinct time and shot, when first needed), each qubit's
  // populations there, and the draw of each column and of the raw trace.
  struct Window {
    std::vector<std::vector<const std::array<double, 3>*>> draws;  // [draw][qubit]
    std::vector<double> times;                                      // [draw]
    std::vector<std::size_t> column_draw;
    std::size_t raw_draw = 0;
  };
  struct Plan {
    std::vector<Window> windows;
    double noise = sample_noise(0.02, kDefaultDigitiserRate);  // each of I and Q of a sample
    std::size_t states = 1;                 // 3 ^ qubits
    std::vector<cplx> values;               // [state * columns + column], once computed
    std::vector<char> known;
    std::unordered_map<std::size_t, cplx> sparse;  // the same for lines of many qubits
  };
  constexpr std::size_t kDenseStates = 2187;  // 3^7
  std::map<std::string, Plan> plans;
  for (auto& [name, a] : acq) {
    Plan& p = plans[name];
    if (a.line && !a.line->qubits.empty())
      p.noise = sample_noise(chip.qubits.at(a.line->qubits.front()).truth.read_noise, a.line->adcsr);
    if (!a.line) continue;
    for (std::size_t q = 0; q < a.line->qubits.size() && p.states <= kDenseStates; ++q) p.states *= 3;
    if (p.states <= kDenseStates) {
      p.values.resize(p.states * a.columns.size());
      p.known.assign(p.states * a.columns.size(), 0);
    }
    for (double trigger : a.triggers) {
      Window w;
      std::vector<double> at;
      const auto draw_of = [&](double time) {
        time = std::max(0.0, trigger + time);
        for (std::size_t k = 0; k < at.size(); ++k) {
          if (at[k] == time) return k;
        }
        at.push_back(time);
        w.times.push_back(time);
        std::vector<const std::array<double, 3>*> pops;
        for (const std::string& q : a.line->qubits) pops.push_back(&populations[q][time]);
        w.draws.push_back(std::move(pops));
        return at.size() - 1;
      };
      if (a.settings->mode == "raw") {
        w.raw_draw = draw_of(a.raw_when);
      } else {
        for (const Column& c : a.columns) w.column_draw.push_back(draw_of(c.when));
      }
      p.windows.push_back(std::move(w));
    }
  }
  const auto levels_of = [](std::size_t index, std::size_t qubits) {
    std::vector<int> levels(qubits);
    for (std::size_t q = 0; q < qubits; ++q, index /= 3) levels[q] = static_cast<int>(index % 3);
    return levels;
  };

  // Each window's draws, flat: draw d's qubits are cuts[first[d]] up to
  // cuts[first[d + 1]] (a qubit's level is 0 below its cut[0], 1 below its
  // cut[1], else 2), the joint state each draw took at the window's current
  // visit, and per column whether its draw is made there (the window's first
  // column that looks at that time) or was made already.
  struct Drawing {
    struct Step {
      std::size_t draw;
      bool fresh;                  // the column's draw is made there
      std::size_t from, to;        // its qubits' cuts
    };
    std::vector<std::array<double, 2>> cuts;
    std::vector<std::size_t> first{0};
    std::vector<std::size_t> state;
    std::vector<Step> steps;       // per column
  };
  // Each channel's plan, answer and draws, found once rather than at every shot.
  struct Lane {
    const Acquisition& a;
    Plan& p;
    Answer& out;
    bool raw;
    std::vector<Drawing> drawings;  // per window (none without a line)
    std::vector<std::array<double, 2>> turn;  // per column: cos and sin of its "phi"
    std::vector<double> noise;                // per column: its demodulated value's, each of I and Q
    std::set<std::size_t> finite_traces;      // the joint states whose raw trace is found finite
    // A line read more than once a shot (at several sub-triggers, or by
    // windows that start apart): its draws one after another, each
    // following from the one before, all made as the shot begins.
    bool chained = false;
    ReadoutChain chain;
  };
  // A demodulated value, once computed: finite, or the point fails naming
  // what fed it.
  const auto finite_value = [&](const Acquisition& a, cplx v) {
    if (!std::isfinite(v.real()) || !std::isfinite(v.imag())) [[unlikely]]
      fail_not_finite_readout(a.name, chip, *a.line, a.biases, a.record_t0, v);
    return v;
  };
  std::vector<Lane> lanes;
  lanes.reserve(acq.size());
  for (auto& [name, a] : acq) {
    const bool raw = a.settings->mode == "raw";
    Lane& lane =
        lanes.emplace_back(Lane{a, plans.at(name), raw ? traces[name] : iq[name], raw, {}, {}, {}, {}, false, {}});
    for (const Column& c : a.columns) {
      lane.turn.push_back({std::cos(c.phi), std::sin(c.phi)});
      lane.noise.push_back(lane.p.noise * c.noise);
    }
    for (const Window& w : lane.p.windows) {
      Drawing& d = lane.drawings.emplace_back();
      for (const auto& pops : w.draws) {
        for (const std::array<double, 3>* pop : pops) d.cuts.push_back({(*pop)[0], (*pop)[0] + (*pop)[1]});
        d.first.push_back(d.cuts.size());
      }
      d.state.assign(w.draws.size(), 0);
      std::vector<char> drawn(w.draws.size(), 0);
      for (const std::size_t k : w.column_draw) {
        d.steps.push_back({k, drawn[k] == 0, d.first[k], d.first[k + 1]});
        drawn[k] = 1;
      }
    }
    std::vector<ChainDraw> draws;
    for (std::size_t t = 0; a.line && t < lane.p.windows.size(); ++t) {
      const Window& w = lane.p.windows[t];
      for (std::size_t k = 0; k < w.draws.size(); ++k) draws.push_back({t, k, w.times[k], w.draws[k]});
    }
    if (draws.size() > 1) {
      std::vector<ChainQubit> qubits;
      for (std::size_t k = 0; k < a.line->qubits.size(); ++k) {
        const std::string& q = a.line->qubits[k];
        const QubitModel& m = chip.qubits.at(q);
        qubits.push_back({&q, &m, &drives.at(q), k < a.biases.size() ? a.biases[k] : m.truth.idle_bias});
      }
      lane.chain = readout_chain(std::move(draws), qubits);
      lane.chained = true;
      for (Drawing& d : lane.drawings) {
        for (Drawing::Step& step : d.steps) step.fresh = false;
      }
    }
  }

  // Each window of each channel, in the order a shot visits them, with
  // everything its shots look at found beforehand.
  struct Slot {
    Lane* lane;
    std::size_t window;
    const Drawing::Step* steps;          // per column (none without a line)
    const std::array<double, 2>* cuts;
    std::size_t* state;
    std::size_t columns;
    const double* noise;                  // per column
    cplx* values;                         // dense values (none: sparse ones)
    char* known;
    double *out_i, *out_q;                // this window's first row of the answer
    std::size_t stride;                   // values per shot of the channel
  };
  std::vector<Slot> slots;
  std::vector<Lane*> chained;
  for (Lane& lane : lanes) {
    if (lane.chained) chained.push_back(&lane);
    const std::size_t windows = lane.a.triggers.size(), columns = lane.a.columns.size();
    for (std::size_t t = 0; t < windows; ++t) {
      Drawing* d = lane.a.line ? &lane.drawings[t] : nullptr;
      Slot s{&lane, t, d ? d->steps.data() : nullptr, d ? d->cuts.data() : nullptr, d ? d->state.data() : nullptr,
             columns, lane.noise.data(), lane.p.values.empty() ? nullptr : lane.p.values.data(), lane.p.known.data(),
             nullptr, nullptr, windows * columns};
      if (!lane.raw) {
        s.out_i = lane.out.i.data() + t * columns;
        s.out_q = lane.out.q.data() + t * columns;
      }
      slots.push_back(s);
    }
  }

  // The shots, in a function of their own that takes the stream's state by
  // value: nothing else sees it, so it stays in registers while the shots
  // draw. (Made apart for points that read a line more than once a shot,
  // so that the others' shots cost what they cost before.)
  const auto shoot = [&]<bool kChained>(Rng rng) __attribute__((noinline)) {
    // The qubits' joint level from the cuts [from, to), drawn now.
    const auto draw = [&rng](const std::array<double, 2>* cut, std::size_t from, std::size_t to) {
      std::size_t index = 0, scale = 1;
      for (std::size_t c = from; c < to; ++c) {
        const double u = rng.uniform();
        // (Without a branch: a qubit whose populations are mixed, as a
        // sweep's driven one, would mispredict one at every shot. The cuts
        // never decrease, so that below the first lies below the second.)
        std::size_t below = static_cast<std::size_t>(u < cut[c][0]) + static_cast<std::size_t>(u < cut[c][1]);
        // The empty asm is no no-op to delete: it emits nothing, but makes
        // `below` a value the compiler must hold in a register as it is.
        // Without it GCC turns the first comparison into a branch around
        // the second, and that branch goes either way at random on a qubit
        // whose populations are mixed: a misprediction at nearly every
        // shot, about 0.5-1% of a whole sweep's time.
        asm("" : "+r"(below));
        const std::size_t level = 2 - below;
        index += level * scale;
        scale *= 3;
      }
      return index;
    };
    const bool counting = want_counts;
    const bool raw_records = !traces.empty();
    std::string outcome;
    std::vector<int> levels;  // a chain's, per qubit
    for (std::size_t shot = 0; shot < n; ++shot) {
      // (The first shots find the values of a long record, which look at
      // the cancel themselves, and the shots after them take microseconds;
      // a raw capture copies its records at every shot.)
      if (raw_records || (shot & 15) == 0) cancel.throw_if_cancelled();
      if (counting) outcome.clear();
      if constexpr (kChained) {
        for (Lane* lane : chained) {
          levels.resize(lane->chain.qubits);
          draw_chain(lane->chain, rng, levels,
                     [lane](std::size_t w, std::size_t k) -> std::size_t& { return lane->drawings[w].state[k]; });
        }
      }
      for (Slot& slot : slots) {
        Lane& lane = *slot.lane;
        const Acquisition& a = lane.a;
        if (lane.raw) {
          Answer& out = lane.out;
          const double sigma = lane.p.noise;
          if (a.line) {
            Drawing& d = lane.drawings[slot.window];
            const std::size_t k = lane.p.windows[slot.window].raw_draw;
            const std::size_t index = kChained && lane.chained ? d.state[k]
                                                               : d.state[k] = draw(d.cuts.data(), d.first[k], d.first[k + 1]);
            const std::vector<cplx>& trace = a.response->trace(levels_of(index, a.line->qubits.size()));
            if (lane.finite_traces.insert(index).second) [[unlikely]] {
              for (const cplx& v : trace)
                if (!std::isfinite(v.real()) || !std::isfinite(v.imag()))
                  fail_not_finite_readout(a.name, chip, *a.line, a.biases, a.record_t0, v);
            }
            for (const cplx& v : trace) {
              out.i.push_back(v.real() + sigma * rng.normal());
              out.q.push_back(v.imag() + sigma * rng.normal());
            }
          } else {
            for (std::size_t k = 0; k < a.samples; ++k) {
              out.i.push_back(sigma * rng.normal());
              out.q.push_back(sigma * rng.normal());
            }
          }
          continue;
        }
        const std::size_t columns = slot.columns;
        double* out_i = slot.out_i;
        double* out_q = slot.out_q;
        slot.out_i += slot.stride;
        slot.out_q += slot.stride;
        for (std::size_t j = 0; j < columns; ++j) {
          cplx v = 0;
          if (slot.steps) {
            const Drawing::Step& s = slot.steps[j];
            const std::size_t index = s.fresh ? slot.state[s.draw] = draw(slot.cuts, s.from, s.to) : slot.state[s.draw];
            const std::size_t at = index * columns + j;
            if (slot.values) {
              if (!slot.known[at]) [[unlikely]] {
                slot.values[at] = finite_value(a, a.response->value(a.columns[j].id, levels_of(index, a.line->qubits.size())));
                slot.known[at] = 1;
              }
              v = slot.values[at];
            } else {
              auto [it, added] = lane.p.sparse.try_emplace(at);
              if (added) it->second = finite_value(a, a.response->value(a.columns[j].id, levels_of(index, a.line->qubits.size())));
              v = it->second;
            }
          }
          const double noise = slot.noise[j];
          v += cplx(noise * rng.normal(), noise * rng.normal());
          out_i[j] = v.real();
          out_q[j] = v.imag();
          if (counting) {
            const double x = v.real() * lane.turn[j][0] + v.imag() * lane.turn[j][1];
            outcome += x > a.columns[j].threshold ? '1' : '0';
          }
        }
      }
      if (counting) {
        auto [it, added] = counts.try_emplace(outcome, 0);
        if (added) count_order.push_back(outcome);
        ++it->second;
      }
    }
  };
  if (chained.empty()) {
    shoot.operator()<false>(rng);
  } else {
    shoot.operator()<true>(rng);
  }

  base::Dict answers;
  for (const Read& r : reads) {
    if (r.property == "Counts") {
      base::List list;
      for (const std::string& o : count_order) list.push_back(base::tuple({o, counts[o]}));
      answers.set(r.channel + "." + r.property, base::Value(std::move(list)));
      continue;
    }
    // The shots move into the answer; a second read of the same address
    // finds its answer there already.
    base::Value address(r.channel + "." + r.property);
    if (answers.contains(address)) continue;
    Answer& a = r.property == "IQ" ? iq[r.channel] : traces[r.channel];
    base::Tuple pair;
    pair.reserve(2);
    pair.emplace_back(base::Array::real(std::move(a.i), a.shape));
    pair.emplace_back(base::Array::real(std::move(a.q), std::move(a.shape)));
    answers.set(std::move(address), base::Value(std::move(pair)));
  }
  vz::RawData raw;
  raw.set("READ", base::Value(std::move(answers)));
  raw.set("_ts_", now_ns());
  return raw;
}

}  // namespace platform::razud::sim
