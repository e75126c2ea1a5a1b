#include "korvendal/task/utils/arch/road/road.hpp"

#include <array>
#include <map>
#include <mutex>

#include <spdlog/spdlog.h>

#include "base/errors.hpp"
#include "korvendal/task/utils/arch/single_trigger/raw_data.hpp"
#include "korvendal/task/utils/arch/s11/code.hpp"
#include "korvendal/task/utils/arch/s11/data.hpp"
#include "korvendal/task/utils/arch/s13a/code.hpp"
#include "korvendal/task/utils/arch/s13a/data.hpp"
#include "korvendal/task/utils/arch/s18/code.hpp"
#include "korvendal/task/utils/arch/s18/data.hpp"
#include "korvendal/task/utils/arch/veyra/code.hpp"
#include "korvendal/task/utils/arch/veyra/data.hpp"
#include "korvendal/task/utils/arch/veyra2/code.hpp"
#include "korvendal/task/utils/arch/veyra2/data.hpp"
#include "korvendal/task/utils/libs/u3/u3.hpp"
#include "platform/razud/app.hpp"
#include "platform/razud/context.hpp"
#include "platform/razud/sim/compiled_backend.hpp"
#include "platform/vedez/config.hpp"
#include "platform/waveforms/waveform_parser.hpp"
#include "platform/vuzave/compile.hpp"
#include "platform/vuzave/signal.hpp"
#include "platform/vuzave/tree_config.hpp"

namespace korvendal::arch::road {

namespace vz = platform::vuzave;
namespace sim = platform::razud::sim;
using base::Value;

namespace {

constexpr std::string_view kDefaultArch = "utils.arch:veyra";

// One architecture: its code hook, with its data hook bound to the data map.
struct Architecture {
  std::string_view name;
  Value (*assemble)(vz::VUzavEode& code);
};

template <auto Code, auto Data>
Value single_trigger(vz::VUzavEode& code) {
  auto [commands, map] = Code(code, Value());
  auto decode = [map = std::move(map)](vz::RawData& raw, const Value&) { return Data(raw, map); };
  return Value(std::make_shared<sim::CompiledProgram>(std::move(commands), Value(), std::move(decode), code.shots));
}

Value multi_trigger(vz::VUzavEode& code) {
  auto [commands, map] = veyra2::assembly_code(code);
  auto decode = [](vz::RawData& raw, const Value& data_map) { return veyra2::assembly_data(raw, data_map); };
  return Value(std::make_shared<sim::CompiledProgram>(std::move(commands), std::move(map), std::move(decode),
                                                      code.shots));
}

using DataHook = vz::Result (*)(vz::RawData&, const vz::DataMap&);

const std::array<Architecture, 5>& table() {
  static const std::array<Architecture, 5> t{{
      {"veyra", single_trigger<&veyra::assembly_code, static_cast<DataHook>(&veyra::assembly_data)>},
      {"veyra2", multi_trigger},
      {"s11", single_trigger<&s11::assembly_code, static_cast<DataHook>(&s11::assembly_data)>},
      {"s18", single_trigger<&s18::assembly_code, static_cast<DataHook>(&s18::assembly_data)>},
      {"s13a", single_trigger<&s13a::assembly_code, static_cast<DataHook>(&s13a::assembly_data)>},
  }};
  return t;
}

const Architecture& architecture(std::string reference) {
  if (reference.empty()) {
    const Value configured = platform::vedez::get_config_value("arch", Value(kDefaultArch));
    reference = configured.is_text() ? configured.as_text() : configured.str();
  }
  const std::size_t cut = reference.find_last_of(":.");
  const std::string name = cut == std::string::npos ? reference : reference.substr(cut + 1);
  for (const Architecture& a : table()) {
    if (a.name == name) return a;
  }
  std::string known;
  for (const Architecture& a : table()) known += (known.empty() ? "" : ", ") + std::string(a.name);
  throw base::ValueError("unknown chip architecture " + base::Value(reference).repr() + "; known: " + known);
}

// The compile configuration of a task: one per task-start tree.
std::shared_ptr<vz::TreeConfig> config_of(const base::Context& ctx) {
  static std::mutex mutex;
  static std::map<std::uint64_t, std::shared_ptr<vz::TreeConfig>> configs;
  std::lock_guard lock(mutex);
  auto it = configs.find(ctx.serial());
  if (it != configs.end()) return it->second;
  const auto* tree = dynamic_cast<const platform::razud::TreeContext*>(&ctx);
  auto config = std::make_shared<vz::TreeConfig>(tree ? tree->tree() : ctx.query("."));
  if (configs.size() >= 8) configs.erase(configs.begin());  // tasks that have ended
  configs.emplace(ctx.serial(), config);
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
  Value acquire(const platform::razud::PointRequest& point) override {
    if (point.program.as<sim::CompiledProgram>()) return compiled_->acquire(point);
    return simple_->acquire(point);
  }

 private:
  std::shared_ptr<platform::razud::Backend> simple_ = platform::razud::simulated_instruments();
  std::shared_ptr<sim::CompiledInstruments> compiled_ = sim::compiled_instruments(
      sim::RunOptions{.seed = 0, .wave_text = [](const std::string& text) -> std::optional<platform::waveforms::Wave> {
                        return platform::waveforms::wave_eval(text);
                      }, .edit_commands = {}});
};

}  // namespace

Value compile_point(const Value& circuit, const base::Context& ctx, const platform::razud::TaskSpec& task) {
  if (reads_analyser(circuit)) return Value();
  const std::shared_ptr<vz::TreeConfig> config = config_of(ctx);
  vz::CompileOptions options;
  options.library = &u3::lib();
  options.signal = vz::Signal::from_name(task.signal).value();
  options.shots = task.shots;
  vz::VUzavEode code = vz::compile(circuit, *config, options);
  return architecture(code.arch).assemble(code);
}

std::vector<std::string> architectures() {
  std::vector<std::string> out;
  for (const Architecture& a : table()) out.emplace_back(a.name);
  return out;
}

std::shared_ptr<platform::razud::Backend> backend() { return std::make_shared<RoadBackend>(); }

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    u3::register_with_compiler();
    // The measurement system's console (the hooks' raw-data dump) goes to
    // its log, not to the client's standard output.
    set_dump_sink([](const std::string& text) { spdlog::debug(text); });
    veyra::load_data();
    s11::load_data();
    s18::load_data();
    s13a::load_data();
    veyra2::load_data();
    platform::razud::app::set_compiler(compile_point);
    platform::razud::app::set_backend(backend());
  });
}

}  // namespace korvendal::arch::road
