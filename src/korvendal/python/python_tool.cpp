// A Python callable described and wrapped as an MCP tool.
#include <pybind11/eval.h>

#include "base/errors.hpp"
#include "korvendal/python/tools.hpp"

namespace korvendal::python {

namespace {

// Reads a callable's declaration. Runs in the interpreter; kept as Python
// because it is made of Python's own introspection.
constexpr const char* kDescribe = R"PY(
import inspect
import types
import typing

_NONE = type(None)
_SIMPLE = {str: "Text", int: "Integer", float: "Real", bool: "Bool", list: "List", dict: "Dict"}
_ITEMS = {str: "ListText", float: "ListReal", int: "ListInt"}
_NAMES = {"str": "Text", "int": "Integer", "float": "Real", "bool": "Bool",
          "list": "List", "dict": "Dict", "list[str]": "ListText",
          "list[float]": "ListReal", "list[int]": "ListInt"}


def _named_type(text):
    # Annotations that could not be evaluated: read their text.
    t = text.replace(" ", "").replace("typing.", "")
    if t.startswith("Optional[") and t.endswith("]"):
        t = t[len("Optional["):-1]
    t = t.replace("|None", "").replace("None|", "")
    t = t.replace("List[", "list[").replace("Dict[", "dict[")
    if t.startswith("dict["):
        t = "dict"
    return _NAMES.get(t, "List" if t.startswith("list[") else "Any")


def type_code(ann):
    if ann is inspect.Parameter.empty or ann is typing.Any or ann is None:
        return "Any"
    if isinstance(ann, str):
        return _named_type(ann)
    origin = typing.get_origin(ann)
    args = typing.get_args(ann)
    if origin is typing.Annotated:
        return type_code(args[0])
    if origin is typing.Union or origin is types.UnionType:
        rest = [a for a in args if a is not _NONE]
        return type_code(rest[0]) if len(rest) == 1 else "Any"
    if origin is list:
        if len(args) == 1 and args[0] in _ITEMS:
            return _ITEMS[args[0]]
        return "List"
    if origin is dict:
        return "Dict"
    try:
        return _SIMPLE.get(ann, "Any")
    except TypeError:
        return "Any"


def describe(fn, name):
    if name is None:
        name = getattr(fn, "__name__", None)
        if not isinstance(name, str):
            raise TypeError(f"cannot register {fn!r} as a tool: it has no __name__; pass name=")
    try:
        sig = inspect.signature(fn, eval_str=True)
    except (NameError, TypeError, SyntaxError, AttributeError):
        sig = inspect.signature(fn)
    params = []
    for p in sig.parameters.values():
        if p.kind in (p.VAR_POSITIONAL, p.VAR_KEYWORD):
            raise TypeError(f"tool {name!r}: variable parameter {p.name!r} cannot be declared "
                            "to clients; give the tool named parameters")
        has_default = p.default is not p.empty
        params.append((p.name, type_code(p.annotation), p.kind == p.POSITIONAL_ONLY,
                       has_default, p.default if has_default else None))
    result = None
    if sig.return_annotation is not sig.empty:
        result = type_code(sig.return_annotation)
    return name, params, result, inspect.getdoc(fn) or ""
)PY";

// Builds describe once by executing kDescribe in a fresh scope named korvendal._tools with
// builtins, and keeps it in a heap object that is never deleted, so later calls skip re-executing
// the source; it runs under the GIL that tool_from_python's caller holds.
py::object describe_function() {
  static py::object* fn = nullptr;  // interpreter object; lives as long as the interpreter
  if (!fn) {
    py::dict scope;
    scope["__name__"] = "korvendal._tools";
    scope["__builtins__"] = py::module_::import("builtins");
    py::exec(kDescribe, scope);
    fn = new py::object(scope["describe"]);
  }
  return *fn;
}

// Maps the code that describe returns to a Type by linear search over the ten pairs; any code not
// listed falls back to Any.
platform::mcp::Type type_of(const std::string& code) {
  using T = platform::mcp::Type;
  static const std::pair<const char*, T> kTypes[] = {
      {"Any", T::Any},         {"Text", T::Text},         {"Integer", T::Integer},
      {"Real", T::Real},       {"Bool", T::Bool},         {"ListText", T::ListText},
      {"ListReal", T::ListReal}, {"ListInt", T::ListInt}, {"List", T::List},
      {"Dict", T::Dict},
  };
  for (const auto& [name, type] : kTypes) {
    if (code == name) return type;
  }
  return T::Any;
}

// Holds a Python object for C++ owners that may release it on any thread.
class PyRef {
 public:
  // release() hands this object the reference o held, so the destructor's single Py_DECREF
  // balances it.
  explicit PyRef(py::object o) : obj_(o.release().ptr()) {}
  ~PyRef() {
    // Once the interpreter is finalized the reference is left alone; otherwise the GIL is taken
    // because the last owner may drop it on any thread.
    if (!Py_IsInitialized()) return;
    PyGILState_STATE s = PyGILState_Ensure();
    Py_DECREF(obj_);
    PyGILState_Release(s);
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  py::handle get() const { return obj_; }

 private:
  PyObject* obj_;
};

// A tool's answer: its value, or Python's str() of an object without one.
base::Value answer_of(const py::object& result) {
  // A result that from_python rejects with base::Error is answered with the text of its str()
  // instead.
  try {
    return from_python(result);
  } catch (const base::Error&) {
    return base::Value(from_python(py::str(result)));
  }
}

}  // namespace

platform::mcp::ToolSpec tool_from_python(const py::object& fn, const std::optional<std::string>& name,
                                         const std::optional<std::string>& description) {
  // Checked before describe runs, so the refusal names the object by its repr.
  if (!PyCallable_Check(fn.ptr())) {
    throw base::TypeError("cannot register " + py::repr(fn).cast<std::string>() +
                          " as a tool: it is not callable");
  }
  py::tuple described;
  try {
    // describe receives the name as a str, or None to take the callable's __name__; its
    // TypeErrors, such as for a variadic parameter, become base errors through
    // rethrow_python_error.
    described = describe_function()(fn, name ? py::object(py::str(*name)) : py::object(py::none()));
  } catch (py::error_already_set& e) {
    rethrow_python_error(e);
  }
  platform::mcp::ToolSpec spec;
  // described is (name, params, result code or None, docstring); each param is (name, type code,
  // positional-only, has default, default or None).
  spec.name = described[0].cast<std::string>();
  spec.big_ints = true;  // a Python int has any size
  // Shared with the call closure; its i-th flag belongs to the i-th declared parameter, in the
  // same order as spec.params.
  auto positional_only = std::make_shared<std::vector<bool>>();
  for (auto item : described[1].cast<py::list>()) {
    auto p = item.cast<py::tuple>();
    platform::mcp::Param param;
    param.name = p[0].cast<std::string>();
    param.type = type_of(p[1].cast<std::string>());
    positional_only->push_back(p[2].cast<bool>());
    if (p[3].cast<bool>()) {
      try {
        // A default that from_python cannot convert is refused with a TypeError naming the tool
        // and the parameter.
        param.default_value = from_python(p[4]);
      } catch (const base::Error& e) {
        throw base::TypeError("tool '" + spec.name + "': the default of parameter '" + param.name +
                              "' cannot be offered to clients: " + e.message());
      }
    }
    spec.params.push_back(std::move(param));
  }
  if (!described[2].is_none()) {
    auto result = type_of(described[2].cast<std::string>());
    // A result declared as Any, or as an annotation without a known code, leaves spec.result
    // unset.
    if (result != platform::mcp::Type::Any) spec.result = result;
  }
  // A given description wins even when empty; otherwise the docstring is used, "" when there is
  // none.
  spec.description = description ? *description : described[3].cast<std::string>();

  // Every copy of spec.fn shares this PyRef, so the callable lives until the last copy is dropped,
  // on whichever thread that happens.
  auto callable = std::make_shared<PyRef>(fn);
  spec.fn = [callable, positional_only](const base::Dict& args) -> base::Value {
    Gil gil;
    try {
      py::list positional;
      py::dict keywords;
      std::size_t i = 0;
      for (const auto& [key, value] : args) {
        // Entries are paired with declared parameters by iteration order: for f(a, /, b) with args
        // {a: 1, b: 2}, a is passed positionally and b as b=2; entries past the declared count go
        // by keyword.
        bool by_position = i < positional_only->size() && (*positional_only)[i];
        if (by_position) {
          positional.append(to_python(value));
        } else {
          keywords[to_python(key)] = to_python(value);
        }
        ++i;
      }
      py::object result = callable->get()(*py::tuple(positional), **keywords);
      return answer_of(result);
    } catch (py::error_already_set& e) {
      // Python exceptions raised by the call become the base::Error of their kind.
      rethrow_python_error(e);
    }
  };
  return spec;
}

}  // namespace korvendal::python
