// KV_GCC12_FALSE_RESTRICT_BEGIN ... KV_GCC12_FALSE_RESTRICT_END: put around
// a statement where GCC 12 warns falsely with -Wrestrict inside libstdc++'s
// std::string ("__builtin_memcpy ... accessing 9223372036854775810 or more
// bytes ... may overlap"), to silence that one warning there.
//
// At -O2 and above GCC 12 (Debian bookworm's 12.2 among them) reports it
// where a short literal goes before or into a string: "Q" + std::to_string(i),
// s.insert(0, "-"), s = "1" + ..., m[key] = "1". The string's own code
// never copies between overlapping ranges there: it is the compiler's known
// false positive (its bug 105329), seen only through inlining, at the
// caller's line. Which statements it shows at depends on what the optimiser
// inlines, so a new one is silenced where the build names it. Any other
// compiler, and any other warning, stays as it is.
#pragma once

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#define KV_GCC12_FALSE_RESTRICT_BEGIN _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wrestrict\"")
#define KV_GCC12_FALSE_RESTRICT_END _Pragma("GCC diagnostic pop")
#else
#define KV_GCC12_FALSE_RESTRICT_BEGIN
#define KV_GCC12_FALSE_RESTRICT_END
#endif
