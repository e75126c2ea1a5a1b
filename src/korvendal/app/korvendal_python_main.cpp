// `korvendal-python FILE [ARGS...]`: runs a Python file as the main program in
// korvendal's embedded interpreter, where `import korvendal` gives the shared
// MCP server object. A tool module started this way may serve itself over
// standard input and output with `mcp.run(transport="stdio")`.
#include <iostream>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "korvendal/logging/logging.hpp"
#include "korvendal/package.hpp"
#include "korvendal/python/script.hpp"

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help") {
    std::cerr << "usage: korvendal-python FILE [ARGS...]\n"
                 "Runs a Python file as the main program with the korvendal module available."
              << std::endl;
    return argc < 2 ? 2 : 0;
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
  std::vector<std::string> args(argv + 2, argv + argc);
  return korvendal::python::run_main_file(argv[1], args);
}
