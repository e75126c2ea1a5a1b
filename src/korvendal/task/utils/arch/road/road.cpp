#include "korvendal/task/utils/arch/road/road.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/cancel.hpp"
#include "base/errors.hpp"
#include "base/text.hpp"
#include "korvendal/task/utils/arch/single_trigger/raw_data.hpp"
#include "korvendal/task/utils/arch/registry.hpp"
#include "korvendal/task/utils/libs/u3/u3.hpp"
#include "platform/razud/app.hpp"
#include "platform/razud/context.hpp"
#include "platform/razud/runner.hpp"
#include "platform/razud/sim/compiled_backend.hpp"
#include "platform/razud/stack.hpp"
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

// The reference of the circuit's first ("!arch", reference), if any.
std::optional<std::string> own_arch(const Value& circuit) {
  if (circuit.is_sequence()) {
    for (const Value& item : circuit.items()) {
      if (!item.is_tuple() || item.items().size() < 2) continue;
      const Value& head = item.items()[0];
      const Value& reference = item.items()[1];
      if (head.is_text() && head.as_text() == "!arch" && reference.is_text()) return reference.as_text();
    }
  }
  return std::nullopt;
}

// The configured architecture (option arch).
std::string configured_arch() {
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

// The signals that record, and a network analyser's traces, as a refusal
// lists them.
std::string recording_signals() {
  std::string out;
  for (const std::string_view name : vz::Signal::recording()) out += base::repr_text(name) + ", ";
  return out.substr(0, out.size() - 2) + " and network-analyser traces ('NAS21')";
}

// A signal that asks for the instruments' counts on an architecture that
// reads none is refused, naming why (`configured`: the architecture is the
// option's).
void check_counts_read(const vz::Signal signal, const std::string& reference, bool configured) {
  if (!signal.contains(vz::Signals::remote_count)) return;
  const std::string_view prefix = "utils.arch:";
  if (!reference.starts_with(prefix) || reads_counts(reference.substr(prefix.size())).value_or(true)) return;
  throw base::ValueError("signal " + base::repr_text(signal.name()) + " records the instruments' own counts, which the "
                         "architecture " + reference + (configured ? " (option arch: VEDEZ_ARCH, vedez.ini)" : "") +
                         " does not read: its digitisers take several readout windows a shot, and it decodes their "
                         "IQ values only. The signal 'count' counts the states that it reads from them");
}

// The qubits whose levels the outcomes of a count hold, one per digit in
// the order of the digits: the classical bits' order, those of the register
// "result" alone where the architecture decodes each register apart.
Value outcome_qubits(const vz::VUzavEode& code, const vz::Architecture& arch) {
  const bool result_only = decodes_registers_apart(arch.name).value_or(false);
  std::vector<std::pair<vz::Cbit, const std::string*>> bits;
  bits.reserve(code.measures.size());
  for (const vz::Capture& m : code.measures) {
    vz::Cbit bit = vz::Cbit::from_value(m.cbit);
    if (result_only && !(bit.is_pair() && bit.as_pair().first == "result")) continue;
    bits.emplace_back(std::move(bit), &m.qubit);
  }
  std::stable_sort(bits.begin(), bits.end(), [](const auto& a, const auto& b) { return vz::cbit_less(a.first, b.first); });
  base::Tuple out;
  out.reserve(bits.size());
  for (const auto& [bit, qubit] : bits) out.emplace_back(*qubit);
  return Value(std::move(out));
}

// The notes of a task's compiles (a gate that played the gate library's
// defaults) that the log has shown: each once a task, as its first point
// notes it, led by the task's title. A workflow run's child passes each on
// to the service that started it, whose log shows it too.
class NotesLogged {
 public:
  // A task starts: its notes are shown afresh.
  void start() {
    const std::lock_guard lock(mu_);
    task_ = nullptr;
    shown_.clear();
  }
  void show(const platform::razud::TaskSpec& task, const std::vector<std::string>& notes) {
    if (notes.empty()) return;
    const std::lock_guard lock(mu_);
    if (task_ != &task) {
      task_ = &task;
      shown_.clear();
    }
    for (const auto& note : notes) {
      if (std::find(shown_.begin(), shown_.end(), note) != shown_.end()) continue;
      const std::string shown = task.title + ": " + note;
      spdlog::warn("{}", shown);
      platform::razud::announce_note(shown);
      shown_.push_back(note);
    }
  }

 private:
  std::mutex mu_;
  const platform::razud::TaskSpec* task_ = nullptr;
  std::vector<std::string> shown_;
};

NotesLogged& notes_logged() {
  static NotesLogged logged;
  return logged;
}

class RoadBackend : public platform::razud::Backend {
 public:
  // A recording signal goes to the compiled road; a network analyser's
  // trace (or a literal circuit, which may read one) to the simple model;
  // any other name is refused, listing the signals that record.
  void check(const platform::razud::TaskSpec& task) const override {
    notes_logged().start();
    if (vz::Signal::records(task.signal)) {
      // A builder's circuits name the configured architecture; a literal
      // circuit may name another, and is checked as it is compiled.
      if (!task.literal_circuit) check_counts_read(vz::Signal::from_name(task.signal), configured_arch(), true);
      compiled_->check(task);
      return;
    }
    if (task.literal_circuit || platform::razud::analyser_signal(task.signal)) {
      simple_->check(task);
      return;
    }
    const auto& names = vz::Signal::names();
    if (std::find(names.begin(), names.end(), task.signal) != names.end()) {
      throw base::ValueError("signal " + base::repr_text(task.signal) +
                             " is a flag that signals are made of, and records nothing on its own: the signals that "
                             "record are " + recording_signals());
    }
    throw base::ValueError("unknown signal " + base::repr_text(task.signal) + ": the signals that record are " +
                           recording_signals());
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
  const std::optional<std::string> own = own_arch(circuit);
  const std::string configured = configured_arch();
  const std::string reference = own ? *own : configured;
  const std::shared_ptr<const vz::Architecture> arch = vz::resolve_arch(reference);
  const std::shared_ptr<vz::CompileConfig> config = config_of(ctx, *arch);
  vz::CompileOptions options;
  options.library = &u3::lib();
  const vz::Signal signal = vz::Signal::from_name(task.signal);
  check_counts_read(signal, reference, reference == configured);
  options.signal = signal.value();
  options.shots = task.shots;
  vz::VUzavEode code = vz::compile(circuit, *config, options);
  auto [commands, map] = arch->assembly_code(code, Value());
  Value shown = std::holds_alternative<Value>(map) ? std::get<Value>(map) : Value();
  // A count's outcomes say which qubits their digits read, so that the
  // record can put them in the order of qubits_read, or place them beside
  // those of points that read others.
  auto decode = [arch, map = std::move(map), signal = Value(task.signal), read = outcome_qubits(code, *arch)](
                    vz::RawData& raw, const Value&) {
    vz::Result result = arch->assembly_data(raw, map);
    if (const Value* entry = result.find(signal); entry && entry->is_dict())
      result.set(Value(platform::razud::kOutcomeQubits), read);
    return result;
  };
  auto program = std::make_shared<sim::CompiledProgram>(std::move(commands), std::move(shown), std::move(decode),
                                                       code.shots);
  notes_logged().show(task, code.notes);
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
