// Simulated instruments that run device command lists on a simulated chip.
//
// Input: the command list of one point, the shots, the chip (truth and
// wiring; see chip_model.hpp) and the task-start configuration tree (where
// the software sends each waveform, and the instrument settings). They never
// see the circuit. Output: the raw data {"READ": {address: answer}, "_ts_": ns}:
//   ".IQ"      (I, Q) float64 arrays of shape (.Shot, columns), one column
//              per "wList" entry of the channel's coefficient record, rows
//              shot after shot and within a shot window after window;
//   ".TraceIQ" (I, Q) float64 arrays of shape (shots, samples), or
//              (shots, windows, samples) for a sub-triggered channel;
//   ".Counts"  [(outcome, count), ...]: per shot one digit per column of
//              every channel read in "alg" mode, in (read address, column)
//              order, classified with each entry's "phi" and "threshold".
// Each shot draws every qubit's level from its populations at the time the
// column's samples begin, never before its capture starts (its "t0"): the
// state the readout meets, on every digitiser, however early a short
// trigger delay or the digitiser's clock starts the record; a raw trace at
// its first capture's. A line read more than once in a shot (at each
// sub-trigger, or by windows that start apart) draws its later levels from
// its earlier ones (readout_chain.hpp): a readout leaves its qubits in the
// levels it found, which relax and follow the drives played after it. It
// adds the digitiser's white noise (readout.hpp:
// "read_noise" for a column of 1024 samples of unit weight, less over more
// samples; a raw trace's in every sample).
//
// Timing: an AD channel records from its ".TriggerDelay" after its trigger,
// less its line's latency, for the coefficient window's length at the line's
// "adcsr"; demodulation and weights use that record time, measured from the
// trigger. A channel named "NS_DDS2.<...>" is triggered at every sub-trigger
// of the "NS_QSYNC" channel 8 programme (".TrigDelayList", on the device's
// 800-ns grid: device.hpp) and replays its
// readout drive from each; it starts its records on its 16-ns clock (the
// trigger delay taken down to a multiple of 16 ns), places its weights as
// if the record had started at the delay asked for, and counts its
// down-conversion (of a DDS tone) and its demodulation from its readout
// drive's start in each window (the trigger delay, in whole nanoseconds,
// before the record asked for), so a readout's IQ depends neither on where
// it lies nor on the trigger delay. Any other channel is triggered once, at
// time 0, and counts from there.
//
// Errors (RuntimeError naming the address or channel; the point fails):
// a waveform sent to a channel that no instrument of the chip has, or one
// that plays (not "zero()") where no instrument plays it (the tree does not
// set its channel, sets it to None, or to an LO source or digitiser:
// waveform_channels.hpp); a
// waveform on a drive, readout or DDS channel that plays more samples than
// the channel's waveform memory holds (held_samples.hpp,
// waveform_memory.hpp), refused before any of it is sampled; a pulse on
// a qubit's drive too short to hold one sample of its element's clock
// (played_check.hpp); an AD record
// beyond the channel's acquisition memory (a raw capture's records of every
// shot together), at a rate outside its range, or holding no sample, refused
// before anything of the readout is made (readout.hpp); an instrument
// setting of the tree outside its kind or range (an element's "waveform.SR"
// where its waveform plays, "setting.LO" of a qubit or line measured, a
// line's "adcsr": instrument_settings.hpp), naming the setting; a read
// line's readouts outside the rule the tools check (record_window.hpp: each
// column's readout from its "t0" for its own "duration", or to where the
// record asked for ends where its entry gives none), in the tools' words
// and with their ends, naming the setting, the column's window or duration,
// or a column that starts later than the line's first; a drive,
// readout or DDS sample beyond the channel's full scale (|x| > 1: a
// FullScaleError, of kind RuntimeError, naming the channel, the sample and
// its time); a read of an unarmed
// channel, in the wrong capture mode or of an unknown
// property; an AD channel whose ".Shot" differs from the shots times its
// windows per shot, or from a synchronisation count times its windows per
// shot. A channel armed without a ".Shot" of its own (s18's idle capture
// channels) takes the task's shots. A qubit's state or a readout that is not
// finite (a bias whose flux gives no frequency) fails the point naming what
// fed it (finite_guard.hpp).
//
// Cancellation: the calling thread's current cancel token (base/cancel.hpp)
// stops a run in progress with base::CancelledError, looked at between
// blocks of samples (the qubits' dynamics, the full-scale check) and between
// acquisitions and shots (the readout).
#pragma once

#include <cstdint>
#include <functional>

#include "base/value.hpp"
#include "platform/razud/sim/chip_model.hpp"
#include "platform/razud/sim/device.hpp"
#include "platform/vuzave/commands.hpp"
#include "platform/vuzave/data_map.hpp"

namespace platform::razud::sim {

struct RunOptions {
  std::uint64_t seed = 0;
  WaveText wave_text = basic_wave_text;
  // Test interface: edits the command list before it runs (for instance to
  // silence a drive); none in normal runs.
  std::function<void(vuzave::CommandList&)> edit_commands;
};

// On `chip` (the chip's truth and wiring, with the task-start tree's
// settings: chip_model.hpp); `tree` is the task-start tree.
vuzave::RawData run_commands(const vuzave::CommandList& commands, std::int64_t shots, const ChipModel& chip,
                             const base::Value& tree, const RunOptions& options);
// The tree taken as its own chip (for runs without a measurement server).
vuzave::RawData run_commands(const vuzave::CommandList& commands, std::int64_t shots, const base::Value& tree,
                             const RunOptions& options);

}  // namespace platform::razud::sim
