// What the compiler tells about a waveform channel as the device plays it:
// its channel information (from the compile configuration's channel records)
// and its samples with the channel's calibration applied.
//
// A waveform address names an element first and a channel kind last
// ("Q0.waveform.Z", "Q0.waveform.RF.I", "M0.waveform.TRIG"). The kind is the
// address's last part, unless a key of the channel mapping ends the address:
// then the mapping's value names the kind (the longest such key wins). The
// mapping's keys are address endings such as ".RF.I"; its values are kinds.
//
// The element's configuration entries read, through the configuration's
// `query` (a missing key and none both mean absent):
//   <element>.channel.<kind>       the device channel: the record itself
//   <element>.waveform.SR          sample rate (samples per second)
//   <element>.waveform.LEN         length of the device's waveform (seconds)
//   <element>.calibration.<kind>   {"delay": seconds, "distortion": ...}
//
// Errors: TypeError for a mapping that is not one of texts, a calibration
// that is not a mapping, a delay that is not a number; ValueError for a
// sample rate that is not positive and finite, a window that is not finite
// or holds more samples than the limit, a decay that is not a pair; the
// signal functions' errors; the configuration's own errors other than a
// missing key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.hpp"
#include "platform/vuzave/config.hpp"
#include "platform/waveforms/waveform.hpp"

namespace platform::vuzave {

// None when the element has no device channel for the address's kind;
// otherwise {"address", "channel" (the device channel), "sample_rate" and
// "LEN" (each only when configured), "calibration" (the configured mapping,
// else {"delay": 0, "distortion": {}})}.
base::Value get_raw_channel_info(std::string_view address, const base::Value& mapping, CompileConfig& cfg);

// Each vector leaves room for two more values (a caller may pad the ends
// without moving the samples elsewhere).
struct Samples {
  std::vector<double> x;  // sample times, seconds
  std::vector<double> y;  // sample values
};

// The waveform as the device plays it: delayed by the calibration's "delay"
// (0 when absent), sampled at start, start + 1/sample_rate, ... before stop,
// and predistorted for the line's exponential decays: each pair (amplitude,
// decay time) of the calibration's "distortion" "decay" list gives the
// inverse filter of that decay (wath's exp_decay_filter), and the samples
// run through them all (wath's predistort) from the steady state of the
// first sample. A "distortion" that is no mapping, or no "decay" list, leaves
// the samples as they are. `x` holds the sample times.
Samples sample_waveform(const waveforms::Wave& wave, const base::Value& calibration, double sample_rate,
                        double start = 0, double stop = 1e-4);

// The most samples one call gives (2^25 unless set).
void set_max_samples(std::int64_t n);
std::int64_t max_samples();

// Test interface: a log of the calls of the two functions above (and of
// whatever a test's own configuration notes), in the order made.
namespace call_log {
void start();  // empties the log and records from now on
void stop();
bool recording();
void note(std::string entry);  // recorded only while the log records
std::vector<std::string> entries();
}  // namespace call_log

}  // namespace platform::vuzave
