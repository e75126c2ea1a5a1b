/*
 * Implements the shared machinery of the experiment templates and the free helpers their builders
 * use. Template variables live in a mutex-guarded dict: `declare` seeds each one from a truthy
 * default or the template's input, and `var`/`set_var` read and write it afterwards. `make_recipe`
 * wraps the template's `build_circuit` as the recipe's circuit, and `submit_and_finish` submits
 * that recipe, blocks until it is done and returns (result, rid). The helpers convert Python-like
 * values into tuples, element names and numeric arrays, read builder arguments, and register which
 * "R" gate settings a recipe keeps.
 */
#include "korvendal/task/razud/templates/template.hpp"

#include "korvendal/task/razud/templates/full_scale.hpp"

#include <spdlog/spdlog.h>

#include "base/errors.hpp"
#include "base/numeric.hpp"
#include "base/output.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "korvendal/python/interpreter.hpp"
#include "korvendal/task/utils/arch/family/played_set.hpp"
#include "korvendal/task/utils/libs/u3/settings.hpp"
#include "korvendal/task/utils/system_state/system_state.hpp"

namespace korvendal::templates {

namespace app = platform::razud::app;
using base::Value;

Template::Template(std::string module, std::string name, std::int64_t timeout)
    : module_(std::move(module)), name_(std::move(name)), timeout_(timeout) {}

std::string Template::module_name() const { return "razud_templates." + module_; }

// A truthy default always wins, even over the input, so declare("stage", Value(1)) yields 1
// whatever the input holds. A falsy default (0, false, empty, none) is never returned: the input's
// entry is used, or none when the input has none.
Value Template::VAR(const std::string& var_name, const Value& default_value) const {
  if (default_value.truthy()) return default_value;
  if (const Value* v = input_.find(Value(var_name))) return *v;
  return Value();
}

void Template::declare(const std::string& var_name, const Value& default_value) {
  set_var(var_name, VAR(var_name, default_value));
}

// Every accessor of vars_ takes vars_mu_, and this one returns a copy made under the lock; an
// undeclared name raises a KeyError naming this template's module.
Value Template::var(std::string_view var_name) const {
  std::lock_guard lock(vars_mu_);
  const Value* v = vars_.find(Value(var_name));
  if (!v) {
    throw base::KeyError("name '" + std::string(var_name) + "' is not defined in " +
                         module_name());
  }
  return *v;
}

void Template::set_var(std::string_view var_name, Value value) {
  std::lock_guard lock(vars_mu_);
  vars_.set(Value(var_name), std::move(value));
}

bool Template::has_var(std::string_view var_name) const {
  std::lock_guard lock(vars_mu_);
  return vars_.contains(Value(var_name));
}

// Returns a copy of the whole dict, taken under the lock, so later set_var calls do not change it.
base::Dict Template::variables() const {
  std::lock_guard lock(vars_mu_);
  return vars_;
}

void Template::log_run() const { spdlog::info("run {}", module_name()); }

// before_the_task and after_the_task are assigned through the class, so the hooks apply to every
// recipe from this point on, not just the next one.
void Template::set_restore_hooks() {
  // Both hooks restore the same settings: one look at the registry.
  app::Recipe::before_the_task = system_state::init_hardware_state();
  app::Recipe::after_the_task = app::Recipe::before_the_task;
}

app::Recipe Template::make_recipe(const std::string& title, const std::string& signal,
                                  std::optional<std::int64_t> shots) const {
  // With no shot count given, 1024 is used.
  app::Recipe recipe(title, signal, shots.value_or(1024));
  // The template's circuit is worked out from the point's values and the
  // task's tree alone; a builder that prints does something else too.
  auto builder = [this](const base::Dict& args, const base::Context& ctx) { return build_circuit(args, ctx); };
  recipe.circuit = builder_prints() ? app::Circuit(std::move(builder)) : app::Circuit::pure(std::move(builder));
  return recipe;
}

void Template::print_line(const Value& qubits) const { base::print(name_ + " " + qubits.str()); }

// Always blocks until the task finishes, prints its tid, and returns the tuple (task result, rid).
Value Template::submit_and_finish(const app::Recipe& recipe, const Value& preview, bool plot,
                                  double interval) const {
  app::SubmitOptions options;
  options.block = true;
  options.preview = preview;
  options.plot = plot;
  try {
    app::Task task = app::submit(recipe.export_(), options);
    task.bar(interval);
    base::print(base::repr(base::dict({{"tid", task.tid()}})));
    Value result = task.result();
    return base::tuple({std::move(result), Value(task.rid())});
  } catch (const platform::razud::FullScaleError& e) {
    // Said in terms of the experiment's own argument where it has one.
    if (auto text = explain_full_scale(module(), recipe, e)) throw base::ValueError(std::move(*text));
    throw;
  }
}

platform::razud::Connection& Template::kernel() {
  // Raises until login_kernel has stored a connection.
  if (!kernel_) throw base::AttributeError("module '" + module_name() + "' has no attribute 'kernel'");
  return *kernel_;
}

void Template::login_kernel() { kernel_ = app::login(); }

Value Template::module_search_path() {
  // The interpreter's search path is read while holding the GIL.
  python::Gil gil;
  base::List out;
  for (auto& p : python::search_path()) out.emplace_back(p);
  return Value(std::move(out));
}

// ---------------------------------------------------------------- helpers

Value to_tuple(const Value& v) {
  // Follows Python's tuple(): a dict yields its keys, and an array yields its top-level items, so
  // each row of a 2-d array becomes a list; a 0-d array cannot be iterated.
  switch (v.kind()) {
    case base::Kind::Tuple: return v;
    case base::Kind::List: return Value(base::Tuple(v.as_list()));
    case base::Kind::Set: return Value(base::Tuple(v.as_set().items()));
    case base::Kind::Dict: {
      base::Tuple t;
      for (const auto& [k, val] : v.as_dict()) t.push_back(k);
      return Value(std::move(t));
    }
    case base::Kind::Array: {
      const auto& a = v.as_array();
      if (a.ndim() == 0) throw base::TypeError("iteration over a 0-d array");
      const Value nested = a.to_list();
      return Value(base::Tuple(nested.as_list()));
    }
    case base::Kind::Text: {
      // One element per character (UTF-8 sequence).
      base::Tuple t;
      const std::string& s = v.as_text();
      for (std::size_t i = 0; i < s.size();) {
        std::uint32_t cp = 0;
        // An ASCII byte is one character; otherwise decode gives the sequence length. A length of
        // 0 counts as 1, so an undecodable byte becomes its own element and the loop still
        // advances. For example, the two bytes of "é" give one element.
        const std::size_t len = static_cast<unsigned char>(s[i]) < 0x80 ? 1 : base::utf8::decode(s, i, cp);
        t.emplace_back(s.substr(i, len ? len : 1));
        i += len ? len : 1;
      }
      return Value(std::move(t));
    }
    case base::Kind::Bytes: {
      // One int per byte, as Python iterates bytes.
      base::Tuple t;
      for (const char c : v.as_bytes()) t.emplace_back(static_cast<std::int64_t>(static_cast<unsigned char>(c)));
      return Value(std::move(t));
    }
    default:
      throw base::TypeError("'" + v.type_name() + "' object is not iterable");
  }
}

circuits::Names names_of(const Value& v, std::string_view what) {
  circuits::Names out;
  // A value that is not a sequence goes through to_tuple first; every element must then be a text,
  // or a TypeError names `what`.
  const Value seq = v.is_sequence() ? v : to_tuple(v);
  for (const auto& e : seq.items()) {
    if (!e.is_text()) {
      throw base::TypeError(std::string(what) + " must hold element names (texts), not " +
                            e.type_name() + " " + e.repr());
    }
    out.push_back(e.as_text());
  }
  return out;
}

Value arg(const base::Dict& args, std::string_view name, const Value& fallback) {
  // Only a missing key gives the fallback; a key present with the value none returns none.
  const Value* v = args.find(Value(name));
  return v ? *v : fallback;
}

const Value& required_arg(const base::Dict& args, std::string_view name, std::string_view builder) {
  const Value* v = args.find(Value(name));
  if (!v) {
    // The message matches Python's error for a missing positional argument of the builder.
    throw base::TypeError(std::string(builder) + "() missing 1 required positional argument: '" +
                          std::string(name) + "'");
  }
  return *v;
}

Value to_array(const Value& v) {
  // A non-array input must hold only numbers (bools count as ints), or a TypeError is raised.
  if (v.is_array()) return v;
  const auto& items = v.items();
  bool all_int = true;
  for (const auto& e : items) {
    if (!e.is_real_like()) {
      throw base::TypeError("a numeric array holds numbers, not " + e.type_name());
    }
    if (!e.is_int() && !e.is_bool()) all_int = false;
  }
  // Only a non-empty list of ints and bools gives an integer array; an empty input or any real
  // gives a real array, e.g. [1, 2.5] becomes [1.0, 2.5].
  if (all_int && !items.empty()) {
    std::vector<std::int64_t> ints;
    for (const auto& e : items) ints.push_back(e.to_int());
    return Value(base::Array::integer(std::move(ints)));
  }
  std::vector<double> reals;
  for (const auto& e : items) reals.push_back(e.to_real());
  return Value(base::Array::real(std::move(reals)));
}

Value to_tuple(const Value& v, std::string_view what) {
  // Scalars are refused with a message naming `what`. Every other kind goes to to_tuple, so a text
  // is still split into characters and an unsupported kind still raises a TypeError there.
  switch (v.kind()) {
    case base::Kind::None:
    case base::Kind::Bool:
    case base::Kind::Int:
    case base::Kind::Real:
    case base::Kind::Complex:
    case base::Kind::Handle:
    case base::Kind::BigInt:
    case base::Kind::Ellipsis:
      throw base::TypeError(std::string(what) + " must be a sequence of element names, not " +
                            v.type_name() + " " + v.repr());
    default:
      return to_tuple(v);
  }
}

Value linspace(double start, double stop, std::int64_t num) {
  return Value(base::Array::real(base::numeric::linspace(start, stop, num)));
}

std::string averaged_signal(const Value& record) {
  const Value& signal = record["meta"]["other"]["signal"];
  // Any signal other than these two raises an IndexError, and the text of the signal is returned
  // as the data key.
  if (signal != Value("iq_avg") && signal != Value("population")) {
    throw base::IndexError("the record's signal " + signal.repr() + " is neither 'iq_avg' nor 'population'");
  }
  return signal.as_text();
}

Value read_record(const Value& rid, std::initializer_list<std::initializer_list<std::string_view>> fields) {
  Value record = app::get_data_by_rid(rid.to_int());
  // Each path is indexed key by key, so a missing key fails the way indexing fails. The values
  // found are not kept; the whole record is returned.
  for (const auto& path : fields) {
    const Value* at = &record;
    for (const auto& key : path) at = &(*at)[key];
  }
  return record;
}

Value ramsey_dependency(const Value& qubits, const Value& stage) {
  // The Ramsey dependency always uses fixed delta and delay values; only qubits and stage come
  // from the caller.
  const Value mapping =
      base::dict({{"qubits", qubits}, {"delta", 20000000.0}, {"delay", 5e-07}, {"stage", stage}});
  return base::list({base::tuple({"templates/ramsey_template.py", mapping})});
}

namespace {

// The setting `key` of the "R" gate on `q` as its pulses play it from the
// tree of `ctx`: the set the compiler chooses, the gate library's older
// name or default where the set holds no `key` (a qubit without an "R"
// entry plays the defaults).
Value played_r_setting(const base::Context& ctx, const std::string& q, std::string_view key) {
  Value entry;
  // A qubit with no "R" entry is not an error: entry stays none, the played set is empty, and the
  // params fall back to kNone.
  try {
    entry = ctx.query("gate.R." + q);
  } catch (const base::KeyError&) {
  }
  static const base::Dict kNone;
  const auto set = entry.is_dict() ? arch::family::played_set(entry.as_dict()) : arch::family::PlayedSet{};
  const base::Dict& params = set.params && set.params->is_dict() ? set.params->as_dict() : kNone;
  return u3::played_setting(*u3::settings_of("R"), params, key);
}

app::KeptSetting played_r(std::string entry, const std::string& q, std::string_view key, std::string field) {
  // The kept setting carries the entry name, the qubit, the tree path gate.R.<q>.params.<key>, the
  // field, and a function that computes the played value from a context when needed.
  return {std::move(entry), q, "gate.R." + q + ".params." + std::string(key), std::move(field),
          [q, key](const base::Context& ctx) { return played_r_setting(ctx, q, key); }};
}

}  // namespace

void keep_pulse_widths(app::Recipe& recipe, const Value& qubits) {
  // One "width" entry per qubit, with an empty field.
  for (const auto& q : names_of(qubits, "qubits")) recipe.kept_settings.push_back(played_r("width", q, "width", ""));
}

void keep_pulse_settings(app::Recipe& recipe, const Value& qubits, std::string_view swept) {
  // What the "R" gate's pulse plays (u3's drive) but its width.
  static constexpr std::string_view kPlayed[] = {"shape", "plateau", "frequency", "buffer", "amp",
                                                 "beta",  "alpha",   "delta",     "eps",    "channel"};
  // One kept setting per qubit and played key, leaving out the swept key. For example, two qubits
  // with "amp" swept give 2 × 9 = 18 entries.
  for (const auto& q : names_of(qubits, "qubits")) {
    for (const std::string_view key : kPlayed) {
      if (key == swept) continue;
      recipe.kept_settings.push_back(played_r("R", q, key, std::string(key)));
    }
  }
}

}  // namespace korvendal::templates
