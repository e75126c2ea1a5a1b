// Measures the f01 spectrum against the drive frequency and the Z bias.
//
// For every point of the two sweeps (bias, then drive frequency): the bias
// set-up, every driven qubit on the point's Z bias (counted from its idle bias
// or absolute), one "R" pulse per qubit with the point's frequency and the
// template's plateau and amplitude between two pairs of barriers over the
// whole chip, the qubits back on their idle bias, and the readout.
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

constexpr const char* kBuilder = "circuit_spectrum";

// The submission preview: the same fifteen elements whatever is measured.
Value preview_names() {
  return base::list({"M0", "M1", "M2", "M3", "M4", "M5", "Q32", "Q33", "Q34", "Q35", "Q36", "Q37", "Q38", "Q39",
                     "Q40"});
}

// The names of every qubit of the chip, the target of the barriers.
circuits::Names all_qubits(const base::Context& ctx) {
  return names_of(*circuits::query_all_qubits(ctx), "measure.all_qubits");
}

class Spectrum2d final : public Template {
 public:
  Spectrum2d() : Template("spectrum_2d", "spec_2d") {}

  void on_load() override {
    declare("qubits");
    declare("drive_amp");
    declare("duration");
    declare("freq");
    declare("from_idle");
    declare("absolute");
    declare("bias");
    if (var("freq").is_tuple()) set_var("freq", to_array(var("freq")));
    if (var("bias").is_tuple()) set_var("bias", to_array(var("bias")));
    set_var("signal", Value("iq_avg"));
  }

  Value depends() const override { return Value(base::List{}); }

  Value calibrate() override {
    log_run();
    set_restore_hooks();
    app::Recipe rcp = make_recipe("Spectrum", var("signal").as_text(), 512);
    const Value qubits = var("qubits");
    rcp["qubits"] = to_tuple(qubits);
    rcp["qubits_read"] = rcp["qubits"];
    rcp["drive_amp"] = var("drive_amp");
    rcp["duration"] = var("duration");
    rcp["bias"] = var("bias");
    rcp["freq"] = var("freq");
    rcp["from_idle"] = var("from_idle");
    rcp["absolute"] = var("absolute");
    print_line(qubits);
    return submit_and_finish(rcp, preview_names(), true, 1);
  }

  // The builder `circuit_spectrum`. Recipe items it reads: qubits, duration,
  // drive_amp (required); freq (none), bias (0), absolute (true),
  // qubits_read (()) and from_idle (true) when not set.
  Value build_circuit(const base::Dict& args, const base::Context& ctx) const override {
    const Value& qubits = required_arg(args, "qubits", kBuilder);
    const Value& duration = required_arg(args, "duration", kBuilder);
    const Value& drive_amp = required_arg(args, "drive_amp", kBuilder);
    const Value freq = arg(args, "freq");
    const Value bias = arg(args, "bias", Value(0));
    const bool absolute = arg(args, "absolute", Value(true)).truthy();
    const Value qubits_read = arg(args, "qubits_read", Value(base::Tuple{}));
    const bool from_idle = arg(args, "from_idle", Value(true)).truthy();

    base::print("drave_amp: " + drive_amp.str());
    const circuits::Names names = names_of(qubits, "qubits");
    circuits::Circuit c = circuits::init_bias(ctx, names);

    // The Z bias while the qubits are driven.
    for (const auto& q : names) {
      const Value b = from_idle ? base::numeric::add(bias, circuits::query_idle_bias(ctx, q)) : bias;
      c.add(circuits::Instruction::call("setBias", {Value("Z"), b}), q);
    }
    add_wait(c, ctx, qubits);

    for (const auto& q : names) {
      const Value f10 = ctx.query(arch::family::played_key_of(ctx, "gate.R." + q) + ".frequency");
      circuits::WithClause w;
      w.params.emplace_back("plateau", duration);
      w.params.emplace_back("amp", drive_amp);
      if (!freq.is_none()) w.params.emplace_back("frequency", absolute ? freq : base::numeric::add(f10, freq));
      w.params.emplace_back("delta", Value(0));
      w.params.emplace_back("beta", Value(0));
      base::print(w.to_value().str());
      c.add(circuits::Instruction::call("R", {Value(0)}, w), q);
    }
    add_wait(c, ctx, qubits);

    // Back on the idle bias for the readout.
    for (const auto& q : names) {
      c.add(circuits::Instruction::call("setBias", {Value("Z"), circuits::query_idle_bias(ctx, q)}), q);
    }
    c.extend(circuits::readout(ctx, names_of(qubits_read, "qubits_read")));
    return c.to_value();
  }
  bool builder_prints() const override { return true; }

  Value analyze(const Value& rid) const override {
    const Value record = app::get_data_by_rid(rid.to_int());
    const Value& other = record["meta"]["other"];
    (void)other["qubits_read"];
    (void)other["qubits"];
    (void)other["absolute"];
    (void)record["data"][averaged_signal(record)];
    (void)record["meta"]["axis"]["freq"]["def"];
    (void)record["meta"]["axis"]["bias"]["def"];
    return Value();
  }

 private:
  // A barrier over the whole chip, 200 ns on the first qubit, and a second
  // barrier. IndexError when there is no first qubit.
  static void add_wait(circuits::Circuit& c, const base::Context& ctx, const Value& qubits) {
    const Value first = to_tuple(qubits).at(0);
    c.add(circuits::Instruction::name("Barrier"), all_qubits(ctx));
    c.add(circuits::Instruction::call("Delay", {Value(2e-07)}), first.as_text());
    c.add(circuits::Instruction::name("Barrier"), all_qubits(ctx));
  }
};

}  // namespace

std::unique_ptr<Template> make_spectrum_2d() { return std::make_unique<Spectrum2d>(); }

}  // namespace korvendal::templates
