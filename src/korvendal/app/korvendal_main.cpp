// `korvendal`: the system's console command.
#include "base/heap.hpp"
#include "korvendal/cli.hpp"
#include "korvendal/logging/logging.hpp"

int main(int argc, char** argv) {
  base::keep_freed_memory();
  // No logging is set up by the command: warnings and worse go to standard
  // error, never to standard output.
  korvendal::logging::init_default();
  return korvendal::cli::controller_main(argc, argv);
}
