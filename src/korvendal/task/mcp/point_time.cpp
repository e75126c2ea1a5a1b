#include "korvendal/task/mcp/point_time.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "base/count_text.hpp"
#include "base/errors.hpp"
#include "base/text.hpp"
#include "korvendal/task/mcp/longest_value.hpp"
#include "korvendal/task/mcp/setting_ranges.hpp"
#include "platform/razud/instrument_settings.hpp"

namespace korvendal::task::mcp {

namespace {

using base::Value;
namespace rz = platform::razud;

std::string number(double x) { return base::repr_real(x); }
std::string whole(double x) { return base::count_text(x); }

// The experiments that wait between their pulses and the readout, and the
// argument that gives the wait (the longest of a list).
struct WaitRow {
  std::string_view tool;
  const char* argument;
};
const WaitRow kWaits[] = {{"t1", "delay"}, {"ramsey", "delay"}};

// A value as a time (0 where it is none: its kind is checked elsewhere);
// the longest of a list, with the value that gives it.
std::pair<double, Value> longest_of(const Value* v) {
  std::pair<double, Value> most{0.0, v ? *v : Value(0)};
  if (v == nullptr) return most;
  const auto take = [&](const Value& x) {
    const auto t = rz::setting_number(x);
    if (t && *t > most.first) most = {*t, x};
  };
  if (v->is_sequence()) {
    for (const Value& x : v->items()) take(x);
  } else {
    take(*v);
  }
  return most;
}

double time_of(const Value* v) { return longest_of(v).first; }

const Value* given_of(const Value& params, const char* key) {
  return params.is_dict() ? params.as_dict().find(Value(key)) : nullptr;
}

double setting_or(const Value& params, const char* key, double fallback) {
  const Value* v = given_of(params, key);
  return v ? time_of(v) : fallback;
}

// The parts of a point: each driven qubit's pulses, the wait, each read
// qubit's readout; it lasts the longest pulses, the wait and the longest
// readout.
enum class Part { Drive, Wait, Readout };

// A time the check names, and the seconds of the point each of its seconds
// makes.
struct Item {
  std::string key;
  Part part;
  std::size_t at;  // the drive or readout it belongs to
  double per = 1;
  double value = 0;
  Value given;
  double costs() const { return per * value; }
};

struct Point {
  std::string tool;
  std::vector<std::string> driven, read;
  std::vector<double> counts, drives, readouts;
  double wait = 0;
  const char* wait_name = nullptr;
  std::vector<Item> items;

