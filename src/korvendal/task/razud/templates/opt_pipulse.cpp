// 优化 π 脉冲幅度 (pi-pulse amplitude optimisation).
//
// For every point of the two sweeps (amplitude factor, repetitions N): the
// bias set-up, then per driven qubit N blocks of two "R" pulses whose
// amplitude is the qubit's calibrated "R" amplitude times the factor (kept
// within 0..1), each block closed by a delay, then the readout of the
// population. Amplitude errors add up over the repetitions, so the factor
// that keeps the qubit where it started at every N is the corrected one.
#include "base/errors.hpp"
#include "base/output.hpp"
#include "base/text.hpp"
#include "korvendal/task/razud/templates/factories.hpp"
#include "korvendal/task/utils/arch/family/played_set.hpp"
#include "korvendal/task/utils/circuits/circuits.hpp"
#include "base/numeric.hpp"

namespace korvendal::templates {

namespace {

using base::Value;
namespace app = platform::razud::app;

constexpr const char* kBuilder = "circuit_opt_pi";

// `v` clipped to the closed interval 0..1; a bound replaces the value in the
// value's own kind (1.0 for a real, 1 for an integer), as numpy's clip does.
Value clip_unit(const Value& v) {
  const double x = v.to_real();
  const bool integral = v.is_int() || v.is_bool();
  if (x < 0) return integral ? Value(0) : Value(0.0);
  if (x > 1) return integral ? Value(1) : Value(1.0);
  return v;
}

class OptPipulse final : public Template {
 public:
  OptPipulse() : Template("opt_pipulse", "Opt_pi") {}

  void on_load() override {
    declare("qubits");
    declare("stage", Value(1));
    base::print("pipulse " + var("stage").str());
  }

  // The Ramsey run that calibrates the drive frequency first.
  Value depends() const override { return ramsey_dependency(var("qubits"), var("stage")); }

  Value calibrate() override {
    log_run();
    set_restore_hooks();
    app::Recipe rcp = make_recipe(name(), "population", 1024);
    const Value qubits = var("qubits");
    rcp["qubits"] = to_tuple(qubits, "qubits");
    rcp["qubits_read"] = rcp["qubits"];
    rcp["delay"] = 0.0;
    rcp["N_list"] = Value(base::Array::integer({1, 5, 15}));
    // 0.75, 0.755, ..., 1.25 (numpy's linspace values).
    rcp["amp"] = linspace(0.75, 1.25, 101);
    keep_pulse_widths(rcp, rcp["qubits"]);
    keep_pulse_settings(rcp, rcp["qubits"]);
    print_line(qubits);
    return submit_and_finish(rcp, Value(base::List{}), true, 1);
  }

  // The builder `circuit_opt_pi`. Recipe items it reads, with the value taken
  // when an item is not set: amp, N_list, delay, qubits (none), qubits_read
  // (()), amp_which ("amp"), qubits_ex (()).
  Value build_circuit(const base::Dict& args, const base::Context& ctx) const override {
    const Value amp = arg(args, "amp");
    const Value n_list = arg(args, "N_list");
    const Value delay = arg(args, "delay");
    const Value qubits = arg(args, "qubits");
    const Value qubits_read = arg(args, "qubits_read", Value(base::Tuple{}));
    const Value amp_which = arg(args, "amp_which", Value("amp"));
    const Value qubits_ex = arg(args, "qubits_ex", Value(base::Tuple{}));
    if (!amp_which.is_text()) {
      throw base::TypeError(std::string(kBuilder) + ": amp_which must be a gate parameter name, not " +
                            amp_which.type_name() + " " + amp_which.repr());
    }

    circuits::Circuit c = circuits::init_bias(ctx, names_of(qubits, "qubits"));
    const circuits::Names ex = names_of(qubits_ex, "qubits_ex");
    const circuits::Names drive = ex.empty() ? names_of(qubits, "qubits") : ex;
    for (const auto& q : drive) {
      // The calibrated amplitude, whatever parameter the clause overrides.
      const std::string key = arch::family::played_key_of(ctx, "gate.R." + q) + ".amp";
      const Value amp0 = ctx.query(key);
      const Value scaled = clip_unit(base::numeric::mul(base::numeric::require_number(amp0, kBuilder, key),
                                                  base::numeric::require_number(amp, kBuilder, "amp")));
      const circuits::WithClause w{{{amp_which.as_text(), scaled}}};
      // range(N_list): an integer count ("'float' object cannot be interpreted as an integer").
      const std::int64_t n = n_list.to_int();
      for (std::int64_t i = 0; i < n; ++i) {
        c.add(circuits::Instruction::call("R", {Value(0)}, w), q);
        c.add(circuits::Instruction::call("R", {Value(0)}, w), q);
        c.add(circuits::Instruction::call("Delay", {delay}), q);
      }
    }
    c.extend(circuits::readout(ctx, names_of(qubits_read, "qubits_read")));
    return c.to_value();
  }

  Value analyze(const Value& rid) const override {
    const Value record = read_record(rid, {{"meta", "other", "qubits_read"}, {"meta", "other", "qubits"}});
    (void)record["data"][averaged_signal(record)];
    (void)record["meta"]["axis"]["amp"]["def"];
    (void)record["meta"]["axis"]["N_list"]["def"];
    return Value();
  }
};

}  // namespace

std::unique_ptr<Template> make_opt_pipulse() { return std::make_unique<OptPipulse>(); }

}  // namespace korvendal::templates
