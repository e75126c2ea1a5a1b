// Measures S21 to find the resonator frequency.
//
// For every readout frequency of the sweep: the bias set-up, the qubits
// prepared in the ground state, and the readout of every qubit at its
// calibrated readout frequency plus the sweep value, with the averaged IQ
// signal. The builder prints every circuit it makes.
#include "base/errors.hpp"
#include "base/text.hpp"
#include "korvendal/task/razud/templates/factories.hpp"
#include "korvendal/task/razud/templates/readfreq.hpp"

namespace korvendal::templates {

namespace {

using base::Value;
namespace app = platform::razud::app;

constexpr const char* kModule = "S21_template";

// A number for one end of the sweep, as numpy takes it.
double sweep_end(const Value& v, const char* what) {
  if (!v.is_real_like()) {
    throw base::TypeError(std::string(kModule) + ": " + what + " must be a number (Hz), not " + v.type_name() +
                          " " + v.repr());
  }
  return v.to_real();
}

// np.linspace(frequency_start, frequency_end, sample_num).
Value frequency_sweep(const Value& start, const Value& end, const Value& sample_num) {
  if (!sample_num.is_int() && !sample_num.is_bool()) {
    throw base::TypeError(std::string(kModule) + ": sample_num must be an integer number of sweep points, not " +
                          sample_num.type_name() + " " + sample_num.repr());
  }
  if (sample_num.to_int() < 0) {
    throw base::ValueError(std::string(kModule) + ": sample_num must not be negative, got " + sample_num.repr());
  }
  if (sample_num.to_int() == 0) {
    throw base::ValueError(std::string(kModule) + ": sample_num must be at least 1 for the sweep to have a point, got " +
                           sample_num.repr());
  }
  return linspace(sweep_end(start, "frequency_start"), sweep_end(end, "frequency_end"), sample_num.to_int());
}

class S21Template final : public Template {
 public:
  S21Template() : Template(kModule, "s21") {}

  bool logs_in() const override { return true; }

  void on_load() override {
    declare("qubits_use");
    declare("frequency_start");
    declare("frequency_end");
    declare("sample_num");
  }

  Value depends() const override { return Value(base::List{}); }

  Value calibrate() override {
    log_run();
    const Value qubits = var("qubits_use");
    set_restore_hooks();
    app::Recipe rcp = make_recipe(name(), "iq_avg", std::nullopt);
    rcp.shots = 1024;
    rcp["qubits"] = to_tuple(qubits, std::string(kModule) + ": qubits_use");
    rcp["freq"] = frequency_sweep(var("frequency_start"), var("frequency_end"), var("sample_num"));
    rcp["absolute"] = false;
    rcp["state"] = 0;
    rcp["qubits_read"] = rcp["qubits"];
    print_line(rcp.get("qubits_read"));
    return submit_and_finish(rcp, Value(base::List{}), true, 1);
  }

  Value build_circuit(const base::Dict& args, const base::Context& ctx) const override {
    return readfreq::build(args, ctx, {readfreq::BaseFrequency::OffsetUnlessAbsolute, false, true});
  }
  bool builder_prints() const override { return true; }

  Value analyze(const Value& rid) const override {
    read_record(rid, {{"data", "iq_avg"},
                      {"meta", "axis", "freq", "def"},
                      {"meta", "other", "qubits_read"},
                      {"meta", "other", "absolute"}});
    return Value();
  }
};

}  // namespace

std::unique_ptr<Template> make_S21_template() { return std::make_unique<S21Template>(); }

}  // namespace korvendal::templates
