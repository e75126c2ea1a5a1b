// The processes below others: the children of a set of processes, their
// children, and so on, found by reading the system's processes (/proc) by
// parent. Safe in a signal handler: what has been found is kept in a fixed
// table on the stack (16 KiB), and nothing here throws or takes memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "korvendal/task/vedez/keeper/process_table.hpp"

namespace korvendal::vedez::proc {

// How many processes one walk follows at most; beyond that, a process is
// still visited but its children are not looked for (a later walk finds
// them once it has ended and they have a new parent).
inline constexpr std::size_t kMaxBelow = 3072;

// Calls `visit(process, context)` once for every process that
// `root(process, context)` names and for every process below one of them,
// zombies included; a process started before `floor` (clock ticks since the
// system started) is neither. The processes are read again until a reading
// finds nothing new, so that a child read before its parent is found too.
void each_below(std::uint64_t floor, bool (*root)(const Process&, void*), void (*visit)(const Process&, void*),
                void* context);

template <class Root, class Visit>
void each_below(std::uint64_t floor, Root&& root, Visit&& visit) {
  struct Both {
    std::remove_reference_t<Root>* root;
    std::remove_reference_t<Visit>* visit;
  } both{&root, &visit};
  each_below(
      floor, [](const Process& p, void* c) -> bool { return (*static_cast<Both*>(c)->root)(p); },
      [](const Process& p, void* c) { (*static_cast<Both*>(c)->visit)(p); }, &both);
}

}  // namespace korvendal::vedez::proc
