// The heap settings of the system's processes.
#pragma once

#include <cstddef>

namespace base {

// The programs run on tcmalloc (linked into every program; the tests and
// benchmarks that link the libraries alone run on glibc's heap). A call
// allocates and frees some thousands of small blocks (values, circuit
// statements, commands), and tcmalloc's per-thread caches serve those with
// no lock and no coalescing: an experiment call costs the service and the
// stand-in 5-10% less processor time than on glibc's heap.
//
// Either heap keeps the memory it frees for its next allocations instead of
// handing it back to the kernel at once: the shots of a sweep point (a few
// hundred kilobytes to megabytes per point) otherwise land on fresh pages at
// every point, and on a virtual machine each fresh page costs a trap, so a
// point of 4x the shots would take 7x the time. tcmalloc keeps freed pages and
// hands them back slowly by itself. On glibc's heap, blocks up to
// kMmapThreshold come from the heap, and the heap gives memory back only
// once more than kTrimThreshold of it lies free at its top. Call once, at
// the start of main, before any thread starts.
inline constexpr std::size_t kMmapThreshold = std::size_t{32} << 20;
inline constexpr std::size_t kTrimThreshold = std::size_t{128} << 20;
void keep_freed_memory();

// Hands the memory that the heap holds free back to the system: after work
// that took much memory for a moment.
void release_freed_memory();

// The same, once the heap holds more than kReleaseAfterGrowth free (work
// that took much memory for a moment and let it go: a burst of large
// answers, a large configuration tree replaced by a small one; where the
// heap does not say, once the process's resident memory has grown by that
// much since the last time): at the end of work that may have taken much
// memory for a moment (an experiment, a tool call whose arguments were
// huge, refused or not). Handing back a few pages after every small call
// would cost the next call the faults of taking them again; below the
// bound this costs a look at the heap's own figure. Safe on any thread.
inline constexpr std::size_t kReleaseAfterGrowth = std::size_t{32} << 20;
void release_freed_memory_after_growth();

}  // namespace base
