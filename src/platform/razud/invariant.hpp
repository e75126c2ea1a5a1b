// The rules that the server's own counts keep (what the links hold, the
// connections of the record reader). A count that breaks its rule is a
// fault of the server, which stops at once naming it, rather than serve on
// with a count that is off for good (every later large answer refused, or a
// close that waits for a connection that is never given back).
#pragma once

#include <cstdio>
#include <cstdlib>

namespace platform::razud {

[[noreturn]] inline void broken_rule(const char* rule, const char* file, int line) {
  std::fprintf(stderr, "razud: a rule of the server's counts is broken at %s:%d: %s\n", file, line, rule);
  std::fflush(stderr);
  std::abort();
}

}  // namespace platform::razud

#define RAZUD_KEEPS(rule) ((rule) ? static_cast<void>(0) : ::platform::razud::broken_rule(#rule, __FILE__, __LINE__))
