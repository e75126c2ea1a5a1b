// Whether the tests run in a sanitizer build (`make test SANITIZE=...`),
// for the tests whose bounds do not hold there: a sanitizer's runtime keeps
// freed memory aside, maps shadow memory of many times the program's and
// reserves terabytes of address space, and the programs leave tcmalloc out.
//
//   TEST(Limits, ...) {
//     KV_SKIP_UNDER_SANITIZERS("it bounds the peak resident memory");
//     ...
//   }
#pragma once

#include <gtest/gtest.h>

namespace kvtest {

#ifdef KORVENDAL_SANITIZE
inline constexpr const char* kSanitizers = KORVENDAL_SANITIZE;
#else
inline constexpr const char* kSanitizers = "";
#endif

}  // namespace kvtest

// Skips the test, with a message saying why, in a sanitizer build.
#define KV_SKIP_UNDER_SANITIZERS(why)                                                              \
  do {                                                                                             \
    if (*kvtest::kSanitizers)                                                                      \
      GTEST_SKIP() << "skipped under the sanitizers " << kvtest::kSanitizers << ": " << (why);     \
  } while (0)
