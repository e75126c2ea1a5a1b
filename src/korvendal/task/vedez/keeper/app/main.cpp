// korvendal-run-keeper: the keeper of one workflow run (see keeper.hpp).
#include "korvendal/task/vedez/keeper/keeper.hpp"

int main(int argc, char** argv) { return korvendal::vedez::keeper::keep_run(argc, argv); }
