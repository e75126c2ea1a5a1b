#include "base/heap.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <mutex>
#include <optional>

// tcmalloc's own calls, present only in a process that runs on it.
extern "C" {
void MallocExtension_ReleaseFreeMemory(void) __attribute__((weak));
int MallocExtension_GetNumericProperty(const char* property, std::size_t* value) __attribute__((weak));
}

namespace base {

namespace {
bool on_tcmalloc() { return MallocExtension_ReleaseFreeMemory != nullptr; }

// In a sanitizer build the sanitizer's allocator serves malloc and keeps
// what is freed on purpose; the C library's heap, which the calls below
// tune and trim, is not in use (trimming it crashes under ThreadSanitizer).
#ifdef KORVENDAL_SANITIZE
constexpr bool kOnSanitizerHeap = true;
#else
constexpr bool kOnSanitizerHeap = false;
#endif

// Resident pages of this process (0 when unknown). The file stays open and
// is read again from its start (one read per look, no open and close); a
// forked child opens its own.
std::mutex statm_mutex;
int statm_fd = -1;

long resident_pages() {
  char text[128];
  ssize_t n = -1;
  {
    std::lock_guard lock(statm_mutex);
    if (statm_fd < 0) {
      static const bool forks_forget = [] {
        // The child's copy of the descriptor would read its parent's figures.
        return ::pthread_atfork(nullptr, nullptr, [] {
                 if (statm_fd >= 0) ::close(statm_fd);
                 statm_fd = -1;
               }) == 0;
      }();
      if (forks_forget) statm_fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    }
    if (statm_fd >= 0) n = ::pread(statm_fd, text, sizeof text - 1, 0);
  }
  if (n <= 0) return 0;
  // "size resident shared ...", in pages.
  const char* const end = text + n;
  long size = 0, resident = 0;
  const std::from_chars_result first = std::from_chars(text, end, size);
  if (first.ec != std::errc() || first.ptr == end || *first.ptr != ' ') return 0;
  return std::from_chars(first.ptr + 1, end, resident).ec == std::errc() ? resident : 0;
}

// Resident pages after the last release.
std::atomic<long> resident_after_release{0};

// Bytes that the heap holds free and has not handed back (none when it
// does not say): tcmalloc's free pages, or what lies free in the C
// library's heap.
std::optional<std::size_t> heap_free_bytes() {
  if (kOnSanitizerHeap) return std::nullopt;
  if (on_tcmalloc()) {
    std::size_t free = 0;
    if (MallocExtension_GetNumericProperty == nullptr ||
        MallocExtension_GetNumericProperty("tcmalloc.pageheap_free_bytes", &free) == 0) {
      return std::nullopt;
    }
    return free;
  }
  return ::mallinfo2().fordblks;
}

}  // namespace

void keep_freed_memory() {
  if (kOnSanitizerHeap || on_tcmalloc()) return;
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThreshold));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTrimThreshold));
}

void release_freed_memory() {
  if (kOnSanitizerHeap) return;
  if (on_tcmalloc()) {
    MallocExtension_ReleaseFreeMemory();
  } else {
    ::malloc_trim(0);
  }
}

void release_freed_memory_after_growth() {
  if (kOnSanitizerHeap) return;
  // What the heap holds free is what a release gives back: a look at its
  // own figure, no system call.
  if (const std::optional<std::size_t> free = heap_free_bytes()) {
    if (*free >= kReleaseAfterGrowth) release_freed_memory();
    return;
  }
  // A heap that does not say: once the process has grown.
  static const long page = ::sysconf(_SC_PAGESIZE) > 0 ? ::sysconf(_SC_PAGESIZE) : 4096;
  const long now = resident_pages();
  if (now == 0 || now - resident_after_release.load() < static_cast<long>(kReleaseAfterGrowth) / page) return;
  release_freed_memory();
  resident_after_release.store(resident_pages());
}

}  // namespace base
