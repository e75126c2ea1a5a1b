#include "korvendal/task/utils/arch/road/road.hpp"

#include <deque>
#include <map>
#include <mutex>

#include <spdlog/spdlog.h>

#include "base/cancel.hpp"
#include "base/errors.hpp"
#include "korvendal/task/utils/arch/single_trigger/raw_data.hpp"
#include "korvendal/task/utils/arch/registry.hpp"
#include "korvendal/task/utils/libs/u3/u3.hpp"
#include "platform/razud/app.hpp"
#include "platform/razud/context.hpp"
#include "platform/razud/sim/compiled_backend.hpp"
#include "platform/vedez/config.hpp"
#include "platform/vuzave/compile.hpp"
#include "platform/vuzave/signal.hpp"
#include "platform/vuzave/arch.hpp"

namespace korvendal::arch::road {

namespace vz = platform::vuzave;
namespace sim = platform::razud::sim;
using base::Value;

namespace {

constexpr std::string_view kDefaultArch = "utils.arch:veyra";

// The reference of the circuit's first ("!arch", reference), else the
// configured architecture.
std::string arch_reference(const Value& circuit) {
  if (circuit.is_sequence()) {
    for (const Value& item : circuit.items()) {
      if (!item.is_tuple() || item.items().size() < 2) continue;
      const Value& head = item.items()[0];
      const Value& reference = item.items()[1];
      if (head.is_text() && head.as_text() == "!arch" && reference.is_text()) return reference.as_text();
    }
  }
  const Value configured = platform::vedez::get_config_value("arch", Value(kDefaultArch));
  return configured.is_text() ? configured.as_text() : configured.str();
}

// The local adapter of an architecture over a task's start tree. A task
// whose start found the tree unchanged measures on the very tree the task
// before it had (shared, never written), and compiles with that task's
// adapter and the gate configurations it keeps; a context without a shared
// tree has an adapter of its own. An adapter keeps its answers without a
// lock, so one compiles one point at a time: a task that compiles while
// another compiles with the kept adapter gets one of its own (kept too).
std::shared_ptr<vz::CompileConfig> config_of(const base::Context& ctx, const vz::Architecture& arch) {
  struct Kept {
    std::uint64_t serial;               // of the context, when it has no shared tree
    std::shared_ptr<const Value> tree;  // else the tree, held so that its address names it
    std::string arch;
    std::shared_ptr<vz::CompileConfig> config;
  };
  static std::mutex mutex;
  static std::deque<Kept> kept;  // the newest last
  const auto* tree = dynamic_cast<const platform::razud::TreeContext*>(&ctx);
  const std::shared_ptr<const Value> shared = tree ? tree->shared_tree() : nullptr;
  std::lock_guard lock(mutex);
  for (const Kept& k : kept) {
    if (k.arch != arch.name || (shared ? k.tree != shared : k.tree || k.serial != ctx.serial())) continue;
    // Only this list holds it: no compile uses it now. (Copies are made
    // only here, under the lock, so the count cannot rise meanwhile.)
    if (k.config.use_count() == 1) return k.config;
  }
  std::shared_ptr<vz::CompileConfig> config;
  if (shared && shared->is_dict() && arch.local_config.make_over) {
    // The task's start tree never changes: read in place, not copied.
    config = arch.local_config.make_over(shared);
  } else {
    const Value whole = tree ? Value() : ctx.query(".");
    config = arch.local_config.make((tree ? tree->tree() : whole).as_dict());
  }
  if (shared) {
    // A task's start tree is another one only when the server's tree
    // changed: the adapters over the trees before it, not in use, go with
    // what they hold (a tree may hold much).
    std::erase_if(kept, [&](const Kept& k) { return k.tree && k.tree != shared && k.config.use_count() == 1; });
  }
  if (kept.size() >= 8) kept.pop_front();  // trees of tasks that have ended
  kept.push_back(Kept{ctx.serial(), shared, arch.name, config});
  return config;
}

bool reads_analyser(const Value& circuit) {
  if (!circuit.is_list()) return false;
  for (const Value& st : circuit.as_list()) {
    if (st.is_list() && reads_analyser(st)) return true;
    if (!st.is_tuple() || st.as_tuple().empty()) continue;
    const Value& ins = st.as_tuple()[0];
    if (ins.is_tuple() && !ins.as_tuple().empty() && ins.as_tuple()[0] == Value("GET")) return true;
  }
  return false;
}

class RoadBackend : public platform::razud::Backend {
 public:
  void check(const platform::razud::TaskSpec& task) const override {
    try {
      vz::Signal::from_name(task.signal);
      compiled_->check(task);
    } catch (const base::ValueError&) {
      simple_->check(task);
    }
  }
  // A program that the instruments refuse names first the gates that the
  // compile noted as playing the gate library's defaults for want of a
  // calibration: what they played is the likelier fault.
  Value acquire(const platform::razud::PointRequest& point) override {
    const auto program = point.program.as<sim::CompiledProgram>();
    if (!program) return simple_->acquire(point);
    try {
      return compiled_->acquire(point);
    } catch (const platform::razud::FullScaleError&) {
      throw;  // its kind and point serve the full-scale calibration
    } catch (const base::CancelledError&) {
      throw;
    } catch (const base::Error& e) {
      if (program->notes.empty()) throw;
      std::string notes;
      for (const auto& note : program->notes) notes += note + "; ";
      vz::rethrow_prefixed(e, notes);
    }
  }
  bool measures_ahead() const override { return simple_->measures_ahead() && compiled_->measures_ahead(); }
  bool quick(const platform::razud::PointRequest& point) const override {
    return point.program.as<sim::CompiledProgram>() ? compiled_->quick(point) : simple_->quick(point);
  }

 private:
  std::shared_ptr<platform::razud::Backend> simple_ = platform::razud::simulated_instruments();
  std::shared_ptr<sim::CompiledInstruments> compiled_ = sim::compiled_instruments();
};

}  // namespace

Value compile_point(const Value& circuit, const base::Context& ctx, const platform::razud::TaskSpec& task) {
  if (reads_analyser(circuit)) return Value();
  const std::shared_ptr<const vz::Architecture> arch = vz::resolve_arch(arch_reference(circuit));
  const std::shared_ptr<vz::CompileConfig> config = config_of(ctx, *arch);
  vz::CompileOptions options;
  options.library = &u3::lib();
  options.signal = vz::Signal::from_name(task.signal).value();
  options.shots = task.shots;
  vz::VUzavEode code = vz::compile(circuit, *config, options);
  auto [commands, map] = arch->assembly_code(code, Value());
  Value shown = std::holds_alternative<Value>(map) ? std::get<Value>(map) : Value();
  auto decode = [arch, map = std::move(map)](vz::RawData& raw, const Value&) { return arch->assembly_data(raw, map); };
  auto program = std::make_shared<sim::CompiledProgram>(std::move(commands), std::move(shown), std::move(decode),
                                                       code.shots);
  program->notes = std::move(code.notes);
  return Value(std::move(program));
}

std::shared_ptr<platform::razud::Backend> backend() { return std::make_shared<RoadBackend>(); }

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    u3::register_with_compiler();
    // The measurement system's console (the hooks' raw-data dump) goes to
    // its log, not to the client's standard output.
    set_dump_sink([](const std::string& text) { spdlog::debug(text); });
    install_registry_module();
    load_registry();
    platform::razud::app::set_compiler(compile_point);
    platform::razud::app::set_backend(backend());
  });
}

}  // namespace korvendal::arch::road
