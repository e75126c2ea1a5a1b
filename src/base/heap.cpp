#include "base/heap.hpp"

#include <malloc.h>

// tcmalloc's own calls, present only in a process that runs on it.
extern "C" {
void MallocExtension_ReleaseFreeMemory(void) __attribute__((weak));
}

namespace base {

namespace {
bool on_tcmalloc() { return MallocExtension_ReleaseFreeMemory != nullptr; }
}  // namespace

void keep_freed_memory() {
  if (on_tcmalloc()) return;
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThreshold));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTrimThreshold));
}

void release_freed_memory() {
  if (on_tcmalloc()) {
    MallocExtension_ReleaseFreeMemory();
  } else {
    ::malloc_trim(0);
  }
}

}  // namespace base
