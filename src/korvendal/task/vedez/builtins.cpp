/*
 * Registers three framework builtins per template module (calibrate, depends, analyze). Each one
 * binds the workflow module's template variables onto the loaded template before calling it.
 * Binding runs every value through as_sweep, so a sweep axis given as a tuple or a lone number
 * becomes a list, and then applies the none rules, which copy one variable from another. The
 * spin-echo rows are installed before the template rows.
 */
#include "korvendal/task/vedez/builtins.hpp"

#include <string>
#include <utility>

#include "base/errors.hpp"
#include "korvendal/task/razud/templates/razud_templates.hpp"
#include "platform/vedez/builtins.hpp"

namespace korvendal::vedez {

using base::Value;
using platform::vedez::Module;

namespace {

// The sweep axes of each template module.
struct SweepRow {
  std::string_view module;
  std::string_view variable;
};

// A module appears once per swept variable, and as_sweep matches on the pair: "freq" is a sweep in
// spectrum but not in t1_1d.
constexpr SweepRow kSweeps[] = {
    {"rabi_in_group", "drive_amp"}, {"t1_1d", "delay"},         {"spectrum", "freq"},
    {"spectrum_2d", "freq"},        {"spectrum_2d", "bias"},    {"powershift", "power"},
    {"powershift", "freq"},         {"S21vsflux_scan", "freq"}, {"S21vsflux_scan", "read_bias"},
    {"allxy_drag", "lamb"},
};

// Variables that the default backend's entry points fill from another one
// when they arrive as none (the S21-against-flux readout qubits are the
// scanned ones).
struct NoneMeans {
  std::string_view module;
  std::string_view variable;
  std::string_view from;
};

constexpr NoneMeans kNoneMeans[] = {{"S21vsflux_scan", "qubits_read", "qubits_scan"}};

templates::Template& bound(const std::string& module, Module& wf) {
  templates::Template& t = razud_templates::load(module);
  for (const auto& name : wf.template_variables()) t.set_var(name, as_sweep(module, name, wf.get(name)));
  // Runs after every variable is set, so a none injected by the workflow is replaced by the value
  // just set for `from`. Nothing happens when either variable is absent.
  for (const auto& row : kNoneMeans) {
    if (row.module == module && t.has_var(row.variable) && t.var(row.variable).is_none() && t.has_var(row.from)) {
      t.set_var(row.variable, t.var(row.from));
    }
  }
  return t;
}

}  // namespace

Value as_sweep(std::string_view module, std::string_view variable, const Value& value) {
  bool sweep = false;
  for (const auto& row : kSweeps) sweep = sweep || (row.module == module && row.variable == variable);
  if (!sweep) return value;
  // Example: t1_1d's delay given as (10, 20) becomes [10, 20], and given as 10 it becomes [10]. A
  // text passes unchanged.
  if (value.is_tuple()) return Value(base::List(value.as_tuple().begin(), value.as_tuple().end()));
  if (value.is_number()) return base::list({value});
  return value;
}

void install_builtins() {
  install_spin_echo_builtins();
  for (const std::string& module : razud_templates::module_names()) {
    const std::string prefix = "razud_templates." + module + ".";
    // Each lambda keeps its own copy of `module`, so every row binds its own template after the
    // loop moves on.
    platform::vedez::add_builtin({prefix + "calibrate", {}, [module](Module& wf, const base::List&) {
                                    const Value result = bound(module, wf).calibrate();
                                    // The template must answer exactly two items; only the second,
                                    // the record id, is returned.
                                    if (!result.is_sequence() || result.items().size() != 2) {
                                      throw base::ValueError("razud_templates." + module +
                                                             ".calibrate gave no (result, record id) pair");
                                    }
                                    return result.items()[1];
                                  }});
    platform::vedez::add_builtin({prefix + "depends", {}, [module](Module& wf, const base::List&) {
                                    return bound(module, wf).depends();
                                  }});
    platform::vedez::add_builtin({prefix + "analyze", {{"rid"}}, [module](Module& wf, const base::List& args) {
                                    // Only the first argument is used; further ones are ignored.
                                    if (args.empty()) {
                                      throw base::TypeError("analyze() missing 1 required positional argument: 'rid'");
                                    }
                                    return bound(module, wf).analyze(args[0]);
                                  }});
  }
}

}  // namespace korvendal::vedez
