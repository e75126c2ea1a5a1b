// `korvendal`: the system's console command.
#include "korvendal/cli.hpp"

int main(int argc, char** argv) { return korvendal::cli::controller_main(argc, argv); }
