// 扫描 DRAG 系数 beta (DRAG coefficient scan).
//
// For every point of the two sweeps (pulse pair, offset lamb): the bias
// set-up, then per driven qubit N_repeat blocks of three "R" pulses whose
// DRAG coefficient is the calibrated "beta" plus lamb (pulse pair 1: phases
// 0, 0, pi/2; any other pair: pi/2, pi/2, 0), then the readout of the
// population. The two blocks respond oppositely to a wrong coefficient; where
// their populations cross lies the right one.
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

constexpr const char* kBuilder = "circuit_drag";

class AllxyDrag final : public Template {
 public:
  AllxyDrag() : Template("allxy_drag", "allxy_drag") {}

  void on_load() override {
    // The module's default pulse pairs.
    set_var("p", base::list({0, 1}));
    declare("qubits");
    declare("stage", Value(1));
    declare("N_repeat", Value(1));
    declare("pulsePair", var("p"));
    declare("lamb");
    if (var("lamb").is_tuple()) set_var("lamb", to_array(var("lamb")));
    base::print("drag " + var("stage").str());
  }

  Value depends() const override { return Value(base::List{}); }

  Value calibrate() override {
    log_run();
    set_restore_hooks();
    app::Recipe rcp = make_recipe(name(), "population", 1024);
    const Value qubits = var("qubits");
    rcp["qubits"] = to_tuple(qubits, "qubits");
    rcp["qubits_read"] = rcp["qubits"];
    rcp["N_repeat"] = var("N_repeat");
    rcp["pulsePair"] = var("pulsePair");
    rcp["lamb"] = var("lamb");
    keep_pulse_widths(rcp, rcp["qubits"]);
    keep_pulse_settings(rcp, rcp["qubits"]);
    print_line(qubits);
    // A new list of the qubits to preview.
    const Value preview(base::List(to_tuple(qubits).as_tuple()));
    return submit_and_finish(rcp, preview, true, 1);
  }

  // The builder `circuit_drag`. Recipe items it reads: qubits, lamb,
  // N_repeat, pulsePair (required); beta ("beta"), qubits_read (()),
  // qubits_ex (()) when not set.
  Value build_circuit(const base::Dict& args, const base::Context& ctx) const override {
    const Value& qubits = required_arg(args, "qubits", kBuilder);
    const Value& lamb = required_arg(args, "lamb", kBuilder);
    const Value& n_repeat = required_arg(args, "N_repeat", kBuilder);
    const Value& pulse_pair = required_arg(args, "pulsePair", kBuilder);
    const Value beta = arg(args, "beta", Value("beta"));
    const Value qubits_read = arg(args, "qubits_read", Value(base::Tuple{}));
    const Value qubits_ex = arg(args, "qubits_ex", Value(base::Tuple{}));
    if (!beta.is_text()) {
      throw base::TypeError(std::string(kBuilder) + ": beta must be a gate parameter name, not " + beta.type_name() +
                            " " + beta.repr());
    }

    const circuits::Names names = names_of(qubits, "qubits");
    circuits::Circuit c = circuits::init_bias(ctx, names);
    const circuits::Names ex = names_of(qubits_ex, "qubits_ex");
    const circuits::Names& drive = ex.empty() ? names : ex;
    // Pair 1: X, X, Y; any other pair: Y, Y, X.
    const Value half_pi(std::numbers::pi / 2);
    const bool xxy = pulse_pair == Value(1);
    const Value first = xxy ? Value(0) : half_pi;
    const Value last = xxy ? half_pi : Value(0);
    for (const auto& q : drive) {
      const std::string key = arch::family::played_key_of(ctx, "gate.R." + q) + "." + beta.as_text();
      const Value beta_old = ctx.query(key);
      const circuits::WithClause w{{{beta.as_text(), base::numeric::add(base::numeric::require_number(lamb, kBuilder, "lamb"),
                                                                base::numeric::require_number(beta_old, kBuilder, key))}}};
      // range(N_repeat): an integer count ("'float' object cannot be interpreted as an integer").
      const std::int64_t n = n_repeat.to_int();
      for (std::int64_t i = 0; i < n; ++i) {
        c.add(circuits::Instruction::call("R", {first}, w), q);
        c.add(circuits::Instruction::call("R", {first}, w), q);
        c.add(circuits::Instruction::call("R", {last}, w), q);
      }
    }
    c.extend(circuits::readout(ctx, names_of(qubits_read, "qubits_read")));
    return c.to_value();
  }

  Value analyze(const Value& rid) const override {
    const Value record = read_record(rid, {{"meta", "other", "qubits_read"},
                                           {"meta", "other", "qubits"},
                                           {"meta", "axis", "pulsePair", "def"},
                                           {"meta", "axis", "lamb", "def"}});
    (void)record["data"][averaged_signal(record)];
    return Value();
  }
};

}  // namespace

std::unique_ptr<Template> make_allxy_drag() { return std::make_unique<AllxyDrag>(); }

}  // namespace korvendal::templates
