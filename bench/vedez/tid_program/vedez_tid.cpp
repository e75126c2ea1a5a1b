// `vedez` with the builtin "bench.print_tid", which prints {'tid': 1}: the
// child of the launch benchmark.
#include <string>
#include <vector>

#include "base/output.hpp"
#include "korvendal/logging/logging.hpp"
#include "korvendal/task/vedez/vedez.hpp"
#include "platform/vedez/builtins.hpp"
#include "platform/vedez/cli.hpp"

int main(int argc, char** argv) {
  korvendal::logging::init_default();
  korvendal::vedez::load_package();
  platform::vedez::add_builtin({"bench.print_tid", {}, [](platform::vedez::Module&, const base::List&) {
                                  base::print("{'tid': 1}");
                                  return base::Value(1);
                                }});
  return platform::vedez::cli::main(std::vector<std::string>(argv + 1, argv + argc));
}
