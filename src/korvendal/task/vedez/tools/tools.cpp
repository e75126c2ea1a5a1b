/*
 * Builds the table of workflow wrappers and turns a Python-style call on one of them into a
 * workflow launch. A call goes through invoke, which loads the package, then bind_values, which
 * matches positional and named arguments to the row's params by Python's rules. template_variables
 * then renames the bound values to template variables and encodes sequences with joined, and
 * launch hands them, with the template path and the plot flag, to call_interface. The table and
 * the two template folder decisions are function-local statics, built at first use and shared by
 * every later call. Lookups scan the table in order, so the first matching row wins.
 */
#include "korvendal/task/vedez/tools/tools.hpp"

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <utility>

#include "base/errors.hpp"
#include "korvendal/package.hpp"
#include "korvendal/task/vedez/vedez.hpp"

namespace korvendal::vedez::tools {

using base::Value;

namespace {

// These texts become the description field of the ramsey, spin_echo and singleshot rows; every
// other row leaves it empty.
const char* const kRamseyDoc =
    "\n    Ramsey experiment for qubits\n    \n    Args:\n        qubits: List of qubits to perform ramsey experiment on\n"
    "        delta: Frequency detuning (default 20 MHz)\n        delay: Initial delay (default 10 us)\n"
    "        scale: Scale factor (default 15)\n        plot: Whether to plot the result (default True)\n    ";
const char* const kSpinEchoDoc =
    "\n    Spin echo experiment for qubits\n    \n    Args:\n        qubits: List of qubits to perform spin echo "
    "experiment on\n        delta: Frequency detuning (default 0.2 MHz)\n        delay: Initial delay (default 40 us)\n"
    "        scale: Scale factor (default 20)\n        plot: Whether to plot the result (default True)\n    ";
const char* const kSingleshotDoc =
    "\n    Singleshot experiment for qubits\n    \n    Args:\n        qubits: List of qubits to perform singleshot "
    "experiment on\n        stage: Stage parameter (default 1)\n        plot: Whether to plot the result (default True)\n"
    "    ";

// A Param without a default is required, and bind_values reports it as missing when no argument
// fills it.
Param req(const char* name) { return {name}; }
Param opt(const char* name, Value v) { return {name, std::move(v)}; }
// same passes a parameter on under its own name unchanged; enc names a template variable whose
// value is that parameter turned into text by joined.
Variable same(const char* name) { return {name, name, false}; }
Variable enc(const char* name, const char* param) { return {name, param, true}; }

// 1e-06 * e^x for x evenly spaced from ln 0.001 to ln 80 (201 values).
Value t1_delays() {
  // Evenly spaced exponents make each delay a constant ratio of the one before. After exp and the
  // 1e-06 scale, the first delay is about 1e-09 (0.001 * 1e-06) and the last about 8e-05 (80 *
  // 1e-06).
  const Value exps = linspace(std::log(0.001), std::log(80.0), 201);
  std::vector<double> v = exps.as_array().reals();
  for (auto& x : v) x = std::exp(x);
  return scaled(Value(base::Array::real(std::move(v))), 1e-06);
}

std::vector<Wrapper> make_table() {
  const std::string pkg = "korvendal.task.vedez.tools.";
  // Built once here because the spectrum row and its copy for the module tool share it; scaled
  // multiplies every element by 1e9.
  const Value spectrum_freq = scaled(stepped(3.8, 0.02, 4.6), 1e9);
  // Kept as a named row because its copy for the tool module is changed below. Its first variable
  // qubits_use reads the parameter qubits.
  const Wrapper s21{"s21",
                    pkg + "s21",
                    "/S21_template.py",
                    {req("qubits"), req("frequency_start"), req("frequency_end"), req("sample_num"), opt("plot", true)},
                    {{"qubits_use", "qubits", false}, same("frequency_start"), same("frequency_end"), same("sample_num")},
                    ""};
  const Wrapper spectrum{"spectrum",
                         pkg + "spectrum",
                         "/spectrum.py",
                         {req("qubits"), opt("drive_amp", 0.04), opt("duration", 4e-05), opt("frequency", spectrum_freq),
                          opt("from_idle", true), opt("absolute", true), opt("build_dependencies", false),
                          opt("signal", "iq_avg"), opt("plot", true)},
                         {same("qubits"), same("drive_amp"), same("duration"), enc("freq", "frequency"),
                          same("from_idle"), same("absolute"), same("build_dependencies"), same("signal")},
                         ""};
  // Every default sequence is computed once, when the table is built, and then held in the rows.
  std::vector<Wrapper> t = {
      s21,
      spectrum,
      {"powershift",
       pkg + "powershift",
       "/powershift.py",
       {req("qubits"), opt("power", linspace(0.001, 1, 11)), opt("frequency", scaled(linspace(-40, 40, 101), 1e6)),
        opt("plot", true)},
       {same("qubits"), enc("power", "power"), enc("freq", "frequency")},
       ""},
      {"rabi",
       pkg + "rabi",
       "/rabi_in_group.py",
       {req("qubits"), opt("drive_amp", linspace(0, 0.5, 101)), opt("width", 3e-08), opt("plot", true)},
       {same("qubits"), enc("drive_amp", "drive_amp"), same("width")},
       ""},
      {"opt_pipulse", pkg + "opt_pipulse", "/opt_pipulse.py",
       {req("qubits"), opt("stage", 1), opt("plot", true)}, {same("qubits"), same("stage")}, ""},
      {"t1_1d", pkg + "t1_1d", "/t1_1d.py", {req("qubits"), opt("delay", t1_delays()), opt("plot", true)},
       {same("qubits"), enc("delay", "delay")}, ""},
      {"ramsey",
       pkg + "ramsey",
       "/ramsey_template.py",
       {req("qubits"), opt("stage", 1), opt("delta", 20000000.0), opt("delay", 1e-05), opt("scale", 15),
        opt("plot", true)},
       {same("stage"), same("qubits"), same("delta"), same("delay"), same("scale")},
       kRamseyDoc},
      {"singleshot", pkg + "singleshot", "/singleshot_template.py",
       {req("qubits"), opt("stage", 1), opt("plot", true)}, {same("qubits"), same("stage")}, kSingleshotDoc},
      {"spin_echo",
       pkg + "spin_echo",
       "/spin_echo.py",
       {req("qubits"), opt("stage", 1), opt("delta", 200000.0), opt("delay", 4e-05), opt("scale", 20),
        opt("plot", true)},
       {same("stage"), same("qubits"), same("delta"), same("delay"), same("scale")},
       kSpinEchoDoc},
      {"spectrum_2d",
       pkg + "spectrum2d",
       "/spectrum_2d.py",
       {req("qubits"), opt("drive_amp", 0.05), opt("duration", 4e-05),
        opt("frequency", scaled(stepped(3.6, 0.002, 4.8), 1e9)), opt("bias", linspace(-0.8, 0.8, 21)),
        opt("from_idle", false), opt("absolute", true), opt("plot", true)},
       {same("qubits"), same("drive_amp"), enc("bias", "bias"), enc("freq", "frequency"), same("duration"),
        same("absolute"), same("from_idle")},
       ""},
      {"s21vflux_scan",
       pkg + "s21vflux_scan",
       "/S21vsflux_scan.py",
       {req("qubits_scan"), req("read_bias"), req("frequency"), req("qubits_read"), opt("plot", true)},
       {{"qubits", "qubits_scan", false}, enc("read_bias", "read_bias"), enc("freq", "frequency"),
        same("qubits_read"), same("qubits_scan")},
       ""},
      {"allxy_drag",
       pkg + "allxy_drag",
       "/allxy_drag.py",
       {req("qubits"), req("lamb"), opt("stage", 1), opt("N_repeat", 1), opt("pulsePair", base::list({0, 1})),
        opt("plot", true)},
       {same("qubits"), enc("lamb", "lamb")},
       ""},
  };
  // params[0] and variables[0] are the qubits entries of the s21 row, so callers of this copy pass
  // qubits_use and the template variable reads it from there.
  Wrapper tool_s21 = s21;
  tool_s21.module = pkg + "tool";
  tool_s21.params[0].name = "qubits_use";
  tool_s21.variables[0].param = "qubits_use";
  // This copy differs from spectrum only in its module, which makes workflow_path use
  // TEMPLATES_DIR(true).
  Wrapper tool_spectrum = spectrum;
  tool_spectrum.module = pkg + "tool";
  t.push_back(std::move(tool_s21));
  t.push_back(std::move(tool_spectrum));
  return t;
}

// Each flag has its own static, so each decision is taken at its first request and never
// revisited.
const TemplateFolder& folder(bool tool) {
  static const TemplateFolder package = decide_templates_dir(THIS_SCRIPT_DIR());
  if (!tool) return package;
  static const TemplateFolder own = decide_templates_dir(THIS_SCRIPT_DIR());
  return own;
}

[[noreturn]] void type_error(const Wrapper& w, const std::string& text) {
  throw base::TypeError(w.name + "() " + text);
}

// Example: {"a"} gives 'a', {"a","b"} gives 'a' and 'b', and {"a","b","c"} gives 'a', 'b', and
// 'c'.
std::string names_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += "'" + names[i] + "'";
  }
  return out;
}

}  // namespace

