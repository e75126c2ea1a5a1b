// vedez: runs workflow files; see korvendal/task/vedez/app/program.hpp.
#include "base/heap.hpp"
#include "korvendal/task/vedez/app/program.hpp"

int main(int argc, char** argv) {
  base::keep_freed_memory();
  return korvendal::vedez::app::main(argc, argv);
}
