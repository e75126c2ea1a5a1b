/*
 * Turns a compiled circuit's captures into per-channel acquisition tasks and the data map that the
 * decoder reads. `classical_bit_order` sorts capture positions by bit. `_getADInfo` walks them in
 * that order, grouping captures by AD channel and widening each channel's window.
 * `_get_w_and_data_maps` then fills each task's coefficient record and adds one data-map entry per
 * capture. Tasks hold pointers into the capture vector, which must outlive them unchanged.
 */
#include "korvendal/task/utils/arch/single_trigger/ad_task.hpp"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <numbers>
#include <string>
#include <variant>

#include "base/errors.hpp"
#include "base/numeric.hpp"

namespace korvendal::arch {

namespace vz = platform::vuzave;

namespace {

// Ranks bit kinds: integers first, then text, then the (register, index) pairs that
// `classical_bit_order` admits.
int bit_rank(const base::Value& bit) { return bit.is_int() ? 0 : bit.is_text() ? 1 : 2; }

// Orders bits by kind first, then by value; pairs compare by register, then index, e.g. ("c", 2) <
// ("d", 0) < ("d", 1). It assumes the shapes were already checked.
bool bit_less(const base::Value& a, const base::Value& b) {
  if (bit_rank(a) != bit_rank(b)) return bit_rank(a) < bit_rank(b);
  if (a.is_int()) return a.as_int() < b.as_int();
  if (a.is_text()) return a.as_text() < b.as_text();
  const auto& x = a.items();
  const auto& y = b.items();
  if (x[0].as_text() != y[0].as_text()) return x[0].as_text() < y[0].as_text();
  return x[1].as_int() < y[1].as_int();
}

// Whole femtoseconds, half to even; ValueError beyond int64 or for NaN/inf.
template <class BitText>
std::int64_t femtoseconds(double seconds, const char* what, const BitText& bit) {
  // `nearbyint` follows the current rounding mode, by default half to even, so 2.5 fs becomes 2
  // fs.
  const double fs = std::nearbyint(seconds * 1e15);
  // The upper bound rounds to 2^63 as a double, so any value reaching it would overflow the cast;
  // NaN and infinity fail `isfinite`.
  if (!std::isfinite(fs) || fs >= 9.223372036854775807e18 || fs < -9.223372036854775808e18) {
    throw base::ValueError("capture of bit " + bit() + ": " + what + " " + base::Value(seconds).repr() +
                           " s is not a finite time within the femtosecond range");
  }
  return static_cast<std::int64_t>(fs);
}

// Floors start to a whole number of periods at or before it. Example: start 20 ns and period 8 ns
// give a=20000000, b=8000000, k=2, so 16 ns. Start -1 ns gives k=-1, so -8 ns.
template <class BitText>
double snap_with(double start, double period, const BitText& bit) {
  const std::int64_t a = femtoseconds(start, "window start", bit);
  const std::int64_t b = femtoseconds(period, "trigger clock period", bit);
  // A period under half a femtosecond rounds to zero here.
  if (b == 0) throw base::ZeroDivisionError("integer division or modulo by zero");
  std::int64_t k = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --k;  // floor division
  // Multiplies by the unrounded period, so the result can differ from k·b fs by the period's
  // sub-femtosecond part.
  return static_cast<double>(k) * period;
}

// The bit's printed form is built only if an error is thrown.
double snap(double start, double period, const base::Value& bit) {
  return snap_with(start, period, [&] { return bit.repr(); });
}

double finite(double x, const char* what, const base::Value& bit) {
  if (!std::isfinite(x)) {
    throw base::ValueError("capture of bit " + bit.repr() + ": " + what + " " + base::Value(x).repr() +
                           " is not finite");
  }
  return x;
}

// Accepts any real-like value; otherwise raises a TypeError naming the bit, the field and the
// value's type.
double finite(const base::Value& v, const char* what, const base::Value& bit) {
  if (!v.is_real_like()) {
    throw base::TypeError("capture of bit " + bit.repr() + ": " + what + " must be a number, not " + v.type_name() +
                          " " + v.repr());
  }
  return finite(v.to_real(), what, bit);
}

// A missing key raises a KeyError carrying the key's printed form.
const base::Value& param(const vz::Capture& c, const char* key) {
  const base::Value* v = c.params.find_text(key);
  if (v == nullptr) throw base::KeyError(base::Value(key).repr());
  return *v;
}

// The values of the keys that the demodulation entry reads from a capture's
// params, found in one pass over them (nullptr: absent).
struct ReadoutKeys {
  const base::Value* frequency = nullptr;
  const base::Value* weight = nullptr;
  const base::Value* window = nullptr;
  const base::Value* w = nullptr;
  const base::Value* phi = nullptr;
  const base::Value* threshold = nullptr;
  std::ptrdiff_t w_at = -1;  // the position of "w" among the params

