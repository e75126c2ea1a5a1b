// Measures S21 to find the resonator frequency, against the flux bias.
//
// For every pair of a bias value and a frequency offset: the bias set-up
// with the scanned qubits at the swept bias, the qubits prepared in the
// ground state, and the readout of the read qubits at their calibrated
// readout frequency plus the offset; a read qubit that is also in `qubits`
// carries the swept bias as its readout bias.
#include "base/errors.hpp"
#include "korvendal/task/razud/templates/factories.hpp"
#include "korvendal/task/razud/templates/readfreq.hpp"

namespace korvendal::templates {

namespace {

using base::Value;
namespace app = platform::razud::app;

constexpr const char* kModule = "S21vsflux_scan";

// `qubits` followed by "M0": the list concatenation qubits + ["M0"], which
// takes a list only.
Value preview_of(const Value& qubits) {
  if (!qubits.is_list()) {
    const std::string t = qubits.type_name();
    if (qubits.is_tuple() || qubits.is_text())
      throw base::TypeError("can only concatenate " + t + " (not \"list\") to " + t);
    throw base::TypeError("unsupported operand type(s) for +: '" + t + "' and 'list'");
  }
  base::List preview = qubits.as_list();
  preview.emplace_back("M0");
  return Value(std::move(preview));
}

class S21vsfluxScan final : public Template {
 public:
  S21vsfluxScan() : Template(kModule, "s21vsqflux") {}

  bool logs_in() const override { return true; }

  void on_load() override {
    declare("qubits");
    declare("qubits_read");
    declare("qubits_scan");
    declare("freq");
    declare("read_bias");
    if (var("freq").is_tuple()) set_var("freq", to_array(var("freq")));
    if (var("read_bias").is_tuple()) set_var("read_bias", to_array(var("read_bias")));
  }

  Value depends() const override { return Value(base::List{}); }

  Value calibrate() override {
    log_run();
    const Value freq = var("freq");
    const Value read_bias = var("read_bias");
    readfreq::require_sweep(freq, kModule, "freq", readfreq::kFreqHint);
    readfreq::require_sweep(read_bias, kModule, "read_bias", readfreq::kReadBiasHint);
    set_restore_hooks();
    app::Recipe rcp = make_recipe(name(), "iq_avg", 512);
    const Value qubits = var("qubits");
    const std::string prefix = std::string(kModule) + ": ";
    rcp["qubits"] = to_tuple(qubits, prefix + "qubits");
    rcp["read_bias"] = read_bias;
    rcp["freq"] = freq;
    rcp["absolute"] = true;
    rcp["state"] = 0;
    rcp["delay"] = 0.0;
    rcp["qubits_read"] = to_tuple(var("qubits_read"), prefix + "qubits_read");
    rcp["qubits_scan"] = to_tuple(var("qubits_scan"), prefix + "qubits_scan");
    print_line(qubits);
    return submit_and_finish(rcp, preview_of(qubits), true, 1);
  }

  Value build_circuit(const base::Dict& args, const base::Context& ctx) const override {
    return readfreq::build(args, ctx, {readfreq::BaseFrequency::CalibratedAsFloat, true, false});
  }

  Value analyze(const Value& rid) const override {
    const Value record = read_record(rid, {{"data", "iq_avg"},
                                           {"meta", "axis", "read_bias", "def"},
                                           {"meta", "axis", "freq", "def"},
                                           {"meta", "other", "qubits_read"}});
    (void)to_array(record["data"]["iq_avg"]);
    return Value();
  }
};

}  // namespace

std::unique_ptr<Template> make_S21vsflux_scan() { return std::make_unique<S21vsfluxScan>(); }

}  // namespace korvendal::templates