// stat follows links, so a link to an existing target counts. On the fallback, the working
// directory is also returned as cwd to show the fallback was taken; current_path throws
// filesystem_error when it cannot be read.
TemplateFolder decide_templates_dir(const std::string& script_dir) {
  const std::string beside = script_dir + "/templates";
  struct stat st {};
  if (::stat(beside.c_str(), &st) == 0) return {beside, std::nullopt};
  const std::string cwd = std::filesystem::current_path().string();
  return {cwd + "/templates", cwd};
}

// The data path is looked up once and then reused.
const std::string& THIS_SCRIPT_DIR() {
  static const std::string dir = korvendal::data_path("task/vedez/tools");
  return dir;
}

const std::string& TEMPLATES_DIR(bool tool) { return folder(tool).dir; }

const std::optional<std::string>& CURRENT_WORK_DIR(bool tool) { return folder(tool).cwd; }

// Static initialisation runs make_table once, even when several threads make the first call
// together.
const std::vector<Wrapper>& wrappers() {
  static const std::vector<Wrapper> table = make_table();
  return table;
}

// Only this overload reaches the tool copies, since both module and name must match.
const Wrapper& wrapper(std::string_view module, std::string_view name) {
  for (const auto& w : wrappers())
    if (w.module == module && w.name == name) return w;
  throw base::KeyError("no wrapper " + std::string(name) + " in " + std::string(module));
}

