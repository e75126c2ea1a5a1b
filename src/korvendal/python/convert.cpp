// Value <-> Python object.
//
// Kinds map one to one: None, bool, int, float, complex, str, list, tuple,
// dict (order kept), set. Arrays go to Python as nested lists (no array
// library is assumed). Handles travel as `_korvendal.Handle` objects and come
// back as the same handle. Texts are UTF-8; bytes that are not valid UTF-8
// round-trip through Python's surrogateescape.
#include <Python.h>

#include <string>

#include "base/errors.hpp"
#include "korvendal/python/interpreter.hpp"

namespace korvendal::python {

namespace {

// Deeper than any data the system exchanges; stops a self-containing list.
constexpr int kMaxDepth = 1000;

[[noreturn]] void throw_current() {
  py::error_already_set e;
  rethrow_python_error(e);
}

py::object steal(PyObject* p) {
  if (!p) throw_current();
  return py::reinterpret_steal<py::object>(p);
}

py::object text_to_python(const std::string& s) {
  return steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape"));
}

std::string text_from_python(PyObject* o) {
  py::object bytes = steal(PyUnicode_AsEncodedString(o, "utf-8", "surrogateescape"));
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.ptr(), &data, &size) != 0) throw_current();
  return std::string(data, static_cast<std::size_t>(size));
}

std::string type_name(PyObject* o) { return Py_TYPE(o)->tp_name; }

base::Value convert(PyObject* o, int depth);

base::Value items_of(PyObject* o, int depth, bool tuple) {
  Py_ssize_t n = tuple ? PyTuple_GET_SIZE(o) : PyList_GET_SIZE(o);
  std::vector<base::Value> items;
  items.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // A list may change while its items convert only through Python code,
    // which conversion never runs; the size read stays valid.
    PyObject* item = tuple ? PyTuple_GET_ITEM(o, i) : PyList_GET_ITEM(o, i);
    items.push_back(convert(item, depth + 1));
  }
  if (tuple) return base::Value(base::Tuple(std::move(items)));
  return base::Value(base::List(std::move(items)));
}

base::Value convert(PyObject* o, int depth) {
  if (depth > kMaxDepth) {
    throw base::RecursionError("maximum nesting depth exceeded while converting a Python object");
  }
  if (o == Py_None) return base::Value();
  if (PyBool_Check(o)) return base::Value(o == Py_True);
  if (PyLong_Check(o)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) throw_current();
    if (overflow == 0) return base::Value(static_cast<std::int64_t>(v));
    // Beyond 64 bits: read through its hexadecimal digits ("-0x1f"), which
    // cost time in proportion to the value's size and are bounded by no
    // digit limit, the interpreter's or ours.
    const std::string digits = text_from_python(steal(PyNumber_ToBase(o, 16)).ptr());
    const bool negative = digits.starts_with('-');
    return base::BigInt::from_digits(std::string_view(digits).substr(negative ? 3 : 2), 16, negative);
  }
  if (o == Py_Ellipsis) return base::Value(base::kEllipsis);
  if (PyBytes_Check(o)) {
    return base::Value(base::Bytes{std::string(PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o)))});
  }
  if (PyFloat_Check(o)) return base::Value(PyFloat_AS_DOUBLE(o));
  if (PyComplex_Check(o)) {
    return base::Value(std::complex<double>(PyComplex_RealAsDouble(o), PyComplex_ImagAsDouble(o)));
  }
  if (PyUnicode_Check(o)) return base::Value(text_from_python(o));
  if (PyList_Check(o)) return items_of(o, depth, false);
  if (PyTuple_Check(o)) return items_of(o, depth, true);
  if (PyDict_Check(o)) {
    base::Dict d;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(o, &pos, &key, &value)) {
      d.set(convert(key, depth + 1), convert(value, depth + 1));
    }
    return base::Value(std::move(d));
  }
  if (PyAnySet_Check(o)) {
    base::Set s;
    py::object it = steal(PyObject_GetIter(o));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
      py::object item = py::reinterpret_steal<py::object>(raw);
      s.add(convert(item.ptr(), depth + 1));
    }
    if (PyErr_Occurred()) throw_current();
    if (PyFrozenSet_Check(o)) s.freeze();
    return base::Value(std::move(s));
  }
  py::handle h(o);
  if (py::isinstance<base::Object>(h)) return base::Value(h.cast<base::Handle>());
  // Integer-like scalars of other libraries (they define __index__).
  if (PyIndex_Check(o) && !PyFloat_Check(o)) {
    py::object i = steal(PyNumber_Index(o));
    return convert(i.ptr(), depth + 1);
  }
  throw base::TypeError("cannot convert a Python object of type '" + type_name(o) + "' to a value");
}

}  // namespace

py::object to_python(const base::Value& v) {
  using K = base::Kind;
  switch (v.kind()) {
    case K::None:
      return py::none();
    case K::Bool:
      return py::bool_(v.as_bool());
    case K::Int:
      return steal(PyLong_FromLongLong(v.as_int()));
    case K::Real:
      return steal(PyFloat_FromDouble(v.as_real()));
    case K::Complex: {
      auto c = v.as_complex();
      return steal(PyComplex_FromDoubles(c.real(), c.imag()));
    }
    case K::Text:
      return text_to_python(v.as_text());
    case K::List: {
      const auto& items = v.as_list();
      py::list out(items.size());
      for (std::size_t i = 0; i < items.size(); ++i) out[i] = to_python(items[i]);
      return out;
    }
    case K::Tuple: {
      const auto& items = v.as_tuple();
      py::tuple out(items.size());
      for (std::size_t i = 0; i < items.size(); ++i) {
        PyTuple_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), to_python(items[i]).release().ptr());
      }
      return out;
    }
    case K::Dict: {
      py::dict out;
      for (const auto& [key, value] : v.as_dict()) {
        if (PyDict_SetItem(out.ptr(), to_python(key).ptr(), to_python(value).ptr()) != 0) {
          throw_current();
        }
      }
      return out;
    }
    case K::Set: {
      py::set out;
      for (const auto& item : v.as_set()) {
        if (PySet_Add(out.ptr(), to_python(item).ptr()) != 0) throw_current();
      }
      if (v.as_set().frozen()) return steal(PyFrozenSet_New(out.ptr()));
      return out;
    }
    case K::Array: {
      const auto& a = v.as_array();
      if (a.ndim() == 0) return to_python(a.element(0));
      return to_python(a.to_list());
    }
    case K::Handle:
      return py::cast(v.as_handle());
    case K::Bytes: {
      const std::string& b = v.as_bytes();
      return steal(PyBytes_FromStringAndSize(b.data(), static_cast<Py_ssize_t>(b.size())));
    }
    case K::BigInt:
      return steal(PyLong_FromString(v.as_big_int().to_hex().c_str(), nullptr, 16));
    case K::Ellipsis:
      return py::reinterpret_borrow<py::object>(Py_Ellipsis);
  }
  throw base::TypeError("cannot convert a value of kind '" + v.type_name() + "' to Python");
}

base::Value from_python(py::handle obj) { return convert(obj.ptr(), 0); }

}  // namespace korvendal::python
