// The experiment template contract: one shape for every calibration
// experiment that runs on the measurement system.
//
// A template is a module loaded once per process. It holds its attributes
// (`name`, `__timeout__`, `input`), its template variables (named values set
// by `VAR` at load, written by `call_interface` before each run and read when
// `calibrate` runs), `depends`, one circuit builder, `calibrate` and
// `analyze`. The common steps of `calibrate` (log line, restore-list hooks,
// printed line, submit, progress, task-id line) live here; each template adds
// its preparation, recipe and circuit.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/value.hpp"
#include "korvendal/task/utils/circuits/circuit.hpp"
#include "platform/razud/app.hpp"

namespace korvendal::templates {

// Ordered keyword pairs, as a caller wrote them.
using Kwargs = std::vector<std::pair<std::string, base::Value>>;

class Template {
 public:
  // `module` is the module's own name ("rabi_in_group"); the template is
  // loaded as "razud_templates." + module.
  Template(std::string module, std::string name, std::int64_t timeout = 604800);
  virtual ~Template() = default;
  Template(const Template&) = delete;
  Template& operator=(const Template&) = delete;

  const std::string& module() const { return module_; }
  // The full dotted name under which the module was loaded.
  std::string module_name() const;
  // Module attributes.
  const std::string& name() const { return name_; }
  std::int64_t timeout() const { return timeout_; }
  base::Dict& input() { return input_; }

  // `default_value` when it is truthy, else what `input` holds under
  // `var_name` (none when nothing).
  base::Value VAR(const std::string& var_name, const base::Value& default_value = {}) const;

  // Template variables by name. Writing a name the template does not have
  // creates it; reading one that does not exist raises NameError-like
  // base::KeyError naming it.
  base::Value var(std::string_view var_name) const;
  void set_var(std::string_view var_name, base::Value value);
  bool has_var(std::string_view var_name) const;
  base::Dict variables() const;

  // The load-time steps of this template after the common ones (search path,
  // builder modules, login): its variables, prints and conversions.
  virtual void on_load() = 0;
  // Whether loading puts the working directory first on the module search
  // path, and whether it logs in to the measurement server (`kernel`).
  virtual bool adds_search_path() const { return true; }
  virtual bool logs_in() const { return false; }

  // Dependence keys (a new list at every call).
  virtual base::Value depends() const = 0;
  // Runs the experiment; returns the pair (task result, record id) as a
  // tuple of two values.
  virtual base::Value calibrate() = 0;
  // Reads a finished record back.
  virtual base::Value analyze(const base::Value& rid) const = 0;
  // The circuit builder as the measurement system calls it: the recipe items
  // by parameter name and the compile context.
  virtual base::Value build_circuit(const base::Dict& args, const base::Context& ctx) const = 0;
  // Whether build_circuit prints what it builds. Such a builder is called
  // once for each point measured, never for a point worked out ahead of the
  // task's start (see app::Circuit::pure), which a start on another tree
  // drops and builds again.
  virtual bool builder_prints() const { return false; }

 protected:
  // Defines a template variable from VAR(var_name, default_value) at load.
  void declare(const std::string& var_name, const base::Value& default_value = {});

  // ---- common calibrate steps
  // Step 1: logs "run " + module_name() at INFO.
  void log_run() const;
  // Step 3: fresh restore lists as the recipe class's hooks.
  static void set_restore_hooks();
  // Steps 4-5: a recipe with this template's builder as its circuit.
  platform::razud::app::Recipe make_recipe(const std::string& title, const std::string& signal,
                                           std::optional<std::int64_t> shots) const;
  // Step 7: prints name and the given value, separated by a blank.
  void print_line(const base::Value& qubits) const;
  // Steps 8-11: submit, show progress, print the task-id line, return
  // (result, rid). A point whose waveform goes beyond an instrument
  // channel's full scale fails the task; where this template's argument
  // sets that waveform's size, the error (ValueError) leads with the
  // argument (see full_scale.hpp).
  base::Value submit_and_finish(const platform::razud::app::Recipe& recipe, const base::Value& preview, bool plot,
                                double interval) const;

