// The configuration pseudo-workflow of a "cfg:" dependence key.
#include <cstdio>
#include <cstdlib>

#include "base/literal.hpp"
#include "base/output.hpp"
#include "base/text.hpp"
#include "korvendal/task/vedez/load.hpp"
#include "platform/vedez/registry.hpp"
#include "platform/vedez/storage.hpp"

namespace korvendal::vedez::load {

using base::Value;
using platform::vedez::Parameter;

namespace {

// Any value that is not a report is refused with a missing-attribute message that names `what`.
platform::vedez::Report& report_of(const Value& v, const char* what) {
  auto r = v.as<platform::vedez::Report>();
  if (!r) throw base::AttributeError("'" + v.type_name() + "' object has no attribute '" + what + "'");
  return *r;
}

// One line of standard input without its line end; EOFError at the end.
std::string read_line() {
  char* buf = nullptr;
  std::size_t cap = 0;
  // getline allocates `buf` and grows it as needed. The buffer is freed on both the end-of-input
  // path and the success path.
  const ssize_t n = ::getline(&buf, &cap, stdin);
  if (n < 0) {
    std::free(buf);
    throw EOFError("EOF when reading a line");
  }
  std::string line(buf, static_cast<std::size_t>(n));
  std::free(buf);
  // Only the '\n' is removed. A '\r' from a CRLF line stays, and strip_blanks does not remove it
  // either.
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// Trims spaces and tabs only. Example: "  5 \t" gives "5", and a line of blanks gives "".
std::string strip_blanks(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

}  // namespace

// Every member is a callable that captures `this`, which is why copying is deleted. The id is
// "cfg:" + key, and `depends` is an empty list, so make_graph treats the workflow as a leaf.
SetConfigWorkflow::SetConfigWorkflow(std::string key) : key_(std::move(key)) {
  using platform::vedez::make_function;
  const Parameter report{"report"};
  const Parameter history{"history"};
  attrs_.set(Value("__timeout__"), Value());
  attrs_.set(Value("__mtime__"), Value(0));
  attrs_.set(Value("__source__"), Value(""));
  attrs_.set(Value("key"), Value(key_));
  attrs_.set(Value("__workflow_id__"), Value("cfg:" + key_));
  attrs_.set(Value("depends"), make_function("depends", [this] { return depends(); }));
  attrs_.set(Value("check_state"), make_function("check_state", {history}, [this](const base::List& a) {
               return Value(check_state(a.at(0)));
             }));
  attrs_.set(Value("calibrate"), make_function("calibrate", [this] { return calibrate(); }));
  // If only a report is passed, history becomes none.
  attrs_.set(Value("analyze"), make_function("analyze", {report, history}, [this](const base::List& a) {
               return analyze(a.at(0), a.size() > 1 ? a[1] : Value());
             }));
  attrs_.set(Value("check"), make_function("check", [this] { return check(); }));
  attrs_.set(Value("check_analyze"),
             make_function("check_analyze", {report, {"history", Parameter::Kind::Positional, true}},
                           [this](const base::List& a) { return check_analyze(a.at(0), a.size() > 1 ? a[1] : Value()); }));
}

Value SetConfigWorkflow::depends() const { return Value(base::List{}); }

// Compares the value recorded under the key in the history report's parameters with the registry's
// current value. Any base::Error counts as "not current": no history report, key absent, or
// registry lacking the key.
bool SetConfigWorkflow::check_state(const Value& history) const {
  const platform::vedez::Registry reg;
  try {
    const Value recorded = report_of(history, "parameters").parameters.as_dict().at(Value(key_));
    const Value current = reg.get(key_);
    return _equal(recorded, current);
  } catch (const base::Error&) {
    return false;
  }
}

// The registry value wins. Only when the lookup throws is the operator prompted. Example: the
// answer " 42 " is stripped and evaluated to 42.
Value SetConfigWorkflow::calibrate() const {
  const platform::vedez::Registry reg;
  try {
    return reg.get(key_);
  } catch (const base::Error&) {
    // Not in the registry: the operator gives the value.
  }
  base::write("\"" + key_ + "\": ");
  // An EOFError from read_line is not caught below, so it reaches the caller.
  const std::string answer = strip_blanks(read_line());
  try {
    return base::literal_eval(answer);
  } catch (const base::NotALiteralError& e) {
    // A non-literal answer such as "abc" becomes a ValueError that names the key. A syntax error
    // is raised again with a "<string>: " prefix.
    throw base::ValueError("<string>: the answer for \"" + key_ + "\" must be a literal value: " + e.what());
  } catch (const base::SyntaxError& e) {
    throw base::SyntaxError("<string>: " + std::string(e.what()));
  }
}

// The calibrated value is taken from the report's data and recorded as {key: data} with state OK.
// The history is ignored. The same report value is returned.
Value SetConfigWorkflow::analyze(const Value& report, const Value& /*history*/) const {
  auto& r = report_of(report, "state");
  r.state = "OK";
  r.parameters = base::dict({{Value(key_), r.data}});
  return report;
}

// Check asks in the same way as calibrate: the registry first, then the operator.
Value SetConfigWorkflow::check() const { return calibrate(); }

// When the registry still matches the history, the parameters come from the history's data, not
// this report's. Otherwise only the state changes, to "Outdated".
Value SetConfigWorkflow::check_analyze(const Value& report, const Value& history) const {
  auto& r = report_of(report, "state");
  if (check_state(history)) {
    r.state = "OK";
    r.parameters = base::dict({{Value(key_), report_of(history, "data").data}});
  } else {
    r.state = "Outdated";
  }
  return report;
}

// Arrays are equal when their shapes match and every element matches. An array against a non-array
// is decided only when the array has one element. Example: array [3] equals 3 and equals the list
// [3], while array [1, 2] never equals a scalar. All other values use Value's ==.
bool SetConfigWorkflow::_equal(const Value& a, const Value& b) {
  if (&a == &b) return true;
  if (a.is_array() && b.is_array()) {
    const auto& x = a.as_array();
    const auto& y = b.as_array();
    if (x.shape != y.shape) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (x.element(i) != y.element(i)) return false;
    return true;
  }
  if (a.is_array() || b.is_array()) {
    // An element-wise comparison: one element counts as its truth value,
    // any other size is not equal.
    const Value& arr = a.is_array() ? a : b;
    const Value& other = a.is_array() ? b : a;
    if (arr.as_array().size() != 1) return false;
    if (other.is_sequence()) return other.items().size() == 1 && arr.as_array().element(0) == other.items()[0];
    return arr.as_array().element(0) == other;
  }
  return a == b;
}

// The hash depends only on the key, through the workflow id text, so two objects for the same key
// hash alike.
std::size_t SetConfigWorkflow::hash() const { return Value("cfg:" + key_).hash(); }

const Value* SetConfigWorkflow::find(std::string_view name) const { return attrs_.find(Value(name)); }

// Setting a member that the constructor bound replaces that callable.
void SetConfigWorkflow::set(std::string_view name, Value value) { attrs_.set(Value(name), std::move(value)); }

std::string SetConfigWorkflow::repr() const { return "<SetConfigWorkflow " + base::repr_text(key_) + ">"; }

}  // namespace korvendal::vedez::load
