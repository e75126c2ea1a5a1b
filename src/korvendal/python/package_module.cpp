// `korvendal`: the Python face of the package for users' tool modules.
//   __version__      "0.1.8"
//   mcp              the shared server object (korvendal.mcp_instance)
//   suppress_stdout  the silencing scope, as a context manager
//   MCPServer        the server class, for modules that make their own
#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include "base/errors.hpp"
#include "base/output.hpp"
#include "korvendal/mcp_instance.hpp"
#include "korvendal/package.hpp"
#include "korvendal/python/core_module.hpp"
#include "korvendal/python/tools.hpp"
#include "korvendal/version.hpp"

namespace py = pybind11;
namespace kp = korvendal::python;

namespace {

// Python-side wrapper of a server. Copies of it share one server through the shared_ptr, so the
// module's mcp object and the decorators made from it all register on the same server.
struct PyServer {
  std::shared_ptr<platform::mcp::Server> server;
};

py::object register_tool(const std::shared_ptr<platform::mcp::Server>& server, const py::object& fn,
                         const std::optional<std::string>& name,
                         const std::optional<std::string>& description) {
  // Builds the tool from the Python callable, with the optional name and description, and
  // registers it on the server.
  server->tool(kp::tool_from_python(fn, name, description));
  return fn;  // the module keeps its plain function
}

// `mcp.tool` as `@mcp.tool`, `@mcp.tool()`, `@mcp.tool("name")` or
// `@mcp.tool(name=..., description=...)`.
py::object tool(PyServer& self, py::object fn, std::optional<std::string> name,
                std::optional<std::string> description) {
  // A string passed as the first positional argument with no name= is taken as the tool name, so
  // @mcp.tool("calib") sets name to "calib" and returns a decorator.
  if (py::isinstance<py::str>(fn) && !name) {
    name = fn.cast<std::string>();
    fn = py::none();
  }
  // When called with a function (the bare @mcp.tool form), the tool is registered at once and the
  // function is returned.
  if (!fn.is_none()) return register_tool(self.server, fn, name, description);
  // The shared_ptr is copied into the closure so that the returned decorator keeps the server
  // alive after self is gone.
  auto server = self.server;
  return py::cpp_function([server, name, description](py::object f) {
    return register_tool(server, f, name, description);
  });
}

void run(PyServer& self, const std::string& transport, bool show_banner, const std::string& host,
         int port, const std::string& path) {
  platform::mcp::RunOptions options;
  options.transport = transport;
  options.show_banner = show_banner;
  options.host = host;
  options.port = port;
  options.path = path;
  auto server = self.server;
  // The GIL is released for the whole serving loop so that Python code on other threads can run
  // meanwhile. The local shared_ptr keeps the server alive without touching self.
  py::gil_scoped_release release;
  server->run(options);
}

// suppress_stdout() in Python terms: sys.stdout and the program-wide stream
// both go to the null device inside the body. Leaving closes whatever
// sys.stdout is then (a replacement made by the body included) and puts the
// kept one back; an exception from the body passes unchanged.
class SuppressStdout {
 public:
  void enter() {
    // Each object serves one with-block at a time; a second enter would overwrite the saved
    // stdout.
    if (scope_) throw base::RuntimeError("this suppress_stdout scope is already entered");
    py::module_ sys = py::module_::import("sys");
    // The null file is opened before the C++ scope is made, and it is closed again if the scope
    // cannot be made.
    py::object null = py::module_::import("builtins").attr("open")(
        py::module_::import("os").attr("devnull"), "w");
    try {
      scope_ = std::make_unique<base::SuppressStdout>();
    } catch (...) {
      null.attr("close")();
      throw;
    }
    // sys.stdout is swapped only after both the file and the scope exist, so a failure above
    // leaves it untouched.
    saved_ = sys.attr("stdout");
    sys.attr("stdout") = null;
  }

