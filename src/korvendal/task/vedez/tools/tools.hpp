// The workflow experiment wrappers (`korvendal.task.vedez.tools`): fourteen
// functions that name a workflow template file, turn their number sequences
// into text and launch the template with one `call_interface` call, answering
// the task id (none when the run printed no task-id line).
//
// Every wrapper is one row of a table: the template file literal, its
// parameters with their defaults, and the template variables it hands on in
// order (a sequence encoded with `joined`, anything else unchanged). Binding
// follows Python's rules and texts; nothing is started when binding or
// encoding fails.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/value.hpp"
#include "korvendal/task/vedez/base.hpp"

namespace korvendal::vedez::tools {

// The data folder of the wrappers' package (task/vedez/tools).
const std::string& THIS_SCRIPT_DIR();
// THIS_SCRIPT_DIR + "/templates" when anything exists there (links
// followed), else the working directory + "/templates"; fixed at first use.
// `tool` is the module `tool`, which takes its own decision.
const std::string& TEMPLATES_DIR(bool tool = false);
// The working directory taken on the fallback, or nothing.
const std::optional<std::string>& CURRENT_WORK_DIR(bool tool = false);

// The decision itself, for a folder holding the modules.
struct TemplateFolder {
  std::string dir;
  std::optional<std::string> cwd;  // set on the fallback
};
TemplateFolder decide_templates_dir(const std::string& script_dir);

// Each element in exponent form with the fewest significant digits, at
// least three, that lie within 1e-12 relative of it ("nan", "inf", "-inf",
// "-0.00e+00" as Python writes them), joined by ",". TypeError "'<type>'
// object is not iterable" for a value that is no sequence; an element that
// is no number fails as Python's format(x, '.2e') does.
std::string joined(const base::Value& sequence);

// The sequence defaults.
base::Value linspace(double start, double stop, int count);
base::Value stepped(double start, double step, double stop);
base::Value scaled(const base::Value& array, double factor);

struct Param {
  std::string name;
  std::optional<base::Value> default_value = std::nullopt;  // absent: required
};

struct Variable {
  std::string name;   // the template variable
  std::string param;  // the wrapper parameter it comes from
  bool encoded = false;
};

struct Wrapper {
  std::string name;    // "spectrum_2d"
  std::string module;  // "korvendal.task.vedez.tools.spectrum2d"
  std::string file;    // "/spectrum_2d.py"
  std::vector<Param> params;
  std::vector<Variable> variables;
  std::string description;
};

// The fourteen rows: the package's twelve in loading order, then the module
// `tool`'s s21 and spectrum.
const std::vector<Wrapper>& wrappers();
// A row by module and function name; KeyError when there is none.
const Wrapper& wrapper(std::string_view module, std::string_view name);
// A row of the package by name.
const Wrapper& wrapper(std::string_view name);

using Named = std::vector<std::pair<std::string, base::Value>>;

// The parameters bound by Python's rules, in parameter order.
base::Dict bind(const Wrapper& w, const base::List& positional, const Named& named);
// The same, taking the values of `named` rather than copying them.
base::Dict bind(const Wrapper& w, const base::List& positional, Named&& named);
// The template variables of a bound call, in row order, sequences encoded.
Kwargs template_variables(const Wrapper& w, const base::Dict& bound);
// The workflow path a row launches.
std::string workflow_path(const Wrapper& w);

// One call: binds, encodes, calls call_interface once and returns its result.
base::Value invoke(const Wrapper& w, const base::List& positional, const Named& named, std::stop_token stop = {});
base::Value invoke(const Wrapper& w, const base::List& positional, Named&& named, std::stop_token stop = {});

}  // namespace korvendal::vedez::tools