  static double longest(const std::vector<double>& v) {
    return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
  }
  double total() const { return longest(drives) + wait + longest(readouts); }
  std::vector<double>* part_of(const Item& it) {
    return it.part == Part::Drive ? &drives : it.part == Part::Readout ? &readouts : nullptr;
  }
  // The point with the item's time changed by `by` seconds.
  Point changed(const Item& it, double by) const {
    Point p = *this;
    if (std::vector<double>* part = p.part_of(it)) {
      (*part)[it.at] += it.per * by;
    } else {
      p.wait += it.per * by;
    }
    return p;
  }
  // The most the item may be with the others as they are (negative: no time
  // of it brings the point within the clock).
  double most_of(const Item& it) const {
    const Point none = changed(it, -it.value);
    if (none.total() > kLongestWait) return -1;
    const double term = it.part == Part::Drive     ? none.drives[it.at]
                        : it.part == Part::Readout ? none.readouts[it.at]
                                                   : none.wait;
    const double group = it.part == Part::Drive     ? longest(none.drives)
                         : it.part == Part::Readout ? longest(none.readouts)
                                                    : none.wait;
    return down_to_digits(std::max(0.0, (kLongestWait - (none.total() - group) - term) / it.per));
  }
};

// What the point plays, as the server's answers and the arguments give it.
Point point_of(std::string_view tool, const base::Dict& args, const WaveformMemoryReads& r) {
  Point p;
  p.tool = std::string(tool);
  const auto answer = [&](std::size_t i) -> const Value* {
    const Value* v = i < r.answers.size() && r.answers[i] ? &*r.answers[i] : nullptr;
    return v && v->is_dict() ? v : nullptr;
  };
  const auto argument = pulse_argument(tool);
  double count = r_pulses(tool);
  if (tool == "drag") {
    const Value* n = args.find(Value("N_repeat"));
    count *= n && n->is_int() && n->as_int() > 0 ? static_cast<double>(n->as_int()) : 1.0;
  }
  for (std::size_t i = 0; i < r.driven.size(); ++i) {
    const Value* given = answer(1 + i);
    if (given == nullptr || !(count > 0)) continue;
    const Value params = played_drive_params(tool, *given);
    const auto part = [&](const char* key, double fallback, bool width) {
      return argument && argument->width == width ? time_of(args.find(Value(argument->name)))
                                                  : setting_or(params, key, fallback);
    };
    const double buffer = setting_or(params, "buffer", 0.0);
    p.driven.push_back(r.driven[i]);
    p.counts.push_back(count);
    p.drives.push_back(count * (part("width", 5e-09, true) + part("plateau", 0.0, false) + buffer));
    if (!played_in_place(tool, "buffer")) {
      const Value* v = given_of(params, "buffer");
      p.items.push_back({r.drive_set(i) + ".buffer", Part::Drive, p.drives.size() - 1, count, buffer,
                         v ? *v : Value(0)});
    }
  }
  for (const WaitRow& w : kWaits) {
    if (w.tool != tool) continue;
    const auto [wait, given] = longest_of(args.find(Value(w.argument)));
    p.wait = wait;
    p.wait_name = w.argument;
    p.items.push_back({w.argument, Part::Wait, 0, 1, wait, given});
  }
  for (std::size_t i = 0; i < r.read.size(); ++i) {
    const Value* params = answer(1 + r.driven.size() + 2 * i);
    if (params == nullptr) continue;
    const double space = setting_or(*params, "space", 0.0), buffer = setting_or(*params, "buffer", 0.0);
    p.read.push_back(r.read[i]);
    p.readouts.push_back(setting_or(*params, "duration", 0.0) + space + buffer);
    const std::string prefix = "gate.Measure." + r.read[i] + ".params.";
    for (const auto& [key, value] : {std::pair{"buffer", buffer}, std::pair{"space", space}}) {
      const Value* v = given_of(*params, key);
      p.items.push_back({prefix + key, Part::Readout, p.readouts.size() - 1, 1, value, v ? *v : Value(0)});
    }
  }
  return p;
}

// Why a point may last what it does: what it plays, and the clock.
std::string why_of(const Point& p) {
  std::vector<std::string> parts;
  if (!p.drives.empty()) {
    const std::size_t at =
        static_cast<std::size_t>(std::max_element(p.drives.begin(), p.drives.end()) - p.drives.begin());
    parts.push_back("plays " + whole(p.counts[at]) + " \"R\" pulses of " + p.driven[at] +
                    ", each of its width, plateau and buffer (" + number(p.drives[at]) + " s in all)");
  }
  if (p.wait_name) parts.push_back("waits its " + std::string(p.wait_name) + " (" + number(p.wait) + " s)");
  if (!p.readouts.empty()) {
    const std::size_t at =
        static_cast<std::size_t>(std::max_element(p.readouts.begin(), p.readouts.end()) - p.readouts.begin());
    parts.push_back("reads " + p.read[at] + " for its duration, space and buffer (" + number(p.readouts[at]) + " s)");
  }
  std::string what = p.tool;
  for (std::size_t i = 0; i < parts.size(); ++i)
    what += (i == 0 ? " " : i + 1 == parts.size() ? " and " : ", ") + parts[i];
  return what + ", " + number(p.total()) + " s; " + kLongestWaitWhy + ", so that a point lasts at most " +
         number(kLongestWait) + " s";
}

std::string time_range(double most) { return "a time from 0 to " + number(most) + " seconds"; }

std::string times(const Item& it) {
  if (it.per == 1) return it.key;
  if (it.per == 2) return "twice " + it.key;
  return whole(it.per) + " times " + it.key;
}

// A time beyond its range; where the point it gives fits the clock all the
// same, beyond the range only as its end is taken down to digits that read
// well, which the words then say.
[[noreturn]] void refuse_one(const Point& p, const Item& it) {
  const char* rounded = p.total() > kLongestWait
                            ? ""
                            : "; the range ends at the longest time of eight significant digits that keeps it so";
  throw base::ValueError(p.tool + ": " + it.key + " must be " + time_range(std::max(0.0, p.most_of(it))) + " (" +
                         why_of(p) + rounded + "), got " + it.given.repr());
}

// The times that together make the point too long, the longest first: the
// fewest whose taking out brings it within the clock.
[[noreturn]] void refuse_together(const Point& p) {
  std::vector<const Item*> order;
  for (const Item& it : p.items)
    if (it.value > 0) order.push_back(&it);
  std::stable_sort(order.begin(), order.end(), [](const Item* a, const Item* b) { return a->costs() > b->costs(); });
  std::size_t k = std::min<std::size_t>(2, order.size());
  Point rest = p;
  const auto take_out = [&](std::size_t n) {
    rest = p;
    for (std::size_t i = 0; i < n; ++i) rest = rest.changed(*order[i], -order[i]->value);
  };
  for (take_out(k); k < order.size() && rest.total() > kLongestWait; take_out(++k)) {
  }
  // (What no time named makes long: the pulses and the readout themselves,
  // which their memories bound to far less.)
  if (k < 2 || rest.total() > kLongestWait)
    throw base::ValueError(p.tool + ": a point would last longer than the instruments' clock allows (" + why_of(p) +
                           ")");
  std::string names, sum, values;
  for (std::size_t i = 0; i < k; ++i) {
    const char* sep = i == 0 ? "" : i + 1 == k ? " and " : ", ";
    names += sep + order[i]->key;
    values += sep + order[i]->given.repr();
    sum += (i == 0 ? "" : " plus ") + times(*order[i]);
  }
  throw base::ValueError(p.tool + ": " + names + " must together be at most " +
                         number(down_to_digits(std::max(0.0, kLongestWait - rest.total()))) + " seconds, " + sum +
                         " (" + why_of(p) + "), got " + values);
}

}  // namespace

PointTimeRange point_time_range(std::string_view tool, const base::Dict& args, const WaveformMemoryReads& reads,
                                const std::string& key) {
  const Point p = point_of(tool, args, reads);
  for (const Item& it : p.items)
    if (it.key == key) return {time_range(std::max(0.0, p.most_of(it))), why_of(p)};
  return {time_range(kLongestWait), kLongestWaitWhy};
}

void check_point_time(std::string_view tool, const base::Dict& args, const WaveformMemoryReads& reads) {
  const Point p = point_of(tool, args, reads);
  const bool long_point = p.total() > kLongestWait;
  // The one that alone brings the point within the clock and makes the most
  // of it; a time beyond its range where the point fits but for the
  // rounding of the range named.
  const Item* named = nullptr;
  for (const Item& it : p.items) {
    const double most = p.most_of(it);
    if (most < 0 || it.value <= most) continue;
    if (!long_point) refuse_one(p, it);
    if (!named || it.costs() > named->costs()) named = &it;
  }
  if (named) refuse_one(p, *named);
  if (long_point) refuse_together(p);
}

}  // namespace korvendal::task::mcp
