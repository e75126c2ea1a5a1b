// 校准 R 门的幅度 (Rabi amplitude scan).
//
// For every drive amplitude of the sweep: the bias set-up, two identical "R"
// pulses per qubit with the sweep's width and amplitude, a barrier and the
// readout with the averaged IQ signal. The task starts with four settings
// of each qubit's "R" gate rewritten (shape, detuning, DRAG coefficient,
// buffer) in its own tree and snapshot; the server writes them into the
// configuration tree as the task finishes, and they stay in force after it.
// A call refused before its task (its restore list or recipe fails) writes
// nothing, and nor does one whose task does not finish (its start is
// refused, a point fails at the instruments, it is cancelled).
#include <set>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "korvendal/task/razud/templates/factories.hpp"
#include "korvendal/task/razud/templates/rabi_gate.hpp"
#include "korvendal/task/utils/arch/family/played_set.hpp"
#include "korvendal/task/utils/circuits/circuits.hpp"

namespace korvendal::templates {

namespace {

using base::Value;
namespace app = platform::razud::app;

class RabiInGroup final : public Template {
 public:
  RabiInGroup() : Template("rabi_in_group", "Rabi") {}

  bool logs_in() const override { return true; }

  void on_load() override {
    declare("qubits");
    declare("drive_amp");
    declare("width");
    if (var("drive_amp").is_tuple()) set_var("drive_amp", to_array(var("drive_amp")));
  }

  Value depends() const override { return base::list({"templates/initialization.py"}); }

  Value calibrate() override {
    log_run();
    const Value qubits = var("qubits");
    const app::Hooks gate_settings = gate_settings_of(qubits);
    set_restore_hooks();
    app::Recipe rcp = make_recipe(name(), "iq_avg", 1024);
    for (const auto& [key, value] : gate_settings) rcp.write_at_start(key, value);
    rcp["qubits"] = to_tuple(qubits);
    rcp["qubits_read"] = rcp["qubits"];
    rcp["drive_amp"] = var("drive_amp");
    rcp["width"] = var("width");
    // The pulses play the sweep's amplitude and the item's width.
    keep_pulse_settings(rcp, rcp["qubits"], "amp");
    print_line(qubits);
    return submit_and_finish(rcp, qubits, true, 1);
  }

  Value build_circuit(const base::Dict& args, const base::Context& ctx) const override {
    const Value& qubits = required_arg(args, "qubits", "circuit_rabi");
    const Value& width = required_arg(args, "width", "circuit_rabi");
    const Value& drive_amp = required_arg(args, "drive_amp", "circuit_rabi");
    const Value qubits_read = arg(args, "qubits_read", Value(base::Tuple{}));
    const circuits::Names names = names_of(qubits, "qubits");

    circuits::Circuit c = circuits::init_bias(ctx, names);
    const circuits::WithClause w{{{"width", width}, {"amp", drive_amp}}};
    for (const auto& q : names) {
      c.add(circuits::Instruction::call("R", {Value(0)}, w), q);
      c.add(circuits::Instruction::call("R", {Value(0)}, w), q);
    }
    c.add(circuits::Instruction::name("Barrier"), names);
    c.extend(circuits::readout(ctx, names_of(qubits_read, "qubits_read")));
    return c.to_value();
  }

  Value analyze(const Value& rid) const override {
    const Value record = app::get_data_by_rid(rid.to_int());
    const Value& meta = record["meta"];
    (void)meta["other"]["qubits_read"];
    (void)meta["other"]["qubits"];
    (void)meta["other"]["width"];
    (void)meta["axis"]["drive_amp"]["def"];
    const Value& signal = meta["other"]["signal"];
    if (!(signal == Value("iq_avg")) && !(signal == Value("population"))) {
      throw base::ValueError("Rabi records hold 'iq_avg' or 'population', not " + signal.repr());
    }
    (void)record["data"][signal.as_text()];
    return Value();
  }

 private:
  // The "R" gate settings of every qubit, qubit by qubit, into the settings
  // set that its gate plays. The names become configuration keys, so every
  // one must be a qubit of the chip (asked through `kernel`) and hold no
  // "."; all are checked before anything is written, and then each qubit's
  // "R" entry is read (a tool's call has read both ahead, and its read memo
  // answers them). The task writes them in the request that starts it,
  // ahead of the restore hooks, so they cost no request of their own.
  app::Hooks gate_settings_of(const Value& qubits) {
    const circuits::Names names = names_of(qubits, "qubits");
    std::set<std::string> chip;
    const Value all_qubits = kernel().query("measure.all_qubits");
    for (const auto& q : all_qubits.items())
      if (q.is_text()) chip.insert(q.as_text());
    for (const auto& q : names) {
      if (q.find('.') != std::string::npos) {
        throw base::ValueError("qubit name " + base::repr(Value(q)) +
                               " holds a '.', which would address another configuration key");
      }
      if (!chip.count(q)) {
        throw base::ValueError("qubit " + base::repr(Value(q)) +
                               " is not a qubit of the chip (measure.all_qubits)");
      }
    }
    app::Hooks out;
    for (const auto& q : names) {
      const std::string prefix = arch::family::played_key_of(kernel(), "gate.R." + q) + ".";
      for (const auto& [key, value] : rabi_gate_settings()) out.emplace_back(prefix + key, value);
    }
    return out;
  }
};

}  // namespace

const std::vector<std::pair<std::string, Value>>& rabi_gate_settings() {
  static const std::vector<std::pair<std::string, Value>> settings = {
      {"shape", Value("coshPulse")}, {"delta", Value(0)}, {"beta", Value(0)}, {"buffer", Value(3e-08)}};
  return settings;
}

std::unique_ptr<Template> make_rabi_in_group() { return std::make_unique<RabiInGroup>(); }

}  // namespace korvendal::templates
