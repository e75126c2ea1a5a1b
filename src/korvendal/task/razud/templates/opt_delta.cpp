// 优化驱动失谐 delta (drive detuning optimisation).
//
// For every point of the two sweeps (detuning, repetitions N): a delay on the
// first qubit and a barrier over all of them, then per driven qubit N blocks
// of four "R" pulses (phases 0, 0, pi, pi) with the point's detuning as the
// gate parameter "delta", each block closed by a delay, then the readout of
// the population. The circuit carries no compiler directives and no bias
// set-up.
#include <numbers>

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

constexpr const char* kBuilder = "circuit_opt_delta";

// 0, 25 kHz, ..., 2.5 MHz: numpy's linspace(0, 2.5, 101) times 1e6.
Value detuning_sweep() {
  Value amp = linspace(0, 2.5, 101);
  for (double& x : std::get<std::vector<double>>(amp.as_array().data)) x *= 1000000.0;
  return amp;
}

class OptDelta final : public Template {
 public:
  OptDelta() : Template("opt_delta", "Opt_delta") {}

  bool adds_search_path() const override { return false; }

  void on_load() override {
    declare("qubits");
    declare("stage", Value(1));
    base::print("delta " + var("stage").str());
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
    rcp["amp_which"] = "delta";
    rcp["delay"] = 2e-08;
    rcp["N_list"] = Value(base::Array::integer({1, 5, 15}));
    rcp["amp"] = detuning_sweep();
    print_line(qubits);
    return submit_and_finish(rcp, Value(base::List{}), true, 1);
  }

  // The builder `circuit_opt_delta`. Recipe items it reads, with the value
  // taken when an item is not set: amp, N_list, delay, qubits (none),
  // qubits_read (()), amp_which ("amp"), qubits_ex (()), absolute (true),
  // init_delay (0).
  Value build_circuit(const base::Dict& args, const base::Context& ctx) const override {
    const Value amp = arg(args, "amp");
    const Value n_list = arg(args, "N_list");
    const Value delay = arg(args, "delay");
    const Value qubits = arg(args, "qubits");
    const Value qubits_read = arg(args, "qubits_read", Value(base::Tuple{}));
    const Value amp_which = arg(args, "amp_which", Value("amp"));
    const Value qubits_ex = arg(args, "qubits_ex", Value(base::Tuple{}));
    const bool absolute = arg(args, "absolute", Value(true)).truthy();
    const Value init_delay = arg(args, "init_delay", Value(0));
    if (!amp_which.is_text()) {
      throw base::TypeError(std::string(kBuilder) + ": amp_which must be a gate parameter name, not " +
                            amp_which.type_name() + " " + amp_which.repr());
    }

    const circuits::Names names = names_of(qubits, "qubits");
    if (names.empty()) {
      throw base::IndexError(std::string(kBuilder) + ": qubits is empty, so no qubit carries the opening delay");
    }
    circuits::Circuit c;
    c.add(circuits::Instruction::call("Delay", {init_delay}), names.front());
    c.add(circuits::Instruction::name("Barrier"), names);

    const circuits::Names ex = names_of(qubits_ex, "qubits_ex");
    const circuits::Names& drive = ex.empty() ? names : ex;
    for (const auto& q : drive) {
      // Queried also when the swept value is used as it stands.
      const std::string key = arch::family::played_key_of(ctx, "gate.R." + q) + "." + amp_which.as_text();
      const Value calibrated = ctx.query(key);
      const Value value = absolute ? amp
                                   : base::numeric::add(base::numeric::require_number(amp, kBuilder, "amp"),
                                                  base::numeric::require_number(calibrated, kBuilder, key));
      const circuits::WithClause w{{{amp_which.as_text(), value}}};
      // range(N_list): an integer count ("'float' object cannot be interpreted as an integer").
      const std::int64_t n = n_list.to_int();
      for (std::int64_t i = 0; i < n; ++i) {
        c.add(circuits::Instruction::call("R", {Value(0)}, w), q);
        c.add(circuits::Instruction::call("R", {Value(0)}, w), q);
        c.add(circuits::Instruction::call("R", {Value(std::numbers::pi)}, w), q);
        c.add(circuits::Instruction::call("R", {Value(std::numbers::pi)}, w), q);
        c.add(circuits::Instruction::call("Delay", {delay}), q);
      }
    }
    c.extend(circuits::readout(ctx, names_of(qubits_read, "qubits_read")));
    return c.to_value();
  }

  // Reads the population, both axes and the qubits; a record may also carry
  // an optional "absolute" setting, which nothing needs.
  Value analyze(const Value& rid) const override {
    (void)read_record(rid, {{"data", "population"},
                            {"meta", "axis", "amp", "def"},
                            {"meta", "axis", "N_list", "def"},
                            {"meta", "other", "qubits_read"},
                            {"meta", "other", "qubits"}});
    return Value();
  }
};

}  // namespace

std::unique_ptr<Template> make_opt_delta() { return std::make_unique<OptDelta>(); }

}  // namespace korvendal::templates
