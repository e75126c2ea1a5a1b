// The keeper of one workflow run: a small process of its own
// (`korvendal-run-keeper`) that the service starts for each run and that
// starts the run's child below itself. The keeper is the subreaper of its
// descendants, so that whatever the run starts stays below it, whatever it
// does (a process group or session of its own, an emptied environment, a
// subreaper of its own, a parent that ends, another name): the run's
// processes are exactly the keeper's descendants, known by how they came
// to be, and nothing else is. The keeper reaps every one of them.
//
//   korvendal-run-keeper [--task-channel] -- PROGRAM [ARGUMENT...]
//
// Descriptors: 0, 1 and 2 go to the child as they are, and so does the
// task channel, at descriptor 4 of the keeper (with --task-channel), which
// the child finds at 3; descriptor 3 of the keeper is its channel with the
// service (a stream socket), which the child does not get. The child starts
// in a process group of its own, with the keeper's environment (PROGRAM is
// looked up on its PATH) and the signal mask the keeper started with.
//
// The service sends single bytes: kTerminate (SIGTERM to every process of
// the run, SIGKILL again and again after kGrace until none is left) and
// kKill (SIGKILL at once, likewise); the end of the channel (the service
// has gone, however it ended) and SIGTERM, SIGINT or SIGHUP to the keeper
// terminate the run as kTerminate does. The keeper ignores every other
// signal that it can.
//
// The keeper reports lines: "S <pid>" once the child has started, "F
// <errno>" when it could not be (the keeper then ends), and "E <status>"
// (the exit code, or -N for signal N) once the child has ended and its
// process group is empty (or the run is being ended and the child is
// gone). After "E" whatever is left of the run is terminated, as by
// kTerminate; the keeper ends, with status 0, once none of its descendants
// is left, so that the end of its channel tells the service that the run
// is over.
#pragma once

#include <chrono>

namespace korvendal::vedez::keeper {

inline constexpr const char* kProgram = "korvendal-run-keeper";
inline constexpr int kChannelFd = 3;
inline constexpr int kTaskFd = 4;
inline constexpr char kTerminate = 'T';
inline constexpr char kKill = 'K';
// Between SIGTERM and SIGKILL.
inline constexpr auto kGrace = std::chrono::seconds(3);

// The keeper's program: returns its exit status (2 for a wrong command
// line).
int keep_run(int argc, char** argv);

}  // namespace korvendal::vedez::keeper
