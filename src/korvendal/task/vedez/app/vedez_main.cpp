// vedez: runs workflow files; see korvendal/task/vedez/app/program.hpp.
#include "korvendal/task/vedez/app/program.hpp"

int main(int argc, char** argv) { return korvendal::vedez::app::main(argc, argv); }
