// Measures S21 to find the resonator frequency, against the readout power.
//
// For every pair of a readout amplitude and a frequency offset: the bias
// set-up, the qubits prepared in the ground state, and the readout of the
// same qubits with the swept amplitude at their calibrated readout frequency
// plus the offset, with the averaged IQ signal.
#include "base/errors.hpp"
#include "korvendal/task/razud/templates/factories.hpp"
#include "korvendal/task/razud/templates/readfreq.hpp"

namespace korvendal::templates {

namespace {

using base::Value;
namespace app = platform::razud::app;

constexpr const char* kModule = "powershift";

class Powershift final : public Template {
 public:
  Powershift() : Template(kModule, "powershift") {}

  bool logs_in() const override { return true; }

  void on_load() override {
    declare("qubits");
    declare("power");
    declare("freq");
    if (var("power").is_tuple()) set_var("power", to_array(var("power")));
    if (var("freq").is_tuple()) set_var("freq", to_array(var("freq")));
  }

  Value depends() const override { return Value(base::List{}); }

  Value calibrate() override {
    log_run();
    const Value power = var("power");
    const Value freq = var("freq");
    readfreq::require_sweep(power, kModule, "power", readfreq::kPowerHint);
    readfreq::require_sweep(freq, kModule, "freq", readfreq::kFreqHint);
    set_restore_hooks();
    app::Recipe rcp = make_recipe(name(), "iq_avg", 1024);
    const Value qubits = var("qubits");
    rcp["qubits"] = to_tuple(qubits, std::string(kModule) + ": qubits");
    rcp["power"] = power;
    rcp["freq"] = freq;
    rcp["absolute"] = true;
    rcp["state"] = 0;
    rcp["qubits_read"] = rcp["qubits"];
    print_line(qubits);
    // The preview is always these two elements, whatever is measured.
    return submit_and_finish(rcp, base::list({"Q20", "M1"}), true, 1);
  }

  Value build_circuit(const base::Dict& args, const base::Context& ctx) const override {
    return readfreq::build(args, ctx, {readfreq::BaseFrequency::Calibrated, false, false});
  }

  Value analyze(const Value& rid) const override {
    read_record(rid, {{"data", "iq_avg"},
                      {"meta", "axis", "power", "def"},
                      {"meta", "axis", "freq", "def"},
                      {"meta", "other", "qubits_read"}});
    return Value();
  }
};

}  // namespace

std::unique_ptr<Template> make_powershift() { return std::make_unique<Powershift>(); }

}  // namespace korvendal::templates
