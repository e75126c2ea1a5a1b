// Code module of the veyra2 architecture: several readout windows per AD
// channel and shot, each opened by a sub-trigger of "NS_QSYNC" channel 8.
//
// `group_captures` groups the captures by AD channel (and maps each readout
// drive channel to its AD channel); `check_overlap` splits a channel's
// captures into groups of overlapping windows, one per sub-trigger;
// `collect_ad_info` plans each channel's acquisition (window, sub-trigger
// offsets, trigger delay, demodulation list and readout drive waveform, all
// from the first group) and builds the data map {"signal", "arch":
// "veyra2", "cbits": {bit: (read address, sub-trigger, column, Delta,
// params, time)}}. `align_delay` moves a record onto the instruments' grids
// (whole ns, 16-ns remainder, 800-ns sub-trigger grid); `assembly_code`
// writes the command rows and the capture block.
//
// A later group's readouts are the first group's replayed: each later
// capture must be one of the first group's (its tone, the same place in its
// group, and the same Measure settings: duration, window, weights,
// classification and the rest its pulse is made from), and is read as that
// one's column; else it is refused naming its bit, qubit and what differs.
// The first sub-trigger is the grid step at or before the window; a later
// one opens at the first step after it that is not earlier than its
// group's place (to whole femtoseconds), so that its readouts are measured
// where the circuit places them or up to 800 ns later, never before what
// precedes them. One that would so be measured after what the circuit
// places after it (a pulse of its qubit that plays, or the readout of a
// later sub-trigger) is refused, naming it, where it is measured and what
// it would follow.
//
// Errors: a capture without "frequency", "duration" or (first group)
// "pulse": KeyError naming it; a later capture that replays none of the
// first group's, or that its sub-trigger measures after what follows it:
// ValueError (above); a readout drive that is an I/Q pair: ValueError
// naming the line; a record with no sub-trigger or a non-finite start:
// ValueError naming the channel; two "NS_DDS2." channels with different
// sub-trigger lists: ValueError naming both and their lists.
#pragma once

#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/value.hpp"
#include "platform/vuzave/commands.hpp"
#include "platform/vuzave/compiled.hpp"
#include "platform/waveforms/waveform.hpp"

namespace korvendal::arch::veyra2 {

using platform::vuzave::Capture;

// One demodulation entry (nine keys; "w" is always none). Its window is the
// capture's "window" as given ((0, 1024) where it gives none), the samples
// [start, stop) of the record that the digitiser demodulates; its
// "duration" is the capture's own.
struct WListEntry {
  double Delta = 0;
  double phase = 0;
  base::Value weight;
  double t0 = 0;
  base::Value phi;
  base::Value threshold;
  base::Value window = base::tuple({0, 1024});
  base::Value duration;
  base::Value to_value() const;
};

// The acquisition record of one AD channel.
struct AdCmd {
  double start = std::numeric_limits<double>::infinity();
  double stop = 0;
  std::vector<double> triggers{0.0};
  double triggerDelay = 0;
  std::vector<WListEntry> wList;
  platform::waveforms::Wave waveform = platform::waveforms::zero();
};

// The six-value data-map entry of one classical bit.
struct CbitEntry {
  std::string read_address;
  std::int64_t sub_trigger = 0;
  std::int64_t column = 0;
  double Delta = 0;
  std::shared_ptr<const base::Dict> params;
  double time = 0;
  base::Value to_value() const;
};

template <class T>
using Ordered = std::vector<std::pair<std::string, T>>;
using CaptureList = std::vector<const Capture*>;

std::pair<Ordered<CaptureList>, Ordered<std::string>> group_captures(const std::vector<Capture>& measures);
std::vector<CaptureList> check_overlap(const CaptureList& captures);
// The records and the data map (a Value mapping).
std::pair<Ordered<AdCmd>, base::Value> collect_ad_info(const platform::vuzave::VUzavEode& code,
                                                       const Ordered<std::vector<CaptureList>>& capture_groups);
// The aligned record; the "t0" of the input's entries move too.
AdCmd align_delay(const std::string& channel, AdCmd& cmd);

std::pair<platform::vuzave::CommandList, base::Value> assembly_code(platform::vuzave::VUzavEode& code,
                                                                    const base::Value& context = base::Value());

}  // namespace korvendal::arch::veyra2
