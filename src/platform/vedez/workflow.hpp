// Loaded workflows of the workflow framework (its `executor.load.WorkflowType`)
// and the callables they carry.
//
// A workflow is a module made from a workflow file (see workflow_file.hpp) or
// an object of the system that offers the same members. Its attributes are
// Values; the callable ones (`calibrate`, `depends`, ...) are handles to a
// `Function`, a system function with a declared signature. An attribute that
// is absent stays apart from one that holds none.
//
// Modules made from files are entered in one process-wide module table under
// their dotted name, replacing any module of that name; entries are never
// removed otherwise.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.hpp"

namespace platform::vedez {

// One declared parameter of a callable, as a signature lists it.
struct Parameter {
  enum class Kind { Positional, KeywordOnly, VarPositional, VarKeyword };
  std::string name;
  Kind kind = Kind::Positional;
  bool has_default = false;
};

// A callable: a system function with a declared signature. Calls hand the
// positional arguments as a list; the function checks nothing beyond what its
// body does.
class Function : public base::Object {
 public:
  using Body = std::function<base::Value(const base::List& args)>;

  Function(std::string name, std::vector<Parameter> params, Body body);

  std::string type_name() const override { return "function"; }
  std::string repr() const override;

  const std::string& name() const { return name_; }
  const std::vector<Parameter>& parameters() const { return params_; }
  // Number of positional parameters without a default.
  std::size_t required_positionals() const;
  base::Value operator()(const base::List& args = {}) const;

 private:
  std::string name_;
  std::vector<Parameter> params_;
  Body body_;
};

// A Function handle for a body and a signature.
base::Value make_function(std::string name, std::vector<Parameter> params, Function::Body body);
// A function without parameters.
base::Value make_function(std::string name, std::function<base::Value()> body);
// The Function a value holds, or nullptr when it is not callable.
const Function* as_function(const base::Value& v);
// Calls a callable attribute; TypeError "'int' object is not callable" for
// anything else.
base::Value call(const base::Value& fn, const base::List& args = {});

class Workflow {
 public:
  virtual ~Workflow() = default;

  // The attribute, or nullptr when the workflow has none of that name.
  virtual const base::Value* find(std::string_view name) const = 0;
  virtual void set(std::string_view name, base::Value value) = 0;
  // The printed form of the workflow itself.
  virtual std::string repr() const = 0;

  bool has(std::string_view name) const { return find(name) != nullptr; }
  // The attribute; AttributeError "'<type>' object has no attribute '<name>'"
  // (for a module: "module '<name>' has no attribute '<name>'") when absent.
  base::Value get(std::string_view name) const;
  // The text of `__workflow_id__` ("None" when it holds none, "" when absent).
  std::string workflow_id() const;

 protected:
  [[noreturn]] virtual void missing(std::string_view name) const;
};

using WorkflowPtr = std::shared_ptr<Workflow>;

// A module made from a workflow file or source text. Like any module it is
// meant for one thread at a time.
class Module : public Workflow, public std::enable_shared_from_this<Module> {
 public:
  Module(std::string name, std::string file);

  const std::string& name() const { return name_; }
  const std::string& file() const { return file_; }
  // Names declared as template variables (`NAME = VAR(...)`), in file order.
  const std::vector<std::string>& template_variables() const { return template_variables_; }
  void add_template_variable(const std::string& name);

  const base::Value* find(std::string_view name) const override;
  void set(std::string_view name, base::Value value) override;
  std::string repr() const override;
  // The attributes in the order they were first set.
  base::Dict attributes() const;

 protected:
  [[noreturn]] void missing(std::string_view name) const override;

 private:
  std::string name_;
  std::string file_;
  base::Dict attrs_;
  std::vector<std::string> template_variables_;
};

// The module table.
void enter_module(const std::shared_ptr<Module>& module);
std::shared_ptr<Module> find_module(const std::string& name);

}  // namespace platform::vedez
