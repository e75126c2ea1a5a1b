// razud_start_probe STATE N
//
// Starts a server core on STATE (seeded with the tree {"seed": 1}) as the
// stand-in does, and kills itself (SIGKILL) at the N-th step of making a
// new state, after printing that step's name. Prints "served" when the
// start ended without reaching it (the state was there already, or it has
// fewer steps), or the error that ended it.
#include <signal.h>

#include <cstdio>
#include <memory>
#include <string>

#include "base/errors.hpp"
#include "base/value.hpp"
#include "platform/razud/server_core.hpp"
#include "platform/razud/state_files.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: razud_start_probe STATE N\n");
    return 2;
  }
  const std::string path = argv[1];
  const int stop_at = std::stoi(argv[2]);
  int steps = 0;
  platform::razud::testing::at_new_state_step([&](const char* step) {
    if (++steps != stop_at) return;
    std::printf("%s\n", step);
    std::fflush(stdout);
    ::raise(SIGKILL);
  });
  try {
    auto core = std::make_shared<platform::razud::ServerCore>(base::dict({{"seed", 1}}).as_dict());
    core->persist(path);
  } catch (const base::Error& e) {
    std::printf("%s\n", e.formatted().c_str());
    return 1;
  }
  std::printf("served\n");
  return 0;
}
