// T1 测量 (energy relaxation: population against the waiting time).
//
// Per waiting time of the sweep: the bias set-up, two "R" pulses and a
// 300 ns wait on every qubit, a barrier, then on every qubit of the bias list
// a square flux pulse as long as the wait followed by that wait, a second
// barrier and the readout of the population. In the template's own runs the
// flux pulse has amplitude 0; a caller of the builder can give it another
// amplitude directly (`bias`, `from_idle`) or as a frequency detuning through
// a spectroscopy record (`result_t1`).
#include "base/errors.hpp"
#include "base/output.hpp"
#include "base/text.hpp"
#include "korvendal/task/razud/templates/factories.hpp"
#include "korvendal/task/utils/arch/family/played_set.hpp"
#include "korvendal/task/utils/circuits/circuits.hpp"
#include "base/numeric.hpp"
#include "platform/qufit/dataTools.hpp"
#include "platform/waveforms/waveform.hpp"

namespace korvendal::templates {

namespace {

using base::Value;
namespace app = platform::razud::app;
namespace waveforms = platform::waveforms;

constexpr const char* kBuilder = "circuit_t1_pulse";

// The submission preview: a fixed list, whatever is measured.
Value preview_names() {
  return base::list({"Q11", "Q13", "Q15", "Q24", "Q26", "Q28", "Q30", "M0", "M1", "M2", "M3"});
}

class T1 final : public Template {
 public:
  T1() : Template("t1_1d", "t1_1d") {}

  void on_load() override {
    declare("qubits");
    declare("delay");
    if (var("delay").is_tuple()) set_var("delay", to_array(var("delay")));
  }

  Value depends() const override { return Value(base::List{}); }

  Value calibrate() override {
    log_run();
    set_restore_hooks();
    app::Recipe rcp = make_recipe("T1", "population", 1024);
    const Value qubits = var("qubits");
    rcp["qubits"] = to_tuple(qubits);
    rcp["qubits_read"] = rcp["qubits"];
    rcp["delay"] = var("delay");
    print_line(qubits);
    return submit_and_finish(rcp, preview_names(), true, 1);
  }

  // The builder `circuit_t1_pulse`. Recipe items it reads: qubits, delay,
  // qubits_read (required); bias (0), result_t1 (none), edge (0), from_idle
  // (true) and qubits_bias (none) when not set.
  Value build_circuit(const base::Dict& args, const base::Context& ctx) const override {
    const Value& qubits = required_arg(args, "qubits", kBuilder);
    const Value& delay = required_arg(args, "delay", kBuilder);
    if (delay.is_number() && !delay.is_bool() && delay.to_real() < 0)
      throw base::ValueError(std::string(kBuilder) + ": delay must be >= 0, not " + delay.repr());
    const Value& qubits_read = required_arg(args, "qubits_read", kBuilder);
    const Value bias = arg(args, "bias", Value(0));
    const Value result_t1 = arg(args, "result_t1");
    const Value edge = arg(args, "edge", Value(0));
    const bool from_idle = arg(args, "from_idle", Value(true)).truthy();
    const Value qubits_bias = arg(args, "qubits_bias");

    const circuits::Names names = names_of(qubits, "qubits");
    const circuits::Names biased = qubits_bias.is_none() ? names : names_of(qubits_bias, "qubits_bias");

    circuits::Circuit c = circuits::init_bias(ctx, names);
    for (const auto& q : names) {
      c.add(circuits::Instruction::call("R", {Value(0)}), q);
      c.add(circuits::Instruction::call("R", {Value(0)}), q);
      c.add(circuits::Instruction::call("Delay", {Value(3e-07)}), q);
    }
    c.add(circuits::Instruction::name("Barrier"), names);
    for (const auto& q : names) {
      if (!circuits::contains(biased, q)) continue;
      const Value b0 = circuits::query_idle_bias(ctx, q);
      const Value amplitude = pulse_amplitude(ctx, q, bias, b0, result_t1, from_idle);
      const waveforms::Wave pulse = (amplitude * waveforms::square(delay, edge)) >> base::numeric::truediv(delay, Value(2));
      c.add(circuits::Instruction::call("Pulse", {Value("Z"), pulse.to_value()}), q);
      c.add(circuits::Instruction::call("Delay", {delay}), q);
    }
    c.add(circuits::Instruction::name("Barrier"), names);
    c.extend(circuits::readout(ctx, names_of(qubits_read, "qubits_read")));
    return c.to_value();
  }

  Value analyze(const Value& rid) const override {
    const Value record = app::get_data_by_rid(rid.to_int());
    const Value& other = record["meta"]["other"];
    (void)other["qubits_read"];
    (void)other["qubits"];
    (void)record["meta"]["axis"]["delay"]["def"];
    (void)record["data"][averaged_signal(record)];
    return Value();
  }

 private:
  // The flux pulse amplitude of one qubit. With a spectroscopy record, `bias`
  // is a detuning in GHz from the qubit's drive frequency and the amplitude
  // the flux that reaches it (the record's "specparams" of the qubit, in
  // their order); otherwise `bias` itself, or `bias` minus the idle bias `b0`.
  static Value pulse_amplitude(const base::Context& ctx, const std::string& q, const Value& bias, const Value& b0,
                               const Value& result_t1, bool from_idle) {
    if (result_t1.is_none()) return from_idle ? bias : base::numeric::sub(bias, b0);
    const Value& spec = result_t1["meta"]["config"][q]["specparams"];
    if (!spec.is_dict()) throw base::AttributeError("'" + spec.type_name() + "' object has no attribute 'values'");
    const Value f0 = base::numeric::truediv(ctx.query(arch::family::played_key_of(ctx, "gate.R." + q) + ".frequency"), Value(1000000000.0));
    base::List params;
    for (const auto& [key, value] : spec.as_dict()) params.push_back(value);
    return Value(platform::qufit::dataTools::freq2flux(bias, f0, b0, Value(std::move(params))));
  }
};

}  // namespace

std::unique_ptr<Template> make_t1_1d() { return std::make_unique<T1>(); }

}  // namespace korvendal::templates
