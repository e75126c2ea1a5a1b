// The system's processes as /proc shows them, read with plain system calls
// into buffers on the stack, so that a signal handler may use it too: each
// process's parent, process group, session, state and start, and whether
// the environment it started with holds a given entry. A process that ends
// while it is read is skipped; nothing here throws or takes memory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>
#include <type_traits>

namespace korvendal::vedez::proc {

struct Process {
  pid_t pid = 0;
  char state = '?';  // 'Z' for a zombie, 'X' for one being reaped
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  std::uint64_t started = 0;  // clock ticks since the system started

  bool dead() const { return state == 'Z' || state == 'X'; }
};

// Reads one process; false when there is no such process.
bool read(pid_t pid, Process& out);

// Calls `visit(process, context)` for every process but the calling one.
void each(void (*visit)(const Process&, void*), void* context);

template <class Visit>
void each(Visit&& visit) {
  using V = std::remove_reference_t<Visit>;
  each([](const Process& p, void* c) { (*static_cast<V*>(c))(p); }, &visit);
}

// Sends SIGCONT to the process if a signal has stopped it (state 'T'), and
// to no other: a SIGCONT cancels a stop that is under way, and
// LeakSanitizer's check at a process's exit stops the process under ptrace
// and waits for that stop, for ever once a SIGCONT has cancelled it (a
// process held so is in state 't', tracing stop). Returns whether it sent
// one.
bool continue_if_stopped(const Process& p);

// Whether the environment the process started with holds the entry
// `NAME=value` exactly, or, with `prefix`, an entry that starts with `entry`.
// False when it cannot be read (a zombie, another user's process).
bool environment_has(pid_t pid, std::string_view entry, bool prefix);

}  // namespace korvendal::vedez::proc