  // The pointers refer into `params`, which must stay unchanged while they are used; non-text keys
  // are skipped.
  explicit ReadoutKeys(const base::Dict& params) {
    std::ptrdiff_t at = -1;
    for (const auto& [key, value] : params) {
      ++at;
      const std::string* k = std::get_if<std::string>(&key.storage());
      if (k == nullptr) continue;
      // Sizes first: most keys are none of these.
      switch (k->size()) {
        case 1:
          // Its position is kept so the later copy can clear "w" in place, without a lookup.
          if ((*k)[0] == 'w') {
            w = &value;
            w_at = at;
          }
          break;
        case 3:
          if (*k == "phi") phi = &value;
          break;
        case 6:
          if (*k == "weight") {
            weight = &value;
          } else if (*k == "window") {
            window = &value;
          }
          break;
        case 9:
          if (*k == "frequency") {
            frequency = &value;
          } else if (*k == "threshold") {
            threshold = &value;
          }
          break;
        default:
          break;
      }
    }
  }
};

}  // namespace

// Returns a copy of one static dict, so each task's record starts with its own empty wList.
base::Dict default_coef_info() {
  static const base::Dict kCoefInfo{{"start", 0}, {"stop", 1024}, {"wList", base::List{}}};
  return kCoefInfo;
}

double snap_to_clock(double start, double period, const std::string& bit) {
  return snap_with(start, period, [&] { return bit; });
}

// Checks every bit's shape first, then rejects int/text and text/pair mixes; ints and pairs may
// coexist, with ints sorting first. Equal bits compare equal, and `std::sort` is not stable, so
// their relative order is unspecified.
std::vector<std::size_t> classical_bit_order(const std::vector<vz::Capture>& measures) {
  const base::Value* first_int = nullptr;
  const base::Value* first_text = nullptr;
  const base::Value* first_pair = nullptr;
  for (const vz::Capture& c : measures) {
    const base::Value& bit = c.cbit;
    if (bit.is_int()) {
      if (!first_int) first_int = &bit;
    } else if (bit.is_text()) {
      if (!first_text) first_text = &bit;
    } else if (bit.is_sequence() && bit.items().size() == 2 && bit.items()[0].is_text() && bit.items()[1].is_int()) {
      if (!first_pair) first_pair = &bit;
    } else {
      throw base::TypeError("classical bit must be an int, a str or a (register, index) pair, not " +
                            bit.type_name() + " " + bit.repr());
    }
  }
  if (first_int && first_text) {
    throw base::TypeError("classical bits mix int and str: " + first_int->repr() + " and " + first_text->repr() +
                          " cannot be read back in one order");
  }
  if (first_text && first_pair) {
    throw base::TypeError("classical bits mix str and pairs: " + first_text->repr() + " and " + first_pair->repr() +
                          " cannot be ordered");
  }
  std::vector<std::size_t> order(measures.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return bit_less(measures[a].cbit, measures[b].cbit); });
  return order;
}

// Channels enter `tasks` in the order they are first met along the sorted bits. The reserve is
// capped at 16, and more channels just grow the vector.
ADTasks _getADInfo(const std::vector<vz::Capture>& measures) {
  ADTasks tasks;
  const std::vector<std::size_t> order = classical_bit_order(measures);
  tasks.reserve(std::min<std::size_t>(order.size(), 16));
  for (std::size_t pos : order) {
    const vz::Capture& capture = measures[pos];
    if (!capture.hardware) throw base::TypeError("capture of bit " + capture.cbit.repr() + " has no readout hardware");
    const vz::ADChannel& ad = capture.hardware->IQ;
    if (!ad.name.is_text()) {
      throw base::TypeError("capture of bit " + capture.cbit.repr() + ": the readout line has no AD channel name (" +
                            ad.name.repr() + ")");
    }
    const std::string& name = ad.name.as_text();
    auto it = std::find_if(tasks.begin(), tasks.end(), [&](const auto& t) { return t.first == name; });
    if (it == tasks.end()) {
      ADTask t;
      t.trigger = ad.trigger;
      t.triggerDelay = finite(ad.triggerDelay, "trigger delay", capture.cbit);
      t.sampleRate = finite(ad.sampleRate, "sample rate", capture.cbit);
      t.triggerClockCycle = finite(ad.triggerClockCycle, "trigger clock period", capture.cbit);
      const base::Value* address = nullptr;
      // Scans every address entry, so the last "triggerDelayAddress" wins.
      for (const auto& [key, value] : ad.commandAddresses) {
        if (key == "triggerDelayAddress") address = &value;
      }
      if (address != nullptr && !address->is_text()) {
        throw base::TypeError("capture of bit " + capture.cbit.repr() + ": \"triggerDelayAddress\" must be a str, not " +
                              address->type_name() + " " + address->repr());
      }
      if (address != nullptr) t.triggerDelayAddress = address->as_text();
      if (const base::Value* cfg = capture.params.find_text("probe_cfg")) t.probe_cfg = *cfg;
      tasks.emplace_back(name, std::move(t));
      it = tasks.end() - 1;
    }
    ADTask& task = it->second;
    const double time = finite(capture.time, "capture time", capture.cbit);
    // Because `start` begins at infinity, the first capture sets it; after that it is the earliest
    // capture time.
    task.start = std::min(task.start, time);
    // A clock finer than half a femtosecond leaves the start where it is:
    // the instruments refuse such a clock in words, naming its setting.
    const double clock = finite(ad.triggerClockCycle, "trigger clock period", capture.cbit);
    // Re-snaps the running minimum after each capture. Example with an 8 ns clock: a capture at 20
    // ns gives 16 ns; a later one at 13 ns gives min(16, 13)=13, snapped to 8 ns.
    if (std::nearbyint(clock * 1e15) != 0) task.start = snap(task.start, clock, capture.cbit);
    const double end = time + finite(param(capture, "duration"), "\"duration\"", capture.cbit);
    // The window ends at the latest capture end, and never before zero, since `stop` starts there.
    task.stop = std::max(task.stop, end);
    // Points into `measures`, so that vector must not be resized or freed while the tasks are
    // used.
    task.tasks.push_back(&capture);
  }
  return tasks;
}

