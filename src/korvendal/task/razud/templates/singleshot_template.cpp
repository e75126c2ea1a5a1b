// 单发读取校准 (single-shot readout calibration).
//
// Two circuits, one per bitstring: every qubit prepared in state 0 (two
// drive pulses of negligible amplitude), then every qubit in state 1 (two
// calibrated drive pulses), each read out shot by shot with the signal "iq".
// The builder also prepares state 2 for a "2" in the bitstring.
#include "base/errors.hpp"
#include "base/output.hpp"
#include "base/text.hpp"
#include "korvendal/task/razud/templates/factories.hpp"
#include "korvendal/task/utils/circuits/circuits.hpp"

namespace korvendal::templates {

namespace {

using base::Value;
namespace app = platform::razud::app;

constexpr const char* kBuilder = "circuit_singleshot";
// The amplifier targets that close the barrier before the preparation.
constexpr int kAmplifiers = 11;

class SingleShot final : public Template {
 public:
  SingleShot() : Template("singleshot_template", "SingleShot", 0) {}

  void on_load() override {
    declare("qubits");
    declare("stage", Value(1));
    base::print("singleshot " + var("stage").str());
  }

  Value depends() const override { return Value(base::List{}); }

  Value calibrate() override {
    log_run();
    set_restore_hooks();
    app::Recipe rcp = make_recipe(name(), "iq", 3072);
    rcp.syspath = module_search_path();
    const Value qubits = var("qubits");
    rcp["qubits"] = to_tuple(qubits);
    rcp["qubits_read"] = rcp["qubits"];
    const std::size_t n = rcp.get("qubits").size();
    rcp["bitstring"] = base::list({std::string(n, '0'), std::string(n, '1')});
    print_line(qubits);
    return submit_and_finish(rcp, Value(base::List{}), false, 0.1);
  }

  // The builder `circuit_singleshot`. Recipe items it reads: qubits,
  // bitstring, qubits_read (required); qubits_ex (none) and delay (0.0) when
  // not set.
  Value build_circuit(const base::Dict& args, const base::Context& ctx) const override {
    const Value& qubits = required_arg(args, "qubits", kBuilder);
    const Value& bitstring = required_arg(args, "bitstring", kBuilder);
    const Value& qubits_read = required_arg(args, "qubits_read", kBuilder);
    const Value qubits_ex = arg(args, "qubits_ex");
    const Value delay = arg(args, "delay", Value(0.0));

    circuits::Circuit c = circuits::init_bias(ctx, names_of(qubits, "qubits"));
    const circuits::Names prepared = names_of(qubits_ex.is_none() ? qubits : qubits_ex, "qubits");
    const circuits::Names read = names_of(qubits_read, "qubits_read");

    for (const auto& q : read) c.add(circuits::Instruction::call("Delay", {delay}), q);
    circuits::Names barrier = read;
    for (int i = 0; i < kAmplifiers; ++i) barrier.push_back("Q_JPA_T" + std::to_string(i));
    c.add(circuits::Instruction::name("Barrier"), barrier);

    // One character per prepared qubit (a text is split into characters).
    const Value chars = to_tuple(bitstring);
    const circuits::WithClause faint{{{"amp", Value(1e-12)}}};
    for (std::size_t i = 0; i < prepared.size(); ++i) {
      if (i >= chars.as_tuple().size()) {
        throw base::IndexError(bitstring.type_name() == "str" ? "string index out of range"
                                                              : bitstring.type_name() + " index out of range");
      }
      const Value& ch = chars.as_tuple()[i];
      const std::string& q = prepared[i];
      if (ch == Value("1")) {
        c.add(circuits::Instruction::call("R", {Value(0)}), q);
        c.add(circuits::Instruction::call("R", {Value(0)}), q);
      } else if (ch == Value("0")) {
        c.add(circuits::Instruction::call("R", {Value(0)}, faint), q);
        c.add(circuits::Instruction::call("R", {Value(0)}, faint), q);
      } else if (ch == Value("2")) {
        c.add(circuits::Instruction::call("R", {Value(0)}), q);
        c.add(circuits::Instruction::call("R", {Value(0)}), q);
        c.add(circuits::Instruction::call("R12", {Value(0)}), q);
        c.add(circuits::Instruction::call("R12", {Value(0)}), q);
      }
    }
    c.extend(circuits::readout(ctx, read));
    return c.to_value();
  }

  Value analyze(const Value& rid) const override {
    const Value record = app::get_data_by_rid(rid.to_int());
    const Value& other = record["meta"]["other"];
    (void)other["qubits_read"];
    (void)other["qubits"];
    (void)record["data"]["iq"];
    return Value();
  }
};

}  // namespace

std::unique_ptr<Template> make_singleshot_template() { return std::make_unique<SingleShot>(); }

}  // namespace korvendal::templates
