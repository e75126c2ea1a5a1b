// Measures the f01 spectrum (the qubit's 0-1 transition).
//
// For every drive frequency of the sweep: the bias set-up, the driven qubits
// on their Z bias, one "R" pulse per qubit with the template's plateau,
// amplitude and the point's frequency (absolute, or an offset from the
// calibrated drive frequency) between two pairs of barriers over the whole
// chip, the qubits back on their idle bias, and the readout.
#include "base/errors.hpp"
#include "korvendal/task/razud/templates/factories.hpp"
#include "korvendal/task/utils/arch/family/played_set.hpp"
#include "korvendal/task/utils/circuits/circuits.hpp"
#include "base/numeric.hpp"

namespace korvendal::templates {

namespace {

using base::Value;
using circuits::Instruction;
namespace app = platform::razud::app;

constexpr const char* kModule = "spectrum";
constexpr const char* kBuilder = "circuit_spectrum";

std::string idle_bias_key(const std::string& q) { return q + ".biaslst.idle_bias"; }

// A barrier over every qubit of the chip, 200 ns on the first driven qubit,
// and a second barrier.
void add_wait(circuits::Circuit& c, const base::Context& ctx, const circuits::Names& qubits) {
  c.add(Instruction::name("Barrier"), names_of(*circuits::query_all_qubits(ctx), "measure.all_qubits"));
  if (qubits.empty()) {
    throw base::IndexError(std::string(kBuilder) + ": qubits is empty: the delay statement needs a first qubit");
  }
  c.add(Instruction::call("Delay", {Value(2e-07)}), qubits.front());
  c.add(Instruction::name("Barrier"), names_of(*circuits::query_all_qubits(ctx), "measure.all_qubits"));
}

class Spectrum final : public Template {
 public:
  Spectrum() : Template(kModule, "Spectrum", 0) {}

  void on_load() override {
    declare("qubits");
    declare("build_dependencies");
    declare("drive_amp");
    declare("duration");
    declare("freq");
    declare("from_idle");
    declare("absolute");
    declare("signal");
    if (var("freq").is_tuple()) set_var("freq", to_array(var("freq")));
  }

  Value depends() const override {
    if (!var("build_dependencies").truthy()) return Value(base::List{});
    const Value qubits = var("qubits");
    const circuits::Names names = names_of(to_tuple(qubits, std::string(kModule) + ": qubits"), "qubits");
    base::List keys;
    for (const auto& q : names) keys.emplace_back("cfg:" + idle_bias_key(q));
    for (const auto& q : names) keys.emplace_back("cfg:" + q + ".biaslst.iso_bias");
    for (const auto& q : names) {
      keys.emplace_back("cfg:" + q + ".channel.DDS");
      keys.emplace_back("cfg:" + q + ".channel.Z");
    }
    keys.emplace_back("templates/initialization.py");
    keys.push_back(base::tuple({"templates/S21_template.py", base::dict({{"qubits_use", qubits}})}));
    return Value(std::move(keys));
  }

  Value calibrate() override {
    log_run();
    set_restore_hooks();
    const Value signal = var("signal");
    if (!signal.is_text()) {
      throw base::TypeError(std::string(kModule) + ": signal must be the name of a signal such as 'population', not " +
                            signal.type_name() + " " + signal.repr());
    }
    app::Recipe rcp = make_recipe(name(), signal.as_text(), 512);
    rcp.syspath = module_search_path();
    const Value qubits = var("qubits");
    rcp["qubits"] = to_tuple(qubits, std::string(kModule) + ": qubits");
    rcp["qubits_read"] = rcp["qubits"];
    rcp["drive_amp"] = var("drive_amp");
    rcp["duration"] = var("duration");
    rcp["freq"] = var("freq");
    rcp["from_idle"] = var("from_idle");
    rcp["absolute"] = var("absolute");
    print_line(qubits);
    return submit_and_finish(rcp, qubits, true, 1);
  }

  // The builder `circuit_spectrum`. Recipe items it reads: qubits, duration,
  // drive_amp (required); freq (none), bias (0), absolute (true),
  // qubits_read (()) and from_idle (true) when not set.
  Value build_circuit(const base::Dict& args, const base::Context& ctx) const override {
    const Value& qubits_v = required_arg(args, "qubits", kBuilder);
    const Value& duration = required_arg(args, "duration", kBuilder);
    const Value& drive_amp = required_arg(args, "drive_amp", kBuilder);
    const Value freq = arg(args, "freq");
    const Value bias = arg(args, "bias", 0);
    const bool absolute = arg(args, "absolute", true).truthy();
    const Value qubits_read = arg(args, "qubits_read", Value(base::Tuple{}));
    const bool from_idle = arg(args, "from_idle", true).truthy();
    const circuits::Names qubits = names_of(qubits_v, "qubits");

    circuits::Circuit c = circuits::init_bias(ctx, qubits);
    for (const auto& q : qubits) {
      const Value b = from_idle ? base::numeric::add(bias, circuits::query_idle_bias(ctx, q)) : bias;
      c.add(Instruction::call("setBias", {Value("Z"), b}), q);
    }
    add_wait(c, ctx, qubits);
    for (const auto& q : qubits) {
      const Value f10 = ctx.query(arch::family::played_key_of(ctx, "gate.R." + q) + ".frequency");
      circuits::WithClause w{{{"plateau", duration}, {"amp", drive_amp}}};
      if (!freq.is_none()) w.params.emplace_back("frequency", absolute ? freq : base::numeric::add(f10, freq));
      w.params.emplace_back("delta", Value(0));
      w.params.emplace_back("beta", Value(0));
      c.add(Instruction::call("R", {Value(0)}, std::move(w)), q);
    }
    add_wait(c, ctx, qubits);
    for (const auto& q : qubits)
      c.add(Instruction::call("setBias", {Value("Z"), circuits::query_idle_bias(ctx, q)}), q);
    c.extend(circuits::readout(ctx, names_of(qubits_read, "qubits_read")));
    return c.to_value();
  }

  Value analyze(const Value& rid) const override {
    read_record(rid, {{"meta", "other", "qubits_read"},
                      {"meta", "other", "qubits"},
                      {"meta", "other", "absolute"},
                      {"meta", "other", "signal"}});
    return Value();
  }
};

}  // namespace

std::unique_ptr<Template> make_spectrum() { return std::make_unique<Spectrum>(); }

}  // namespace korvendal::templates
