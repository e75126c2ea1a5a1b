/*
 * Implements the korvendal command. controller_main initialises the package, parses an optional
 * `mcp` sub-command with CLI11 and hands its options to mcp(), which chooses a built-in tool set
 * or a user's .py module. A built-in set is started through task::mcp::start_tool_set and served
 * over HTTP by serve(). A module file is loaded into the embedded interpreter under the GIL, and
 * its own `mcp.run` is called with the same options. absolute_path and module_name_of turn the
 * given file name into the path and module name used for loading.
 */
#include "korvendal/cli.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <sstream>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/errors.hpp"
#include "base/output.hpp"
#include "korvendal/package.hpp"
#include "korvendal/python/interpreter.hpp"
#include "korvendal/task/mcp/program.hpp"
#include "korvendal/task/mcp/tools.hpp"
#include "korvendal/task/vedez/child_process.hpp"
#include "korvendal/task/vedez/mcp/tools.hpp"
#include "platform/mcp/stop_signals.hpp"

namespace korvendal::cli {

namespace py = pybind11;

namespace {

// Exit code of a usage error, as command-line programs conventionally use.
constexpr int kUsageError = 2;

// The argument is taken by value and the copy is folded in place, so the caller's text is
// unchanged.
std::string lower_ascii(std::string s) {
  // The backend names are ASCII; no other character lower-cases to one of
  // their letters, so ASCII folding decides the same as full lower-casing.
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool ends_with(const std::string& s, const std::string& suffix) {
  // This is false whenever the suffix is longer, which also keeps the compare offset from
  // wrapping; for "a.py" and ".py" the compare starts at offset 1.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string working_directory() {
  std::vector<char> buf(4096);
  // getcwd is retried with the buffer doubled each time (4096, then 8192, and so on) while it
  // reports ERANGE; any other failure becomes FileNotFoundError.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) throw base::FileNotFoundError("the working directory is not accessible");
    buf.resize(buf.size() * 2);
  }
  // getcwd NUL-terminates its result, so the string ends at the path, not at the buffer's size.
  return buf.data();
}

bool exists(const std::string& path) {
  struct stat st {};
  // Any successful stat counts, so a directory also passes this check.
  return ::stat(path.c_str(), &st) == 0;
}

// Transport and banner are fixed here; only host, port and path come from the command line.
void serve(platform::mcp::Server& server, const std::string& host, int port, const std::string& path) {
  platform::mcp::RunOptions options;
  options.transport = "http";
  options.show_banner = false;
  options.host = host;
  options.port = port;
  options.path = path;
  server.run(options);
}

int serve_module_file(const std::string& backend, const std::string& host, int port,
                      const std::string& path) {
  base::print("Starting custom MCP service from " + backend + "...");
  // The existence check, the loader and every message all use this resolved path.
  const std::string filepath = absolute_path(backend);
  if (!exists(filepath)) {
    base::print("Error: File " + filepath + " not found.");
    return 1;
  }
  // For example, "/x/my.tools.py" is loaded as module "my.tools".
  const std::string module_name = module_name_of(filepath);
  // The GIL is held for the rest of the function, because loading, the attribute lookup and the
  // call all touch Python objects.
  python::Gil gil;
  py::module_ module;
  try {
    module = python::load_module_from_file(filepath, module_name);
  } catch (const python::ModulePrepareError&) {
    base::print("Error: Could not load module from " + filepath);
    return 1;
  }
  if (!py::hasattr(module, "mcp")) {
    base::print("Error: The module " + filepath + " does not have a 'mcp' attribute.");
    return 1;
  }
  base::print("Found 'mcp' attribute in the module " + filepath + ".");
  try {
    // Whatever the attribute holds is served through its own `run`; the
    // korvendal server object releases the GIL while it serves.
    module.attr("mcp").attr("run")(py::arg("transport") = "http", py::arg("show_banner") = false,
                                   py::arg("host") = host, py::arg("port") = port,
                                   py::arg("path") = path);
  } catch (py::error_already_set& e) {
    // This converts the Python exception into the system's error, so it escapes mcp() and
    // controller_main reports it with exit code 1.
    python::rethrow_python_error(e);
  }
  return 0;
}

}  // namespace

std::string absolute_path(const std::string& path) {
  // A relative path gets the working directory prepended; for example, "a/./b/../c.py" run in "/w"
  // becomes "/w/a/c.py".
  std::string joined = (!path.empty() && path[0] == '/') ? path : working_directory() + "/" + path;
  // Leading slashes: one, or exactly two (which POSIX leaves to the system).
  std::size_t slashes = 0;
  while (slashes < joined.size() && joined[slashes] == '/') ++slashes;
  // Three or more leading slashes collapse to one; exactly two are kept as "//".
  std::string root = slashes == 2 ? "//" : "/";
  std::vector<std::string> parts;
  std::stringstream in(joined.substr(slashes));
  std::string part;
  while (std::getline(in, part, '/')) {
    // Empty parts come from repeated or trailing slashes.
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." at the root is dropped, so "/../a" gives "/a".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  // With no parts left the result is just the root, so "/a/.." gives "/".
  std::string out = root;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

std::string module_name_of(const std::string& path) {
  // When there is no slash, rfind's npos plus one wraps to 0, so the whole path is taken.
  std::string base = path.substr(path.rfind('/') + 1);
  std::size_t dot = base.rfind('.');
  if (dot == std::string::npos) return base;
  // Leading dots belong to the name, not to an extension.
  std::size_t first = base.find_first_not_of('.');
  // A name made only of dots, or whose last dot is one of its leading dots, is kept whole: ".py"
  // stays ".py" and ".." stays "..".
  if (first == std::string::npos || dot < first) return base;
  return base.substr(0, dot);
}

int mcp(const std::optional<std::string>& backend, const std::string& host, int port, const std::string& path,
        const platform::mcp::StopOnSignals& stop) {
  // Folding makes "Vedez" or "DEFAULT" match, but the ".py" check below uses the unfolded name, so
  // "tools.PY" is reported as unknown.
  const std::string folded = backend ? lower_ascii(*backend) : std::string();
  const bool vedez = folded == "vedez";
  // An absent or empty backend selects the default set.
  if (!backend || folded == "default" || folded.empty() || vedez) {
    base::print(vedez ? "Starting Vedez MCP service..." : "Starting default MCP service...");
    platform::mcp::Server* server =
        task::mcp::start_tool_set(vedez ? task::vedez::mcp::tools::load : task::mcp::tools::load, stop);
    // (None: a stop came during the start, and ended it.)
    if (server != nullptr) serve(*server, host, port, path);
    return 0;
  }
  if (ends_with(*backend, ".py")) return serve_module_file(*backend, host, port, path);
  base::print("Unknown MCP service backend: " + *backend);
  return 1;
}

namespace {

void report(const std::exception& e) {
  // Errors of the system's own kind print their formatted form; any other exception prints its
  // what() text after "Error: ".
  if (const auto* err = dynamic_cast<const base::Error*>(&e)) {
    std::cerr << err->formatted() << std::endl;
  } else {
    std::cerr << "Error: " << e.what() << std::endl;
  }
}

}  // namespace

int controller_main(int argc, char** argv) {
  try {
    init_package();
  } catch (const std::exception& e) {
    report(e);
    return 1;
  }

  CLI::App app{
      "Korvendal: calibration toolkit and MCP service for superconducting-qubit processors.\n"
      "Main entry point for Korvendal CLI",
      "korvendal"};
  // At most one sub-command is allowed; when none is given, the greeting below is printed.
  app.require_subcommand(0, 1);

  std::string backend = "default";
  std::string host = "0.0.0.0";
  int port = 8008;
  std::string path = "/mcp";
  CLI::App* mcp_cmd = app.add_subcommand("mcp", "Start MCP service with HTTP transport");
  mcp_cmd->add_option("backend", backend, "MCP service backend: 'default' or 'vedez', or a tool module file FILE.py")
      ->capture_default_str();
  mcp_cmd->add_option("--host", host, "Host to bind the MCP service")->capture_default_str();
  mcp_cmd->add_option("--port", port, "Port to bind the MCP service")->capture_default_str();
  mcp_cmd->add_option("--path", path, "Path for the MCP service endpoint")->capture_default_str();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out;
    std::ostringstream err;
    // app.exit writes the help text or the parse error into the two streams and returns 0 for
    // --help; every other parse error is mapped to exit code 2.
    int code = app.exit(e, out, err);
    base::write(out.str());
    std::cerr << err.str() << std::flush;
    return code == 0 ? 0 : kUsageError;
  }

  // Only `mcp` exists as a sub-command, so when it was not parsed the command was called alone.
  if (!mcp_cmd->parsed()) {
    base::print("Welcome to Korvendal!");
    return 0;
  }
  try {
    // SIGTERM and SIGINT stop the service: first its workflow runs and
    // the processes it started itself end (not the children it began
    // with), then its calls are cancelled and it ends through here, so that
    // its exit handlers and checks run.
    platform::mcp::StopOnSignals stop_on_signals(korvendal::vedez::end_all_children);
    return mcp(backend, host, port, path, stop_on_signals);
  } catch (const std::exception& e) {
    report(e);
    return 1;
  }
}

}  // namespace korvendal::cli
