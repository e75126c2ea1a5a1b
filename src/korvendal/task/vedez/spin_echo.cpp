// 自旋回波 (spin echo): Ramsey's sequence with a refocusing pi pulse in the
// middle of the delay, an experiment of the workflow side only.
//
// Per delay of the sweep: the bias set-up, an "R" pulse on every qubit, half
// the delay, two "R" pulses (the refocusing pi pulse), the other half, a
// second "R" pulse whose phase advances with the delay at the detuning
// `delta` (2 pi delta delay), and the readout of the population. The delays
// run from 0 up to `delay` (excluded) in steps of 1 / delta / scale. The
// variables are Ramsey's: qubits, stage, delta, delay, scale.
#include <cmath>
#include <numbers>

#include "base/errors.hpp"
#include "base/numeric.hpp"
#include "base/text.hpp"
#include "korvendal/task/razud/lib/registry.hpp"
#include "korvendal/task/razud/templates/template.hpp"
#include "korvendal/task/utils/circuits/circuits.hpp"
#include "korvendal/task/vedez/builtins.hpp"
#include "platform/vedez/builtins.hpp"

namespace korvendal::vedez {

namespace {

using base::Value;
namespace app = platform::razud::app;
namespace circuits = korvendal::circuits;

constexpr const char* kModule = "spin_echo";

// Rejects non-numbers, infinities, NaN and 0: delta and scale are divisors of the sweep step, and
// a delay of 0 would leave the sweep with no point.
double number(const Value& v, const char* what) {
  if (!v.is_number()) {
    throw base::TypeError(std::string(kModule) + ": " + what + " must be a number, not " + v.type_name() + " " +
                          v.repr());
  }
  const double x = v.to_real();
  if (!std::isfinite(x) || x == 0) {
    throw base::ValueError(std::string(kModule) + ": " + what + " must be finite and not 0, not " + v.repr());
  }
  return x;
}

class SpinEcho final : public templates::Template {
 public:
  SpinEcho() : Template(kModule, "SpinEcho", 0) {}

  void on_load() override {
    declare("qubits");
    declare("stage", Value(1));
    declare("delta");
    declare("delay");
    declare("scale", Value(20));
  }

  Value depends() const override { return Value(base::List{}); }

  // The step is 1 / delta / scale, and the point count is the delay divided by the step, rounded
  // up. For example, delta 0.5 and scale 20 give a step of 0.1, so a delay of 1 gives 10 points, 0
  // to 0.9.
  Value calibrate() override {
    log_run();
    const double delta = number(var("delta"), "delta");
    const double scale = number(var("scale"), "scale");
    const double stop = number(var("delay"), "delay");
    const double step = (1.0 / delta) / scale;
    const double count = std::ceil(stop / step);
    // A step and delay of opposite signs give a negative count; the negation also turns away a NaN
    // count.
    if (!(count >= 1) || count > 1e6) {
      throw base::ValueError(std::string(kModule) + ": the delay sweep from 0 to " + base::repr_real(stop) +
                             " in steps of " + base::repr_real(step) + " must have from 1 to 1000000 points");
    }
    // Each point is k times the step, not a running sum, so rounding does not pile up along the
    // sweep.
    std::vector<double> points(static_cast<std::size_t>(count));
    for (std::size_t k = 0; k < points.size(); ++k) points[k] = static_cast<double>(k) * step;
    set_restore_hooks();
    app::Recipe rcp = make_recipe(name(), "population", 1024);
    const Value qubits = var("qubits");
    rcp["qubits"] = templates::to_tuple(qubits, std::string(kModule) + ": qubits");
    // The same qubits are driven and read out.
    rcp["qubits_read"] = rcp["qubits"];
    rcp["delta"] = var("delta");
    rcp["delay"] = Value(base::Array::real(std::move(points)));
    print_line(qubits);
    return submit_and_finish(rcp, Value(base::List(templates::to_tuple(qubits).as_tuple())), true, 1);
  }

