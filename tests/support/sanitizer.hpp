// Whether the tests run in a sanitizer build (`make test SANITIZE=...`),
// for the tests whose bounds do not hold there: a sanitizer's runtime keeps
// freed memory aside, maps shadow memory of many times the program's and
// reserves terabytes of address space, and the programs leave tcmalloc out.
//
//   TEST(Limits, ...) {
//     KV_SKIP_UNDER_SANITIZERS("it bounds the peak resident memory");
//     ...
//   }
//
// A test that checks what a program does under a bound runs those checks
// without the bound there (an instrumented program does not even start
// under an address-space bound):
//
//     const std::string limit = kvtest::bound_applies("the address space") ? "ulimit -v 4194304 && " : "";
#pragma once

#include <gtest/gtest.h>

#include <iostream>

namespace kvtest {

#ifdef KORVENDAL_SANITIZE
inline constexpr const char* kSanitizers = KORVENDAL_SANITIZE;
#else
inline constexpr const char* kSanitizers = "";
#endif

// Whether a bound of memory, address space or processor time applies: not
// in a sanitizer build, where the test says so on its output (`what` names
// the bound) and goes on without it.
inline bool bound_applies(const char* what) {
  if (!*kSanitizers) return true;
  std::cout << "[   NOTE   ] not bounded under the sanitizers " << kSanitizers << ": " << what << std::endl;
  return false;
}

}  // namespace kvtest

// Skips the test, with a message saying why, in a sanitizer build.
#define KV_SKIP_UNDER_SANITIZERS(why)                                                              \
  do {                                                                                             \
    if (*kvtest::kSanitizers)                                                                      \
      GTEST_SKIP() << "skipped under the sanitizers " << kvtest::kSanitizers << ": " << (why);     \
  } while (0)
