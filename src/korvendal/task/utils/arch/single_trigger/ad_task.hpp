// Acquisition tasks of the single-trigger architectures: one `ADTask` per AD
// channel of a compiled circuit, its window snapped to the trigger clock,
// then its demodulation list and the data map.
//
// `_getADInfo` groups the captures by AD channel ("name" of the capture's
// hardware "IQ") in classical-bit order (integers ascending, then the other
// bits ascending); the first capture of a channel gives its trigger fields
// and "probe_cfg". `_get_w_and_data_maps` appends one demodulation entry
// (with the capture's start "t0" and its own "duration", by which the
// instruments measure each readout) and one data-map entry per capture.
//
// Errors:
// - integer and text bits mixed: TypeError naming one bit of each kind;
//   text and pair bits mixed: TypeError naming both;
// - a capture without hardware or AD channel name: TypeError naming the bit;
// - a capture without "duration" or "frequency": KeyError naming it;
// - a non-finite capture time, duration or clock period, or a time beyond
//   the femtosecond range: ValueError naming the bit and the value.
// A clock period below half a femtosecond leaves a task's window start where
// it is; the instruments refuse such a clock, naming the line's
// "setting.triggerClockCycle" (platform/razud/record_window.hpp).
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/value.hpp"
#include "platform/vuzave/compiled.hpp"
#include "platform/vuzave/data_map.hpp"

namespace korvendal::arch {

// {"start": 0, "stop": 1024, "wList": []}, copied (no key hashed again).
base::Dict default_coef_info();

struct ADTask {
  double start = std::numeric_limits<double>::infinity();
  double stop = 0;
  std::string trigger;
  double triggerDelay = 0;
  double sampleRate = 1e9;
  double triggerClockCycle = 8e-09;
  double triggerLevel = 0;
  std::string triggerSlope = "rising";
  std::string triggerSource = "external";
  std::string triggerDelayAddress;
  double triggerDration = 1e-06;
  std::vector<double> fList;
  std::vector<const platform::vuzave::Capture*> tasks;
  base::List wList;
  base::List wList_info;
  base::Dict coef_info = default_coef_info();
  // The first capture's "probe_cfg" (an empty mapping when it has none).
  base::Value probe_cfg = base::Value(base::Dict{});
};

// AD channel name -> task, in the order the channels are first met.
using ADTasks = std::vector<std::pair<std::string, ADTask>>;

// Positions of the captures in classical-bit order.
std::vector<std::size_t> classical_bit_order(const std::vector<platform::vuzave::Capture>& measures);

ADTasks _getADInfo(const std::vector<platform::vuzave::Capture>& measures);

// Fills each task's coefficient record and fList; returns the data map with
// "cbits" only.
platform::vuzave::DataMap _get_w_and_data_maps(ADTasks& tasks);

// The window start snapped down to the clock period, in whole femtoseconds
// (round half to even, floor division); `bit` names the capture in errors; a
// period below half a femtosecond is a ZeroDivisionError.
double snap_to_clock(double start, double period, const std::string& bit);

}  // namespace korvendal::arch