  // Each delay is given only to the first qubit; the barriers over all qubits on both sides of it
  // keep the other qubits' pulses from moving across it.
  Value build_circuit(const base::Dict& args, const base::Context& ctx) const override {
    const Value& qubits = templates::required_arg(args, "qubits", "circuit_spin_echo");
    const Value& delay = templates::required_arg(args, "delay", "circuit_spin_echo");
    const Value& qubits_read = templates::required_arg(args, "qubits_read", "circuit_spin_echo");
    // Without delta the final phase is 0, so the last "R" pulse carries no detuning.
    const Value delta = templates::arg(args, "delta", Value(0));
    const circuits::Names names = templates::names_of(qubits, "qubits");
    const std::string first = templates::to_tuple(qubits).at(0).as_text();
    // Two halves of the delay, so the refocusing pair sits in the middle and the total wait equals
    // the delay.
    const Value half = base::numeric::mul(delay, Value(0.5));

    circuits::Circuit c = circuits::init_bias(ctx, names);
    for (const auto& q : names) c.add(circuits::Instruction::call("R", {Value(0)}), q);
    c.add(circuits::Instruction::name("Barrier"), names);
    c.add(circuits::Instruction::call("Delay", {half}), first);
    c.add(circuits::Instruction::name("Barrier"), names);
    for (const auto& q : names) {
      c.add(circuits::Instruction::call("R", {Value(0)}), q);
      c.add(circuits::Instruction::call("R", {Value(0)}), q);
    }
    c.add(circuits::Instruction::name("Barrier"), names);
    c.add(circuits::Instruction::call("Delay", {half}), first);
    c.add(circuits::Instruction::name("Barrier"), names);
    // Phase = 2 pi delta delay. For example, delta 0.5 and delay 0.9 give 0.9 pi.
    const Value phase = base::numeric::mul(base::numeric::mul(base::numeric::mul(delta, delay), Value(2)),
                                           Value(std::numbers::pi));
    for (const auto& q : names) c.add(circuits::Instruction::call("R", {phase}), q);
    c.add(circuits::Instruction::name("Barrier"), names);
    c.extend(circuits::readout(ctx, templates::names_of(qubits_read, "qubits_read")));
    return c.to_value();
  }

  // Returns the record's qubits, delta and delay axis, read back under their meta paths.
  Value analyze(const Value& rid) const override {
    return templates::read_record(rid, {{"meta", "other", "qubits"}, {"meta", "other", "delta"}, {"meta", "axis", "delay"}});
  }
};

// One instance shared by every call, built on first use after the registry is loaded and never
// deleted; on_load declares the variables and their defaults (stage 1, scale 20).
SpinEcho& spin_echo() {
  static SpinEcho* t = [] {
    registry::ensure_loaded();
    auto* made = new SpinEcho;
    made->on_load();
    return made;
  }();
  return *t;
}

// Copies each of the workflow's template variables into the shared instance; a variable the
// workflow does not list keeps whatever an earlier call left in it.
SpinEcho& bound(platform::vedez::Module& wf) {
  SpinEcho& t = spin_echo();
  for (const auto& name : wf.template_variables()) t.set_var(name, wf.get(name));
  return t;
}

}  // namespace

// Registers calibrate and analyze as workflow builtins under the module's dotted prefix.
void install_spin_echo_builtins() {
  const std::string prefix = "korvendal.task.vedez.spin_echo.";
  platform::vedez::add_builtin({prefix + "calibrate", {}, [](platform::vedez::Module& wf, const base::List&) {
                                  const Value result = bound(wf).calibrate();
                                  // Only the second item of calibrate's result goes back to the
                                  // workflow.
                                  return result.items().at(1);
                                }});
  platform::vedez::add_builtin({prefix + "analyze", {{"rid"}}, [](platform::vedez::Module& wf, const base::List& a) {
                                  // The argument list may come in empty, so the missing rid is
                                  // reported here rather than by a failed index.
                                  if (a.empty()) throw base::TypeError("analyze() missing 1 required positional argument: 'rid'");
                                  return bound(wf).analyze(a[0]);
                                }});
}

}  // namespace korvendal::vedez
