/*
 * Gives the workflow framework its callable values and module objects. A Function wraps a name, a
 * parameter list and a body that takes a List; call runs any Value that holds one and raises
 * TypeError otherwise. Workflow::get and workflow_id read attributes through find, and missing
 * raises AttributeError. Module keeps its attributes in a Dict seeded with __name__ and __file__.
 * Modules are entered by name into a process-wide table guarded by a mutex.
 */
#include "platform/vedez/workflow.hpp"

#include <map>

#include "base/errors.hpp"

namespace platform::vedez {

using base::Value;

Function::Function(std::string name, std::vector<Parameter> params, Body body)
    : name_(std::move(name)), params_(std::move(params)), body_(std::move(body)) {}

std::string Function::repr() const { return "<function " + name_ + ">"; }

// Counts positional parameters without defaults: for (report, history, plot=False) the count is 2,
// which calibrate uses to choose the form of analyze.
std::size_t Function::required_positionals() const {
  std::size_t n = 0;
  for (const auto& p : params_)
    if (p.kind == Parameter::Kind::Positional && !p.has_default) ++n;
  return n;
}

Value Function::operator()(const base::List& args) const { return body_(args); }

Value make_function(std::string name, std::vector<Parameter> params, Function::Body body) {
  return Value(std::make_shared<Function>(std::move(name), std::move(params), std::move(body)));
}

Value make_function(std::string name, std::function<Value()> body) {
  // The adapter drops whatever arguments the call passes.
  return make_function(std::move(name), {}, [body = std::move(body)](const base::List&) { return body(); });
}

const Function* as_function(const Value& v) { return v.as<Function>().get(); }

Value call(const Value& fn, const base::List& args) {
  const Function* f = as_function(fn);
  if (f == nullptr) throw base::TypeError("'" + fn.type_name() + "' object is not callable");
  return (*f)(args);
}

Value Workflow::get(std::string_view name) const {
  const Value* v = find(name);
  if (v == nullptr) missing(name);
  return *v;
}

std::string Workflow::workflow_id() const {
  const Value* v = find("__workflow_id__");
  // An object without __workflow_id__ gets the empty id.
  return v == nullptr ? std::string() : v->str();
}

void Workflow::missing(std::string_view name) const {
  throw base::AttributeError("'workflow' object has no attribute '" + std::string(name) + "'");
}

Module::Module(std::string name, std::string file) : name_(std::move(name)), file_(std::move(file)) {
  attrs_.set(Value("__name__"), Value(name_));
  attrs_.set(Value("__file__"), Value(file_));
}

void Module::add_template_variable(const std::string& name) {
  // A linear scan keeps names unique, in first-added order.
  for (const auto& n : template_variables_)
    if (n == name) return;
  template_variables_.push_back(name);
}

const Value* Module::find(std::string_view name) const { return attrs_.find(Value(name)); }

void Module::set(std::string_view name, Value value) { attrs_.set(Value(name), std::move(value)); }

std::string Module::repr() const { return "<module '" + name_ + "' from '" + file_ + "'>"; }

base::Dict Module::attributes() const { return attrs_; }

void Module::missing(std::string_view name) const {
  throw base::AttributeError("module '" + name_ + "' has no attribute '" + std::string(name) + "'");
}

namespace {

struct ModuleTable {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Module>, std::less<>> modules;
};

ModuleTable& table() {
  static ModuleTable t;
  return t;
}

}  // namespace

void enter_module(const std::shared_ptr<Module>& module) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  // An entry with the same name is replaced by the newer module.
  t.modules[module->name()] = module;
}

std::shared_ptr<Module> find_module(const std::string& name) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  auto it = t.modules.find(name);
  return it == t.modules.end() ? nullptr : it->second;
}

}  // namespace platform::vedez
