// vedez: runs workflow files (`vedez run FILE [-p] [key=value...]`); see
// platform/vedez/cli.hpp for the options.
#include <string>
#include <vector>

#include "korvendal/logging/logging.hpp"
#include "korvendal/task/vedez/vedez.hpp"
#include "platform/vedez/cli.hpp"

int main(int argc, char** argv) {
  korvendal::logging::init_default();
  korvendal::vedez::load_package();
  return platform::vedez::cli::main(std::vector<std::string>(argv + 1, argv + argc));
}