// Rows whose module ends in ".tool" are skipped, so s21 and spectrum resolve to the package rows.
const Wrapper& wrapper(std::string_view name) {
  for (const auto& w : wrappers())
    if (w.name == name && !w.module.ends_with(".tool")) return w;
  throw base::KeyError("no wrapper " + std::string(name));
}

namespace {

// Binds by Python's rules; `take` says whether a value given by name may be
// moved into the result rather than copied (a sweep of hundreds of numbers
// is no small copy).
base::Dict bind_values(const Wrapper& w, const base::List& positional, const Named& named, bool take) {
  const auto& ps = w.params;
  // required counts params without a default. Example: s21 has five params and four required, so
  // six positional values give "s21() takes from 4 to 5 positional arguments but 6 were given".
  if (positional.size() > ps.size()) {
    std::size_t required = 0;
    for (const auto& p : ps) required += p.default_value ? 0 : 1;
    const std::string takes = required == ps.size() ? std::to_string(ps.size())
                                                     : "from " + std::to_string(required) + " to " +
                                                           std::to_string(ps.size());
    type_error(w, "takes " + takes + " positional argument" + (ps.size() == 1 && required == 1 ? "" : "s") +
                      " but " + std::to_string(positional.size()) + " were given");
  }
  // Where each parameter's value is, and whether it was given by name.
  std::vector<const Value*> slots(ps.size(), nullptr);
  std::vector<bool> by_name(ps.size(), false);
  // Positional values fill the first slots in order, so a later name for one of them meets the
  // multiple-values error.
  for (std::size_t i = 0; i < positional.size(); ++i) slots[i] = &positional[i];
  for (const auto& [name, value] : named) {
    std::size_t i = 0;
    while (i < ps.size() && ps[i].name != name) ++i;
    // The check runs in the order of named, so the first unknown name seen is the one reported.
    if (i == ps.size()) type_error(w, "got an unexpected keyword argument '" + name + "'");
    if (slots[i]) type_error(w, "got multiple values for argument '" + name + "'");
    slots[i] = &value;
    by_name[i] = true;
  }
  std::vector<std::string> missing;
  base::Dict out;
  // Every missing required param is gathered before failing, so the message names all of them in
  // parameter order. Once one is missing, nothing more is added to out.
  for (std::size_t i = 0; i < ps.size(); ++i) {
    if (!slots[i]) {
      if (!ps[i].default_value) {
        missing.push_back(ps[i].name);
        continue;
      }
      // This points into the shared table's Param; by_name stays false, so a default is copied and
      // never moved from.
      slots[i] = &*ps[i].default_value;
    }
    if (missing.empty()) {
      // The move happens only for the Named&& overload and only for values given by name, which
      // leaves those entries of the caller's named moved-from.
      if (take && by_name[i])
        out.set(Value(ps[i].name), std::move(*const_cast<Value*>(slots[i])));
      else
        out.set(Value(ps[i].name), *slots[i]);
    }
  }
  // Example: s21 called with only qubits gives "s21() missing 3 required positional arguments:
  // 'frequency_start', 'frequency_end', and 'sample_num'".
  if (!missing.empty()) {
    type_error(w, "missing " + std::to_string(missing.size()) + " required positional argument" +
                      (missing.size() == 1 ? "" : "s") + ": " + names_list(missing));
  }
  return out;
}

}  // namespace

