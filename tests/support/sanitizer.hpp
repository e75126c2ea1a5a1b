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
//
// A test of what a program does when an allocation fails runs that road
// there under RefusedAllocations (below) instead of the bound.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <string>

#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace kvtest {

#ifdef KORVENDAL_SANITIZE
inline constexpr const char* kSanitizers = KORVENDAL_SANITIZE;
#else
inline constexpr const char* kSanitizers = "";
#endif

// How many times a time bound of the plain build is stretched in a
// sanitizer build, as the end-to-end tests stretch theirs (`scaled()` of
// tests/e2e/lib/sanitizers.mjs; docs/sanitizers.md says why ten): its
// programs run several times slower, and a fault that the plain bound tells
// apart slows down with them.
inline constexpr double kTimeScale = *kSanitizers ? 10 : 1;

// A time bound of `seconds` in the plain build, in this build.
inline constexpr double scaled(double seconds) { return seconds * kTimeScale; }

// Whether a bound of memory, address space or processor time applies: not
// in a sanitizer build, where the test says so on its output (`what` names
// the bound) and goes on without it.
inline bool bound_applies(const char* what) {
  if (!*kSanitizers) return true;
  std::cout << "[   NOTE   ] not bounded under the sanitizers " << kSanitizers << ": " << what << std::endl;
  return false;
}

// In a sanitizer build, for the programs started while it lives (not the
// test's own process): the sanitizer's allocator refuses every block over
// `max_mb` megabytes, and any it cannot get, by returning null where it
// would report and end the program (allocator_may_return_null), which the
// programs' operator new turns into std::bad_alloc as a failed allocation
// outside the sanitizers (scripts/sanitizers/programs.cpp). So a program
// meets the memory it cannot get at a size a test chooses, where a bound of
// its address space cannot apply. What the sanitizers say of those
// programs goes to a folder of this object's instead of the test's, since
// AddressSanitizer warns of each refusal there; `unexpected()` gives all of
// it but those warnings (check it once the programs ended: their leak
// check writes there too). Nothing changes outside a sanitizer build.
//
//   kvtest::RefusedAllocations refused(256);
//   { ServerProcess server(...); ...a request of a gigabyte fails in words... }
//   EXPECT_EQ(refused.unexpected(), "");
class RefusedAllocations {
 public:
  explicit RefusedAllocations(int max_mb) {
    if (!*kSanitizers) return;
    folder_.emplace();
    const std::string added = "allocator_may_return_null=1:max_allocation_size_mb=" + std::to_string(max_mb) +
                              ":log_path=" + folder_->str() + "/report";
    for (const char* var : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
      const char* now = std::getenv(var);
      env_.set(var, (now && *now ? std::string(now) + ":" : std::string()) + added);
    }
  }

  std::string unexpected() const {
    if (!folder_) return "";
    static const std::regex refusal(R"(==([^=]+==)?\d+==WARNING: AddressSanitizer failed to allocate 0x[0-9a-f]+ bytes)");
    std::string rest;
    for (const auto& entry : std::filesystem::directory_iterator(folder_->path())) {
      std::ifstream in(entry.path());
      std::string line, text;
      while (std::getline(in, line))
        if (!std::regex_match(line, refusal)) text += line + "\n";
      if (!text.empty()) rest += "==== " + entry.path().filename().string() + ":\n" + text;
    }
    return rest;
  }

 private:
  std::optional<test_support::TempDir> folder_;
  test_support::ScopedEnv env_;
};

// For a test of what a failed allocation does in this process: runs the
// test again, alone, in a program of its own, and answers true in that run
// (where the test goes on) and false in this one (which checked the run's
// result and is done). A fresh program meets its address-space cap where a
// test program that has run other tests may still hold freed memory to hand
// out; and in a sanitizer build the run's allocator returns null where it
// would report and end the program (allocator_may_return_null, read only
// at a program's start), which operator new turns into std::bad_alloc
// (scripts/sanitizers/programs.cpp), so that a cap set in a forked child is
// met as it is outside the sanitizers. The run's sanitizer reports go where
// this test's go.
//
//   TEST(Readout, AnAllocationThatFails...) {
//     if (!kvtest::alone_in_a_program_of_its_own()) return;
//     ...fork, cap the child's address space, allocate...
//   }
inline bool alone_in_a_program_of_its_own() {
  constexpr const char* kMark = "KV_TEST_ALONE";
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(test->test_suite_name()) + "." + test->name();
  if (const char* mark = std::getenv(kMark); mark && name == mark) return true;
  test_support::ScopedEnv env;
  env.set(kMark, name);
  if (*kSanitizers) {
    for (const char* var : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
      const char* now = std::getenv(var);
      env.set(var, (now && *now ? std::string(now) + ":" : std::string()) + "allocator_may_return_null=1");
    }
  }
  const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string command = "'" + program + "' --gtest_filter='" + name + "' 2>&1";
  std::string output;
  int status = -1;
  if (FILE* out = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, out)) output.append(buffer, n);
    status = ::pclose(out);
  }
  EXPECT_EQ(status, 0) << "the test run alone by " << command << ":\n" << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  return false;
}

}  // namespace kvtest

// Skips the test, with a message saying why, in a sanitizer build.
#define KV_SKIP_UNDER_SANITIZERS(why)                                                              \
  do {                                                                                             \
    if (*kvtest::kSanitizers)                                                                      \
      GTEST_SKIP() << "skipped under the sanitizers " << kvtest::kSanitizers << ": " << (why);     \
  } while (0)

// Skips the test, with a message saying why, outside a sanitizer build.
#define KV_SKIP_UNLESS_SANITIZED(why)                                                   \
  do {                                                                                  \
    if (!*kvtest::kSanitizers) GTEST_SKIP() << "skipped outside a sanitizer build: " << (why); \
  } while (0)
