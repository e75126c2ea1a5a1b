// The programs' heap: each program loads tcmalloc ahead of the C library, so
// that its malloc, and the C++ library's operator new that calls it, are
// tcmalloc's (a link that dropped it, or loaded it after the C library,
// would leave the programs on glibc's heap without a word).
#include <gtest/gtest.h>

#include "base/gcc12_restrict.hpp"
#include "korvendal/cli/process.hpp"
#include "support/sanitizer.hpp"

namespace {

TEST(ProgramHeap, EachProgramLoadsTcmallocBeforeTheCLibrary) {
  KV_SKIP_UNDER_SANITIZERS("the programs run on the sanitizer's heap, without tcmalloc");
  for (const char* name : {"korvendal", "korvendal-python", "razud-standin", "vedez"}) {
    SCOPED_TRACE(name);
    kvtest::Launch l;
    l.argv = {kvtest::built_executable(name)};
    // The dynamic loader lists what it loads, in its search order, and stops.
    KV_GCC12_FALSE_RESTRICT_BEGIN  // a false -Wrestrict of GCC 12
    l.env["LD_TRACE_LOADED_OBJECTS"] = "1";
    KV_GCC12_FALSE_RESTRICT_END
    const kvtest::Outcome o = kvtest::run(l);
    ASSERT_EQ(o.exit_code, 0) << o.err;
    const auto heap = o.out.find("libtcmalloc_minimal.so");
    const auto libc = o.out.find("libc.so.6");
    ASSERT_NE(heap, std::string::npos) << o.out;
    ASSERT_NE(libc, std::string::npos) << o.out;
    EXPECT_LT(heap, libc) << o.out;
  }
}

}  // namespace
