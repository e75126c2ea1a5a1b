// The simulated instruments behind razud::Backend for the compiled road.
//
// Each point's program is a `CompiledProgram`: the device command list of
// the point, the data map that its architecture's code-assembly hook made,
// and that architecture's data-decoding hook. The backend runs the commands
// on the simulated chip (run_commands; the task's chip, built into a model
// once per task, with the task-start tree's settings) and returns
// the decoded result (a mapping of signal entries) as the point's data.
// Draws are seeded per task (its noise, TaskSpec::noise, with its title,
// signal and shots) and point: a repeated measurement draws fresh noise, and
// the same task on a server of the same seed the same.
//
// Errors: a task of fewer than one shot is refused by check() (ValueError,
// check_shots); a point without a compiled program is a ValueError; the
// instruments' and the decoder's errors pass through.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/razud/backend.hpp"
#include "platform/razud/sim/command_runner.hpp"
#include "platform/vuzave/commands.hpp"
#include "platform/vuzave/data_map.hpp"

namespace platform::razud::sim {

class CompiledProgram : public base::Object {
 public:
  using Decoder = std::function<vuzave::Result(vuzave::RawData& raw, const base::Value& data_map)>;

  CompiledProgram(vuzave::CommandList commands, base::Value data_map, Decoder decode, std::int64_t shots)
      : commands(std::move(commands)), data_map(std::move(data_map)), decode(std::move(decode)), shots(shots) {}
  std::string type_name() const override { return "CompiledProgram"; }

  vuzave::CommandList commands;
  base::Value data_map;
  Decoder decode;
  std::int64_t shots = 0;
  // What the compile noted of the circuit (VUzavEode::notes).
  std::vector<std::string> notes;
};

class CompiledInstruments : public Backend {
 public:
  explicit CompiledInstruments(RunOptions options = {}) : options_(std::move(options)) {}
  void check(const TaskSpec& task) const override;
  base::Value acquire(const PointRequest& point) override;
  // A point's data is worked out from the chip, the tree and the program.
  bool measures_ahead() const override { return true; }
  // A point whose drive, readout and DDS waveforms hold at most
  // kQuickSamples samples in all (at the default clock; flux biases not
  // counted): the simulated chip works through a drive sample in about a
  // microsecond, so such a point takes some tens of milliseconds at most.
  static constexpr double kQuickSamples = 1 << 15;
  bool quick(const PointRequest& point) const override;
  // Test interface: the options every point runs with (seed base, waveform
  // reader, command edits).
  RunOptions& options() { return options_; }

 private:
  // `shared` is the tree when the point's context shares it (else null).
  std::shared_ptr<const ChipModel> model(const PointRequest& point, const base::Value& tree,
                                         const std::shared_ptr<const base::Value>& shared);

  RunOptions options_;
  std::mutex mu_;
  std::uint64_t serial_ = 0;
  std::shared_ptr<const base::Value> chip_;
  // The shared tree the model was built on, held so that it stays that tree.
  std::shared_ptr<const base::Value> tree_;
  std::shared_ptr<const ChipModel> model_;
};

std::shared_ptr<CompiledInstruments> compiled_instruments(RunOptions options = {});

}  // namespace platform::razud::sim