  bool exit(const py::object&, const py::object&, const py::object&) {
    if (!scope_) throw base::RuntimeError("this suppress_stdout scope was not entered");
    py::module_ sys = py::module_::import("sys");
    std::optional<py::error_already_set> close_error;
    // An error from close is held back until sys.stdout and the program-wide stream are restored,
    // and is then rethrown.
    try {
      sys.attr("stdout").attr("close")();
    } catch (py::error_already_set& e) {
      close_error = std::move(e);
    }
    sys.attr("stdout") = saved_;
    saved_ = py::object();
    scope_.reset();
    if (close_error) throw *close_error;
    // Returning False lets an exception raised in the with-body propagate.
    return false;
  }

 private:
  // Non-null exactly while the scope is entered; resetting it ends the program-wide silencing.
  std::unique_ptr<base::SuppressStdout> scope_;
  py::object saved_;
};

}  // namespace

namespace korvendal::python {

// Rejects any object that is not an MCPServer with a base::TypeError carrying its repr; the error
// translator turns that into a Python TypeError.
std::shared_ptr<platform::mcp::Server> server_of(py::handle obj) {
  if (!py::isinstance<PyServer>(obj)) {
    throw base::TypeError("not a korvendal.MCPServer: " + py::repr(obj).cast<std::string>());
  }
  return obj.cast<PyServer&>().server;
}

}  // namespace korvendal::python

PYBIND11_EMBEDDED_MODULE(korvendal, m) {
  m.doc() = "Korvendal: tools for calibrating superconducting-qubit processors over MCP.";
  m.attr("__version__") = korvendal::VERSION;

  py::class_<PyServer>(m, "MCPServer", "An MCP server object: register tools on it, then run it.")
      .def(py::init([](const std::optional<std::string>& yaml_path) {
             // Without a yaml_path argument, the package's default tools file is used.
             std::string path = yaml_path ? *yaml_path : korvendal::tools_yaml_path();
             return PyServer{std::make_shared<platform::mcp::Server>(path)};
           }),
           py::arg("yaml_path") = py::none())
      .def("tool", &tool, py::arg("fn") = py::none(), py::kw_only(), py::arg("name") = py::none(),
           py::arg("description") = py::none(),
           "Registers a function as a tool; usable as @mcp.tool or @mcp.tool(name=...).")
      .def("run", &run, py::kw_only(), py::arg("transport") = "stdio",
           py::arg("show_banner") = true, py::arg("host") = "127.0.0.1", py::arg("port") = 8000,
           py::arg("path") = "/mcp",
           "Serves the registered tools (transport 'http' or 'stdio') until stopped.")
      .def(
          "stop", [](PyServer& self) { self.server->stop(); },
          "Asks a running server to stop.")
      .def(
          "bound_port",
          [](PyServer& self) {
            auto server = self.server;
            // bound_port waits until the HTTP transport has bound; releasing the GIL lets other
            // Python threads run while it waits.
            py::gil_scoped_release release;
            return server->bound_port();
          },
          "The port the HTTP transport has bound (waits for it).")
      .def("tool_names", [](PyServer& self) { return self.server->tool_names(); })
      .def_property_readonly("yaml_path",
                             [](PyServer& self) { return self.server->yaml_path(); })
      .def("__repr__", [](PyServer& self) {
        // The path is passed through Python's repr, so its quotes and escapes read as a Python
        // literal.
        return "<korvendal.MCPServer yaml_path=" +
               py::repr(py::str(self.server->yaml_path())).cast<std::string>() + ">";
      });

  // The shared object: made by the package's initialisation, never destroyed.
  auto shared = std::shared_ptr<platform::mcp::Server>(&korvendal::mcp_instance::mcp(),
                                                       [](platform::mcp::Server*) {});

  py::class_<SuppressStdout>(m, "suppress_stdout",
                             "Silences standard output (print and the program's own output) "
                             "inside a with-block.")
      .def(py::init<>())
      .def("__enter__", &SuppressStdout::enter)
      .def("__exit__", &SuppressStdout::exit);

  // mcp wraps the shared instance, whose no-op deleter means that Python dropping it never
  // destroys the server.
  m.attr("mcp") = PyServer{shared};
  // Only these three names are exported by a star import; MCPServer remains reachable as a module
  // attribute.
  m.attr("__all__") = std::vector<std::string>{"__version__", "mcp", "suppress_stdout"};
}

namespace korvendal::python::detail {

void link_package_module() {}

}  // namespace korvendal::python::detail
