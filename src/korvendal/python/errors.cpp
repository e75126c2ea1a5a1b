/*
 * Translates errors in both directions between embedded Python and C++. A Python exception caught
 * in C++ goes to rethrow_python_error, which reads the class name and the names in its __mro__ and
 * passes them to throw_error. throw_error looks each name up in kKinds and throws the matching
 * base error type. When only an ancestor matches, the error is wrapped in PythonError so that
 * kind() still reports the Python class name. In the other direction, register_error_translator
 * installs a pybind11 translator that turns a base::Error into the built-in exception named by its
 * kind, or else by the nearest kind that nearest_builtin finds by walking the C++ hierarchy.
 */
#include "korvendal/python/errors.hpp"

#include <exception>
#include <string_view>
#include <vector>

#include "base/literal.hpp"
#include "korvendal/python/interpreter.hpp"

namespace korvendal::python {

namespace {

using Raise = void (*)(const std::string& kind, std::string message, bool exact);

// exact is true only when the Python class name itself is listed in kKinds, and then the plain
// base type is thrown with its own kind(). Otherwise PythonError<E> is thrown: it is caught as E
// but reports the Python class name, so IndentationError arrives as a
// PythonError<base::SyntaxError> whose kind() is "IndentationError".
template <class E>
[[noreturn]] void raise_as(const std::string& kind, std::string message, bool exact) {
  if (exact) throw E(std::move(message));
  throw PythonError<E>(kind, std::move(message));
}

// Python class name -> base kind; the same names in both worlds.
struct Entry {
  std::string_view name;
  Raise raise;
};

// Order here does not matter, because find_kind matches whole names. Each name must be a Python
// built-in whose C++ counterpart reports the same kind name.
const Entry kKinds[] = {
    {"Exception", raise_as<base::Error>},
    {"LookupError", raise_as<base::LookupError>},
    {"KeyError", raise_as<base::KeyError>},
    {"IndexError", raise_as<base::IndexError>},
    {"ValueError", raise_as<base::ValueError>},
    {"UnicodeError", raise_as<base::UnicodeError>},
    {"TypeError", raise_as<base::TypeError>},
    {"AttributeError", raise_as<base::AttributeError>},
    {"RuntimeError", raise_as<base::RuntimeError>},
    {"NotImplementedError", raise_as<base::NotImplementedError>},
    {"RecursionError", raise_as<base::RecursionError>},
    {"OSError", raise_as<base::OSError>},
    {"FileNotFoundError", raise_as<base::FileNotFoundError>},
    {"FileExistsError", raise_as<base::FileExistsError>},
    {"PermissionError", raise_as<base::PermissionError>},
    {"IsADirectoryError", raise_as<base::IsADirectoryError>},
    {"ConnectionError", raise_as<base::ConnectionError>},
    {"ConnectionRefusedError", raise_as<base::ConnectionRefusedError>},
    {"TimeoutError", raise_as<base::TimeoutError>},
    {"ArithmeticError", raise_as<base::ArithmeticError>},
    {"ZeroDivisionError", raise_as<base::ZeroDivisionError>},
    {"OverflowError", raise_as<base::OverflowError>},
    {"SyntaxError", raise_as<base::SyntaxError>},
    {"AssertionError", raise_as<base::AssertionError>},
    {"ImportError", raise_as<base::ImportError>},
    {"ModuleNotFoundError", raise_as<base::ModuleNotFoundError>},
};

// Linear scan of the table; it returns null for any unlisted name, user-defined exception classes
// included.
const Entry* find_kind(std::string_view name) {
  for (const auto& e : kKinds) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// C++ kind -> the Python built-in to raise, most derived first, for errors
// whose own kind name Python does not know (NotALiteralError, a kind kept
// from another Python class, ...).
template <class E>
bool is(const base::Error& e) {
  return dynamic_cast<const E*>(&e) != nullptr;
}

// Each subclass is tested before its bases (ModuleNotFoundError before ImportError, KeyError
// before LookupError), because dynamic_cast also succeeds for a base. Moving a base above one of
// its derived kinds would make the derived kind unreachable.
const char* nearest_builtin(const base::Error& e) {
  if (is<base::ModuleNotFoundError>(e)) return "ModuleNotFoundError";
  if (is<base::ImportError>(e)) return "ImportError";
  if (is<base::KeyError>(e)) return "KeyError";
  if (is<base::IndexError>(e)) return "IndexError";
  if (is<base::LookupError>(e)) return "LookupError";
  if (is<base::UnicodeError>(e)) return "UnicodeError";
  if (is<base::ValueError>(e)) return "ValueError";
  if (is<base::TypeError>(e)) return "TypeError";
  if (is<base::AttributeError>(e)) return "AttributeError";
  if (is<base::NotImplementedError>(e)) return "NotImplementedError";
  if (is<base::RecursionError>(e)) return "RecursionError";
  if (is<base::RuntimeError>(e)) return "RuntimeError";
  if (is<base::FileNotFoundError>(e)) return "FileNotFoundError";
  if (is<base::FileExistsError>(e)) return "FileExistsError";
  if (is<base::PermissionError>(e)) return "PermissionError";
  if (is<base::IsADirectoryError>(e)) return "IsADirectoryError";
  if (is<base::ConnectionRefusedError>(e)) return "ConnectionRefusedError";
  if (is<base::ConnectionError>(e)) return "ConnectionError";
  if (is<base::TimeoutError>(e)) return "TimeoutError";
  if (is<base::OSError>(e)) return "OSError";
  if (is<base::ZeroDivisionError>(e)) return "ZeroDivisionError";
  if (is<base::OverflowError>(e)) return "OverflowError";
  if (is<base::ArithmeticError>(e)) return "ArithmeticError";
  if (is<base::SyntaxError>(e)) return "SyntaxError";
  if (is<base::AssertionError>(e)) return "AssertionError";
  return "Exception";
}

// Returns the class only if builtins has an attribute of that name and it is a type deriving from
// Exception. A kind such as "NotALiteralError", or a name bound to something that is not an
// exception, yields None.
py::object builtin_exception(const std::string& name) {
  py::module_ builtins = py::module_::import("builtins");
  if (py::hasattr(builtins, name.c_str())) {
    py::object cls = builtins.attr(name.c_str());
    if (PyType_Check(cls.ptr()) && PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls.ptr()),
                                                    reinterpret_cast<PyTypeObject*>(PyExc_Exception))) {
      return cls;
    }
  }
  return py::none();
}

void set_python_error(const base::Error& e) {
  py::object cls = builtin_exception(e.kind());
  // A kind with no built-in of its own name that derives from base::ValueError falls through to
  // nearest_builtin here and is raised as ValueError.
  if (cls.is_none()) cls = builtin_exception(nearest_builtin(e));
  // A KeyError's message is the key's repr; hand Python the key itself so
  // that str() of the Python error reads the same as the message.
  if (cls.ptr() == PyExc_KeyError) {
    try {
      // literal_eval turns a message such as 'a' back into the string a. Because that key is
      // passed as the exception's single argument rather than as a tuple, str() of the KeyError
      // prints its repr, which matches the original message.
      py::object key = to_python(base::literal_eval(e.message()));
      PyErr_SetObject(PyExc_KeyError, key.ptr());
      return;
    } catch (const std::exception&) {
      // not a literal: hand on the text
    }
  }
  PyErr_SetString(cls.ptr(), e.what());
}

}  // namespace