// For each task in order, writes start and stop into coef_info. Then, per capture, it appends a
// frequency offset to fList, a data-map entry keyed by the bit, and a demodulation entry to wList.
vz::DataMap _get_w_and_data_maps(ADTasks& tasks) {
  vz::DataMap map;
  constexpr double kTwoPi = 2 * std::numbers::pi;
  // The demodulation entry's keys in their order; each entry is a copy whose
  // values are then filled in place (no key is hashed again).
  static const base::Dict kEntry{{"Delta", nullptr},    {"phase", nullptr}, {"weight", nullptr},
                                 {"window", nullptr},   {"w", nullptr},     {"t0", nullptr},
                                 {"duration", nullptr}, {"phi", nullptr},   {"threshold", nullptr}};
  static const base::Value kOne("one()");
  static const base::Value kWindow = base::tuple({0, 1024});
  static const base::Value kNone;
  for (auto& [name, task] : tasks) {
    task.coef_info.set("start", task.start);
    task.coef_info.set("stop", task.stop);
    base::List& wlist = task.coef_info.at("wList").as_list();
    wlist.reserve(wlist.size() + task.tasks.size());
    // All captures of a channel share this read address; their columns tell them apart.
    const std::string read_address = "READ." + name;
    for (const vz::Capture* capture : task.tasks) {
      const ReadoutKeys keys(capture->params);
      if (keys.frequency == nullptr) throw base::KeyError(base::Value("frequency").repr());
      // Offset from the local oscillator: frequency 6.52e9 with lo_freq 6.5e9 gives about 2e7.
      const double delta = base::numeric::sub(*keys.frequency, capture->hardware->lo_freq).to_real();
      task.fList.push_back(delta);
      // A top-level copy whose "w" is none (kept in its place, else added
      // last): the weight samples are not copied.
      auto params = std::make_shared<base::Dict>(capture->params);
      if (keys.w != nullptr) {
        // The copy keeps the original key order, so `w_at` lands on the same "w" key.
        params->begin()[keys.w_at].second = base::Value();
      } else {
        params->set("w", nullptr);
      }
      // The column is the capture's index in this channel's fList, counting from 0.
      const auto column = static_cast<std::int64_t>(task.fList.size() - 1);
      map.set(vz::Cbit::from_value(capture->cbit),
              vz::CbitEntry{read_address, column, delta, std::move(params), capture->time, task.start, task.stop});
      const auto get = [](const base::Value* v, const base::Value& fallback) -> const base::Value& {
        return v ? *v : fallback;
      };
      // The positional writes below rely on kEntry's key order.
      base::Dict entry = kEntry;
      auto e = entry.begin();
      e[0].second = delta;
      // Phase is -2π·Δ·shift: Δ=2e7 with shift=1e-8 gives about -1.2566.
      e[1].second = ((-kTwoPi) * delta) * capture->shift;
      // Defaults when absent are the text "one()" for weight and (0, 1024) for window. The
      // demodulation entry keeps the original "w" samples, while the data-map copy has "w"
      // cleared.
      e[2].second = get(keys.weight, kOne);
      e[3].second = get(keys.window, kWindow);
      e[4].second = get(keys.w, kNone);
      e[5].second = capture->time;
      e[6].second = param(*capture, "duration");
      e[7].second = get(keys.phi, kNone);
      e[8].second = get(keys.threshold, kNone);
      wlist.push_back(base::Value(std::move(entry)));
    }
  }
  return map;
}

}  // namespace korvendal::arch
