// The seam between a running task and the instruments that measure it.
//
// For every sweep point the task hands the backend what it has (the point's
// values, the instrument settings in force, the circuit the builder made, a
// compiled program once a compiler is installed, and the task's compile
// context) and takes back the raw data of that point. The simulated
// instruments are one backend; a simulated chip that runs compiled device
// commands is meant to replace them behind the same interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/errors.hpp"
#include "base/value.hpp"

namespace platform::razud {

// What a task is, as the backend sees it before the first point.
struct TaskSpec {
  std::string title;
  std::string signal;
  std::int64_t shots = 0;
  bool literal_circuit = false;  // a fixed circuit rather than a builder
  // The chip the measurement server was started with (its truth: physics
  // and wiring), kept apart from the configuration tree that clients
  // write. None: the simulated instruments take the task-start tree as
  // their chip (runs without a measurement server, in tests).
  std::shared_ptr<const base::Value> chip;
  // What is unique to the task, for its noise: drawn from the measurement
  // server's noise seed and the task's id (task_seed), so that every task
  // measures noise of its own and a server of a fixed seed repeats a run.
  // 0 without a measurement server.
  std::uint64_t noise = 0;
};

// The noise of task `tid` on a server of noise seed `seed`.
std::uint64_t task_seed(std::uint64_t seed, std::int64_t tid);

struct PointRequest {
  const TaskSpec& task;
  // The builder's arguments at this point: every plain item (names without
  // "."), swept ones holding this point's value.
  const base::Dict& values;
  // Instrument properties in force at this point ("DEV.CH.Prop" -> value):
  // the server's settings at task start overlaid with the recipe's items
  // whose names hold a ".".
  const base::Dict& instruments;
  // The circuit of this point (the builder's result or the literal circuit).
  const base::Value& circuit;
  // The compiled program of this point; none while no compiler is installed.
  const base::Value& program;
  const base::Context& ctx;
  // Position of the point along each sweep axis (first axis outermost).
  std::span<const std::size_t> index;
};

// A waveform that the instruments would play beyond a channel's full scale
// (a sample of size above 1). Its text says where, as the instruments see
// it; the task that measured the point adds the point's values of its sweep
// axes (`point`), so that the software which made the circuit can tell
// which of its own values drove the channel that far.
class FullScaleError : public base::RuntimeError {
 public:
  FullScaleError(std::string text, std::string channel, std::string address, double sample, double time)
      : base::RuntimeError(std::move(text)),
        channel_(std::move(channel)),
        address_(std::move(address)),
        sample_(sample),
        time_(time) {}

  // The instrument channel ("AWG11.CH3") and the element's waveform entry
  // that plays on it ("M0.waveform.RF.I").
  const std::string& channel() const { return channel_; }
  const std::string& address() const { return address_; }
  // The element of the entry ("M0").
  std::string element() const { return address_.substr(0, address_.find('.')); }
  // The sample of largest size beyond full scale, and its time in seconds.
  double sample() const { return sample_; }
  double time() const { return time_; }
  // Sweep axis name -> its value at the point that failed; empty until the
  // task adds it.
  const base::Dict& point() const { return point_; }
  void set_point(base::Dict point) { point_ = std::move(point); }

 private:
  std::string channel_, address_;
  double sample_ = 0, time_ = 0;
  base::Dict point_;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Called once before the first point; throws (ValueError naming the
  // signal) when the backend cannot produce the task's signal.
  virtual void check(const TaskSpec& task) const = 0;
  // Raw data of one point for the task's signal: a scalar or an array whose
  // shape is the same at every point of the task; or, for a compiled
  // program, the decoded result (a mapping holding the signal's entry).
  virtual base::Value acquire(const PointRequest& point) = 0;
  // Whether a point may be measured while the server still stores the
  // task's start: true for instruments whose data is worked out from the
  // request alone (nothing else happens, and the same request gives the same
  // data). The task measures such a point again when it starts otherwise
  // than the point was measured for.
  virtual bool measures_ahead() const { return false; }
  // Whether the point is measured soon (a few milliseconds), so that it is
  // worth measuring on speculation while the server stores the start: a
  // point that plays long or many pulses is measured once the start is
  // known. The point's program is compiled already.
  virtual bool quick(const PointRequest&) const { return true; }
};

// Refuses (ValueError "shots must be at least 1, not 0") a task of fewer
// shots than one, which no instruments measure: there is nothing to count or
// average. Every backend's check() calls it.
void check_shots(std::int64_t shots);

// Turns a point's circuit into the program that the backend runs (the task
// gives the signal and the shots).
using Compiler =
    std::function<base::Value(const base::Value& circuit, const base::Context& ctx, const TaskSpec& task)>;

// The simple physical model: deterministic data per signal ("iq_avg",
// "population", "iq" per shot) from the circuit's drives, delays, biases and
// readouts on a chip described by the tree, and network-analyser traces with
// resonator dips (signal "NAS21"/"S", or a ("GET", signal) statement on an
// analyser channel).
std::shared_ptr<Backend> simulated_instruments();

// Whether `signal` names a network analyser's trace ("NAS21", "S"), which
// the simulated instruments measure from the chip without a circuit to
// compile.
bool analyser_signal(std::string_view signal);

}  // namespace platform::razud
