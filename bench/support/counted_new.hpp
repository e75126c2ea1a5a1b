// Counts the allocations made through operator new, for a benchmark to
// report them per call: bench_support::allocations() on the calling thread.
// Include it in one file of a benchmark program only (it replaces the
// program's operator new and delete).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace bench_support {

inline thread_local std::size_t g_allocations = 0;

inline std::size_t allocations() { return g_allocations; }

}  // namespace bench_support

// operator delete hands the memory back to free(), which is what allocated it.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  ++bench_support::g_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
