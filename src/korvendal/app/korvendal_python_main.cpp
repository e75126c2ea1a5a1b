// `korvendal-python [--stdio] FILE [ARGS...]`: runs a Python file as the main
// program in korvendal's embedded interpreter, where `import korvendal` gives
// the shared MCP server object. A tool module started this way may serve
// itself over standard input and output with `mcp.run(transport="stdio")`.
//
// --stdio: the program serves MCP over stdio, so standard input and output
// belong to the protocol from the very start: before the file runs, what it
// prints (while loading, too) goes to standard error and standard input
// reads /dev/null, while `mcp.run(transport="stdio")` speaks through the
// reserved originals; SIGTERM, SIGINT or the end of the input stops that
// serving (running calls are cancelled) and the file goes on from there.
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/heap.hpp"
#include "korvendal/logging/logging.hpp"
#include "korvendal/package.hpp"
#include "korvendal/python/script.hpp"
#include "platform/mcp/stdio_transport.hpp"
#include "platform/mcp/stop_signals.hpp"

int main(int argc, char** argv) {
  base::keep_freed_memory();
  int first = 1;
  const bool stdio = argc > 1 && std::string(argv[1]) == "--stdio";
  if (stdio) ++first;
  if (argc <= first || std::string(argv[first]) == "-h" || std::string(argv[first]) == "--help") {
    std::cerr << "usage: korvendal-python [--stdio] FILE [ARGS...]\n"
                 "Runs a Python file as the main program with the korvendal module available.\n"
                 "--stdio: the file serves MCP over standard input and output (mcp.run(transport=\"stdio\"));\n"
                 "         nothing else reaches standard output, from the start."
              << std::endl;
    return argc <= first ? 2 : 0;
  }
  if (stdio) {
    try {
      platform::mcp::reserve_stdio();
    } catch (const std::exception& e) {
      std::cerr << "Error: " << e.what() << std::endl;
      return 1;
    }
  }
  korvendal::logging::init_default();
  try {
    korvendal::init_package();
  } catch (const base::Error& e) {
    std::cerr << e.formatted() << std::endl;
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << std::endl;
    return 1;
  }
  std::vector<std::string> args(argv + first + 1, argv + argc);
  std::optional<platform::mcp::StopOnSignals> stop_on_signals;
  if (stdio) {
    try {
      stop_on_signals.emplace();
    } catch (const std::exception& e) {
      std::cerr << "Error: " << e.what() << std::endl;
      return 1;
    }
  }
  return korvendal::python::run_main_file(argv[first], args);
}
