/*
 * Turns a compiled circuit into veyra2 device writes and a data map for reading results back.
 * Captures are grouped per AD channel, split into sub-triggers where their windows stop
 * overlapping, turned into demodulation columns and cbit entries, then placed on the 800-ns
 * NS_QSYNC grid with 16-ns capture alignment. Only the first sub-trigger's captures get columns
 * and a drive waveform of their own; each later capture must match one of them. assembly_code runs
 * these steps in that order, refuses DDS2 readouts that the grid would measure after a later pulse
 * or readout, and emits the command rows.
 */
#include "korvendal/task/utils/arch/veyra2/code.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/errors.hpp"
#include "base/numeric.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "korvendal/task/utils/arch/single_trigger/waveform_ops.hpp"
#include "platform/vuzave/signal.hpp"

namespace korvendal::arch::veyra2 {

namespace vz = platform::vuzave;
namespace wf = platform::waveforms;
using vz::READ;
using vz::WRITE;

namespace {

// Looks the key up among the capture's Measure parameters; a key that is not there raises KeyError
// naming it.
const base::Value& param(const Capture& c, const char* key) {
  const base::Value* v = c.params.find(base::Value(key));
  if (v == nullptr) throw base::KeyError(base::Value(key).repr());
  return *v;
}

// A required parameter that must be real-like; any other value raises TypeError naming the bit,
// the key and the value.
double number(const Capture& c, const char* key) {
  const base::Value& v = param(c, key);
  if (!v.is_real_like()) {
    throw base::TypeError("capture of bit " + c.cbit.repr() + ": \"" + key + "\" must be a number, not " +
                          v.type_name() + " " + v.repr());
  }
  return v.to_real();
}

// The readout tone's offset from the line's LO: frequency minus lo_freq.
double delta_of(const Capture& c) {
  return base::numeric::sub(param(c, "frequency"), c.hardware->lo_freq).to_real();
}

const vz::MultADChannel& hardware(const Capture& c) {
  if (!c.hardware) throw base::TypeError("capture of bit " + c.cbit.repr() + " has no readout hardware");
  return *c.hardware;
}

// The AD channel a capture is read on, which is the key that groups captures; a non-text name is
// refused.
std::string ad_name(const Capture& c) {
  const base::Value& name = hardware(c).IQ.name;
  if (!name.is_text()) {
    throw base::TypeError("capture of bit " + c.cbit.repr() + ": the readout line has no AD channel name (" +
                          name.repr() + ")");
  }
  return name.as_text();
}

std::string drive_name(const Capture& c) {
  const auto& da = hardware(c).DA;
  if (const auto* ch = std::get_if<vz::AWGChannel>(&da)) return ch->name;
  const auto& pair = std::get<vz::MultAWGChannel>(da);
  std::string line = "?";
  if (pair.I) line = pair.I->name.substr(0, pair.I->name.find(".waveform."));
  throw base::ValueError("readout line " + base::Value(line).repr() + " of " + base::Value(c.qubit).repr() +
                         ": veyra2 needs a DDS readout drive, not an I/Q pair");
}

// Linear search of an ordered table, returning the first entry with the key, or nullptr.
template <class T>
T* find(Ordered<T>& table, const std::string& key) {
  for (auto& [k, v] : table) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Rounds to the nearest whole ns; non-finite results and magnitudes of 9e18 ns or more are refused
// so that the int64 cast cannot overflow. Example: 1.0004e-6 s gives 1000.
std::int64_t nearest_ns(double seconds, const std::string& channel, const char* what) {
  const double ns = std::nearbyint(seconds * 1e9);
  if (!std::isfinite(ns) || std::abs(ns) >= 9e18) {
    throw base::ValueError("AD channel " + base::Value(channel).repr() + ": " + what + " " +
                           base::Value(seconds).repr() + " cannot be aligned to whole nanoseconds");
  }
  return static_cast<std::int64_t>(ns);
}

// Division rounded toward negative infinity, where C++ truncates toward zero: floor_div(-1, 800)
// is -1, not 0, and floor_div(1599, 800) is 1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// NS_QSYNC opens its sub-triggers on a grid of 800 ns.
constexpr std::int64_t kGridNs = 800;

// A time in nanoseconds, to whole femtoseconds (as the compiler places
// times: the difference of two times late in a sequence is no duration's
// own digits).
double ns_of(double seconds) { return std::nearbyint(seconds * 1e15) / 1e6; }

// A later sub-trigger, in ns: the first grid step after the first
// sub-trigger (`first`, ns) that is not earlier than `offset` (s, its
// group's start after the first group's). It replays the first one's
// readout at the same time into it, so that its readouts are measured where
// the circuit places them, or up to a grid step later, never before.
std::int64_t later_sub_trigger_ns(std::int64_t first, double offset, const std::string& channel) {
  // Example: with first 0 and an offset of 1.0e-6 s, the offset is 1000 ns, or 1.25 steps, rounded
  // up to 2, so the sub-trigger sits at 1600 ns; an offset of exactly 1.6e-6 s also stays at 1600.
  const double steps = std::ceil(ns_of(offset) / static_cast<double>(kGridNs));
  const double at = static_cast<double>(first) + steps * static_cast<double>(kGridNs);
  // Checked in double before the int64 arithmetic below, so that neither the step count nor the
  // sum can overflow.
  if (!std::isfinite(at) || std::abs(at) >= 9e18 || std::abs(steps) * static_cast<double>(kGridNs) >= 9e18) {
    throw base::ValueError("AD channel " + base::Value(channel).repr() + ": sub-trigger offset " +
                           base::Value(offset).repr() + " cannot be aligned to whole nanoseconds");
  }
  return first + static_cast<std::int64_t>(steps) * kGridNs;
}

// The form written as NS_QSYNC's delay list and compared across DDS2 channels.
base::Value list_of(const std::vector<double>& xs) {
  base::List out;
  for (double x : xs) out.emplace_back(x);
  return base::Value(std::move(out));
}

// What a later capture differs in from a first one: its Measure settings
// (its pulse is made from them, at its own time), named ("its window [0,
// 10] differs from that of bit 0 (Q0), None"), or nothing.
std::string settings_difference(const Capture& later, const Capture& first) {
  // "pulse" is never compared, since each capture's pulse belongs to its own time; a key that only
  // one side has is shown against a default value.
  static const base::Value kNone, kPulse("pulse");
  const auto text = [&](const base::Value& key, const base::Value& x, const base::Value& y) {
    return "its " + key.str() + " " + x.repr() + " differs from that of bit " + first.cbit.repr() + " (" +
           first.qubit + "), " + y.repr();
  };
  // The later capture's keys are checked first, so a changed value is reported before a key that
  // only the first capture has; only the first difference found is named.
  for (const auto& [key, value] : later.params) {
    if (key == kPulse) continue;
    const base::Value* other = first.params.find(key);
    if (other == nullptr || *other != value) return text(key, value, other ? *other : kNone);
  }
  for (const auto& [key, value] : first.params) {
    if (key != kPulse && later.params.find(key) == nullptr) return text(key, kNone, value);
  }
  return {};
}

// A later sub-trigger replays the first's readout drive and demodulation:
// `later` (starting `at` seconds into its group) is measured as the column
// of the first group (`first`, which starts at `first_start`) that plays its
// tone at the same place with the same Measure settings; without one it is
// refused naming what differs.
std::size_t replayed_column(const std::string& channel, const Capture& later, double at, const CaptureList& first,
                            double first_start) {
  const std::string head = "capture of bit " + later.cbit.repr() + " (" + later.qubit + ") on AD channel " +
                           base::Value(channel).repr() +
                           ": veyra2's digitiser records the readouts of a later sub-trigger by replaying the first "
                           "sub-trigger's readout drive and demodulation, and measures no readout of its own: ";
  const double delta = delta_of(later);
  const Capture* same_tone = nullptr;
  const Capture* same_place = nullptr;
  for (std::size_t i = 0; i < first.size(); ++i) {
    // Tones are compared exactly. Of the first-group captures, the last one with the same tone,
    // and the last one also at the same place (its offset from its group's start matching within
    // 1e-15 s), are kept for the refusal.
    if (delta_of(*first[i]) != delta) continue;
    same_tone = first[i];
    if (std::abs(first[i]->time - first_start - at) > 1e-15) continue;
    same_place = first[i];
    // The first candidate that matches tone, place and settings wins, and its index is the column
    // the bit reads.
    if (settings_difference(later, *first[i]).empty()) return i;
  }
  if (same_tone == nullptr) {
    throw base::ValueError(head + "no readout of the first sub-trigger plays its tone (" + base::Value(delta).repr() +
                           " Hz from the line's LO)");
  }
  if (same_place == nullptr) {
    throw base::ValueError(head + "its start " + base::Value(at).repr() +
                           " s into its sub-trigger differs from that of bit " + same_tone->cbit.repr() + " (" +
                           same_tone->qubit + "), " + base::Value(same_tone->time - first_start).repr() + " s");
  }
  // Tone and place match but the settings differ; the difference named is the one with the last
  // candidate at that place.
  throw base::ValueError(head + settings_difference(later, *same_place));
}

// A time as the words of a refusal give it: to whole femtoseconds.
std::string seconds(double t) { return base::repr_real(std::nearbyint(t * 1e15) / 1e15); }

// What the circuit plays of a qubit that a late readout could be measured
// after: each pulse of its drive and flux channels (any of its channels but
// its readout's), with where it starts.
struct Pulse {
  double start;
  // Points into code.channels, so a Pulse is only valid while the compiled code is.
  const base::Value* target;
  wf::Wave wave;
};

std::vector<Pulse> pulses_of(const vz::VUzavEode& code, const std::string& qubit) {
  std::vector<Pulse> out;
  for (const auto& [target, wave] : code.channels) {
    // Only tuple targets headed by a text are considered; readout lines are excluded by that head.
    if (!target.is_tuple() || target.items().empty() || !target.items().front().is_text()) continue;
    if (target.items().front().as_text().starts_with("readoutLine")) continue;
    bool its = false;
    // The qubit must be one of the target's items after the head.
    for (std::size_t k = 1; k < target.items().size(); ++k) its = its || target.items()[k] == base::Value(qubit);
    if (!its) continue;
    const auto add = [&](wf::Wave w) {
      const wf::Support s = w->support();
      // Empty supports and supports with a non-finite start are dropped; a stack contributes each
      // of its entries separately.
      if (!s.empty() && std::isfinite(s.start)) out.push_back(Pulse{s.start, &target, std::move(w)});
    };
    if (wave->is_stack()) {
      for (const wf::StackEntry& e : wave->wlist()) add(e.wave());
    } else {
      add(wave);
    }
  }
  // Stable, so pulses that start together keep their channel order; the lower_bound search in
  // check_late_readouts relies on this order by start.
  std::stable_sort(out.begin(), out.end(), [](const Pulse& a, const Pulse& b) { return a.start < b.start; });
  return out;
}

// A later sub-trigger's readouts are measured as late as the grid places
// it after its readouts' place: refused where that measures one after what
// the circuit places after it, a pulse of its qubit that starts after the
// readout does (and plays: not one of no amplitude) or a readout of a later
// sub-trigger of its line, naming the readout, where it is measured, and
// what it would be measured after.
void check_late_readouts(const vz::VUzavEode& code, const std::string& channel,
                         const std::vector<CaptureList>& groups, const AdCmd& planned, const AdCmd& aligned) {
  // A lazy per-qubit cache, filled on first use and searched linearly.
  std::vector<std::pair<std::string, std::vector<Pulse>>> pulses;  // per qubit, once needed
  const auto pulses_for = [&](const std::string& qubit) -> const std::vector<Pulse>& {
    for (const auto& [q, list] : pulses) {
      if (q == qubit) return list;
    }
    return pulses.emplace_back(qubit, pulses_of(code, qubit)).second;
  };
  // Group k is checked against triggers[k] of both commands; k starts at 1.
  for (std::size_t k = 1; k < groups.size() && k < planned.triggers.size(); ++k) {
    const double grid_ns = std::nearbyint((aligned.triggers[k] - aligned.triggers.front()) * 1e9);
    // Example: a planned offset of 1.0e-6 s aligned to 1600 ns gives late_ns 600; an offset
    // already on the grid gives 0 and is skipped.
    const double late_ns = grid_ns - ns_of(planned.triggers[k] - planned.triggers.front());
    if (!(late_ns > 0)) continue;
    for (const Capture* c : groups[k]) {
      const double measured = c->time + late_ns * 1e-9;
      // (Compared to whole femtoseconds: "after it" is later than it.)
      const auto between = [&](double t) {
        // Strictly inside (c->time, measured) at femtosecond resolution, so something that starts
        // exactly at the readout or at the measured time is not counted.
        return std::nearbyint((t - c->time) * 1e15) > 0 && std::nearbyint((measured - t) * 1e15) > 0;
      };
      std::string what;
      double at = INFINITY;
      // Only the earliest readout of the next sub-trigger can matter, since no other readout of
      // that group starts before it.
      if (k + 1 < groups.size()) {
        const Capture* next = groups[k + 1].front();
        for (const Capture* n : groups[k + 1]) {
          if (n->time < next->time) next = n;
        }
        if (between(next->time)) {
          what = "the readout of bit " + next->cbit.repr() + " (" + next->qubit + ") at " + seconds(next->time) + " s";
          at = next->time;
        }
      }
      const std::vector<Pulse>& list = pulses_for(c->qubit);
      // Pulses are sorted by start, so the search begins at the first pulse starting at or after
      // the readout's time.
      const auto from = std::lower_bound(list.begin(), list.end(), c->time,
                                         [](const Pulse& p, double t) { return p.start < t; });
      for (auto p = from; p != list.end(); ++p) {
        // Stops at the first pulse that starts no earlier than the readout already found or the
        // measured time, so the earliest offender is the one named.
        if (p->start >= at || !(p->start < measured)) break;
        if (!between(p->start)) continue;
        // (One of no amplitude plays nothing: 0.0 * a step stays a term.)
        if (p->wave->bound(p->start, std::min(p->wave->support().stop, measured)) == 0) continue;
        what = "the pulse of " + p->target->repr() + " from " + seconds(p->start) + " s";
        at = p->start;
        break;
      }
      // Nothing lies between the readout's place and its measured time, so this capture passes.
      if (what.empty()) continue;
      throw base::ValueError(
          "capture of bit " + c->cbit.repr() + " (" + c->qubit + ") on AD channel " + base::Value(channel).repr() +
          ": veyra2's sub-triggers lie on an 800-ns grid, each replaying the first one's readout at the same time "
          "into it, so this readout, which the circuit places at " + seconds(c->time) + " s, " +
          seconds(planned.triggers[k] - planned.triggers.front()) +
          " s after the first sub-trigger's, is measured at " + seconds(measured) + " s (" + seconds(late_ns * 1e-9) +
          " s late), after " + what +
          " that the circuit places after it. Place its sub-trigger's readouts a multiple of 8e-07 s after the first "
          "sub-trigger's, or what follows it at " + seconds(measured) + " s or later");
    }
  }
}

}  // namespace

// "w" is always written as a default value; the other keys carry the entry's fields.
base::Value WListEntry::to_value() const {
  base::Dict d;
  d.set("Delta", Delta);
  d.set("phase", phase);
  d.set("weight", weight);
  d.set("window", window);
  d.set("t0", t0);
  d.set("duration", duration);
  d.set("w", base::Value());
  d.set("phi", phi);
  d.set("threshold", threshold);
  return base::Value(std::move(d));
}

base::Value CbitEntry::to_value() const {
  // A null params pointer is written as an empty dict; the tuple order is address, sub-trigger,
  // column, Delta, params, time.
  return base::tuple({read_address, sub_trigger, column, Delta, params ? base::Value(*params) : base::dict({}), time});
}

// Captures are kept as pointers into measures, which must outlive the result; channels and drives
// keep the order in which they first appear.
std::pair<Ordered<CaptureList>, Ordered<std::string>> group_captures(const std::vector<Capture>& measures) {
  Ordered<CaptureList> captures;
  Ordered<std::string> da_ad;
  for (const Capture& c : measures) {
    const std::string ad = ad_name(c);
    CaptureList* list = find(captures, ad);
    if (list == nullptr) list = &captures.emplace_back(ad, CaptureList{}).second;
    list->push_back(&c);
    // Called for every capture, so a single I/Q-pair drive refuses the whole circuit.
    const std::string drive = drive_name(c);
    // A drive shared by several AD channels maps to the last one seen, while keeping its first
    // position.
    if (std::string* slot = find(da_ad, drive)) {
      *slot = ad;
    } else {
      da_ad.emplace_back(drive, ad);
    }
  }
  return {std::move(captures), std::move(da_ad)};
}

// Chains overlapping windows: a capture joins the current group when it starts before the latest
// stop so far. Example: the windows [0,2], [1,3] and [3,4] give the groups {[0,2],[1,3]} and
// {[3,4]}, since touching is not overlapping.
std::vector<CaptureList> check_overlap(const CaptureList& captures) {
  // Sorted by start, and stable so that equal starts keep their measure order; the input list is
  // not reordered.
  CaptureList sorted = captures;
  std::stable_sort(sorted.begin(), sorted.end(), [](const Capture* a, const Capture* b) { return a->time < b->time; });
  std::vector<CaptureList> groups;
  double end = 0;
  for (const Capture* c : sorted) {
    const double stop = c->time + number(*c, "duration");
    if (!groups.empty() && c->time < end) {
      groups.back().push_back(c);
      end = std::max(end, stop);
    } else {
      groups.push_back({c});
      end = stop;
    }
  }
  return groups;
}

std::pair<Ordered<AdCmd>, base::Value> collect_ad_info(const vz::VUzavEode& code,
                                                       const Ordered<std::vector<CaptureList>>& capture_groups) {
  constexpr double kTwoPi = 2 * std::numbers::pi;
  Ordered<AdCmd> ad_cmds;
  std::vector<std::pair<base::Value, CbitEntry>> cbits;
  const auto set_bit = [&](const base::Value& bit, CbitEntry e) {
    for (auto& [b, old] : cbits) {
      if (b == bit) {
        old = std::move(e);
        return;
      }
    }
    cbits.emplace_back(bit, std::move(e));
  };
  for (const auto& [channel, groups] : capture_groups) {
    // The entry is added before the empty check, so every channel gets one and the indices stay
    // aligned with capture_groups.
    AdCmd& cmd = ad_cmds.emplace_back(channel, AdCmd{}).second;
    // Each column's parameters, as its bits' entries carry them.
    std::vector<std::shared_ptr<const base::Dict>> params;
    const std::string read = "READ." + channel;
    if (groups.empty()) continue;
    for (const Capture* c : groups.front()) {
      // Each first-group capture overwrites it, so the last capture's line sets the delay.
      cmd.triggerDelay = base::Value(hardware(*c).IQ.triggerDelay).to_real();
      const double duration = number(*c, "duration");
      cmd.start = std::min(cmd.start, c->time);
      cmd.stop = std::max(cmd.stop, c->time + duration);
      const double delta = delta_of(*c);
      const base::Value* weight = c->params.find(base::Value("weight"));
      const base::Value* phi = c->params.find(base::Value("phi"));
      const base::Value* threshold = c->params.find(base::Value("threshold"));
      const base::Value* window = c->params.find(base::Value("window"));
      // The phase is -2π·Delta·shift. Absent weight, phi, threshold and window default to one(),
      // 0, 0 and (0, 1024). t0 is the capture's absolute time for now.
      cmd.wList.push_back(WListEntry{delta, ((-kTwoPi) * delta) * c->shift, weight ? *weight : base::Value("one()"),
                                     c->time, phi ? *phi : base::Value(0), threshold ? *threshold : base::Value(0),
                                     window ? *window : base::tuple({0, 1024}), param(*c, "duration")});
      // The entry's index in wList is its demodulation column.
      const auto column = static_cast<std::int64_t>(cmd.wList.size() - 1);
      auto copy = std::make_shared<base::Dict>();
      // The settings without the pulse, shared by this bit and by any later bit that replays this
      // column.
      for (const auto& [k, v] : c->params) {
        if (k != base::Value("pulse")) copy->set(k, v);
      }
      params.push_back(copy);
      set_bit(c->cbit, CbitEntry{read, 0, column, delta, copy, c->time});
    }
    // A second pass is needed because the pulses are shifted against cmd.start, which is only
    // final after the loop above. Example: a start of 1e-6 s and a capture at 1.2e-6 s put that
    // capture's pulse at 2e-7 s.
    wf::Wave waveform = cmd.waveform;
    for (const Capture* c : groups.front()) {
      waveform = waveform + (wf::Wave::from_value(param(*c, "pulse")) >> base::Value(c->time - cmd.start));
    }
    cmd.waveform = simplify_wave(waveform);
    for (std::size_t k = 1; k < groups.size(); ++k) {
      double group_start = std::numeric_limits<double>::infinity();
      for (const Capture* c : groups[k]) {
        // Called only to refuse a later capture without a numeric duration.
        number(*c, "duration");
        group_start = std::min(group_start, c->time);
      }
      for (const Capture* c : groups[k]) {
        const std::size_t column = replayed_column(channel, *c, c->time - group_start, groups.front(), cmd.start);
        // Later bits reuse the first group's column and its parameter copy; only the sub-trigger
        // index, Delta and time are their own.
        set_bit(c->cbit, CbitEntry{read, static_cast<std::int64_t>(k), static_cast<std::int64_t>(column), delta_of(*c),
                                   params[column], c->time});
      }
      // This sub-trigger's offset from the window start, in seconds, before grid alignment.
      cmd.triggers.push_back(group_start - cmd.start);
    }
  }
  base::Dict bits;
  for (const auto& [bit, e] : cbits) bits.set(bit, e.to_value());
  base::Dict map;
  map.set("signal", code.signal);
  map.set("arch", "veyra2");
  map.set("cbits", base::Value(std::move(bits)));
  return {std::move(ad_cmds), base::Value(std::move(map))};
}

// Mutates cmd: its wList t0 values are rebased onto the first aligned sub-trigger before they are
// copied into the result.
AdCmd align_delay(const std::string& channel, AdCmd& cmd) {
  if (cmd.triggers.empty()) {
    throw base::ValueError("AD channel " + base::Value(channel).repr() + ": no sub-trigger to align to");
  }
  const std::int64_t start_ns = nearest_ns(cmd.start, channel, "window start");
  const std::int64_t delay_ns = nearest_ns(cmd.triggerDelay, channel, "trigger delay");
  // Start plus delay modulo 16 ns: the part trimmed off the capture start.
  const std::int64_t pre_ns = base::numeric::mod(start_ns + delay_ns, std::int64_t{16});
  // The first sub-trigger on the grid at or before the window; each later
  // one at the first grid step not earlier than its readouts.
  std::vector<std::int64_t> list_ns;
  // Rounded down to a multiple of 800 ns, so 1230 ns gives 800.
  list_ns.push_back(floor_div(nearest_ns(cmd.triggers.front() + cmd.start, channel, "sub-trigger time"), kGridNs) *
                    kGridNs);
  for (std::size_t k = 1; k < cmd.triggers.size(); ++k) {
    // The result is unused; the call only refuses an absolute time that cannot be represented.
    nearest_ns(cmd.triggers[k] + cmd.start, channel, "sub-trigger time");
    list_ns.push_back(later_sub_trigger_ns(list_ns.front(), cmd.triggers[k] - cmd.triggers.front(), channel));
  }
  const double first = static_cast<double>(list_ns.front()) * 1e-9;
  for (WListEntry& e : cmd.wList) e.t0 = e.t0 - first;
  AdCmd out;
  // Example: with a start of 1230 ns, a delay of 0 and the first sub-trigger at 800 ns, pre_ns is
  // 14, so start becomes 416 ns and triggerDelay 430 ns after the first sub-trigger.
  out.start = static_cast<double>(start_ns - pre_ns - list_ns.front()) * 1e-9;
  out.stop = cmd.stop - first;
  out.triggers.clear();
  // The triggers become absolute times in seconds, no longer offsets from the window start.
  for (std::int64_t t : list_ns) out.triggers.push_back(static_cast<double>(t) * 1e-9);
  out.triggerDelay = static_cast<double>(start_ns + delay_ns - list_ns.front()) * 1e-9;
  out.wList = cmd.wList;
  out.waveform = cmd.waveform;
  return out;
}

std::pair<vz::CommandList, base::Value> assembly_code(vz::VUzavEode& code, const base::Value&) {
  const vz::Signal signal(code.signal);
  vz::CommandList cmds;
  // Rewrites code.waveforms in place before they are written as row 1.
  _simplify_waveforms(code.waveforms);
  auto [captures, da_ad] = group_captures(code.measures);
  Ordered<std::vector<CaptureList>> capture_groups;
  for (const auto& [channel, list] : captures) capture_groups.emplace_back(channel, check_overlap(list));
  auto [raw_cmds, data_map] = collect_ad_info(code, capture_groups);
  Ordered<AdCmd> ad_cmds;
  // capture_groups, raw_cmds and ad_cmds are built with one entry per channel in the same order,
  // so index i names the same channel in each.
  for (auto& [channel, cmd] : raw_cmds) ad_cmds.emplace_back(channel, align_delay(channel, cmd));
  const auto is_dds2 = [](const std::string& ch) { return ch.starts_with("NS_DDS2."); };
  for (std::size_t i = 0; i < ad_cmds.size(); ++i) {
    const auto& [channel, groups] = capture_groups[i];
    // Only NS_DDS2 channels with several sub-triggers are checked, comparing the planned offsets
    // with the aligned ones.
    if (is_dds2(channel) && groups.size() > 1) check_late_readouts(code, channel, groups, raw_cmds[i].second, ad_cmds[i].second);
  }

  // Row 1: the compiled waveforms, readout drives excepted.
  for (const auto& [address, value] : code.waveforms) {
    const std::string a = address.is_text() ? address.as_text() : address.str();
    // Readout drives are skipped here, because row 5 writes them from their AD channel's waveform.
    if (find(da_ad, a) == nullptr) cmds.push_back(WRITE{a, value});
  }
  // Rows 2 and 3.
  for (const auto& [channel, cmd] : ad_cmds) {
    // Each shot runs every sub-trigger, so the count is shots times the number of sub-triggers.
    cmds.push_back(WRITE{channel + ".Shot", code.shots * static_cast<std::int64_t>(cmd.triggers.size())});
    base::List wlist;
    for (const WListEntry& e : cmd.wList) wlist.push_back(e.to_value());
    // The window runs from 0 to its length, stop minus start.
    cmds.push_back(WRITE{channel + ".Coefficient",
                         base::dict({{"start", 0}, {"stop", cmd.stop - cmd.start}, {"wList", base::Value(wlist)}})});
  }
  // Row 4.
  for (int i = 1; i <= 8; ++i) cmds.push_back(WRITE{"NS_QSYNC.CH" + std::to_string(i) + ".Shot", code.shots});
  // Row 5: each readout drive plays its AD channel's waveform.
  for (const auto& [drive, channel] : da_ad) {
    // Never null: every drive's AD channel comes from a capture, and every such channel has an
    // aligned command.
    const AdCmd& cmd = *find(ad_cmds, channel);
    // A DDS2 drive is placed at its start relative to the first sub-trigger; any other drive at
    // its absolute start, the first sub-trigger's time plus that offset.
    const double at = is_dds2(channel) ? cmd.start : cmd.triggers.front() + cmd.start;
    cmds.push_back(WRITE{drive, (cmd.waveform >> base::Value(at)).to_value()});
  }
  // Row 6, and the one sub-trigger programme of NS_QSYNC channel 8.
  base::Value trigger_list = base::list({0});
  const std::string* programme_owner = nullptr;
  for (const auto& [channel, cmd] : ad_cmds) {
    if (is_dds2(channel)) {
      const base::Value list = list_of(cmd.triggers);
      // Every DDS2 channel must need the same list, since channel 8 holds only one programme; the
      // first mismatch is refused.
      if (programme_owner != nullptr && list != trigger_list) {
        throw base::ValueError("AD channels " + base::Value(*programme_owner).repr() + " and " +
                               base::Value(channel).repr() + " need different sub-trigger lists (" +
                               trigger_list.repr() + " and " + list.repr() +
                               "), but NS_QSYNC plays one programme for both");
      }
      trigger_list = list;
      programme_owner = &channel;
      cmds.push_back(WRITE{channel + ".TriggerDelay", cmd.triggerDelay});
    } else {
      // A non-DDS2 channel gets the absolute delay: the first sub-trigger's time plus the aligned
      // trigger delay.
      cmds.push_back(WRITE{channel + ".TriggerDelay", cmd.triggers.front() + cmd.triggerDelay});
    }
  }
  // Rows 7 to 9.
  for (int i = 1; i <= 7; ++i) cmds.push_back(WRITE{"NS_QSYNC.CH" + std::to_string(i) + ".TrigDelay", 0});
  cmds.push_back(WRITE{"NS_QSYNC.CH8.SubTriggerCount", static_cast<std::int64_t>(trigger_list.size())});
  cmds.push_back(WRITE{"NS_QSYNC.CH8.TrigDelayList", trigger_list});
  // The capture block: modes, starts, reads.
  const bool trace = signal.has(vz::Signals::trace);
  // The trace signal switches every channel to raw capture and to the TraceIQ read.
  for (const auto& [channel, cmd] : ad_cmds) cmds.push_back(WRITE{channel + ".CaptureMode", trace ? "raw" : "alg"});
  for (const auto& [channel, cmd] : ad_cmds) {
    cmds.push_back(WRITE{channel + ".StartCapture", base::random::integer(0, 65535)});
  }
  for (const auto& [channel, cmd] : ad_cmds) cmds.push_back(READ{channel + (trace ? ".TraceIQ" : ".IQ")});
  return {std::move(cmds), std::move(data_map)};
}

}  // namespace korvendal::arch::veyra2