base::Dict bind(const Wrapper& w, const base::List& positional, const Named& named) {
  return bind_values(w, positional, named, false);
}

base::Dict bind(const Wrapper& w, const base::List& positional, Named&& named) {
  return bind_values(w, positional, named, true);
}

Kwargs template_variables(const Wrapper& w, const base::Dict& bound) {
  // Sequences are encoded first, in row order, so a bad one fails before
  // anything else is looked at.
  std::vector<std::optional<std::string>> encoded(w.variables.size());
  for (std::size_t i = 0; i < w.variables.size(); ++i) {
    // joined throws for a value that is not a sequence or holds a non-number, before any output is
    // built.
    if (w.variables[i].encoded) encoded[i] = joined(bound.at(Value(w.variables[i].param)));
  }
  Kwargs out;
  out.reserve(w.variables.size());
  for (std::size_t i = 0; i < w.variables.size(); ++i) {
    // Encoded text is moved into the Value; every other value is copied from bound.
    out.emplace_back(w.variables[i].name,
                     encoded[i] ? Value(std::move(*encoded[i])) : bound.at(Value(w.variables[i].param)));
  }
  return out;
}

// file starts with "/", so this gives for example TEMPLATES_DIR + "/rabi_in_group.py".
std::string workflow_path(const Wrapper& w) { return TEMPLATES_DIR(w.module.ends_with(".tool")) + w.file; }

namespace {

Value launch(const Wrapper& w, const base::Dict& bound, std::stop_token stop) {
  const Kwargs variables = template_variables(w, bound);
  // Every row declares plot with a default, so bound always holds it; plot goes to call_interface
  // separately and is not a template variable.
  return call_interface(workflow_path(w), bound.at(Value("plot")), {}, variables, std::move(stop));
}

}  // namespace

Value invoke(const Wrapper& w, const base::List& positional, const Named& named, std::stop_token stop) {
  // The package loads before binding, so even a call that fails to bind leaves the package
  // initialised.
  load_package();
  return launch(w, bind(w, positional, named), std::move(stop));
}

// named is moved in so that bind can move the values given by name out of it.
Value invoke(const Wrapper& w, const base::List& positional, Named&& named, std::stop_token stop) {
  load_package();
  return launch(w, bind(w, positional, std::move(named)), std::move(stop));
}

}  // namespace korvendal::vedez::tools
