#include "platform/razud/sim/compiled_backend.hpp"

#include "base/errors.hpp"
#include "platform/razud/context.hpp"
#include "platform/razud/sim/held_samples.hpp"
#include "platform/razud/waveform_memory.hpp"
#include "platform/razud/sim/rng.hpp"

namespace platform::razud::sim {

void CompiledInstruments::check(const TaskSpec& task) const { check_shots(task.shots); }

std::shared_ptr<const ChipModel> CompiledInstruments::model(const PointRequest& point, const base::Value& tree,
                                                            const std::shared_ptr<const base::Value>& shared) {
  // The chip and the task-start tree do not change within a task: the
  // model is built at its first point and kept while the task's context
  // is the same. A later task that measures on the very same shared tree
  // (a task start that found the tree unchanged) with the same chip keeps
  // it too.
  std::lock_guard lock(mu_);
  if (model_ && chip_ == point.task.chip) {
    if (serial_ == point.ctx.serial()) return model_;
    if (shared && shared == tree_) {
      serial_ = point.ctx.serial();
      return model_;
    }
  }
  model_ = std::make_shared<const ChipModel>(chip_model(point.task.chip ? *point.task.chip : tree, tree));
  serial_ = point.ctx.serial();
  chip_ = point.task.chip;
  tree_ = shared;
  return model_;
}

base::Value CompiledInstruments::acquire(const PointRequest& point) {
  const auto program = point.program.as<CompiledProgram>();
  if (!program) {
    throw base::ValueError("the simulated instruments run compiled programs; point of task " +
                           base::Value(point.task.title).repr() + " has " + point.program.type_name());
  }
  // Every task draws noise of its own (its noise, from the server's seed
  // and its id), each point of it its own: a server of a fixed seed repeats
  // a run's records.
  std::uint64_t flat = 0;
  for (std::size_t i : point.index) flat = flat * 1000003 + i;
  const std::uint64_t task = std::hash<std::string>{}(point.task.title + '\x1f' + point.task.signal) ^
                             static_cast<std::uint64_t>(point.task.shots) ^ point.task.noise;
  RunOptions options = options_;
  options.seed = point_seed(options_.seed ^ task, flat);
  const auto* tree_ctx = dynamic_cast<const TreeContext*>(&point.ctx);
  const base::Value queried = tree_ctx ? base::Value() : point.ctx.query(".");
  const base::Value& tree = tree_ctx ? tree_ctx->tree() : queried;
  const std::shared_ptr<const ChipModel> chip =
      model(point, tree, tree_ctx ? tree_ctx->shared_tree() : std::shared_ptr<const base::Value>());
  vuzave::RawData raw = run_commands(program->commands, program->shots, *chip, tree, options);
  return base::Value(program->decode(raw, program->data_map));
}

bool CompiledInstruments::quick(const PointRequest& point) const {
  const auto program = point.program.as<CompiledProgram>();
  if (!program) return true;
  double held = 0;
  for (const vuzave::DeviceCommand& c : program->commands) {
    const auto* write = std::get_if<vuzave::WRITE>(&c);
    if (!write || write->address.find(".waveform.") == std::string::npos || write->address.ends_with(".Z")) continue;
    const auto wave = write->value.as<waveforms::Waveform>();
    if (!wave) continue;
    held += held_samples(waveforms::Wave(wave), kDefaultSampleRate);
    if (held > kQuickSamples) return false;
  }
  return true;
}

std::shared_ptr<CompiledInstruments> compiled_instruments(RunOptions options) {
  return std::make_shared<CompiledInstruments>(std::move(options));
}

}  // namespace platform::razud::sim