  // The connection opened at load by the templates that log in (`kernel`).
  platform::razud::Connection& kernel();

 public:
  // Opens `kernel` with the client's login(); called while loading.
  void login_kernel();

 protected:

  // The module search path, for the recipe's `syspath`.
  static base::Value module_search_path();

 private:
  std::string module_;
  std::string name_;
  std::int64_t timeout_;
  base::Dict input_;
  mutable std::mutex vars_mu_;
  base::Dict vars_;
  std::optional<platform::razud::Connection> kernel_;
};

// ---- helpers shared by the templates' builders

// Python's tuple(x): a list, tuple, set or array becomes a tuple of its
// elements, a text a tuple of its characters; none and numbers raise
// TypeError "'int' object is not iterable".
base::Value to_tuple(const base::Value& v);
// Element names from a sequence of texts (list, tuple, array refused).
circuits::Names names_of(const base::Value& v, std::string_view what);
// A builder argument, or `fallback` when the recipe did not set it.
base::Value arg(const base::Dict& args, std::string_view name, const base::Value& fallback = {});
// A required builder argument; TypeError naming it when missing.
const base::Value& required_arg(const base::Dict& args, std::string_view name,
                                std::string_view builder);
// Python's np.array(list or tuple of numbers): a real array (int array when
// every element is an int).
base::Value to_array(const base::Value& v);
// tuple(v) for the template variable `what`: a value that cannot be iterated
// (none, a number) raises TypeError "<what> must be a sequence of element
// names, not <type> <repr>".
base::Value to_tuple(const base::Value& v, std::string_view what);
// The dependence key of the templates that need the drive frequency
// calibrated first: the Ramsey template file with its mapping for `qubits`
// and `stage` (a new list at every call).
base::Value ramsey_dependency(const base::Value& qubits, const base::Value& stage);

// Makes the record keep, in meta.other.width, the width of each qubit's "R"
// pulses as its circuits play them (at task start), by qubit name.
void keep_pulse_widths(platform::razud::app::Recipe& recipe, const base::Value& qubits);

// Makes the record keep, in meta.other.R, each qubit's "R" settings that its
// pulses play beside their width (shape, plateau, frequency, buffer,
// amplitude, DRAG coefficient, ...), by qubit name and key; all but `swept`,
// a setting that the recipe's sweep plays instead (rabi's amplitude). A
// reading written into the gate is made with these pulses.
// Both keep each setting as the gate played it at task start: from the
// settings set that the compiler chooses (gate.R.<qubit>.params, or the set
// that the entry's default_type names: arch/family/played_set.hpp), under
// the older name the gate library reads where the set holds no such key
// ("freq" for "frequency"), else the library's default ("delta" 0, "shape"
// 'cosPulse'; u3/settings.hpp).
void keep_pulse_settings(platform::razud::app::Recipe& recipe, const base::Value& qubits,
                         std::string_view swept = {});

// numpy's linspace(start, stop, num): `num` evenly spaced reals from start to
// stop, both included, as a 1-D real array. Element i is (i * step) + start
// with step = (stop - start) / (num - 1) (when that step is 0: (i / (num - 1))
// * (stop - start) + start), and the last element is stop itself; one point
// gives [start], none an empty array. ValueError for a negative `num`.
base::Value linspace(double start, double stop, std::int64_t num);
// The signal that an analysis reads from a stored record: the recorded one
// (meta, other, signal) when it is "iq_avg" or "population"; KeyError when
// the record has none, IndexError naming it when it is another.
std::string averaged_signal(const base::Value& record);
// The common record access of `analyze`: fetches the record of `rid` with
// get_data_by_rid and reads every field path in turn (KeyError naming the
// first field the record lacks); returns the record.
base::Value read_record(const base::Value& rid,
                        std::initializer_list<std::initializer_list<std::string_view>> fields);

}  // namespace korvendal::templates