void throw_error(const std::string& kind, const std::vector<std::string>& mro,
                 std::string message) {
  // raise never returns, so the loop below runs only when the exact name is unknown.
  if (const Entry* exact = find_kind(kind)) exact->raise(kind, std::move(message), true);
  // The first entry of __mro__ is the class itself, which was already tried above. The first known
  // ancestor wins, so IndentationError becomes SyntaxError.
  for (const auto& name : mro) {
    if (const Entry* base = find_kind(name)) base->raise(kind, std::move(message), false);
  }
  // Reached only when no name in mro is known, including when mro is empty.
  throw PythonError<base::Error>(kind, std::move(message));
}

void rethrow_python_error(py::error_already_set& e) {
  std::string kind = "Exception";
  std::vector<std::string> mro;
  std::string message;
  {
    py::object type = e.type();
    // Without a readable type, kind stays "Exception" and mro stays empty, so throw_error finds
    // the exact entry for Exception and throws a plain base::Error.
    if (type && PyType_Check(type.ptr())) {
      kind = py::str(type.attr("__name__")).cast<std::string>();
      py::tuple bases = type.attr("__mro__");
      for (const auto& b : bases) {
        mro.push_back(py::str(b.attr("__name__")).cast<std::string>());
      }
    }
    // str() of the exception value can itself raise; a fixed text is used instead so that a base
    // error is still thrown.
    try {
      message = py::str(e.value()).cast<std::string>();
    } catch (const py::error_already_set&) {
      message = "<exception str() failed>";
    }
  }
  throw_error(kind, mro, std::move(message));
}

void register_error_translator() {
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      // Only base::Error is caught here; any other exception escapes this translator and is left
      // to pybind11's other translators.
      if (p) std::rethrow_exception(p);
    } catch (const base::Error& e) {
      set_python_error(e);
    }
  });
}

}  // namespace korvendal::python
