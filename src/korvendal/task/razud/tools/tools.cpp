/*
 * Each entry point renames its parameters to the keyword names its template reads and passes them
 * to razud_base::call_interface through run(), which loads the whole package first via workflow().
 * Because every call loads all templates in the order of kTemplates, one template that fails to
 * load makes every entry point throw. The plot argument is dropped by every entry point except
 * s21vsflux, which forwards it. The value returned is whatever call_interface returns.
 */
#include "korvendal/task/razud/tools/tools.hpp"

#include "korvendal/task/razud/base/base.hpp"
#include "korvendal/task/razud/templates/razud_templates.hpp"

namespace korvendal::razud_tools {

namespace {

// The entry points in loading order with the template each one takes.
constexpr const char* kTemplates[] = {
    "S21_template",  "allxy_drag",      "opt_delta",      "opt_pipulse",
    "rabi_in_group", "ramsey_template", "S21vsflux_scan", "singleshot_template",
    "spectrum_2d",   "spectrum",        "t1_1d",          "powershift"};

// Loads the full package before the lookup, so callers need no separate load_package call; an
// error from loading any template surfaces here.
templates::Template& workflow(const char* module) {
  load_package();
  return razud_templates::load(module);
}

// The second argument of call_interface is always empty here, so the keyword pairs carry every
// parameter, in the order each entry point lists them.
Value run(const char* module, const templates::Kwargs& kwargs) {
  return razud_base::call_interface(workflow(module), {}, kwargs);
}

}  // namespace

// A load that throws ends the loop there, so the templates after it stay unloaded until a later
// call retries.
void load_package() {
  // Each template is loaded once per process; loading a loaded one is a lookup.
  for (const char* module : kTemplates) razud_templates::load(module);
}

Value s21(const Value& qubits, const Value& frequency_start, const Value& frequency_end,
          const Value& sample_num, const Value& /*plot*/) {
  // This template reads its qubits under "qubits_use", while every other entry point here sends
  // "qubits".
  return run("S21_template", {{"qubits_use", qubits},
                              {"frequency_start", frequency_start},
                              {"frequency_end", frequency_end},
                              {"sample_num", sample_num}});
}

Value drag(const Value& qubits, const Value& lamb, const Value& stage, const Value& N_repeat,
           const Value& pulsePair, const Value& /*plot*/) {
  // A none pulsePair is replaced by the list [0, 1], so the template never receives none for this
  // key.
  const Value pairs = pulsePair.is_none() ? base::list({0, 1}) : pulsePair;
  return run("allxy_drag", {{"qubits", qubits},
                            {"stage", stage},
                            {"N_repeat", N_repeat},
                            {"pulsePair", pairs},
                            {"lamb", lamb}});
}

Value delta(const Value& qubits, const Value& stage, const Value& /*plot*/) {
  return run("opt_delta", {{"qubits", qubits}, {"stage", stage}});
}

Value opt_pipulse(const Value& qubits, const Value& stage, const Value& /*plot*/) {
  return run("opt_pipulse", {{"qubits", qubits}, {"stage", stage}});
}

Value rabi(const Value& qubits, const Value& drive_amp, const Value& width, const Value& /*plot*/) {
  return run("rabi_in_group", {{"qubits", qubits}, {"drive_amp", drive_amp}, {"width", width}});
}

Value ramsey(const Value& qubits, const Value& delta, const Value& delay, const Value& stage,
             const Value& scale, const Value& /*plot*/) {
  // The keys follow the template's order (stage before delta), not the signature's; only the names
  // matter to call_interface.
  return run("ramsey_template", {{"qubits", qubits},
                                 {"stage", stage},
                                 {"delta", delta},
                                 {"delay", delay},
                                 {"scale", scale}});
}

Value s21vsflux(const Value& qubits_scan, const Value& qubits_read, const Value& freq,
                const Value& read_bias, const Value& plot) {
  // A none qubits_read falls back to qubits_scan: s21vsflux(["Q1"]) both scans and reads Q1.
  const Value read = qubits_read.is_none() ? qubits_scan : qubits_read;
  // qubits_scan is sent twice, as "qubits" and as "qubits_scan"; this is the only call that
  // forwards plot.
  return run("S21vsflux_scan", {{"qubits", qubits_scan},
                                {"qubits_read", read},
                                {"qubits_scan", qubits_scan},
                                {"freq", freq},
                                {"read_bias", read_bias},
                                {"plot", plot}});
}

Value singleshot(const Value& qubits, const Value& stage, const Value& /*plot*/) {
  return run("singleshot_template", {{"qubits", qubits}, {"stage", stage}});
}

Value spectrum_2d(const Value& qubits, const Value& drive_amp, const Value& duration,
                  const Value& freq, const Value& bias, const Value& from_idle,
                  const Value& absolute, const Value& /*plot*/) {
  return run("spectrum_2d", {{"qubits", qubits},
                             {"drive_amp", drive_amp},
                             {"duration", duration},
                             {"freq", freq},
                             {"bias", bias},
                             {"from_idle", from_idle},
                             {"absolute", absolute}});
}

Value spectrum(const Value& qubits, const Value& freq, const Value& drive_amp,
               const Value& duration, const Value& from_idle, const Value& absolute,
               const Value& signal, const Value& build_dependencies, const Value& /*plot*/) {
  // The header's defaults reach the template unchanged, e.g. signal "population" and
  // build_dependencies false when the caller omits them.
  return run("spectrum", {{"qubits", qubits},
                          {"freq", freq},
                          {"drive_amp", drive_amp},
                          {"duration", duration},
                          {"from_idle", from_idle},
                          {"absolute", absolute},
                          {"signal", signal},
                          {"build_dependencies", build_dependencies}});
}

Value t1(const Value& qubits, const Value& delay, const Value& /*plot*/) {
  return run("t1_1d", {{"qubits", qubits}, {"delay", delay}});
}

Value powershift(const Value& qubits, const Value& power, const Value& freq,
                 const Value& /*plot*/) {
  return run("powershift", {{"qubits", qubits}, {"power", power}, {"freq", freq}});
}

}  // namespace korvendal::razud_tools
