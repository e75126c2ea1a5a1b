// `_korvendal`: the interpreter's own helper module, present whenever the
// interpreter runs.
//   Stdout  the writer that replaces sys.stdout: Python's print goes through
//           the program-wide output stream (base::write), so silencing scopes
//           and the stdio transport's redirection cover it.
//   Handle  a C++ object that is not data, carried through Python unchanged.
#include <pybind11/embed.h>

#include "base/output.hpp"
#include "base/value.hpp"
#include "korvendal/python/core_module.hpp"

namespace py = pybind11;

namespace {

struct Stdout {};
// sys.stdout.buffer: bytes written as they are.
struct StdoutBuffer {};

std::string utf8(const py::str& s) {
  PyObject* bytes = PyUnicode_AsEncodedString(s.ptr(), "utf-8", "backslashreplace");
  if (!bytes) throw py::error_already_set();
  std::string out(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
  Py_DECREF(bytes);
  return out;
}

}  // namespace

PYBIND11_EMBEDDED_MODULE(_korvendal, m) {
  m.doc() = "Helpers of korvendal's embedded interpreter.";

  py::class_<StdoutBuffer>(m, "StdoutBuffer", "Binary face of korvendal's standard output.")
      .def("write",
           [](StdoutBuffer&, const py::bytes& data) {
             std::string text = data;
             {
               py::gil_scoped_release release;
               base::write(text);
             }
             return text.size();
           })
      .def("flush", [](StdoutBuffer&) {});

  py::class_<Stdout>(m, "Stdout", "Text stream over korvendal's program-wide standard output.")
      .def(py::init<>())
      .def_property_readonly("buffer", [](Stdout&) { return StdoutBuffer{}; })
      .def("write",
           [](Stdout&, const py::str& text) {
             std::string data = utf8(text);
             {
               py::gil_scoped_release release;
               base::write(data);
             }
             return py::len(text);
           })
      .def("writelines",
           [](Stdout&, const py::iterable& lines) {
             for (auto line : lines) {
               std::string data = utf8(py::str(line));
               py::gil_scoped_release release;
               base::write(data);
             }
           })
      .def("flush", [](Stdout&) {})
      // Closing forwards nothing: the program-wide stream belongs to the
      // program, as with base::close_stream on a stream that is not a file.
      .def("close", [](Stdout&) {})
      .def_property_readonly("closed", [](Stdout&) { return false; })
      .def("isatty", [](Stdout&) { return false; })
      .def("writable", [](Stdout&) { return true; })
      .def("readable", [](Stdout&) { return false; })
      .def("seekable", [](Stdout&) { return false; })
      .def("fileno",
           [](Stdout&) -> int {
             py::object unsupported = py::module_::import("io").attr("UnsupportedOperation");
             PyErr_SetString(unsupported.ptr(), "fileno");
             throw py::error_already_set();
           })
      .def_property_readonly("encoding", [](Stdout&) { return "utf-8"; })
      .def_property_readonly("errors", [](Stdout&) { return "backslashreplace"; })
      .def_property_readonly("line_buffering", [](Stdout&) { return true; })
      .def("__repr__", [](Stdout&) { return "<korvendal stdout>"; });

  py::class_<base::Object, std::shared_ptr<base::Object>>(m, "Handle",
                                                           "A korvendal object that is not data.")
      .def("__repr__", [](const base::Object& o) { return o.repr(); })
      .def_property_readonly("type_name", [](const base::Object& o) { return o.type_name(); })
      .def("__eq__",
           [](const base::Object& a, const py::object& b) {
             if (!py::isinstance<base::Object>(b)) return false;
             return a.equals(b.cast<const base::Object&>());
           })
      .def("__bool__", [](const base::Object& o) { return o.truthy(); })
      .def("__hash__", [](const base::Object& o) { return reinterpret_cast<std::uintptr_t>(&o); });
}

namespace korvendal::python::detail {

void link_core_module() {}

}  // namespace korvendal::python::detail
