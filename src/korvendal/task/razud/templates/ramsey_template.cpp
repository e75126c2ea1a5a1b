// Ramsey 测量校准比特频率 f01 (Ramsey measurement of the qubit frequency).
//
// Per delay of the sweep: the bias set-up, a first "R" pulse on every qubit,
// the delay between two barriers, a second "R" pulse whose phase advances
// with the delay at the detuning `delta` (2 pi delta delay), a barrier and the
// readout of the population. The delays run from 0 up to `delay` (excluded)
// in steps of 1 / delta / scale.
#include <cmath>
#include <numbers>
#include <vector>

#include "base/errors.hpp"
#include "base/output.hpp"
#include "base/text.hpp"
#include "korvendal/task/razud/templates/factories.hpp"
#include "korvendal/task/utils/circuits/circuits.hpp"
#include "base/numeric.hpp"

namespace korvendal::templates {

namespace {

using base::Value;
namespace app = platform::razud::app;

constexpr const char* kBuilder = "circuit_ramsey";

// A finite int or real template variable; TypeError or ValueError naming it.
double sweep_number(const Value& v, const std::string& what) {
  if (!v.is_number()) {
    throw base::TypeError("ramsey_template: " + what + " must be a number, not " + v.type_name() + " " + v.repr());
  }
  const double x = v.to_real();
  if (!std::isfinite(x)) throw base::ValueError("ramsey_template: " + what + " must be finite, not " + v.repr());
  return x;
}

// The delays 0, s, 2 s, ... before `stop` (above 0), in steps `step` (above
// 0), as np.arange(0, stop, s) gives them: ceil(stop / s) points, point k
// being k * s.
Value delay_sweep(double stop, double step) {
  const double count = std::ceil(stop / step);
  const std::string sweep =
      " for the delays from 0 up to delay in steps of 1 / delta / scale = " + base::repr_real(step);
  if (!(count >= 1))
    throw base::ValueError("ramsey_template: delay " + base::repr_real(stop) + " is too short" + sweep);
  if (count > static_cast<double>(std::vector<double>().max_size()))
    throw base::ValueError("ramsey_template: delay " + base::repr_real(stop) + " makes too many points to hold" + sweep);
  std::vector<double> points(static_cast<std::size_t>(count));
  for (std::size_t k = 0; k < points.size(); ++k) points[k] = static_cast<double>(k) * step;
  return Value(base::Array::real(std::move(points)));
}

class Ramsey final : public Template {
 public:
  Ramsey() : Template("ramsey_template", "Ramsey", 0) {}

  void on_load() override {
    declare("qubits");
    declare("stage", Value(1));
    declare("delta");
    declare("delay");
    declare("scale", Value(10));
    base::print("ramsey " + var("stage").str());
  }

  Value depends() const override {
    const Value mapping = base::dict({{"qubits", var("qubits")}, {"stage", var("stage")}});
    return base::list({base::tuple({"templates/singleshot_template.py", mapping})});
  }

  Value calibrate() override {
    log_run();
    set_restore_hooks();
    app::Recipe rcp = make_recipe(name(), "population", 1024);
    const Value qubits = var("qubits");
    rcp["qubits"] = to_tuple(qubits);
    rcp["qubits_read"] = rcp["qubits"];
    rcp["delta"] = var("delta");
    // The step and the sweep are checked here, before anything is printed
    // or submitted: a zero or missing delta or scale, or a sweep without a
    // point, would give the measurement system nothing to measure.
    const double delta = sweep_number(rcp.get("delta"), "delta");
    const double scale = sweep_number(var("scale"), "scale");
    if (delta == 0) throw base::ValueError("ramsey_template: delta must not be 0 (the delay step is 1 / delta / scale)");
    if (scale == 0) throw base::ValueError("ramsey_template: scale must not be 0 (the delay step is 1 / delta / scale)");
    const double step = (1.0 / delta) / scale;
    if (step < 0) {
      // The delays would run away from delay: one of the two is negative.
      const char* which = delta < 0 ? "delta" : "scale";
      throw base::ValueError(std::string("ramsey_template: ") + which + " must be positive, not " +
                             (delta < 0 ? rcp.get("delta") : var("scale")).repr() +
                             " (the delays run from 0 up to delay in steps of 1 / delta / scale)");
    }
    const double stop = sweep_number(var("delay"), "delay");
    if (!(stop > 0)) {
      throw base::ValueError("ramsey_template: delay must be above 0, not " + var("delay").repr() +
                             " (the delays run from 0 up to delay, which is left out)");
    }
    rcp["delay"] = delay_sweep(stop, step);
    print_line(qubits);
    return submit_and_finish(rcp, Value(base::List(to_tuple(qubits).as_tuple())), true, 1);
  }

  // The builder `circuit_ramsey`. Recipe items it reads: qubits, delay,
  // qubits_read (required); delta (0) and phi (0) when not set.
  Value build_circuit(const base::Dict& args, const base::Context& ctx) const override {
    const Value& qubits = required_arg(args, "qubits", kBuilder);
    const Value& delay = required_arg(args, "delay", kBuilder);
    const Value& qubits_read = required_arg(args, "qubits_read", kBuilder);
    const Value delta = arg(args, "delta", Value(0));
    const Value phi = arg(args, "phi", Value(0));

    const circuits::Names names = names_of(qubits, "qubits");
    circuits::Circuit c = circuits::init_bias(ctx, names);
    for (const auto& q : names) c.add(circuits::Instruction::call("R", {Value(0)}), q);
    c.add(circuits::Instruction::name("Barrier"), names);
    c.add(circuits::Instruction::call("Delay", {delay}), to_tuple(qubits).at(0).as_text());
    c.add(circuits::Instruction::name("Barrier"), names);
    const Value phase =
        base::numeric::add(base::numeric::mul(base::numeric::mul(base::numeric::mul(delta, delay), Value(2)), Value(std::numbers::pi)), phi);
    for (const auto& q : names) c.add(circuits::Instruction::call("R", {phase}), q);
    c.add(circuits::Instruction::name("Barrier"), names);
    c.extend(circuits::readout(ctx, names_of(qubits_read, "qubits_read")));
    return c.to_value();
  }

  Value analyze(const Value& rid) const override {
    const Value record = app::get_data_by_rid(rid.to_int());
    const Value& other = record["meta"]["other"];
    (void)other["qubits_read"];
    (void)other["qubits"];
    (void)other["delta"];
    (void)record["meta"]["axis"]["delay"]["def"];
    (void)record["data"][averaged_signal(record)];
    return Value();
  }
};

}  // namespace

std::unique_ptr<Template> make_ramsey_template() { return std::make_unique<Ramsey>(); }

}  // namespace korvendal::templates
